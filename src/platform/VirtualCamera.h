#pragma once

#include "platform/VirtualCameraLabel.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// One picture for the virtual camera: 8-bit I420 (Y, then U and V of half width and height).
// The planes stay valid while owner lives.
struct VirtualCameraFrame {
    int width = 0;
    int height = 0;
    const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    std::shared_ptr<const void> owner;

    bool isValid() const { return width > 0 && height > 0 && planes[0] && planes[1] && planes[2]; }
};

// A started sink stream of a virtual camera device. Pictures go in one at a time: enqueue() hands
// one over and returns at once; the stream calls its altered function (on a thread of its own)
// when the device has taken it. stop() ends the stream: a picture not yet taken is dropped, and
// no altered call comes after stop() returned.
class VirtualCameraStream {
public:
    virtual ~VirtualCameraStream() = default;
    virtual bool enqueue(const VirtualCameraFrame& frame) = 0;
    virtual void stop() = 0;
};

// The system's virtual camera devices, as the camera feed needs them: devices have ids (never 0),
// a name and a unique id, and streams; a device's sink streams take pictures.
class VirtualCameraSystem {
public:
    struct Device {
        uint32_t id = 0;
        QString name;
        QString uniqueID;
    };

    virtual ~VirtualCameraSystem() = default;

    // The first device that takes pictures and is called name; none when there is no such device.
    virtual std::optional<Device> captureDeviceWithName(const QString& name) = 0;
    // The ids of all devices; none when they cannot be read.
    virtual std::optional<std::vector<uint32_t>> deviceIDs() = 0;
    // A device's unique id; none when it cannot be read.
    virtual std::optional<QString> deviceUID(uint32_t deviceID) = 0;
    // The ids of a device's sink streams; none when they cannot be read.
    virtual std::optional<std::vector<uint32_t>> streams(uint32_t deviceID) = 0;
    // Starts a sink stream for pictures of the given size (the device's format is set here, before
    // any reader opens it). Null when it cannot be started.
    virtual std::unique_ptr<VirtualCameraStream> startStream(uint32_t deviceID, uint32_t streamID, int width, int height,
                                                             std::function<void()> altered) = 0;

    // The process-wide system: the v4l2loopback devices unless a test installed another.
    static VirtualCameraSystem& current();
    // Installs a system (nullptr restores the default). The caller keeps ownership.
    static void setCurrent(VirtualCameraSystem* system);
};
