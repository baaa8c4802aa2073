#pragma once

#include "cast/ScreenEncoder.h"
#include "platform/ScreenCapture.h"

#include <QRect>
#include <memory>

// The screen-input capture source (systems without the shareable-content capture, "Apple"
// CPU). Its start has no guard: every start builds a new capture stream, queue and encoder.
// Images arrive on the queue "videoData"; it never forces key frames and tags every packet 0.
class ARMVideoStream final : public ArmVideoStreamSource {
public:
    ARMVideoStream(bool isVirtual, bool plainInit = false, std::shared_ptr<ScreenCapture> capture = {},
                   VideoSockListManager* videoSockListManager = nullptr,
                   CastMoreListManager* castMoreListManager = nullptr);
    ~ARMVideoStream() override;

    void startScreenCapture() override;
    void stopScreenCapture(bool isDestroy) override;
    QSize captureSizeInPixels() override { return captureRect().size(); }

    bool isSessionRunning() const { return session_ && session_->isRunning(); }

protected:
    void onImage(const PixelBuffer& image) override;

private:
    std::unique_ptr<CaptureStream> session_;
};
