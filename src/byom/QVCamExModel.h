#pragma once

#include "byom/CameraPicture.h"
#include "platform/VirtualCamera.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

// Feeds the virtual camera device published as "Redu Riredud Ivedov": finds it, starts its sink
// stream (the device gets its format at once) and hands it the camera decoder's pictures, one at
// a time: after a picture went in, the next is taken only once the device reported that it took
// the last one (the altered callback; on v4l2loopback, a finished write). Pictures that arrive in
// between are dropped, so the device's pace, not the decoder's, sets the frame rate.
//
// Setup, teardown and sendSampleBuffer run on the main thread (teardown also from a worker at
// disconnect); the altered callback runs on the stream's thread.
class QVCamExModel {
public:
    static constexpr const char* kDeviceName = kVirtualCameraLabel;

    explicit QVCamExModel(int width = CameraPicture::kDefaultWidth, int height = CameraPicture::kDefaultHeight);
    ~QVCamExModel();
    QVCamExModel(const QVCamExModel&) = delete;
    QVCamExModel& operator=(const QVCamExModel&) = delete;

    bool isAlreadySetupModel() const { return isAlreadySetup_.load(); }
    // Unless set up already: find the device and start its sink stream.
    void setupCamExModel();
    // When set up: stop the stream; later pictures are dropped.
    void teardownCamExModel();
    // Hands the picture to the device when set up, streaming and the device took the last one;
    // otherwise drops it.
    void sendSampleBuffer(const CameraPicture& picture);

    std::optional<VirtualCameraSystem::Device> getCaptureDeviceWithName(const QString& name);
    void startStreamWithDeviceID(uint32_t deviceID, uint32_t streamID);
    // The device took the picture handed over: the next may go.
    void alteredProc();

    bool isStreaming() const { return isStreaming_.load(); }
    bool shouldEnqueue() const { return shouldEnqueue_.load(); }
    uint32_t currentDeviceID() const;
    uint32_t currentStreamID() const;
    bool hasStreamQueue() const;

private:
    void setupModelPack();
    void teardownModelPack();

    const int width_;
    const int height_;
    std::atomic<bool> isAlreadySetup_{false};
    std::atomic<bool> isStreaming_{false};
    std::atomic<bool> shouldEnqueue_{false};
    // Guards the set-up flag's changes, the ids and the stream between the main thread and a
    // teardown from a worker.
    mutable std::mutex mutex_;
    uint32_t currentDeviceID_ = 0;
    uint32_t currentStreamID_ = 0;
    std::unique_ptr<VirtualCameraStream> streamQueue_;
};
