// A request record that collects what the parser reports.
#include "internal/http_request.h"
#include "internal/http_parser.h"

#include <cassert>
#include <cstdio>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

// Collects one HTTP-style request from chunks of bytes by driving http_parser and storing what its
// callbacks report. http_request_init hangs the record on the parser's data pointer and the
// callbacks find it again through that pointer, so the record must stay at the address where it
// was created. URL, header and body text is appended piece by piece, because the parser may split
// any of them between two chunks. http_request_add_data feeds the parser, and the getters then
// read the record; the strings they return belong to the record and end with http_request_destroy.
struct http_request_s {
    http_parser parser;
    http_parser_settings settings;
    // Stays null until on_message_complete sets it.
    const char* method = nullptr;
    std::string url;
    bool has_url = false;
    // field, value, field, value ...
    std::vector<std::string> headers;
    // Tells on_header_field whether the next piece of a name starts a new pair or continues the
    // name before it.
    bool last_was_value = false;
    std::string body;
    bool has_body = false;
    bool complete = false;
    bool body_too_large = false;
};

namespace {

http_request_s* record(http_parser* parser) { return static_cast<http_request_s*>(parser->data); }

int on_url(http_parser* parser, const char* at, size_t length) {
    auto* r = record(parser);
    r->url.append(at, length);
    r->has_url = true;
    return 0;
}

int on_header_field(http_parser* parser, const char* at, size_t length) {
    auto* r = record(parser);
    // A new pair starts at the first header or after a value. When "Con" and "tent-Type" arrive in
    // two calls with no value between them, the second is appended to the first. Name and value
    // are added together, so the count stays even and a header without a value reads as "".
    if (r->headers.empty() || r->last_was_value) {
        r->headers.emplace_back();
        r->headers.emplace_back();
    }
    r->last_was_value = false;
    r->headers[r->headers.size() - 2].append(at, length);
    return 0;
}

int on_header_value(http_parser* parser, const char* at, size_t length) {
    auto* r = record(parser);
    if (r->headers.empty()) return 0;  // a continuation before any header cannot happen
    r->last_was_value = true;
    r->headers.back().append(at, length);
    return 0;
}

// Bodies are bounded before anything is allocated for them.
int on_headers_complete(http_parser* parser) {
    auto* r = record(parser);
    if (parser->content_length != ~uint64_t(0) && parser->content_length > HTTP_REQUEST_MAX_BODY) {
        r->body_too_large = true;
        return 1;
    }
    return 0;
}

int on_body(http_parser* parser, const char* at, size_t length) {
    auto* r = record(parser);
    // The sum is checked before the append, so the stored body never passes the limit, even when
    // no length was declared up front. The nonzero return makes the parser stop with a callback
    // error.
    if (r->body.size() + length > HTTP_REQUEST_MAX_BODY) {
        r->body_too_large = true;
        return 1;
    }
    r->body.append(at, length);
    r->has_body = true;
    return 0;
}

int on_message_complete(http_parser* parser) {
    auto* r = record(parser);
    r->method = http_method_str(http_method(parser->method));
    r->complete = true;
    return 0;
}

}  // namespace

http_request_t* http_request_init(void) {
    auto* r = new (std::nothrow) http_request_s;
    if (!r) return nullptr;
    // http_parser_init keeps the data pointer while it clears the rest of the parser, so setting
    // it first is fine.
    r->parser.data = r;
    http_parser_init(&r->parser, HTTP_REQUEST);
    r->settings = http_parser_settings{};
    r->settings.on_url = on_url;
    r->settings.on_header_field = on_header_field;
    r->settings.on_header_value = on_header_value;
    r->settings.on_headers_complete = on_headers_complete;
    r->settings.on_body = on_body;
    r->settings.on_message_complete = on_message_complete;
    return r;
}

void http_request_destroy(http_request_t* request) { delete request; }

int http_request_add_data(http_request_t* request, const char* data, int length) {
    assert(request);
    // A finished record takes no more bytes and hands the whole length back; a negative length
    // gives 0.
    if (request->complete || length < 0) return length < 0 ? 0 : length;
    const size_t left = http_parser_execute(&request->parser, &request->settings, data, size_t(length));
    // An unfinished request and a parse error both give 0, so the caller has to ask
    // http_request_has_error and http_request_is_complete to tell them apart.
    return request->complete && request->parser.http_errno == HPE_OK ? int(left) : 0;
}

int http_request_is_complete(http_request_t* request) {
    assert(request);
    return request->complete ? 1 : 0;
}

int http_request_has_error(http_request_t* request) {
    assert(request);
    return request->parser.http_errno != HPE_OK ? 1 : 0;
}

const char* http_request_get_error_name(http_request_t* request) {
    assert(request);
    return http_errno_name(http_errno(request->parser.http_errno));
}

const char* http_request_get_error_description(http_request_t* request) {
    assert(request);
    return http_errno_description(http_errno(request->parser.http_errno));
}

int http_request_body_too_large(http_request_t* request) {
    assert(request);
    return request->body_too_large ? 1 : 0;
}

const char* http_request_get_method(http_request_t* request) {
    assert(request);
    return request->method;
}

const char* http_request_get_url(http_request_t* request) {
    assert(request);
    return request->has_url ? request->url.c_str() : nullptr;
}

const char* http_request_get_header(http_request_t* request, const char* name) {
    assert(request && name);
    // Names match without regard to case, and the first of several equal headers wins. The bound i
    // + 1 keeps the loop out of an empty list.
    for (size_t i = 0; i + 1 < request->headers.size(); i += 2)
        if (strcasecmp(request->headers[i].c_str(), name) == 0) return request->headers[i + 1].c_str();
    return nullptr;
}

const char* http_request_get_data(http_request_t* request, int* length) {
    assert(request);
    // The length is written even when the result is null, and it covers a body that is still
    // arriving. A body may hold zero bytes, so use the length and not strlen.
    if (length) *length = int(request->body.size());
    return request->has_body ? request->body.data() : nullptr;
}

int http_request_wait_data_len(http_request_t* request) {
    assert(request);
    const uint64_t n = request->parser.content_length;
    // All bits set means that no length was declared and gives 0. The value is cut to the limit
    // before the cast, so a huge declared length cannot wrap in the int.
    return n == ~uint64_t(0) ? 0 : int(n > HTTP_REQUEST_MAX_BODY ? HTTP_REQUEST_MAX_BODY : n);
}

void http_request_dump_headers(http_request_t* request) {
    assert(request);
    for (size_t i = 0; i + 1 < request->headers.size(); i += 2)
        std::fprintf(stderr, "%s:%s\n", request->headers[i].c_str(), request->headers[i + 1].c_str());
}
