// The SDP reader of ANNOUNCE bodies.
#include "internal/sdp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Parses the input as one SDP body, then reads its fields back through a table of getters that
// share one signature.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sdp_t* sdp = sdp_init(reinterpret_cast<const char*>(data), int(size));
    if (!sdp) return 0;
    const char* (*getters[])(sdp_t*) = {sdp_get_version, sdp_get_origin, sdp_get_session, sdp_get_connection,
                                        sdp_get_time, sdp_get_media, sdp_get_rtpmap, sdp_get_fmtp,
                                        sdp_get_rsaaeskey, sdp_get_fpaeskey, sdp_get_aesiv, sdp_get_min_latency};
    size_t total = 0;
    // A null field is skipped; strlen walks the others up to their terminator, so every byte of
    // them is read.
    for (auto get : getters)
        if (const char* v = get(sdp)) total += std::strlen(v);
    (void)total;
    sdp_destroy(sdp);
    return 0;
}
