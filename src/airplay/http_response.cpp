// A response built up as the bytes to send.
#include "internal/http_request.h"

#include <cassert>
#include <cstring>
#include <new>
#include <string>

// Builds a reply as one string, in the order in which it goes out. http_response_init writes the
// status line, each http_response_add_header adds a line, and http_response_finish closes the
// headers and appends the body. Headers must therefore be added before the finish, or they would
// land behind the body. http_response_get_data asserts that the finish has happened.
struct http_response_s {
    bool complete = false;
    bool disconnect = false;
    std::string data;
};

namespace {
// A peer's text never adds a line of its own.
void append_line_text(std::string& out, const char* text) {
    // Both line-end characters are left out and the rest is kept, so "a\r\nb" becomes "ab".
    for (const char* c = text; *c; ++c)
        if (*c != '\r' && *c != '\n') out.push_back(*c);
}
}  // namespace

http_response_t* http_response_init(const char* protocol, int code, const char* message) {
    assert(protocol && message);
    assert(code >= 100 && code <= 999);
    auto* r = new (std::nothrow) http_response_s;
    if (!r) return nullptr;
    r->data.reserve(4096);
    append_line_text(r->data, protocol);
    r->data += ' ';
    r->data += std::to_string(code);
    r->data += ' ';
    append_line_text(r->data, message);
    r->data += "\r\n";
    return r;
}

void http_response_add_header(http_response_t* response, const char* name, const char* value) {
    assert(response && name && value);
    append_line_text(response->data, name);
    response->data += ": ";
    append_line_text(response->data, value);
    response->data += "\r\n";
}

void http_response_finish(http_response_t* response, const char* data, int datalen) {
    assert(response);
    // Five bytes of data give "Content-Length: 5", an empty line and the five bytes. A length of
    // zero or less gives just the empty line, with no Content-Length header.
    if (datalen > 0) {
        assert(data);
        response->data += "Content-Length: ";
        response->data += std::to_string(datalen);
        response->data += "\r\n\r\n";
        response->data.append(data, size_t(datalen));
    } else {
        response->data += "\r\n";
    }
    response->complete = true;
}

void http_response_set_disconnect(http_response_t* response, int disconnect) {
    assert(response);
    response->disconnect = disconnect != 0;
}

int http_response_get_disconnect(http_response_t* response) {
    assert(response);
    return response->disconnect ? 1 : 0;
}

const char* http_response_get_data(http_response_t* response, int* length) {
    assert(response && length);
    assert(response->complete);
    *length = int(response->data.size());
    // The bytes belong to the response, so the caller has to copy them before
    // http_response_destroy.
    return response->data.data();
}

void http_response_destroy(http_response_t* response) { delete response; }
