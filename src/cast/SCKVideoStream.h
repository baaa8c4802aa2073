#pragma once

#include "cast/ScreenEncoder.h"
#include "platform/ScreenCapture.h"

#include <QRect>
#include <memory>

// The capture source of every cast on systems with the shareable-content capture (on Linux:
// always, see captureVideoStreamTypeFor). Captures the main display, or the virtual extended
// display named by QuorviGlobal::getVirtualDisplayID(), on the queue "com.quorvi.sck.capture".
// Made with std::make_shared (the encoder reaches it weakly).
class SCKVideoStream final : public SckVideoStreamSource {
public:
    // init:isVirtual: (plainInit false) or init (plainInit true: main display, no virtual-display observer).
    SCKVideoStream(bool isVirtual, bool plainInit = false, std::shared_ptr<ScreenCapture> capture = {},
                   VideoSockListManager* videoSockListManager = nullptr,
                   CastMoreListManager* castMoreListManager = nullptr);
    ~SCKVideoStream() override;

    void startScreenCapture() override;
    void stopScreenCapture(bool isDestroy) override;
    QSize captureSizeInPixels() override { return getMyScreenRect().size(); }

    QRect getMyScreenRect() { return captureRect(); }
    void startScreenOfScaleChangedPack();
    // The capture stream ended without being asked (any thread).
    void streamDidStopWithError(const Error& error);

    bool isCapturing() const { return bool(scStream_); }
    bool hasRetriedAfterPickerChange() const { return hasRetriedAfterPickerChange_; }

private:
    bool hasRetriedAfterPickerChange_ = false;
    std::unique_ptr<CaptureStream> scStream_;
};
