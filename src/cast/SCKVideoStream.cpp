#include "cast/SCKVideoStream.h"

#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"

SCKVideoStream::SCKVideoStream(bool isVirtual, bool plainInit, std::shared_ptr<ScreenCapture> capture,
                               VideoSockListManager* videoSockListManager, CastMoreListManager* castMoreListManager)
    : SckVideoStreamSource(ScreenSourceKind::Sck, videoSockListManager, castMoreListManager),
      capture_(capture ? std::move(capture) : ScreenCapture::system()),
      isCastSourceExtendDisplay_(!plainInit && isVirtual),
      captureQueue_(std::make_unique<SerialQueue>("com.quorvi.sck.capture")),
      restartContext_(std::make_unique<QObject>()) {
    const QRect rect = getMyScreenRect();
    if (plainInit) {
        QVLogInfo("SCK init, encoder begin width : {} , height: {}", rect.width(), rect.height());
    } else {
        QVLogInfo("SCK init2, encoder begin width : {} , height: {}", rect.width(), rect.height());
    }
    const QSize size = fittedSize(rect.size(), kDefaultMaxWidth, kDefaultMaxHeight, 2);
    screenWidth.store(size.width());
    screenHeight.store(size.height());
    bitrate.store(0);
    fps.store(20);
    observeEncoderChange(kChangeEncoderAttributeRelated);
    if (!plainInit) {
        NotificationCenter::defaultCenter().addObserver(restartContext_.get(), kVirtualDisplayResolutionChanged,
                                                        [this](const Notification&) { onVirtualDisplayResolutionChanged(); });
    }
    if (plainInit) {
        QVLogInfo("SCK encoder after width : {} , height: {} ,f:{}", screenWidth.load(), screenHeight.load(), fps.load());
    } else {
        QVLogInfo("SCK2 encoder after width : {} , height: {} ,f:{}", screenWidth.load(), screenHeight.load(), fps.load());
    }
}

SCKVideoStream::~SCKVideoStream() {
    NotificationCenter::defaultCenter().removeObserver(restartContext_.get());
    if (scStream_) scStream_->stop();
    scStream_.reset();
    // Runs out what the capture queue still holds before the members go.
    captureQueue_.reset();
}

QRect SCKVideoStream::screenRectOf(ScreenCapture& capture, bool extendedDisplay) {
    if (extendedDisplay) {
        OptionalError error;
        const std::vector<CaptureDisplay> all = capture.displays(&error);
        const CaptureDisplay* d = ScreenCapture::findDisplay(all, quint32(QuorviGlobal::getVirtualDisplayID()));
        if (d && d->frame.width() > 0 && d->frame.height() > 0) return QRect(QPoint(0, 0), d->frame.size());
        return QRect(0, 0, kDefaultVirtualWidth, kDefaultVirtualHeight);
    }
    // X11 has no backing scale: points are pixels.
    return QRect(QPoint(0, 0), capture.mainDisplayFrame().size());
}

QRect SCKVideoStream::getMyScreenRect() { return screenRectOf(*capture_, isCastSourceExtendDisplay_); }

void SCKVideoStream::startScreenCapture() {
    if (scStream_) return;
    // The queue ends with the final stop of a cast; a later start has one again.
    if (!captureQueue_) captureQueue_ = std::make_unique<SerialQueue>("com.quorvi.sck.capture");
    firstFrame.store(true);
    initEncoder();
    std::weak_ptr<ScreenEncoder> weak = weak_from_this();
    scStream_ = openCaptureStream(*capture_, isCastSourceExtendDisplay_, captureQueue_.get(), false, queuedImageHandler(),
                                  [weak](const Error& e) {
                                      auto self = weak.lock();
                                      if (!self) return;
                                      static_cast<SCKVideoStream*>(self.get())->streamDidStopWithError(e);
                                      dispatchMain([self = std::move(self)] {});
                                  });
    if (!scStream_) return;
    hasRetriedAfterPickerChange_ = false;
    // No content-sharing picker on this system (CaptureSystemVersion): nothing to observe.
}

void SCKVideoStream::stopScreenCapture(bool isDestroy) {
    if (!scStream_) {
        if (isDestroy) captureQueue_.reset();
        return;
    }
    std::unique_ptr<CaptureStream> stream = std::move(scStream_);
    std::shared_ptr<EncoderSession> session = encoder();
    setEncoder(nullptr);
    if (OptionalError e = stream->stop()) {
        QVLogError("SCKVideoStream: stopCapture error: {}", describe(*e));
    } else {
        QVLogInfo("SCKVideoStream: Screen capture stopped");
    }
    stream.reset();
    if (session) session->finish();
    // The final stop of a cast: the capture thread runs out what it holds and ends, rather than
    // wait idle for a start that comes (if ever) with the next cast's own source.
    if (isDestroy) captureQueue_.reset();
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
        self->scStream_.reset();
        self->finishEncoder();
        if (retry) {
            self->startScreenCapture();
        } else if (SckVideoStreamOperator* d = self->delegate()) {
            d->sckStreamDidStop();
        }
    });
}

void SCKVideoStream::onVirtualDisplayResolutionChanged() {
    if (isCastSourceExtendDisplay_) restartAtCaptureSize(getMyScreenRect().size(), 2, restartContext_.get());
}

void SCKVideoStream::startScreenOfScaleChangedPack() {
    const QSize size = fittedSize(getMyScreenRect().size(), kDefaultMaxWidth, kDefaultMaxHeight, 2);
    screenWidth.store(size.width());
    screenHeight.store(size.height());
    fps.store(20);
    QVLogInfo("SCK scale changed, encoder begin width : {} , height: {}", size.width(), size.height());
    Clock::current().singleShot(kRestartDelayMs, restartContext_.get(), [this] { startScreenCapture(); });
}
