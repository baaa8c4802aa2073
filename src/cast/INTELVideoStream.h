#pragma once

#include "cast/ScreenEncoder.h"
#include "platform/Clock.h"
#include "platform/ScreenCapture.h"

#include <QRect>
#include <memory>
#include <optional>

// The display-stream capture source (systems without the shareable-content capture, CPU not
// "Apple"). Its stream hands an image only when the screen changed, on the main thread; the
// last image is held and encoded again by a timer while the screen stays still.
class INTELVideoStream final : public IntelVideoStreamSource {
public:
    INTELVideoStream(bool isVirtual, bool plainInit = false, std::shared_ptr<ScreenCapture> capture = {},
                     VideoSockListManager* videoSockListManager = nullptr,
                     CastMoreListManager* castMoreListManager = nullptr);
    ~INTELVideoStream() override;

    void startScreenCapture() override;
    void stopScreenCapture(bool isDestroy) override;
    QSize captureSizeInPixels() override { return getMyScreenRect().size(); }

    QRect getMyScreenRect() { return captureRect(); }
    void startScreenOfScaleChangedPack();
    // The repeat of an unchanged screen (timer).
    void CaptureTimeout();

    bool isCapturing() const { return bool(displayStream_); }
    bool hasCurrentSurface() const { return currentSurface_.has_value(); }
    qint64 captureScreenTimout() const { return captureScreenTimout_; }

private:
    void onFrame(const PixelBuffer& image);

    // The last complete image, held until a newer one arrives (kept across a restart).
    std::optional<PixelBuffer> currentSurface_;
    std::unique_ptr<CaptureStream> displayStream_;
    qint64 captureScreenTimout_ = 0;
    std::unique_ptr<Timer> captureScreenTimer_;
};
