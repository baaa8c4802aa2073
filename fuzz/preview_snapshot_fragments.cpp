// The snapshot loader's fragment step over arbitrary datagrams: each input is a run of
// datagrams, each a 2-byte big-endian length and that many bytes, fed to a running loader.
// Whatever is delivered must be a well-formed JPEG, and the collection stays bounded.
#include "FuzzSupport.h"
#include "preview/ImageLoader.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct Checker : NSPreviewImageDelegate {
    void onImageCaptured(const QByteArray& jpeg) override {
        if (ImageLoader::isJPEGValid(jpeg) != ImageLoader::JpegValid) std::abort();
    }
};

ImageLoader& loader() {
    static Checker checker;
    // Requests go to the discard port of this machine; nothing answers.
    static std::unique_ptr<ImageLoader> l = [] {
        fuzzsupport::clock();
        auto made = ImageLoader::initwith(QStringLiteral("127.0.0.1"), 9);
        made->setPreviewDelegate(&checker);
        made->start();
        return made;
    }();
    return *l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)fuzzsupport::kLogsOff;
    ImageLoader& l = loader();
    size_t at = 0;
    while (at + 2 <= size) {
        size_t n = (size_t(data[at]) << 8) | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        l.unpack(QByteArray(reinterpret_cast<const char*>(data + at), qsizetype(n)));
        if (l.collectedBytes() > ImageLoader::kMaxJpegBytes) std::abort();
        at += n;
    }
    fuzzsupport::drainPostedEvents();
    return 0;
}
