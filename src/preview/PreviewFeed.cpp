/*
 * Binds the preview windows' feed interface to the real sources. Decoder calls are forwarded to
 * the shared H264Decoder, fetched anew for each call, so the feed holds no state of its own.
 * Snapshots and reverse casts come back as started PreviewSource objects: the caller owns the
 * source, and destroying it ends the stream.
 */
#include "preview/PreviewFeed.h"

#include "preview/H264Decoder.h"
#include "preview/ImageLoader.h"
#include "preview/QVReverseCastServer.h"

namespace {

class SnapshotSource final : public PreviewSource {
public:
    explicit SnapshotSource(std::unique_ptr<ImageLoader> loader) : loader_(std::move(loader)) {}
    ~SnapshotSource() override {
        // The delegate goes first, so no picture reaches it during or after the stop, which blocks
        // until the worker has ended.
        loader_->setPreviewDelegate(nullptr);
        loader_->stop();
    }

private:
    std::unique_ptr<ImageLoader> loader_;
};

class ReverseCastSource final : public PreviewSource {
public:
    ~ReverseCastSource() override { server.stopReceiveMirror(); }
    QVReverseCastServer server;
};

// The process-wide decoder, the snapshot loader and the reverse-cast client.
class SharedFeed final : public PreviewFeed {
public:
    void setDecoderDelegate(H264DecoderDelegate* delegate) override { decoder()->setDelegate(delegate); }
    H264DecoderDelegate* decoderDelegate() const override { return decoder()->delegate(); }
    void startDetectFirstFrame() override { decoder()->startDetectFirstFrame(); }
    void stopDetectFirstFrame() override { decoder()->stopDetectFirstFrame(); }
    void destroyDecoder() override { decoder()->destroy(); }

    std::unique_ptr<PreviewSource> startSnapshots(const QString& ip, NSPreviewImageDelegate* delegate) override {
        std::unique_ptr<ImageLoader> loader = ImageLoader::initwith(ip);
        if (!loader) return nullptr;
        loader->setPreviewDelegate(delegate);
        loader->start();
        return std::make_unique<SnapshotSource>(std::move(loader));
    }

    std::unique_ptr<PreviewSource> startReverseCast(const QString& ip, OptionalError& error) override {
        auto source = std::make_unique<ReverseCastSource>();
        // A failed start destroys the source on return, so stopReceiveMirror() runs in that case
        // too.
        if (!source->server.startReceiveMirror(ip, &error)) return nullptr;
        return source;
    }

private:
    static std::shared_ptr<H264Decoder> decoder() { return H264Decoder::sharedDecoder(); }
};

}  // namespace

std::shared_ptr<PreviewFeed> PreviewFeed::shared() {
    static const std::shared_ptr<PreviewFeed> feed = std::make_shared<SharedFeed>();
    return feed;
}
