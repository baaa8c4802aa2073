#include "cast/ARMVideoStream.h"

#include "cast/SCKVideoStream.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"

ARMVideoStream::ARMVideoStream(bool isVirtual, bool plainInit, std::shared_ptr<ScreenCapture> capture,
                               VideoSockListManager* videoSockListManager, CastMoreListManager* castMoreListManager)
    : ArmVideoStreamSource(ScreenSourceKind::Arm, videoSockListManager, castMoreListManager),
      capture_(capture ? std::move(capture) : ScreenCapture::system()),
      restartContext_(std::make_unique<QObject>()) {
    if (!plainInit && CaptureSystemVersion::current().hasExtendedDisplayCapture()) isCastSourceExtendDisplay_ = isVirtual;
    // Fitted only when larger than 1920 x 1080 (the fitting rule leaves smaller sizes alone);
    // sides rounded up to a multiple of 8.
    const QSize size = fittedSize(screenRect().size(), kDefaultMaxWidth, kDefaultMaxHeight, 8);
    screenWidth.store(size.width());
    screenHeight.store(size.height());
    bitrate.store(0);
    fps.store(20);
    if (plainInit) {
        observeEncoderChange(kChangeEncoderAttributeRelated);
        QVLogInfo("ARM1 video session encoder after width : {} , height: {} ,f:{}", screenWidth.load(),
                  screenHeight.load(), fps.load());
    } else {
        // Nothing in a cast posts this name: a cast's source keeps its size.
        observeEncoderChange(kChangeEncoderAttributeRelatedForM1);
        QVLogInfo("ARM12 video session encoder after width : {} , height: {} ,f:{}", screenWidth.load(),
                  screenHeight.load(), fps.load());
    }
    NotificationCenter::defaultCenter().addObserver(restartContext_.get(), kVirtualDisplayResolutionChanged,
                                                    [this](const Notification&) { onVirtualDisplayResolutionChanged(); });
}

ARMVideoStream::~ARMVideoStream() {
    NotificationCenter::defaultCenter().removeObserver(restartContext_.get());
    if (session_) session_->stop();
    session_.reset();
    videoDispatchQueue_.reset();
}

QRect ARMVideoStream::screenRect() { return SCKVideoStream::screenRectOf(*capture_, isCastSourceExtendDisplay_); }

void ARMVideoStream::startScreenCapture() {
    firstFrame.store(true);
    // A start replaces the session: the one it replaces stops with it.
    if (session_) session_->stop();
    session_.reset();
    initEncoder();
    // The old queue runs out what it holds before the new one takes over.
    videoDispatchQueue_ = std::make_unique<SerialQueue>("videoData");
    session_ = openCaptureStream(*capture_, isCastSourceExtendDisplay_, videoDispatchQueue_.get(), false,
                                 queuedImageHandler(), {});
    // Nothing is deleted from the user's folders here (no debug dump files are written).
}

void ARMVideoStream::onImage(const PixelBuffer& image) {
    if (!image.isValid()) {
        QVLogError("ARMVideoStream: Sample buffer is nil");
        return;
    }
    encodeImage(image);
}

void ARMVideoStream::stopScreenCapture(bool isDestroy) {
    QVLogInfo("ARMVideoStream: stopScreenCapture called, isDestory: {}", int(isDestroy));
    if (session_ && session_->isRunning()) {
        QVLogInfo("ARMVideoStream: Stopping screen capture session");
        session_->stop();
        if (encoder()) {
            QVLogInfo("ARMVideoStream: Finishing encoder");
            finishEncoder();
        } else {
            QVLogWarn("ARMVideoStream: Encoder is nil when trying to finish");
        }
    } else {
        QVLogInfo("ARMVideoStream: Session is not running");
    }
    QVLogInfo("ARMVideoStream: Screen capture stopped");
}

void ARMVideoStream::onVirtualDisplayResolutionChanged() {
    if (isCastSourceExtendDisplay_) restartAtCaptureSize(screenRect().size(), 8, restartContext_.get());
}
