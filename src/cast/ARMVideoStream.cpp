#include "cast/ARMVideoStream.h"

#include "cast/SCKVideoStream.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "support/Log.h"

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
    quint32 wanted = 0;
    if (isCastSourceExtendDisplay_) {
        wanted = quint32(QuorviGlobal::getVirtualDisplayID());
        QVLogInfo("M chip start screen capture get id = {}", wanted);
    }

    OptionalError error;
    const std::vector<CaptureDisplay> all = capture_->displays(&error);
    const CaptureDisplay* display = nullptr;
    if (isCastSourceExtendDisplay_) {
        display = ScreenCapture::findDisplay(all, wanted);
        if (!display) QVLogError("ARMVideoStream: extended display {} not found, it is not captured", wanted);
    } else {
        display = ScreenCapture::mainDisplay(all);
        QVLogInfo("ARMVideoStream: Main display mode - displayId = {}", display ? display->displayId : 0);
    }

    firstFrame.store(true);
    // A start replaces the session: the one it replaces stops with it.
    if (session_) session_->stop();
    session_.reset();
    initEncoder();

    if (!display) {
        QVLogError("ARMVideoStream: cannot create screenInput!!!!");
        return;
    }
    // The old queue runs out what it holds before the new one takes over.
    videoDispatchQueue_ = std::make_unique<SerialQueue>("videoData");
    auto stream = capture_->createStream(captureConfiguration(display, videoDispatchQueue_.get()),
                                         queuedImageHandler(), {}, &error);
    if (!stream) {
        QVLogError("ARMVideoStream: cannot create screenInput!!!! {}", error ? describe(*error) : QString());
        return;
    }
    QVLogInfo("ARMVideoStream: Successfully added screen input to session");
    QVLogInfo("ARMVideoStream: Successfully added video output to session");
    session_ = std::move(stream);
    if (OptionalError e = session_->start()) {
        QVLogError("ARMVideoStream: session did not start: {}", describe(*e));
    }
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
