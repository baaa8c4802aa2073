#include "cast/ARMVideoStream.h"

#include "platform/Log.h"
#include "platform/SerialQueue.h"

ARMVideoStream::ARMVideoStream(bool isVirtual, bool plainInit, std::shared_ptr<ScreenCapture> capture,
                               VideoSockListManager* videoSockListManager, CastMoreListManager* castMoreListManager)
    : ArmVideoStreamSource(ScreenSourceKind::Arm, videoSockListManager, castMoreListManager) {
    captureFrom(std::move(capture), isVirtual, plainInit);
    // Fitted only when larger than 1920 x 1080 (the fitting rule leaves smaller sizes alone);
    // sides rounded up to a multiple of 8.
    takeCaptureSize(8);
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
    followVirtualDisplaySize(8);
}

ARMVideoStream::~ARMVideoStream() { endCapture(std::move(session_)); }

void ARMVideoStream::startScreenCapture() {
    firstFrame.store(true);
    // A start replaces the session: the one it replaces stops with it.
    if (session_) session_->stop();
    session_.reset();
    initEncoder();
    // The old queue runs out what it holds before the new one takes over.
    SerialQueue* queue = openCaptureQueue(QStringLiteral("videoData"), true);
    session_ = openCaptureStream(queue, false, queuedImageHandler(), {});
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
    const bool running = session_ && session_->isRunning();
    if (running) {
        QVLogInfo("ARMVideoStream: Stopping screen capture session");
        if (encoder()) {
            QVLogInfo("ARMVideoStream: Finishing encoder");
        } else {
            QVLogWarn("ARMVideoStream: Encoder is nil when trying to finish");
        }
    } else {
        QVLogInfo("ARMVideoStream: Session is not running");
    }
    // The stopped session is kept until the next start replaces it, or the final stop ends its queue.
    stopCapture(session_, isDestroy, true);
    QVLogInfo("ARMVideoStream: Screen capture stopped");
}
