// The RTSP server's reading path: request records fed with arbitrary splits of the input, each
// completed request's leftover bytes going to a new record, and every getter read back.
#include "internal/http_request.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the read size, so requests get split at every position.
    const size_t chunk = size ? size_t(data[0] % 97) + 1 : 1;
    const char* bytes = reinterpret_cast<const char*>(data);
    http_request_t* request = nullptr;
    for (size_t off = size ? 1 : 0; off < size; off += chunk) {
        int remaining = int(off + chunk <= size ? chunk : size - off);
        const char* at = bytes + off;
        while (remaining > 0) {
            if (!request) request = http_request_init();
            const int left = http_request_add_data(request, at, remaining);
            if (http_request_has_error(request)) {
                (void)http_request_get_error_name(request);
                (void)http_request_get_url(request);
                http_request_destroy(request);
                request = http_request_init();
                break;
            }
            if (!http_request_is_complete(request)) break;
            int n = 0;
            (void)http_request_get_method(request);
            (void)http_request_get_url(request);
            (void)http_request_get_header(request, "CSeq");
            (void)http_request_get_header(request, "Content-Type");
            const char* body = http_request_get_data(request, &n);
            if (body && n > 0) {
                volatile char last = body[n - 1];
                (void)last;
            }
            http_request_destroy(request);
            request = nullptr;
            at += remaining - left;
            remaining = left;
        }
    }
    http_request_destroy(request);
    return 0;
}
