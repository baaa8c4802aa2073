// The receiver-screen splitter over arbitrary payloads: each input is a run of payloads, each
// a 2-byte big-endian length (its top bit: parameter sets) and that many bytes. Every packet
// handed on must be a whole run of length-prefixed units.
#include "FuzzSupport.h"
#include "preview/H264DecoderBuffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct Checker : H264DecoderBufferDelegate {
    void decoderBuffer(H264DecoderBuffer*, const QByteArray& packet, int naluType) override {
        const auto* p = reinterpret_cast<const uint8_t*>(packet.constData());
        qsizetype at = 0;
        int lastType = -1;
        while (at < packet.size()) {
            if (packet.size() - at < 5) std::abort();
            const qsizetype n = (qsizetype(p[at]) << 24) | (p[at + 1] << 16) | (p[at + 2] << 8) | p[at + 3];
            if (n < 1 || n > packet.size() - at - 4) std::abort();
            lastType = p[at + 4] & 31;
            at += 4 + n;
        }
        if (lastType != naluType) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)fuzzsupport::kLogsOff;
    Checker checker;
    H264DecoderBuffer buffer;
    buffer.setDelegate(&checker);
    size_t at = 0;
    while (at + 2 <= size) {
        const bool sets = data[at] & 0x80;
        size_t n = (size_t(data[at] & 0x7F) << 8) | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        // Each payload in a block of its own size, so a read past it is seen.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);
        if (n) std::memcpy(exact.get(), data + at, n);
        if (sets)
            buffer.pushFirstFrameData(exact.get(), int(n));
        else
            buffer.pushNotFirstFrameData(exact.get(), int(n));
        at += n;
    }
    return 0;
}
