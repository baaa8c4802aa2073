#include "cast/INTELVideoStream.h"

#include "cast/SCKVideoStream.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"

INTELVideoStream::INTELVideoStream(bool isVirtual, bool plainInit, std::shared_ptr<ScreenCapture> capture,
                                   VideoSockListManager* videoSockListManager, CastMoreListManager* castMoreListManager)
    : IntelVideoStreamSource(ScreenSourceKind::Intel, videoSockListManager, castMoreListManager),
      capture_(capture ? std::move(capture) : ScreenCapture::system()),
      restartContext_(std::make_unique<QObject>()) {
    if (!plainInit && CaptureSystemVersion::current().hasExtendedDisplayCapture()) isCastSourceExtendDisplay_ = isVirtual;
    const QSize size = fittedSize(getMyScreenRect().size(), kDefaultMaxWidth, kDefaultMaxHeight, 2);
    screenWidth.store(size.width());
    screenHeight.store(size.height());
    bitrate.store(0);
    fps.store(20);
    observeEncoderChange(kChangeEncoderAttributeRelated);
    if (plainInit) {
        QVLogInfo("inter encoder after width : {} , height: {} ,f:{}", screenWidth.load(), screenHeight.load(),
                  fps.load());
    } else {
        NotificationCenter::defaultCenter().addObserver(restartContext_.get(), kVirtualDisplayResolutionChanged,
                                                        [this](const Notification&) { onVirtualDisplayResolutionChanged(); });
        QVLogInfo("inter2 encoder after width : {} , height: {} ,f:{}", screenWidth.load(), screenHeight.load(),
                  fps.load());
    }
}

INTELVideoStream::~INTELVideoStream() {
    NotificationCenter::defaultCenter().removeObserver(restartContext_.get());
    if (captureScreenTimer_) captureScreenTimer_->stop();
    if (displayStream_) displayStream_->stop();
}

QRect INTELVideoStream::getMyScreenRect() { return SCKVideoStream::screenRectOf(*capture_, isCastSourceExtendDisplay_); }

void INTELVideoStream::startScreenCapture() {
    if (displayStream_) return;
    firstFrame.store(true);
    initEncoder();
    std::weak_ptr<ScreenEncoder> weak = weak_from_this();
    // Images only on change, on the main thread; the timer below repeats a still screen.
    displayStream_ = openCaptureStream(
        *capture_, isCastSourceExtendDisplay_, nullptr, true,
        [weak](const PixelBuffer& image) {
            if (auto self = weak.lock()) static_cast<INTELVideoStream*>(self.get())->onFrame(image);
        },
        {});
    if (!displayStream_) return;
    QVConsole("VideoDisplaySession start screen capture");

    captureScreenTimer_ = Clock::current().createTimer();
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
    if (currentSurface_ && captureScreenTimout_ >= 2 * interval) encodeImage(*currentSurface_);
    captureScreenTimout_ += interval;
}

void INTELVideoStream::stopScreenCapture(bool isDestroy) {
    Q_UNUSED(isDestroy)
    if (!displayStream_ && !captureScreenTimer_) return;
    if (captureScreenTimer_) captureScreenTimer_->stop();
    captureScreenTimer_.reset();
    if (displayStream_) {
        if (OptionalError e = displayStream_->stop()) QVLogError("ERROR - stopScreenCapture error {}", e->code);
    }
    displayStream_.reset();
    finishEncoder();
    QVLogInfo("stop screen capture");
}

void INTELVideoStream::onVirtualDisplayResolutionChanged() {
    if (isCastSourceExtendDisplay_) restartAtCaptureSize(getMyScreenRect().size(), 2, restartContext_.get());
}

void INTELVideoStream::startScreenOfScaleChangedPack() {
    const QSize size = fittedSize(getMyScreenRect().size(), kDefaultMaxWidth, kDefaultMaxHeight, 2);
    screenWidth.store(size.width());
    screenHeight.store(size.height());
    fps.store(20);
    Clock::current().singleShot(kRestartDelayMs, restartContext_.get(), [this] { startScreenCapture(); });
}
