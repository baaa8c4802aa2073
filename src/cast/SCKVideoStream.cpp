/*
 * Runs one screen cast: the constructor picks the display and the encoder size, startScreenCapture
 * builds the encoder and then the stream that feeds it, and stopScreenCapture ends both. The
 * scStream_ pointer doubles as the capturing flag, so a start does nothing while it is set. A
 * stream that ends by itself is dealt with on the main thread, which either starts a new one or
 * tells the delegate.
 */
#include "cast/SCKVideoStream.h"

#include "platform/Log.h"
#include "platform/SerialQueue.h"

namespace {

const QString kCaptureQueueLabel = QStringLiteral("com.quorvi.sck.capture");

}  // namespace

SCKVideoStream::SCKVideoStream(bool isVirtual, bool plainInit, std::shared_ptr<ScreenCapture> capture,
                               VideoSockListManager* videoSockListManager, CastMoreListManager* castMoreListManager)
    : SckVideoStreamSource(ScreenSourceKind::Sck, videoSockListManager, castMoreListManager) {
    captureFrom(std::move(capture), isVirtual, plainInit);
    openCaptureQueue(kCaptureQueueLabel, false);
    const QRect rect = getMyScreenRect();
    if (plainInit) {
        QVLogInfo("SCK init, encoder begin width : {} , height: {}", rect.width(), rect.height());
    } else {
        QVLogInfo("SCK init2, encoder begin width : {} , height: {}", rect.width(), rect.height());
    }
    takeCaptureSize(2);
    // Registered after the size is taken, because a change request is compared with the stored
    // size and rate to decide whether a restart is needed.
    observeEncoderChange(kChangeEncoderAttributeRelated);
    if (plainInit) {
        QVLogInfo("SCK encoder after width : {} , height: {} ,f:{}", screenWidth.load(), screenHeight.load(), fps.load());
    } else {
        followVirtualDisplaySize(2);
        QVLogInfo("SCK2 encoder after width : {} , height: {} ,f:{}", screenWidth.load(), screenHeight.load(), fps.load());
    }
}

SCKVideoStream::~SCKVideoStream() { endCapture(std::move(scStream_)); }

void SCKVideoStream::startScreenCapture() {
    if (scStream_) return;
    // The queue ends with the final stop of a cast; a later start has one again.
    SerialQueue* queue = openCaptureQueue(kCaptureQueueLabel, false);
    firstFrame.store(true);
    // The encoder has to exist before the stream opens, since encodeImage refuses images while
    // there is no session. If the stream then fails to open, openCaptureStream finishes this
    // encoder again.
    initEncoder();
    std::weak_ptr<ScreenEncoder> weak = weak_from_this();
    scStream_ = openCaptureStream(queue, false, queuedImageHandler(),
                                  [weak](const Error& e) {
                                      auto self = weak.lock();
                                      if (!self) return;
                                      static_cast<SCKVideoStream*>(self.get())->streamDidStopWithError(e);
                                      dispatchMain([self = std::move(self)] {});
                                  });
    if (!scStream_) return;
    // Only a start that succeeded allows another retry; after a failed one the flag stays as it
    // was.
    hasRetriedAfterPickerChange_ = false;
    // No content-sharing picker on this system (CaptureSystemVersion): nothing to observe.
}

void SCKVideoStream::stopScreenCapture(bool isDestroy) {
    // Read before stopCapture, which empties scStream_. That call is made even without a stream,
    // because isDestroy also drops the queue.
    const bool wasCapturing = bool(scStream_);
    const OptionalError e = stopCapture(scStream_, isDestroy);
    if (!wasCapturing) return;
    if (e) {
        QVLogError("SCKVideoStream: stopCapture error: {}", describe(*e));
    } else {
        QVLogInfo("SCKVideoStream: Screen capture stopped");
    }
}

void SCKVideoStream::streamDidStopWithError(const Error& error) {
    QVLogError("SCKVideoStream: Stream stopped with error: {}", describe(error));
    // The rest on the main thread, where the flag and the stream are kept.
    std::weak_ptr<ScreenEncoder> weak = weak_from_this();
    dispatchMain([weak, code = error.code] {
        auto strong = weak.lock();
        if (!strong) return;
        auto* self = static_cast<SCKVideoStream*>(strong.get());
        const bool retry = code == ScreenCaptureSourceGoneError && !self->hasRetriedAfterPickerChange_;
        if (retry) {
            QVLogInfo("SCKVideoStream: Picker content changed (error -3815), retrying capture...");
            self->hasRetriedAfterPickerChange_ = true;
        }
        // Emptied before the retry, as startScreenCapture returns at once while a stream is held.
        self->scStream_.reset();
        self->finishEncoder();
        if (retry) {
            self->startScreenCapture();
        } else if (SckVideoStreamOperator* d = self->delegate()) {
            d->sckStreamDidStop();
        }
    });
}

// Only schedules the start, which takes effect if no stream is held when the timer fires.
void SCKVideoStream::startScreenOfScaleChangedPack() {
    const QSize size = restartAfterScaleChange();
    QVLogInfo("SCK scale changed, encoder begin width : {} , height: {}", size.width(), size.height());
}
