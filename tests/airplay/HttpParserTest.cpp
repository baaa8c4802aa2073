// The request parser and the request and response records.
#include "internal/http_parser.h"
#include "internal/http_request.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Parsed {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool has_body = false;
    bool operator==(const Parsed&) const = default;
};

struct StreamResult {
    std::vector<Parsed> requests;
    std::string error;  // empty when none
    bool incomplete = false;
    bool operator==(const StreamResult&) const = default;
};

Parsed take(http_request_t* r) {
    Parsed p;
    p.method = http_request_get_method(r) ? http_request_get_method(r) : "";
    p.url = http_request_get_url(r) ? http_request_get_url(r) : "";
    for (const char* name : {"CSeq", "Content-Type", "Content-Length", "Transfer-Encoding", "X-Folded", "Session"})
        if (const char* v = http_request_get_header(r, name)) p.headers.emplace_back(name, v);
    int n = 0;
    const char* body = http_request_get_data(r, &n);
    p.has_body = body != nullptr;
    if (body) p.body.assign(body, size_t(n));
    return p;
}

// Feeds the chunks as the connection server does: a completed request's leftover bytes go to
// a new record.
StreamResult parseStream(const std::vector<std::string>& chunks) {
    StreamResult out;
    http_request_t* r = nullptr;
    for (const std::string& chunk : chunks) {
        int offset = 0;
        int remaining = int(chunk.size());
        while (remaining > 0) {
            if (!r) r = http_request_init();
            const int left = http_request_add_data(r, chunk.data() + offset, remaining);
            if (http_request_has_error(r)) {
                out.error = http_request_get_error_name(r);
                http_request_destroy(r);
                return out;
            }
            if (!http_request_is_complete(r)) break;
            out.requests.push_back(take(r));
            http_request_destroy(r);
            r = nullptr;
            offset += remaining - left;
            remaining = left;
        }
    }
    out.incomplete = r != nullptr;
    http_request_destroy(r);
    return out;
}

struct Vector {
    const char* name;
    std::string input;
    StreamResult expected;
};

Parsed req(std::string method, std::string url, std::vector<std::pair<std::string, std::string>> headers = {},
           std::string body = {}, bool hasBody = false) {
    const bool withBody = hasBody || !body.empty();
    return Parsed{std::move(method), std::move(url), std::move(headers), std::move(body), withBody};
}

void PrintTo(const Parsed& p, std::ostream* os) {
    *os << p.method << " " << p.url << " [";
    for (const auto& h : p.headers) *os << h.first << "=" << h.second << ";";
    *os << "] body" << (p.has_body ? "(" + p.body + ")" : std::string(" none"));
}

void PrintTo(const StreamResult& r, std::ostream* os) {
    *os << "{";
    for (const Parsed& p : r.requests) {
        PrintTo(p, os);
        *os << " | ";
    }
    *os << "error=" << r.error << " incomplete=" << r.incomplete << "}";
}

StreamResult ok(std::vector<Parsed> rs, bool incomplete = false) { return StreamResult{std::move(rs), "", incomplete}; }
StreamResult fails(const char* err, std::vector<Parsed> rs = {}) { return StreamResult{std::move(rs), err, false}; }

const std::vector<Vector>& vectors() {
    static const std::vector<Vector> v = {
        {"options_then_setup_with_body",
         "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nSETUP rtsp://10.0.0.2/stream RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 3\r\n\r\nabc",
         ok({req("OPTIONS", "*", {{"CSeq", "1"}}),
             req("SETUP", "rtsp://10.0.0.2/stream", {{"CSeq", "2"}, {"Content-Length", "3"}}, "abc")})},
        {"content_length_zero_completes_at_empty_line",
         "FLUSH /x RTSP/1.0\r\nContent-Length: 0\r\n\r\n",
         ok({req("FLUSH", "/x", {{"Content-Length", "0"}})})},
        {"lower_case_method", "options * RTSP/1.0\r\n\r\n", fails("HPE_INVALID_METHOD")},
        {"unknown_method", "FETCH / RTSP/1.0\r\n\r\n", fails("HPE_INVALID_METHOD")},
        {"protocol_other_letter", "OPTIONS * XTSP/1.0\r\n\r\n", fails("HPE_INVALID_CONSTANT")},
        {"major_version_1000", "OPTIONS * RTSP/1000.0\r\n\r\n", fails("HPE_INVALID_VERSION")},
        {"major_version_999", "OPTIONS * RTSP/999.0\r\n\r\n", ok({req("OPTIONS", "*")})},
        {"no_protocol", "GET /info\r\nCSeq: 9\r\n\r\n", ok({req("GET", "/info", {{"CSeq", "9"}})})},
        {"scheme_single_slash", "SETUP rtsp:/host/x RTSP/1.0\r\n\r\n", fails("HPE_INVALID_URL")},
        {"absolute_url_all_parts",
         "SETUP rtsp://user@10.0.0.2:7000/path/a?b=1&c#frag RTSP/1.0\r\nCSeq: 4\r\n\r\n",
         ok({req("SETUP", "rtsp://user@10.0.0.2:7000/path/a?b=1&c#frag", {{"CSeq", "4"}})})},
        {"bracketed_host", "SETUP rtsp://[fe80::1]:7000/s RTSP/1.0\r\n\r\n",
         ok({req("SETUP", "rtsp://[fe80::1]:7000/s")})},
        {"url_with_control_character", "GET /a\x01 HTTP/1.1\r\n\r\n", fails("HPE_INVALID_URL")},
        {"lower_case_header_name", "OPTIONS * RTSP/1.0\r\ncseq: 3\r\n\r\n", ok({req("OPTIONS", "*", {{"CSeq", "3"}})})},
        {"bare_lf_line_ends", "OPTIONS * RTSP/1.0\nCSeq: 5\n\n", ok({req("OPTIONS", "*", {{"CSeq", "5"}})})},
        {"empty_lines_before_request", "\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 6\r\n\r\n",
         ok({req("OPTIONS", "*", {{"CSeq", "6"}})})},
        {"folded_header_joined", "OPTIONS * RTSP/1.0\r\nX-Folded: one\r\n two\r\nCSeq: 7\r\n\r\n",
         ok({req("OPTIONS", "*", {{"CSeq", "7"}, {"X-Folded", "onetwo"}})})},
        {"empty_header_value", "OPTIONS * RTSP/1.0\r\nSession:\r\nCSeq: 8\r\n\r\n",
         ok({req("OPTIONS", "*", {{"CSeq", "8"}, {"Session", ""}})})},
        {"chunked_body_with_trailer",
         "POST /fp-setup HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nX-Trailer: t\r\n\r\n",
         ok({req("POST", "/fp-setup", {{"Transfer-Encoding", "chunked"}}, "Wikipedia")})},
        {"chunk_size_not_hex", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", fails("HPE_INVALID_CHUNK_SIZE")},
        {"chunk_size_overflow", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11111111111111111\r\n",
         fails("HPE_INVALID_CHUNK_SIZE")},
        {"content_length_not_digits", "SETUP / RTSP/1.0\r\nContent-Length: 1x\r\n\r\n", fails("HPE_INVALID_CONTENT_LENGTH")},
        {"content_length_overflow", "SETUP / RTSP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         fails("HPE_INVALID_CONTENT_LENGTH")},
        {"body_above_bound_refused_before_allocation", "SETUP / RTSP/1.0\r\nContent-Length: 4194305\r\n\r\n",
         fails("HPE_CB_headers_complete")},
        {"header_name_with_blank", "OPTIONS * RTSP/1.0\r\nC Seq: 1\r\n\r\n", fails("HPE_INVALID_HEADER_TOKEN")},
        {"cr_without_lf", "OPTIONS * RTSP/1.0\rX", fails("HPE_LF_EXPECTED")},
        {"request_missing_its_end", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", ok({}, true)},
        {"body_still_expected", "SETUP / RTSP/1.0\r\nContent-Length: 5\r\n\r\nab", ok({}, true)},
        {"teardown_then_more", "TEARDOWN / RTSP/1.0\r\nCSeq: 9\r\n\r\nGARBAGE", fails("HPE_INVALID_METHOD", {req("TEARDOWN", "/", {{"CSeq", "9"}})})},
    };
    return v;
}

void PrintTo(const Vector& v, std::ostream* os) { *os << v.name; }

class ParserVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(ParserVectors, ParsesAsExpected) {
    const Vector& v = GetParam();
    EXPECT_EQ(parseStream({v.input}), v.expected);
}

// Every split into two or three reads parses exactly as the whole.
TEST_P(ParserVectors, EverySplitParsesTheSame) {
    const Vector& v = GetParam();
    const std::string& in = v.input;
    for (size_t i = 1; i < in.size(); ++i) {
        ASSERT_EQ(parseStream({in.substr(0, i), in.substr(i)}), v.expected) << "split at " << i;
        for (size_t j = i + 1; j < in.size(); ++j)
            ASSERT_EQ(parseStream({in.substr(0, i), in.substr(i, j - i), in.substr(j)}), v.expected)
                << "split at " << i << " and " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Vectors, ParserVectors, ::testing::ValuesIn(vectors()),
                         [](const ::testing::TestParamInfo<Vector>& info) { return std::string(info.param.name); });

TEST(HttpRequest, ReportsTheBytesThatFollowARequest) {
    http_request_t* r = http_request_init();
    const std::string part1 = "SETUP /s RTSP/1.0\r\nContent-Length: 10\r\n\r\n01234";
    EXPECT_EQ(http_request_add_data(r, part1.data(), int(part1.size())), 0);
    EXPECT_FALSE(http_request_is_complete(r));
    EXPECT_EQ(http_request_get_method(r), nullptr);
    EXPECT_EQ(http_request_wait_data_len(r), 5);
    const std::string part2 = "56789OPT";
    EXPECT_EQ(http_request_add_data(r, part2.data(), int(part2.size())), 3);
    ASSERT_TRUE(http_request_is_complete(r));
    int n = 0;
    EXPECT_EQ(std::string(http_request_get_data(r, &n), 10), "0123456789");
    EXPECT_EQ(n, 10);
    http_request_destroy(r);
}

TEST(HttpParser, HeaderSectionIsBounded) {
    std::string big = "OPTIONS * RTSP/1.0\r\nX-Pad: " + std::string(HTTP_MAX_HEADER_SIZE, 'a') + "\r\n\r\n";
    EXPECT_EQ(parseStream({big}).error, "HPE_HEADER_OVERFLOW");
    // Just under the limit still passes.
    std::string fits = "OPTIONS * RTSP/1.0\r\nX-Pad: " + std::string(HTTP_MAX_HEADER_SIZE - 100, 'a') + "\r\n\r\n";
    EXPECT_EQ(parseStream({fits}).requests.size(), 1u);
}

TEST(HttpParser, ChunkedBodiesAreBoundedToo) {
    std::string in = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(1024 * 1024, 'x');
    for (int i = 0; i < 5; ++i) in += "100000\r\n" + chunk + "\r\n";
    in += "0\r\n\r\n";
    http_request_t* r = http_request_init();
    http_request_add_data(r, in.data(), int(in.size()));
    EXPECT_TRUE(http_request_has_error(r));
    EXPECT_STREQ(http_request_get_error_name(r), "HPE_CB_body");
    EXPECT_TRUE(http_request_body_too_large(r));
    http_request_destroy(r);
}

TEST(HttpParser, EndOfStreamInsideARequestIsAnError) {
    http_parser p{};
    http_parser_settings s{};
    http_parser_init(&p, HTTP_REQUEST);
    const std::string in = "OPTIONS * RTSP/1.0\r\n";
    EXPECT_EQ(http_parser_execute(&p, &s, in.data(), in.size()), 0u);
    EXPECT_EQ(http_parser_execute(&p, &s, nullptr, 0), 0u);
    EXPECT_EQ(p.http_errno, HPE_INVALID_EOF_STATE);
    // An errored parser refuses further data.
    EXPECT_EQ(http_parser_execute(&p, &s, in.data(), in.size()), 0u);

    http_parser_init(&p, HTTP_REQUEST);
    EXPECT_EQ(http_parser_execute(&p, &s, nullptr, 0), 0u);
    EXPECT_EQ(p.http_errno, HPE_OK);
}

TEST(HttpParser, CallbackFailureStopsWithItsError) {
    http_parser p{};
    http_parser_settings s{};
    s.on_header_field = [](http_parser*, const char*, size_t) { return 1; };
    http_parser_init(&p, HTTP_REQUEST);
    const std::string in = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    const size_t consumed = http_parser_execute(&p, &s, in.data(), in.size());
    EXPECT_EQ(p.http_errno, HPE_CB_header_field);
    EXPECT_EQ(consumed, in.find(':'));
}

TEST(HttpParser, RecognisedHeadersSetFlags) {
    http_parser p{};
    http_parser_settings s{};
    http_parser_init(&p, HTTP_REQUEST);
    const std::string in = "GET / HTTP/1.1\r\nCONNECTION: Close\r\nUpgrade: x\r\nContent-Length: 2\r\n\r\n";
    http_parser_execute(&p, &s, in.data(), in.size());
    EXPECT_EQ(p.http_errno, HPE_OK);
    EXPECT_TRUE(p.flags & F_CONNECTION_CLOSE);
    EXPECT_TRUE(p.flags & F_UPGRADE);
    EXPECT_EQ(p.content_length, 2u);
    EXPECT_EQ(p.http_major, 1);
    EXPECT_EQ(p.http_minor, 1);
    EXPECT_EQ(p.method, HTTP_GET);
    EXPECT_FALSE(http_should_keep_alive(&p));
}

TEST(HttpParser, ResponsesAndBothModes) {
    struct Case {
        http_parser_type type;
        std::string in;
        int errno_;
        int status;
    };
    const Case cases[] = {
        {HTTP_RESPONSE, "RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", HPE_OK, 200},
        {HTTP_RESPONSE, "HTTP/1.1 20x OK\r\n\r\n", HPE_INVALID_STATUS, 0},
        {HTTP_BOTH, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", HPE_OK, 404},
        {HTTP_BOTH, "HEAD / HTTP/1.1\r\n\r\n", HPE_OK, 0},
        {HTTP_BOTH, "RECORD / RTSP/1.0\r\n\r\n", HPE_OK, 0},
    };
    for (const Case& c : cases) {
        http_parser p{};
        http_parser_settings s{};
        int completes = 0;
        p.data = &completes;
        s.on_message_complete = [](http_parser* hp) {
            ++*static_cast<int*>(hp->data);
            return 0;
        };
        http_parser_init(&p, c.type);
        http_parser_execute(&p, &s, c.in.data(), c.in.size());
        EXPECT_EQ(p.http_errno, c.errno_) << c.in;
        if (c.errno_ == HPE_OK) {
            EXPECT_EQ(completes, 1) << c.in;
            EXPECT_EQ(int(p.status_code), c.status) << c.in;
        }
    }
}

TEST(HttpParser, NamesAndDescriptions) {
    EXPECT_STREQ(http_method_str(HTTP_FLUSH), "FLUSH");
    EXPECT_STREQ(http_method_str(HTTP_MSEARCH), "M-SEARCH");
    EXPECT_STREQ(http_method_str(http_method(37)), "<unknown>");
    EXPECT_STREQ(http_errno_name(HPE_INVALID_CHUNK_SIZE), "HPE_INVALID_CHUNK_SIZE");
    EXPECT_STREQ(http_errno_description(HPE_LF_EXPECTED), "LF character expected");
    EXPECT_STREQ(http_errno_name(HPE_UNKNOWN), "HPE_UNKNOWN");
}

TEST(HttpParser, ParseUrlSplitsParts) {
    const std::string url = "rtsp://me@10.0.0.2:7000/a/b?q=1#f";
    http_parser_url u{};
    ASSERT_EQ(http_parser_parse_url(url.data(), url.size(), 0, &u), 0);
    auto part = [&](int f) { return url.substr(u.field_data[f].off, u.field_data[f].len); };
    EXPECT_EQ(part(UF_SCHEMA), "rtsp");
    EXPECT_EQ(part(UF_USERINFO), "me");
    EXPECT_EQ(part(UF_HOST), "10.0.0.2");
    EXPECT_EQ(u.port, 7000);
    EXPECT_EQ(part(UF_PATH), "/a/b");
    EXPECT_EQ(part(UF_QUERY), "q=1");
    EXPECT_EQ(part(UF_FRAGMENT), "f");
    EXPECT_EQ(http_parser_parse_url("rtsp:/x", 7, 0, &u), 1);
    EXPECT_EQ(http_parser_parse_url("host:99999", 10, 1, &u), 1);
    EXPECT_EQ(http_parser_parse_url("host:80", 7, 1, &u), 0);
    EXPECT_EQ(u.port, 80);
}

TEST(HttpResponse, BuildsExactBytes) {
    http_response_t* r = http_response_init("RTSP/1.0", 200, "OK");
    http_response_add_header(r, "CSeq", "3");
    http_response_finish(r, nullptr, 0);
    int n = 0;
    const char* data = http_response_get_data(r, &n);
    EXPECT_EQ(std::string(data, size_t(n)), "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
    EXPECT_FALSE(http_response_get_disconnect(r));
    http_response_set_disconnect(r, 1);
    EXPECT_TRUE(http_response_get_disconnect(r));
    http_response_destroy(r);

    r = http_response_init("RTSP/1.0", 401, "Unauthorized");
    // A value cannot add lines of its own.
    http_response_add_header(r, "CSeq", "1\r\nEvil: yes");
    http_response_finish(r, "Volume 1.000000", 15);
    data = http_response_get_data(r, &n);
    EXPECT_EQ(std::string(data, size_t(n)),
              "RTSP/1.0 401 Unauthorized\r\nCSeq: 1Evil: yes\r\nContent-Length: 15\r\n\r\nVolume 1.000000");
    http_response_destroy(r);
}

}  // namespace
