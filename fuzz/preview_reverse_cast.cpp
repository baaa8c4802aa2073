// The reverse-cast reader over an arbitrary byte stream cut into arbitrary reads: the first byte
// picks the read size. Every packet handed on must lie inside what was buffered, and the buffer
// stays bounded.
#include "FuzzSupport.h"
#include "preview/QVReverseCastServer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Checker : QVReverseCastHandleDelegate {
    void reverseCastHandle(QVReverseCastHandle*, const QString&, const uint8_t* data, int length, int type) override {
        if (length <= 0 || (type != 256 && type != 257 && type != 512 && type != 513)) std::abort();
        // Touch every byte: ASan sees a payload that is not all there.
        volatile uint8_t sum = 0;
        for (int i = 0; i < length; ++i) sum = uint8_t(sum + data[i]);
    }
    void reverseCastHandleAudio(QVReverseCastHandle*, const QString&, const uint8_t* data, int length,
                                int audioType) override {
        if (length <= 0 || audioType != 4) std::abort();
        volatile uint8_t last = data[length - 1];
        (void)last;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)fuzzsupport::kLogsOff;
    fuzzsupport::clock();
    static Checker checker;
    static QVReverseCastHandle handle(QStringLiteral("127.0.0.2"), &checker);
    handle.reset();
    const size_t chunk = size ? size_t(data[0]) * 8 + 1 : 1;
    for (size_t off = size ? 1 : 0; off < size; off += chunk) {
        const size_t n = off + chunk <= size ? chunk : size - off;
        handle.handleMessage(QByteArray(reinterpret_cast<const char*>(data + off), qsizetype(n)));
    }
    handle.drain();
    if (handle.bufferedBytes() > QVReverseCastHandle::kMaxBuffered) std::abort();
    return 0;
}
