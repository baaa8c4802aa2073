#pragma once

#include "platform/VirtualCamera.h"

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The system calls the v4l2loopback backend makes, so that tests can stand in for the devices.
class V4l2Io {
public:
    virtual ~V4l2Io() = default;
    // The numbers N of the /dev/videoN nodes, ascending.
    virtual std::vector<int> videoNodes();
    virtual int open(const char* path, int flags);
    virtual int close(int fd);
    // Retries on EINTR. -1 and errno on failure.
    virtual int ioctl(int fd, unsigned long request, void* arg);
    virtual ssize_t write(int fd, const void* data, size_t size);

    // The real calls.
    static V4l2Io& system();
};

// Virtual camera devices on v4l2loopback. A device is a /dev/videoN node (id N + 1); it is the
// camera when VIDIOC_QUERYCAP reports the label as its card and the video-output capability (a
// module loaded with exclusive_caps=1 reports output only until a writer streams). Its unique id
// is the bus info. Its one sink stream (id 1) is the output side: starting it opens the node and
// sets the format (I420 at the camera's size, or YUYV where the device refuses I420) at once, so
// camera applications that open the device later find a format; pictures are written by a thread
// of the stream, one at a time, and a finished write counts as the device having taken the picture.
class V4l2LoopbackCameraSystem final : public VirtualCameraSystem {
public:
    static constexpr uint32_t kOutputStreamID = 1;

    explicit V4l2LoopbackCameraSystem(V4l2Io* io = &V4l2Io::system());

    std::optional<Device> captureDeviceWithName(const QString& name) override;
    std::optional<std::vector<uint32_t>> deviceIDs() override;
    std::optional<QString> deviceUID(uint32_t deviceID) override;
    std::optional<std::vector<uint32_t>> streams(uint32_t deviceID) override;
    std::unique_ptr<VirtualCameraStream> startStream(uint32_t deviceID, uint32_t streamID, int width, int height,
                                                     std::function<void()> altered) override;

    static QString nodePath(uint32_t deviceID);

private:
    struct Capabilities {
        QString card;
        QString busInfo;
        uint32_t caps = 0;
    };
    std::optional<Capabilities> query(uint32_t deviceID);

    V4l2Io* io_;
};
