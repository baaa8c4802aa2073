// Reassembly of the mirror stream's media packets. The first two bytes choose how the rest is
// cut into chunks; the packets delivered must not depend on the cut.
#include "internal/raop_callbacks.h"
#include "internal/tcpserver.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

std::string g_delivered;

void record(const char*, const uint8_t* payload, int length, int type) {
    if (length < 1 || length > DATA_MEMORY_LEN - MEDIA_PACKET_HEADER_LEN) std::abort();
    g_delivered += std::to_string(type) + ":" + std::to_string(length) + ":";
    g_delivered.append(reinterpret_cast<const char*>(payload), size_t(length));
}

// Feeds the stream in chunks; returns what was delivered and whether the stream broke.
std::string run(const uint8_t* data, size_t size, uint16_t seed, bool* broken) {
    // One record for every run: a fresh one costs a 2 MiB buffer, most of the time of an input.
    static raop_callbacks_t callbacks = [] {
        raop_callbacks_t c{};
        c.video_process_data = record;
        return c;
    }();
    static airplay_handler_t* const handler = airplay_handler_init(&callbacks);
    airplay_handler_reset(handler);
    g_delivered.clear();
    *broken = false;
    uint32_t state = seed | 1u;
    size_t off = 0;
    while (off < size) {
        size_t n = size - off;
        if (seed) {
            state = state * 1103515245u + 12345u;
            n = std::min(n, size_t(1 + (state >> 16) % 300));
        }
        if (airplay_handler_add_data(handler, "127.0.0.1", data + off, int(n)) < 0) {
            *broken = true;
            break;
        }
        off += n;
    }
    return g_delivered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint16_t seed = uint16_t(data[0] | data[1] << 8);
    bool wholeBroken = false, cutBroken = false;
    const std::string whole = run(data + 2, size - 2, 0, &wholeBroken);
    const std::string cut = run(data + 2, size - 2, seed, &cutBroken);
    if (whole != cut || wholeBroken != cutBroken) std::abort();
    return 0;
}
