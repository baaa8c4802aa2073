// The RTSP/RAOP request handler: every request the input holds goes through one connection
// of a server with a generated key, as the connection server would hand it over.
#include "internal/crypto.h"
#include "internal/http_request.h"
#include "internal/raop.h"
#include "internal/raop_callbacks.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
// Treats the input as back-to-back requests: each one that parses completely goes to a connection
// made for this input, and its response is serialised and dropped. The server behind the
// connection is built once and shared by all inputs, while the connection and request records are
// released before the input ends. The callbacks do nothing, and audio_init hands back a null
// session.
void* audio_init(void*, void*, int, int, int, const char*, RaopAudioType) { return nullptr; }
void audio_process(void*, void*, void*, const char*, const void*, int, RaopAudioType) {}
void audio_destroy(void*, void*, void*, const char*, RaopAudioType) {}
void on_peer(const char*) {}
void on_teardown(const char*, void*) {}
void quiet(void*, int, const char*) {}

raop_t* server() {
    // The static initialiser runs on the first call only, so later inputs don't pay for generating
    // a 2048-bit key.
    static raop_t* raop = [] {
        raop_callbacks_t cb{};
        cb.audio_init = audio_init;
        cb.audio_process = audio_process;
        cb.audio_destroy = audio_destroy;
        cb.video_setup = on_peer;
        cb.video_close = on_peer;
        cb.options_notice = on_peer;
        cb.teardown = on_teardown;
        char* pem = rsakey_generate_pem(2048);
        raop_t* r = raop_init(4, &cb, pem);
        std::free(pem);
        raop_set_log_level(r, 8);
        raop_set_log_callback(r, quiet, nullptr);
        raop_set_bind_address(r, "127.0.0.1");
        return r;
    }();
    return raop;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const unsigned char local[4] = {127, 0, 0, 1};
    const unsigned char remote[4] = {127, 0, 0, 2};
    void* conn = raop_conn_init(server(), local, 4, remote, 4);
    if (!conn) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    int remaining = int(size);
    http_request_t* request = nullptr;
    while (remaining > 0) {
        if (!request) request = http_request_init();
        // The return value counts the bytes left unread, which gives the next start: with 100
        // bytes and 40 left, the next request begins at offset 60.
        const int left = http_request_add_data(request, bytes + (int(size) - remaining), remaining);
        if (http_request_has_error(request) || !http_request_is_complete(request)) break;
        http_response_t* response = nullptr;
        raop_conn_request(conn, request, &response);
        http_request_destroy(request);
        // Cleared so that the next pass starts a new record and the final destroy can't free this
        // one twice.
        request = nullptr;
        bool disconnect = false;
        if (response) {
            int n = 0;
            (void)http_response_get_data(response, &n);
            // Read before the response is destroyed, since the loop decides on it afterwards.
            disconnect = http_response_get_disconnect(response);
            http_response_destroy(response);
        }
        if (disconnect) break;
        remaining = left;
    }
    http_request_destroy(request);
    raop_conn_destroy(conn);
    return 0;
}
