// Incremental HTTP/1.x request parser that also speaks RTSP: it knows the RTSP methods and
// stops after every complete request, so requests that arrive back to back in one read can be
// answered one by one.
#include "internal/http_parser.h"

#include <cassert>
#include <cstring>

namespace {

// The position in this table is the value stored in the parser's method field and compared with
// HTTP_CONNECT, so the order must follow enum http_method exactly: DELETE is 0, GET is 1, CONNECT
// is 5. A name inserted in the middle without the same change to the enum would silently rename
// each method after it.
const char* const kMethods[] = {
    "DELETE", "GET", "HEAD", "POST", "PUT", "CONNECT", "OPTIONS", "TRACE", "COPY", "LOCK",
    "MKCOL", "MOVE", "PROPFIND", "PROPPATCH", "SEARCH", "UNLOCK", "REPORT", "MKACTIVITY",
    "CHECKOUT", "MERGE", "M-SEARCH", "NOTIFY", "SUBSCRIBE", "UNSUBSCRIBE", "PATCH", "PURGE",
    "DESCRIBE", "ANNOUNCE", "SETUP", "PLAY", "PAUSE", "TEARDOWN", "GET_PARAMETER",
    "SET_PARAMETER", "REDIRECT", "RECORD", "FLUSH"};
constexpr unsigned kMethodCount = sizeof kMethods / sizeof kMethods[0];

struct ErrText {
    const char* name;
    const char* description;
};
// Indexed directly by the http_errno value, so the entries must stand in the order of that enum.
// The static_assert below catches a wrong number of entries, but not two that are swapped.
const ErrText kErrors[] = {
    {"HPE_OK", "success"},
    {"HPE_CB_message_begin", "the on_message_begin callback failed"},
    {"HPE_CB_url", "the on_url callback failed"},
    {"HPE_CB_header_field", "the on_header_field callback failed"},
    {"HPE_CB_header_value", "the on_header_value callback failed"},
    {"HPE_CB_headers_complete", "the on_headers_complete callback failed"},
    {"HPE_CB_body", "the on_body callback failed"},
    {"HPE_CB_message_complete", "the on_message_complete callback failed"},
    {"HPE_INVALID_EOF_STATE", "stream ended at an unexpected time"},
    {"HPE_HEADER_OVERFLOW", "too many header bytes seen; overflow detected"},
    {"HPE_CLOSED_CONNECTION", "data received after completed connection: close message"},
    {"HPE_INVALID_VERSION", "invalid HTTP version"},
    {"HPE_INVALID_STATUS", "invalid HTTP status code"},
    {"HPE_INVALID_METHOD", "invalid HTTP method"},
    {"HPE_INVALID_URL", "invalid URL"},
    {"HPE_INVALID_HOST", "invalid host"},
    {"HPE_INVALID_PORT", "invalid port"},
    {"HPE_INVALID_PATH", "invalid path"},
    {"HPE_INVALID_QUERY_STRING", "invalid query string"},
    {"HPE_INVALID_FRAGMENT", "invalid fragment"},
    {"HPE_LF_EXPECTED", "LF character expected"},
    {"HPE_INVALID_HEADER_TOKEN", "invalid character in header"},
    {"HPE_INVALID_CONTENT_LENGTH", "invalid character in content-length header"},
    {"HPE_INVALID_CHUNK_SIZE", "invalid character in chunk size header"},
    {"HPE_INVALID_CONSTANT", "invalid constant string"},
    {"HPE_INVALID_INTERNAL_STATE", "encountered unexpected internal state"},
    {"HPE_STRICT", "strict mode assertion failed"},
    {"HPE_PAUSED", "parser is paused"},
    {"HPE_UNKNOWN", "an unknown error occurred"},
};
constexpr unsigned kErrorCount = sizeof kErrors / sizeof kErrors[0];
static_assert(kErrorCount == HPE_UNKNOWN + 1);

// Marks a message that has announced no length. It has to differ from 0, because a length of 0
// ends the message right after the headers, while a missing length may mean a body that runs until
// the stream ends.
constexpr uint64_t kNoLength = ~uint64_t(0);

// The order of the values matters, not only their names. The header size check in
// http_parser_execute counts bytes for the range from s_res_proto to s_headers_almost_done, so a
// new state that reads header bytes must be placed inside that range, and one that reads body
// bytes outside it.
enum State : unsigned {
    s_dead = 1,
    s_start_req_or_res,
    s_req_or_res_second,
    s_start_res,
    s_res_proto,
    s_res_major_start,
    s_res_major,
    s_res_minor_start,
    s_res_minor,
    s_res_status_start,
    s_res_status,
    s_res_reason,
    s_res_line_almost_done,
    s_start_req,
    s_req_method,
    s_req_spaces_before_url,
    s_req_url,
    s_req_http_start,
    s_req_proto,
    s_req_major_start,
    s_req_major,
    s_req_minor_start,
    s_req_minor,
    s_req_line_almost_done,
    s_header_field_start,
    s_header_field,
    s_header_value_start,
    s_header_value,
    s_header_almost_done,
    s_header_value_fold,
    s_headers_almost_done,
    s_body_identity,
    s_body_identity_eof,
    s_chunk_size_start,
    s_chunk_size,
    s_chunk_params,
    s_chunk_size_almost_done,
    s_chunk_data,
    s_chunk_data_almost_done,
    s_chunk_data_done,
};

// Which special header the current line is.
enum HeaderState : unsigned {
    h_general = 0,
    h_connection,
    h_content_length,
    h_content_length_ws,
    h_transfer_encoding,
    h_upgrade,
};

// States of the URL grammar.
enum UrlState : unsigned char {
    u_start = 0,
    u_star,
    u_schema,
    u_schema_slash,
    u_schema_slash_slash,
    u_server_start,
    u_server,
    u_path,
    u_query,
    u_fragment,
    u_dead,
};

bool is_url_char(unsigned char c) {
    // Printable ASCII without the blank, and bytes above 0x7f.
    return (c > 0x20 && c < 0x7f) || c >= 0x80;
}

// Setting bit 0x20 folds the upper-case ASCII letters onto the lower-case ones, so one range test
// covers both: 'A' is 0x41 and becomes 0x61. Bytes above 0x7f stay above 'z' and are refused.
bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_server_char(unsigned char c) {
    return is_alpha(c) || is_digit(c) || std::strchr("-._~!$&'()*+,;=:@[]%", c) != nullptr;
}

// The test for c being non-zero is needed because strchr also finds the terminating zero of its
// string; without it a NUL byte would pass as part of a header name. The colon is left out of the
// set, since it ends the name.
bool is_token(unsigned char c) {
    return is_alpha(c) || is_digit(c) || (c && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Returns -1 for anything but a hex digit, and callers must test for that before they use the
// value as a chunk size.
int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Changes only A to Z. Setting the bit on each byte would also alter other characters, such as '_'
// (0x5f), which would become 0x7f.
unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c | 0x20 : c; }

// One step of the URL grammar; u_dead on a character the grammar refuses.
UrlState url_step(UrlState s, unsigned char c) {
    switch (s) {
    case u_start:
        if (c == '*') return u_star;
        if (c == '/') return u_path;
        if (is_alpha(c)) return u_schema;
        return u_dead;
    case u_star:
        // The star form is one character long, so whatever follows it is refused.
        return u_dead;
    case u_schema:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') return u_schema;
        if (c == ':') return u_schema_slash;
        return u_dead;
    case u_schema_slash:
        return c == '/' ? u_schema_slash_slash : u_dead;
    case u_schema_slash_slash:
        return c == '/' ? u_server_start : u_dead;
    case u_server_start:
    case u_server:
        // The two server states differ only here: a slash, question mark or hash may follow only
        // after at least one server character, which refuses a URL with an empty authority.
        if (c == '/') return s == u_server ? u_path : u_dead;
        if (c == '?') return s == u_server ? u_query : u_dead;
        if (c == '#') return s == u_server ? u_fragment : u_dead;
        return is_server_char(c) ? u_server : u_dead;
    case u_path:
        if (c == '?') return u_query;
        if (c == '#') return u_fragment;
        return is_url_char(c) ? u_path : u_dead;
    case u_query:
        if (c == '#') return u_fragment;
        return is_url_char(c) ? u_query : u_dead;
    case u_fragment:
        return is_url_char(c) ? u_fragment : u_dead;
    case u_dead:
        break;
    }
    return u_dead;
}

bool url_can_end(UrlState s) {
    return s == u_star || s == u_server || s == u_path || s == u_query || s == u_fragment;
}

// Whether some method begins with the first len characters of token.
bool method_prefix(const unsigned char* token, unsigned len) {
    for (unsigned m = 0; m < kMethodCount; ++m)
        if (std::strlen(kMethods[m]) >= len && std::memcmp(kMethods[m], token, len) == 0) return true;
    return false;
}

// Run once the blank after the method has been seen. The lengths must be equal, so "GET" is not
// taken for GET_PARAMETER, and a cut-off name such as "SET" gives -1 although it passed the prefix
// test.
int method_exact(const unsigned char* token, unsigned len) {
    for (unsigned m = 0; m < kMethodCount; ++m)
        if (std::strlen(kMethods[m]) == len && std::memcmp(kMethods[m], token, len) == 0) return int(m);
    return -1;
}

bool is_start_state(unsigned s) { return s == s_start_req || s == s_start_res || s == s_start_req_or_res; }

// Any type other than request or response selects the state that decides from the first two
// letters. As the type itself is not changed by parsing, that decision is made anew for each
// message.
unsigned start_state(unsigned type) {
    return type == HTTP_REQUEST ? s_start_req : type == HTTP_RESPONSE ? s_start_res : s_start_req_or_res;
}

// Clears what belongs to a single message, so that the next one starts without old lengths or
// flags. Version, method and status_code are left alone and can still be read afterwards. Flags
// and content_length cannot: this runs straight after on_message_complete, before
// http_parser_execute returns.
void reset_message(http_parser* p) {
    p->state = start_state(p->type);
    p->header_state = h_general;
    p->index = 0;
    p->nread = 0;
    p->content_length = kNoLength;
    p->flags = 0;
    p->upgrade = 0;
    p->scratch_ = 0;
    p->token_len_ = 0;
    p->url_state_ = u_start;
    p->had_header_ = 0;
}

}  // namespace

void http_parser_init(http_parser* parser, enum http_parser_type type) {
    assert(parser);
    // The caller's data pointer is the one field that survives, so it may be set before or after
    // this call. Everything else, including an earlier error, is wiped.
    void* data = parser->data;
    std::memset(parser, 0, sizeof *parser);
    parser->data = data;
    parser->type = type;
    parser->http_errno = HPE_OK;
    reset_message(parser);
}

const char* http_method_str(enum http_method m) {
    // The cast to unsigned turns a negative value into a very large one, so a single comparison
    // guards both ends of the table.
    return unsigned(m) < kMethodCount ? kMethods[m] : "<unknown>";
}

const char* http_errno_name(enum http_errno err) {
    return unsigned(err) < kErrorCount ? kErrors[err].name : kErrors[HPE_UNKNOWN].name;
}

const char* http_errno_description(enum http_errno err) {
    return unsigned(err) < kErrorCount ? kErrors[err].description : kErrors[HPE_UNKNOWN].description;
}

void http_parser_pause(http_parser* parser, int paused) {
    assert(parser);
    // Only the two states OK and paused can be exchanged. A real error stays in place, as the
    // parser is then dead and resuming must not hide it. http_parser_execute looks at the pause on
    // entry, so a call already running is not cut short by it.
    if (parser->http_errno == HPE_OK || parser->http_errno == HPE_PAUSED)
        parser->http_errno = paused ? HPE_PAUSED : HPE_OK;
}

int http_body_is_final(const http_parser* parser) {
    assert(parser);
    return parser->content_length == 0 || parser->content_length == kNoLength;
}

int http_should_keep_alive(const http_parser* parser) {
    assert(parser);
    if (parser->http_major > 0 && parser->http_minor > 0) return (parser->flags & F_CONNECTION_CLOSE) ? 0 : 1;
    return (parser->flags & F_CONNECTION_KEEP_ALIVE) ? 1 : 0;
}

size_t http_parser_execute(http_parser* parser, const http_parser_settings* settings, const char* data, size_t len) {
    assert(parser && settings);
    http_parser* const hp = parser;
    // A failed or paused parser takes no data. The result 0 is also what a call returns when it
    // has used all its bytes, so the caller must look at http_errno to tell the two apart.
    if (hp->http_errno != HPE_OK) return 0;

    // A call with no bytes signals the end of the stream. It is the regular end of a body without
    // a known length and has no effect between messages; anywhere else the message was cut off and
    // the parser fails.
    if (len == 0) {
        if (hp->state == s_body_identity_eof) {
            if (settings->on_message_complete && settings->on_message_complete(hp) != 0) {
                hp->http_errno = HPE_CB_message_complete;
                hp->state = s_dead;
                return 0;
            }
            reset_message(hp);
        } else if (!is_start_state(hp->state)) {
            hp->http_errno = HPE_INVALID_EOF_STATE;
            hp->state = s_dead;
        }
        return 0;
    }

    // If the last call stopped inside one of these items, its continuation starts at the first
    // byte of the new data. The callbacks therefore receive an item in pieces and must append
    // them. A piece can be empty, when the new data begins with the character that ends the item.
    const char* url_mark = hp->state == s_req_url ? data : nullptr;
    const char* field_mark = hp->state == s_header_field ? data : nullptr;
    const char* value_mark = hp->state == s_header_value ? data : nullptr;
    const char* p = data;
    const char* const end = data + len;

    // Sets the error and returns the bytes consumed before the current one.
#define FAIL(err)                       \
    do {                                \
        hp->http_errno = (err);         \
        hp->state = s_dead;             \
        return size_t(p - data);        \
    } while (0)
// Reports the bytes from the mark up to, but not including, upto. The mark is then cleared, so
// that the same bytes are not reported again at the end of the call. A null mark means that the
// item is not open.
#define EMIT(cb, mark, upto, err)                                                              \
    do {                                                                                       \
        if ((mark)) {                                                                          \
            if (settings->cb && settings->cb(hp, (mark), size_t((upto) - (mark))) != 0) FAIL(err); \
            (mark) = nullptr;                                                                  \
        }                                                                                      \
    } while (0)
// A missing callback counts as success, and any non-zero result stops the parser for good. This
// also holds for on_headers_complete, whose result cannot be used to skip a body.
#define NOTIFY(cb, err)                                            \
    do {                                                           \
        if (settings->cb && settings->cb(hp) != 0) FAIL(err);      \
    } while (0)

    for (; p < end; ++p) {
        const unsigned char ch = static_cast<unsigned char>(*p);

        // Counts start line and header bytes against the limit, across calls, so a peer cannot
        // send headers without end. s_start_req lies inside the numeric range but is excluded,
        // which leaves blank lines between requests uncounted.
        if (hp->state >= s_res_proto && hp->state <= s_headers_almost_done && hp->state != s_start_req) {
            if (++hp->nread > HTTP_MAX_HEADER_SIZE) FAIL(HPE_HEADER_OVERFLOW);
        }

        switch (hp->state) {
        case s_dead:
            FAIL(HPE_INVALID_INTERNAL_STATE);

        case s_start_req_or_res:
            // Stray line ends before a message are skipped, and on_message_begin is held back
            // until a real character arrives.
            if (ch == '\r' || ch == '\n') break;
            NOTIFY(on_message_begin, HPE_CB_message_begin);
            // An H may open "HTTP/" or HEAD, and an R may open "RTSP/" or a method such as RECORD.
            // The letter is kept in token_ because it may turn out to be the first of a method,
            // and the next byte can come in a later call.
            if (ch == 'H' || ch == 'R') {
                hp->token_[0] = ch;
                hp->token_len_ = 1;
                hp->state = s_req_or_res_second;
                break;
            }
            hp->response_ = 0;
            hp->token_len_ = 0;
            hp->state = s_req_method;
            --p;  // read it again as a method character
            break;

        case s_req_or_res_second:
            // No method in the table starts with HT or RT, so a T in second place settles it as a
            // response. With "RE" the byte is read again as the second character of the method,
            // after the R already stored.
            if (ch == 'T') {
                hp->response_ = 1;
                // Two letters of the protocol name have been read. The count reaches 5 at the
                // slash, after which the version starts.
                hp->index = 2;
                hp->state = s_res_proto;
                break;
            }
            hp->response_ = 0;
            hp->state = s_req_method;
            --p;
            break;

        case s_start_res:
            if (ch == '\r' || ch == '\n') break;
            NOTIFY(on_message_begin, HPE_CB_message_begin);
            if (ch != 'H' && ch != 'R') FAIL(HPE_INVALID_CONSTANT);
            hp->response_ = 1;
            hp->index = 1;
            hp->state = s_res_proto;
            break;

        case s_res_proto:
            // Four letters and a separator, whatever they are ("HTTP/", "RTSP/").
            if (++hp->index == 5) hp->state = s_res_major_start;
            break;

        case s_res_major_start:
        // Requests and responses share the version cases; the state they came in with decides
        // which of the two lines goes on.
        case s_req_major_start:
            if (!is_digit(ch)) FAIL(HPE_INVALID_VERSION);
            hp->http_major = ch - '0';
            hp->state = hp->state == s_res_major_start ? s_res_major : s_req_major;
            break;

        case s_res_major:
        case s_req_major:
            if (ch == '.') {
                hp->state = hp->state == s_res_major ? s_res_minor_start : s_req_minor_start;
                break;
            }
            if (!is_digit(ch)) FAIL(HPE_INVALID_VERSION);
            hp->http_major = hp->http_major * 10 + (ch - '0');
            // Checked after each digit, so the number is refused at its fourth significant digit,
            // long before the arithmetic could overflow.
            if (hp->http_major > 999) FAIL(HPE_INVALID_VERSION);
            break;

        case s_res_minor_start:
        case s_req_minor_start:
            if (!is_digit(ch)) FAIL(HPE_INVALID_VERSION);
            hp->http_minor = ch - '0';
            hp->state = hp->state == s_res_minor_start ? s_res_minor : s_req_minor;
            break;

        case s_res_minor:
            if (ch == ' ') {
                hp->state = s_res_status_start;
                break;
            }
            if (!is_digit(ch)) FAIL(HPE_INVALID_VERSION);
            hp->http_minor = hp->http_minor * 10 + (ch - '0');
            if (hp->http_minor > 999) FAIL(HPE_INVALID_VERSION);
            break;

        case s_res_status_start:
            if (ch == ' ') break;
            if (!is_digit(ch)) FAIL(HPE_INVALID_STATUS);
            hp->status_code = ch - '0';
            hp->index = 1;
            hp->state = s_res_status;
            break;

        case s_res_status:
            if (is_digit(ch)) {
                // Here index counts the digits of the status code. Exactly three are required:
                // "2000" fails on its fourth digit, and "20" fails at the blank that follows it.
                if (++hp->index > 3) FAIL(HPE_INVALID_STATUS);
                hp->status_code = hp->status_code * 10 + (ch - '0');
                break;
            }
            if (hp->index != 3) FAIL(HPE_INVALID_STATUS);
            // The reason text is optional, so the line may end right after the code. The text
            // itself is skipped and not reported.
            if (ch == ' ') hp->state = s_res_reason;
            else if (ch == '\r') hp->state = s_res_line_almost_done;
            else if (ch == '\n') hp->state = s_header_field_start;
            else FAIL(HPE_INVALID_STATUS);
            break;

        case s_res_reason:
            if (ch == '\r') hp->state = s_res_line_almost_done;
            else if (ch == '\n') hp->state = s_header_field_start;
            break;

        case s_res_line_almost_done:
        case s_req_line_almost_done:
            if (ch != '\n') FAIL(HPE_LF_EXPECTED);
            hp->state = s_header_field_start;
            break;

        case s_start_req:
            if (ch == '\r' || ch == '\n') break;
            NOTIFY(on_message_begin, HPE_CB_message_begin);
            hp->response_ = 0;
            hp->token_len_ = 0;
            hp->state = s_req_method;
            [[fallthrough]];

        case s_req_method:
            if (ch == ' ') {
                const int m = method_exact(hp->token_, hp->token_len_);
                if (m < 0) FAIL(HPE_INVALID_METHOD);
                hp->method = unsigned(m);
                if (m == HTTP_CONNECT) hp->upgrade = 1;
                hp->state = s_req_spaces_before_url;
                break;
            }
            // Underscore and hyphen are allowed for GET_PARAMETER, SET_PARAMETER and M-SEARCH. The
            // length test comes before the store below and keeps token_ from being overrun.
            if (!((ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '-') || hp->token_len_ >= sizeof hp->token_)
                FAIL(HPE_INVALID_METHOD);
            hp->token_[hp->token_len_++] = ch;
            if (!method_prefix(hp->token_, hp->token_len_)) FAIL(HPE_INVALID_METHOD);
            break;

        case s_req_spaces_before_url:
            if (ch == ' ') break;
            hp->url_state_ = u_start;
            url_mark = p;
            hp->state = s_req_url;
            [[fallthrough]];

        case s_req_url:
            // The URL ends at a blank or at the line end. Its grammar is checked before on_url
            // gets the last piece, but earlier pieces may have been reported already, so a
            // callback must not act on the URL until the parser has moved on.
            if (ch == ' ' || ch == '\r' || ch == '\n') {
                if (!url_can_end(UrlState(hp->url_state_))) FAIL(HPE_INVALID_URL);
                EMIT(on_url, url_mark, p, HPE_CB_url);
                if (ch == ' ') {
                    hp->state = s_req_http_start;
                } else {
                    // A request line without a version is taken as 0.9. Header lines are still
                    // read after it.
                    hp->http_major = 0;
                    hp->http_minor = 9;
                    hp->state = ch == '\r' ? s_req_line_almost_done : s_header_field_start;
                }
                break;
            }
            hp->url_state_ = url_step(UrlState(hp->url_state_), ch);
            if (hp->url_state_ == u_dead) FAIL(HPE_INVALID_URL);
            break;

        case s_req_http_start:
            if (ch == ' ') break;
            if (ch == '\r' || ch == '\n') {
                hp->http_major = 0;
                hp->http_minor = 9;
                hp->state = ch == '\r' ? s_req_line_almost_done : s_header_field_start;
                break;
            }
            // Only the first letter is checked, which admits both HTTP and RTSP; s_req_proto then
            // counts four more bytes up to and including the slash.
            if (ch != 'H' && ch != 'R') FAIL(HPE_INVALID_CONSTANT);
            hp->index = 1;
            hp->state = s_req_proto;
            break;

        case s_req_proto:
            if (++hp->index == 5) hp->state = s_req_major_start;
            break;

        case s_req_minor:
            if (ch == '\r') {
                hp->state = s_req_line_almost_done;
                break;
            }
            if (ch == '\n') {
                hp->state = s_header_field_start;
                break;
            }
            if (!is_digit(ch)) FAIL(HPE_INVALID_VERSION);
            hp->http_minor = hp->http_minor * 10 + (ch - '0');
            if (hp->http_minor > 999) FAIL(HPE_INVALID_VERSION);
            break;

        case s_header_field_start:
            if (ch == '\r') {
                hp->state = s_headers_almost_done;
                break;
            }
            // A bare LF ends the headers just as CR LF does. The byte is handed on to
            // s_headers_almost_done, which expects exactly this LF, and nread is lowered because
            // the same byte will be counted a second time there.
            if (ch == '\n') {
                hp->state = s_headers_almost_done;
                --p;  // as if the CR had been there
                --hp->nread;
                break;
            }
            // A line that begins with a blank continues the value above it, which makes sense only
            // after a first header. The header state becomes general, so the continued text is
            // passed on but does not change the length or the flags.
            if ((ch == ' ' || ch == '\t') && hp->had_header_) {
                hp->header_state = h_general;
                hp->state = s_header_value_fold;
                break;
            }
            // A colon is no token character, so a line with an empty name is refused here.
            if (!is_token(ch)) FAIL(HPE_INVALID_HEADER_TOKEN);
            field_mark = p;
            hp->token_len_ = 0;
            hp->state = s_header_field;
            [[fallthrough]];

        case s_header_field:
            if (ch == ':') {
                EMIT(on_header_field, field_mark, p, HPE_CB_header_field);
                hp->header_state = h_general;
                const unsigned n = hp->token_len_;
                // token_ holds a lower-cased copy of the name that outlives the call, so
                // "Content-Length" is recognised in any case and even when split between two
                // reads. A name that fills token_ completely is treated as unknown.
                auto is = [&](const char* name) { return std::strlen(name) == n && std::memcmp(hp->token_, name, n) == 0; };
                if (n < sizeof hp->token_) {
                    if (is("connection") || is("proxy-connection")) hp->header_state = h_connection;
                    else if (is("content-length")) hp->header_state = h_content_length;
                    else if (is("transfer-encoding")) hp->header_state = h_transfer_encoding;
                    else if (is("upgrade")) hp->header_state = h_upgrade;
                }
                // token_ now serves a second purpose and collects the value; scratch_ starts at
                // zero for the digits of a content length.
                hp->token_len_ = 0;
                hp->scratch_ = 0;
                hp->had_header_ = 1;
                hp->state = s_header_value_start;
                break;
            }
            if (!is_token(ch)) FAIL(HPE_INVALID_HEADER_TOKEN);
            if (hp->token_len_ < sizeof hp->token_) hp->token_[hp->token_len_++] = lower(ch);
            else hp->token_len_ = sizeof hp->token_;  // too long to be one we know
            break;

        case s_header_value_start:
        case s_header_value_fold:
            // Blanks before the value are skipped here and do not reach on_header_value. A
            // continued line is reported as a further piece of value without a new on_header_field
            // call.
            if (ch == ' ' || ch == '\t') break;
            if (ch == '\r' || ch == '\n') {
                // For a continued line that holds only blanks there is nothing to report, since
                // the value was already delivered. An empty content-length is refused, as it gives
                // no number.
                if (hp->state == s_header_value_start) {
                    // An empty value is still a value.
                    if (settings->on_header_value && settings->on_header_value(hp, p, 0) != 0) FAIL(HPE_CB_header_value);
                    if (hp->header_state == h_content_length) FAIL(HPE_INVALID_CONTENT_LENGTH);
                }
                hp->state = ch == '\r' ? s_header_almost_done : s_header_field_start;
                break;
            }
            value_mark = p;
            hp->state = s_header_value;
            [[fallthrough]];

        case s_header_value:
            if (ch == '\r' || ch == '\n') {
                EMIT(on_header_value, value_mark, p, HPE_CB_header_value);
                const unsigned n = hp->token_len_;
                auto is = [&](const char* v) { return std::strlen(v) == n && std::memcmp(hp->token_, v, n) == 0; };
                // The value takes effect only now, when its whole line has been read. Until then
                // the digits stay in scratch_ and the words in token_.
                switch (hp->header_state) {
                case h_content_length:
                case h_content_length_ws:
                    hp->content_length = hp->scratch_;
                    break;
                case h_connection:
                    if (is("keep-alive")) hp->flags |= F_CONNECTION_KEEP_ALIVE;
                    else if (is("close")) hp->flags |= F_CONNECTION_CLOSE;
                    break;
                case h_transfer_encoding:
                    if (is("chunked")) hp->flags |= F_CHUNKED;
                    break;
                case h_upgrade:
                    // The value itself is not examined: any text after "Upgrade:" sets the flag.
                    // An empty value does not come through here and leaves it unset.
                    hp->flags |= F_UPGRADE;
                    break;
                default:
                    break;
                }
                hp->header_state = h_general;
                hp->state = ch == '\r' ? s_header_almost_done : s_header_field_start;
                break;
            }
            switch (hp->header_state) {
            case h_content_length:
                // Blanks may follow the digits, but no digit may follow the blanks: "12 " is 12,
                // while "12 3" is an error and not 123.
                if (ch == ' ' || ch == '\t') {
                    hp->header_state = h_content_length_ws;
                    break;
                }
                if (!is_digit(ch)) FAIL(HPE_INVALID_CONTENT_LENGTH);
                // Checked before multiplying. The largest scratch_ let through is
                // 1844674407370955160, and ten times that plus 9 is still below kNoLength, so a
                // sent length can neither wrap round nor be mistaken for a missing one.
                if (hp->scratch_ > (kNoLength - 1 - 9) / 10) FAIL(HPE_INVALID_CONTENT_LENGTH);
                hp->scratch_ = hp->scratch_ * 10 + (ch - '0');
                break;
            case h_content_length_ws:
                if (ch != ' ' && ch != '\t') FAIL(HPE_INVALID_CONTENT_LENGTH);
                break;
            case h_connection:
            case h_transfer_encoding:
                if (hp->token_len_ < sizeof hp->token_) hp->token_[hp->token_len_++] = lower(ch);
                else hp->token_len_ = sizeof hp->token_;
                break;
            default:
                break;
            }
            break;

        case s_header_almost_done:
            if (ch != '\n') FAIL(HPE_LF_EXPECTED);
            hp->state = s_header_field_start;
            break;

        case s_headers_almost_done: {
            if (ch != '\n') FAIL(HPE_LF_EXPECTED);
            hp->nread = 0;
            bool complete = false;
            // This state is reached twice in a chunked message: after the headers, and again after
            // the trailers that follow the last chunk. The flag marks the second visit, where
            // on_headers_complete must not be called again.
            if (hp->flags & F_TRAILING) {
                complete = true;
            } else {
                NOTIFY(on_headers_complete, HPE_CB_headers_complete);
                if (hp->flags & F_UPGRADE) hp->upgrade = 1;
                // The order of these tests sets the precedence: chunked coding wins over a content
                // length. Without either, a request has no body, while a response runs until the
                // stream ends, except for 1xx, 204 and 304, which end here.
                if (hp->flags & F_CHUNKED) {
                    hp->state = s_chunk_size_start;
                } else if (hp->content_length == 0) {
                    complete = true;
                } else if (hp->content_length != kNoLength) {
                    hp->state = s_body_identity;
                } else if (hp->response_ && hp->status_code / 100 != 1 && hp->status_code != 204 &&
                           hp->status_code != 304) {
                    hp->state = s_body_identity_eof;
                } else {
                    complete = true;
                }
            }
            if (complete) {
                NOTIFY(on_message_complete, HPE_CB_message_complete);
                reset_message(hp);
                // Returns the number of bytes not yet read, not the number used. If 300 bytes came
                // in and the message ended with the 120th, p is at offset 119 and the result is
                // 180; the caller passes those last 180 bytes in again for the next message.
                return size_t(end - (p + 1));
            }
            break;
        }

        case s_body_identity:
        case s_body_identity_eof: {
            size_t n = size_t(end - p);
            // Takes no more than this message's share, as the rest of the buffer may belong to the
            // next one. n is at least 1, because p is before end and a length of 0 does not enter
            // this state.
            if (hp->state == s_body_identity && uint64_t(n) > hp->content_length) n = size_t(hp->content_length);
            if (settings->on_body && settings->on_body(hp, p, n) != 0) FAIL(HPE_CB_body);
            // Stops on the last body byte and not after it, since the loop's own ++p makes the
            // final step.
            p += n - 1;
            if (hp->state == s_body_identity) {
                hp->content_length -= n;
                if (hp->content_length == 0) {
                    NOTIFY(on_message_complete, HPE_CB_message_complete);
                    reset_message(hp);
                    return size_t(end - (p + 1));
                }
            }
            break;
        }

        case s_chunk_size_start: {
            // The first character must be a digit, so an empty size line is an error and is not
            // taken for the closing chunk of size 0.
            const int h = hex_value(ch);
            if (h < 0) FAIL(HPE_INVALID_CHUNK_SIZE);
            // content_length is used again here as the bytes left in the current chunk, so in a
            // chunked message it no longer tells anything about the whole body.
            hp->content_length = uint64_t(h);
            hp->state = s_chunk_size;
            break;
        }

        case s_chunk_size: {
            if (ch == '\r') {
                hp->state = s_chunk_size_almost_done;
                break;
            }
            // Chunk extensions are read up to the line end and ignored.
            if (ch == ';' || ch == ' ') {
                hp->state = s_chunk_params;
                break;
            }
            const int h = hex_value(ch);
            if (ch == '\n') {
                hp->state = s_chunk_size_almost_done;
                --p;
                break;
            }
            if (h < 0) FAIL(HPE_INVALID_CHUNK_SIZE);
            // Keeps the next step from wrapping: the largest value let through is 2^60 - 1, and 16
            // times that plus 15 just fits in 64 bits. The digits "1a" give 1 and then 1 * 16 + 10
            // = 26.
            if (hp->content_length > (kNoLength - 1) / 16) FAIL(HPE_INVALID_CHUNK_SIZE);
            hp->content_length = hp->content_length * 16 + uint64_t(h);
            break;
        }

        case s_chunk_params:
            if (ch == '\r') hp->state = s_chunk_size_almost_done;
            else if (ch == '\n') {
                hp->state = s_chunk_size_almost_done;
                --p;
            }
            break;

        case s_chunk_size_almost_done:
            if (ch != '\n') FAIL(HPE_LF_EXPECTED);
            // A chunk of size 0 closes the body. What follows is read with the ordinary header
            // states, with a fresh byte count, and had_header_ is cleared so that the first
            // trailer line cannot pose as a continuation.
            if (hp->content_length == 0) {
                hp->flags |= F_TRAILING;
                hp->nread = 0;
                hp->had_header_ = 0;
                hp->state = s_header_field_start;
            } else {
                hp->state = s_chunk_data;
            }
            break;

        case s_chunk_data: {
            size_t n = size_t(end - p);
            if (uint64_t(n) > hp->content_length) n = size_t(hp->content_length);
            if (settings->on_body && settings->on_body(hp, p, n) != 0) FAIL(HPE_CB_body);
            p += n - 1;
            hp->content_length -= n;
            if (hp->content_length == 0) hp->state = s_chunk_data_almost_done;
            break;
        }

        // The line end after the chunk data is not part of the size. Anything else in this place
        // means that the announced size was wrong.
        case s_chunk_data_almost_done:
            if (ch == '\r') hp->state = s_chunk_data_done;
            else if (ch == '\n') hp->state = s_chunk_size_start;
            else FAIL(HPE_LF_EXPECTED);
            break;

        case s_chunk_data_done:
            if (ch != '\n') FAIL(HPE_LF_EXPECTED);
            hp->state = s_chunk_size_start;
            break;

        default:
            FAIL(HPE_INVALID_INTERNAL_STATE);
        }
    }

    // Items that run to the end of the data are reported now; the rest follows next call.
    EMIT(on_url, url_mark, end, HPE_CB_url);
    EMIT(on_header_field, field_mark, end, HPE_CB_header_field);
    EMIT(on_header_value, value_mark, end, HPE_CB_header_value);
    return 0;
#undef FAIL
#undef EMIT
#undef NOTIFY
}

// Splits a complete URL into offsets and lengths within buf; nothing is copied, so buf must
// outlive the use of the result. Returns 0 on success and 1 on failure. On failure u may be partly
// filled and should not be used.
int http_parser_parse_url(const char* buf, size_t buflen, int is_connect, struct http_parser_url* u) {
    assert(buf && u);
    std::memset(u, 0, sizeof *u);
    // Offsets and lengths are stored in 16 bits, so a longer buffer could not be described
    // correctly.
    if (buflen == 0 || buflen > 0xffff) return 1;
    auto set = [&](int field, size_t off, size_t len) {
        u->field_set |= uint16_t(1u << field);
        u->field_data[field].off = uint16_t(off);
        u->field_data[field].len = uint16_t(len);
    };
    size_t pos = 0;
    size_t authority_start = 0, authority_end = 0;
    bool has_authority = false;
    // A CONNECT target consists of host and port alone, so the whole buffer is the authority and
    // no scheme, path or query is set.
    if (is_connect) {
        has_authority = true;
        authority_end = buflen;
    } else {
        UrlState s = u_start;
        // The grammar is checked over the whole string first. The splitting below relies on this:
        // in the absolute form the colon is sure to exist and to be followed by two slashes.
        for (size_t i = 0; i < buflen; ++i) {
            s = url_step(s, static_cast<unsigned char>(buf[i]));
            if (s == u_dead) return 1;
        }
        if (!url_can_end(s)) return 1;
        if (buf[0] != '/' && buf[0] != '*') {
            const char* colon = static_cast<const char*>(std::memchr(buf, ':', buflen));
            set(UF_SCHEMA, 0, size_t(colon - buf));
            // Skips "://". With a scheme of four letters the colon is at offset 4 and the
            // authority starts at 7.
            authority_start = size_t(colon - buf) + 3;
            authority_end = authority_start;
            while (authority_end < buflen && buf[authority_end] != '/' && buf[authority_end] != '?' && buf[authority_end] != '#')
                ++authority_end;
            has_authority = true;
        }
        pos = has_authority ? authority_end : 0;
        size_t path_end = pos;
        while (path_end < buflen && buf[path_end] != '?' && buf[path_end] != '#') ++path_end;
        // The path is left unset when nothing stands between the authority and the query or the
        // end. The star form is reported as a path of length 1.
        if (path_end > pos) set(UF_PATH, pos, path_end - pos);
        pos = path_end;
        // The question mark and the hash are not part of the fields. "/a?b=1#t" gives a path at 0
        // of length 2, a query at 3 of length 3 and a fragment at 7 of length 1. A bare "?" still
        // sets the query, with length 0.
        if (pos < buflen && buf[pos] == '?') {
            size_t q = pos + 1;
            while (q < buflen && buf[q] != '#') ++q;
            set(UF_QUERY, pos + 1, q - pos - 1);
            pos = q;
        }
        if (pos < buflen && buf[pos] == '#') set(UF_FRAGMENT, pos + 1, buflen - pos - 1);
    }
    if (has_authority) {
        // The last '@' separates user info from host. For an authority "u:p@h" the host starts 4
        // characters in and the user info has length 3. Looking for the port only from host_start
        // keeps the colon of a password from being taken for it.
        size_t host_start = authority_start;
        for (size_t i = authority_start; i < authority_end; ++i)
            if (buf[i] == '@') host_start = i + 1;
        if (host_start > authority_start) set(UF_USERINFO, authority_start, host_start - 1 - authority_start);
        size_t host_end = authority_end;
        size_t port_start = 0;
        // A host in brackets, as used for IPv6, contains colons of its own, so the port may be
        // looked for only after the closing bracket. The brackets are left out of the reported
        // host.
        if (host_start < authority_end && buf[host_start] == '[') {
            const char* close = static_cast<const char*>(std::memchr(buf + host_start, ']', authority_end - host_start));
            if (!close) return 1;
            set(UF_HOST, host_start + 1, size_t(close - buf) - host_start - 1);
            const size_t after = size_t(close - buf) + 1;
            if (after < authority_end) {
                if (buf[after] != ':') return 1;
                port_start = after + 1;
            }
        } else {
            for (size_t i = host_start; i < authority_end; ++i)
                if (buf[i] == ':') {
                    host_end = i;
                    port_start = i + 1;
                    break;
                }
            if (host_end == host_start) return 1;
            set(UF_HOST, host_start, host_end - host_start);
        }
        // Zero can stand for "no port", because a port follows a colon and so cannot start at
        // offset 0. A colon with nothing after it is refused.
        if (port_start) {
            if (port_start >= authority_end) return 1;
            unsigned long v = 0;
            for (size_t i = port_start; i < authority_end; ++i) {
                if (!is_digit(static_cast<unsigned char>(buf[i]))) return 1;
                v = v * 10 + unsigned(buf[i] - '0');
                // Tested after every digit, so v is at most 65535 before it is multiplied and a
                // long row of digits cannot overflow it.
                if (v > 0xffff) return 1;
            }
            set(UF_PORT, port_start, authority_end - port_start);
            u->port = uint16_t(v);
        } else if (is_connect) {
            return 1;
        }
    }
    return 0;
}
