/*
 * Creates streams that produce no frames of their own: deliver() pushes a test's image through the
 * stored handlers, and stopFromSystem() ends streams from outside. Each stream shares a
 * StreamRecord with the capture object, so the handlers, counters and running flag stay readable
 * after the stream is destroyed. Errors set on the capture object are read at each call, so a test
 * can change them between calls.
 */
#include "platform/fake/FakeScreenCapture.h"

#include "platform/SerialQueue.h"

namespace {

class FakeCaptureStream final : public CaptureStream {
public:
    FakeCaptureStream(std::shared_ptr<FakeScreenCapture> owner, std::shared_ptr<FakeScreenCapture::StreamRecord> record)
        : owner_(std::move(owner)), record_(std::move(record)) {}
    ~FakeCaptureStream() override {
        record_->running = false;
        record_->destroyed = true;
    }
    OptionalError start() override {
        // Attempts are counted even when the start is refused; the running flag changes only on
        // success.
        ++record_->starts;
        if (owner_->startError) return owner_->startError;
        record_->running = true;
        return std::nullopt;
    }
    OptionalError stop() override {
        ++record_->stops;
        // The stream counts as stopped even when stopError is returned.
        record_->running = false;
        return owner_->stopError;
    }
    bool isRunning() const override { return record_->running; }

private:
    std::shared_ptr<FakeScreenCapture> owner_;
    std::shared_ptr<FakeScreenCapture::StreamRecord> record_;
};

}  // namespace

std::vector<CaptureDisplay> FakeScreenCapture::displays(OptionalError* error) {
    if (displaysError) {
        if (error) *error = displaysError;
        return {};
    }
    return displayList;
}

std::unique_ptr<CaptureStream> FakeScreenCapture::createStream(const CaptureStreamConfiguration& configuration,
                                                               CaptureStream::FrameHandler onFrame,
                                                               CaptureStream::StoppedHandler onStopped,
                                                               OptionalError* error) {
    // A scripted error wins over the missing-display error when both apply.
    if (createError || !configuration.display) {
        if (error) *error = createError ? *createError : Error{kScreenCaptureErrorDomain, ScreenCaptureNoDisplayError, "no display"};
        return nullptr;
    }
    auto record = std::make_shared<StreamRecord>();
    record->display = *configuration.display;
    record->configuration = configuration;
    // The display was copied into the record just above; clearing this pointer keeps the record
    // from referring to the caller's object after the call.
    record->configuration.display = nullptr;
    record->onFrame = std::move(onFrame);
    record->onStopped = std::move(onStopped);
    streams.append(record);
    // The stream keeps its capture object alive. shared_from_this() needs that object to be owned
    // by a shared_ptr already; one on the stack would throw here.
    return std::make_unique<FakeCaptureStream>(shared_from_this(), record);
}

int FakeScreenCapture::runningCount() const {
    int n = 0;
    for (const auto& s : streams) n += s->running ? 1 : 0;
    return n;
}

void FakeScreenCapture::deliver(const PixelBuffer& image) {
    for (const auto& s : streams) {
        if (!s->running || !s->onFrame) continue;
        if (SerialQueue* q = s->configuration.queue) {
            // sync() waits for the handler, which is why the lambda may capture the image and the
            // record by reference.
            q->sync([&] { s->onFrame(image); });
        } else {
            s->onFrame(image);
        }
    }
}

void FakeScreenCapture::stopFromSystem(const Error& error) {
    for (const auto& s : streams) {
        if (!s->running) continue;
        // Cleared before the handler runs, so code called from it already sees isRunning() as
        // false.
        s->running = false;
        if (s->onStopped) s->onStopped(error);
    }
}

CaptureDisplay FakeScreenCapture::display(quint32 id, int w, int h, bool isMain) {
    CaptureDisplay d;
    d.displayId = id;
    d.frame = QRect(0, 0, w, h);
    d.isMain = isMain;
    return d;
}
