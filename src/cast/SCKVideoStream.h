#pragma once

#include "cast/ScreenEncoder.h"
#include "platform/ScreenCapture.h"

#include <QObject>
#include <QRect>
#include <memory>

class SerialQueue;

inline constexpr const char* kVirtualDisplayResolutionChanged = "QVVirtualDisplayResolutionChanged";

// The capture source of every cast on systems with the shareable-content capture (on Linux:
// always, see captureVideoStreamTypeFor). Captures the main display, or the virtual extended
// display named by QuorviGlobal::getVirtualDisplayID(), on the queue "com.quorvi.sck.capture".
// Made with std::make_shared (the encoder reaches it weakly).
class SCKVideoStream final : public SckVideoStreamSource {
public:
    // The virtual extended display's size when it reports none.
    static constexpr int kDefaultVirtualWidth = 2560;
    static constexpr int kDefaultVirtualHeight = 1600;

    // init:isVirtual: (plainInit false) or init (plainInit true: main display, no virtual-display observer).
    SCKVideoStream(bool isVirtual, bool plainInit = false, std::shared_ptr<ScreenCapture> capture = {},
                   VideoSockListManager* videoSockListManager = nullptr,
                   CastMoreListManager* castMoreListManager = nullptr);
    ~SCKVideoStream() override;

    void startScreenCapture() override;
    void stopScreenCapture(bool isDestroy) override;
    QSize captureSizeInPixels() override { return getMyScreenRect().size(); }

    QRect getMyScreenRect();
    // The rectangle a source of the main or the extended display captures (shared by all three).
    static QRect screenRectOf(ScreenCapture& capture, bool extendedDisplay);
    void startScreenOfScaleChangedPack();
    void onVirtualDisplayResolutionChanged();
    // The capture stream ended without being asked (any thread).
    void streamDidStopWithError(const Error& error);

    bool isCastSourceExtendDisplay() const { return isCastSourceExtendDisplay_; }
    bool isCapturing() const { return bool(scStream_); }
    bool hasRetriedAfterPickerChange() const { return hasRetriedAfterPickerChange_; }
    SerialQueue* captureQueue() const { return captureQueue_.get(); }

private:
    std::shared_ptr<ScreenCapture> capture_;
    bool isCastSourceExtendDisplay_ = false;
    bool hasRetriedAfterPickerChange_ = false;
    std::unique_ptr<SerialQueue> captureQueue_;
    std::unique_ptr<CaptureStream> scStream_;
    std::unique_ptr<QObject> restartContext_;
};
