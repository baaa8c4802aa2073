#pragma once

#include "platform/VirtualCamera.h"

#include <functional>
#include <map>
#include <mutex>

// A virtual camera system for tests: devices with streams, whose sink streams keep what is
// enqueued and call their altered function only when the test says so.
class FakeVirtualCameraSystem final : public VirtualCameraSystem {
public:
    struct FakeDevice {
        Device device;
        std::vector<uint32_t> streams;
        // startStream fails.
        bool refuseStart = false;
    };
    struct Started {
        uint32_t deviceID = 0;
        uint32_t streamID = 0;
        int width = 0;
        int height = 0;
    };

    void addDevice(FakeDevice device);
    // deviceIDs() fails.
    void setDeviceListFails(bool fails) { deviceListFails_ = fails; }
    // Runs at the start of every startStream, on the caller's thread (a test holds a start there).
    void setStartHook(std::function<void()> hook);

    std::optional<Device> captureDeviceWithName(const QString& name) override;
    std::optional<std::vector<uint32_t>> deviceIDs() override;
    std::optional<QString> deviceUID(uint32_t deviceID) override;
    std::optional<std::vector<uint32_t>> streams(uint32_t deviceID) override;
    std::unique_ptr<VirtualCameraStream> startStream(uint32_t deviceID, uint32_t streamID, int width, int height,
                                                     std::function<void()> altered) override;

    // The frames enqueued on every stream started so far, in order.
    std::vector<VirtualCameraFrame> enqueued() const;
    std::vector<Started> started() const;
    int runningStreams() const;
    // Calls the altered function of the running stream (the device took its picture). False when
    // no stream runs.
    bool fireAltered();

private:
    friend class FakeVirtualCameraStream;
    void streamEnqueued(const VirtualCameraFrame& frame);
    void streamStopped(VirtualCameraStream* stream);

    mutable std::mutex mutex_;
    std::vector<FakeDevice> devices_;
    bool deviceListFails_ = false;
    std::function<void()> startHook_;
    std::vector<VirtualCameraFrame> enqueued_;
    std::vector<Started> started_;
    std::map<VirtualCameraStream*, std::function<void()>> running_;
};
