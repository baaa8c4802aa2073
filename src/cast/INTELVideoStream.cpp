/*
 * Feeds screen images to the inherited encoder from two sides: the capture stream delivers changed
 * images, and a timer repeats the last one once the screen has been still for a while. Both meet
 * in currentSurface_ and captureScreenTimout_, which each new image refreshes. Stopping clears
 * neither, so after a restart the old image can be repeated before a new one arrives.
 */
#include "cast/INTELVideoStream.h"

#include "platform/Log.h"

INTELVideoStream::INTELVideoStream(bool isVirtual, bool plainInit, std::shared_ptr<ScreenCapture> capture,
                                   VideoSockListManager* videoSockListManager, CastMoreListManager* castMoreListManager)
    : IntelVideoStreamSource(ScreenSourceKind::Intel, videoSockListManager, castMoreListManager) {
    captureFrom(std::move(capture), isVirtual, plainInit);
    takeCaptureSize(2);
    observeEncoderChange(kChangeEncoderAttributeRelated);
    if (plainInit) {
        QVLogInfo("inter encoder after width : {} , height: {} ,f:{}", screenWidth.load(), screenHeight.load(),
                  fps.load());
    } else {
        followVirtualDisplaySize(2);
        QVLogInfo("inter2 encoder after width : {} , height: {} ,f:{}", screenWidth.load(), screenHeight.load(),
                  fps.load());
    }
}

INTELVideoStream::~INTELVideoStream() {
    if (captureScreenTimer_) captureScreenTimer_->stop();
    endCapture(std::move(displayStream_));
}

void INTELVideoStream::startScreenCapture() {
    if (displayStream_) return;
    firstFrame.store(true);
    initEncoder();
    // The object must already be owned by a shared_ptr here; otherwise the weak pointer is empty
    // and both callbacks do nothing. Holding it weakly keeps the callbacks from prolonging the
    // source's life.
    std::weak_ptr<ScreenEncoder> weak = weak_from_this();
    // Images only on change, on the main thread; the timer below repeats a still screen.
    displayStream_ = openCaptureStream(
        nullptr, true,
        [weak](const PixelBuffer& image) {
            if (auto self = weak.lock()) static_cast<INTELVideoStream*>(self.get())->onFrame(image);
        },
        {});
    // Without a stream no timer is made, and a later call can try again.
    if (!displayStream_) return;
    QVConsole("VideoDisplaySession start screen capture");

    captureScreenTimer_ = Clock::current().createTimer();
    // The inner limit prevents division by zero, the outer one a zero interval: 60 fps gives 16
    // ms, 0 fps gives 1000 ms.
    const qint64 interval = std::max<qint64>(1, 1000 / std::max<qint64>(1, fps.load()));
    captureScreenTimer_->start(interval, true, [weak] {
        if (auto self = weak.lock()) static_cast<INTELVideoStream*>(self.get())->CaptureTimeout();
    });
}

void INTELVideoStream::onFrame(const PixelBuffer& image) {
    if (!image.isValid()) return;
    captureScreenTimout_ = 0;
    currentSurface_ = image;
    encodeImage(image);
}

void INTELVideoStream::CaptureTimeout() {
    const qint64 interval = 1000 / std::max<qint64>(1, fps.load());
    // Tested before the counter grows. At 60 fps the ticks after an image see 0, 16 and 32, so the
    // third is the first to repeat it; later ticks go on repeating until onFrame() resets the
    // counter.
    if (currentSurface_ && captureScreenTimout_ >= 2 * interval) encodeImage(*currentSurface_);
    captureScreenTimout_ += interval;
}

void INTELVideoStream::stopScreenCapture(bool isDestroy) {
    // The timer is made only once the stream runs.
    if (!displayStream_) return;
    // The timer goes first, so no repeat is encoded while the stream is being stopped.
    if (captureScreenTimer_) captureScreenTimer_->stop();
    captureScreenTimer_.reset();
    if (OptionalError e = stopCapture(displayStream_, isDestroy)) QVLogError("ERROR - stopScreenCapture error {}", e->code);
    QVLogInfo("stop screen capture");
}

void INTELVideoStream::startScreenOfScaleChangedPack() { restartAfterScaleChange(); }
