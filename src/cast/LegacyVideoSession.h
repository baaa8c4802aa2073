#pragma once

#include "cast/CastMoreListManager.h"
#include "cast/VideoConnection.h"
#include "cast/VideoSockListManager.h"
#include "core/Device.h"
#include "platform/ScreenCapture.h"

#include <functional>
#include <memory>

// The older mirroring senders for one receiver: capture, encoder and video connection in one
// object. Each is a capture source of the live path and a video connection of the live path
// put together: the connection's socket is the only one the source looks at for
// back-pressure, and capture runs from the connect to the close.
class LegacyVideoSession : public VideoConnectionOperator {
public:
    ~LegacyVideoSession() override;
    LegacyVideoSession(const LegacyVideoSession&) = delete;
    LegacyVideoSession& operator=(const LegacyVideoSession&) = delete;

    // Connects to the receiver's mirroring stream port; capture starts once connected.
    void startMrror();
    // Closes the connection; no status is reported for a close asked for.
    void stopMirror();
    // Told -1 when the receiver closes the connection unasked.
    void setMonitorCallback(std::function<void(qint32)> callback);
    bool isBusy() const;
    void setPauseResumeMark(bool pause);
    // Packets waiting behind the one being written; 0 without a connection.
    quint64 socketWriteQueueCount() const;
    void startScreenCapture();
    void stopScreenCapture(bool isFinal);

    const DevicePtr& device() const { return mDevice; }
    const std::shared_ptr<VideoStreamSource>& source() const { return source_; }
    const std::shared_ptr<VideoConnection>& connection() const { return connection_; }

    void videoSockStateChange(const DevicePtr& device, qint64 state) override;

protected:
    // makeSource gets the lists the source must use; port is the receiver's stream port.
    using SourceFactory =
        std::function<std::shared_ptr<VideoStreamSource>(VideoSockListManager* socks, CastMoreListManager* more)>;
    LegacyVideoSession(const DevicePtr& device, quint16 port, const SourceFactory& makeSource);

    DevicePtr mDevice;

private:
    // Own lists: this session's socket is the main one, and no further receivers hold the
    // encoder's size.
    VideoSockListManager socks_;
    CastMoreListManager more_;
    std::shared_ptr<VideoStreamSource> source_;
    std::shared_ptr<VideoConnection> connection_;
};

// For systems with the screen-input capture ("Apple" CPU): the screen-input source, packets
// tagged 0, answering only "changeEncoderAttributeRelatedForM1".
class VideoSession final : public LegacyVideoSession {
public:
    explicit VideoSession(const DevicePtr& device, quint16 port = VideoConnection::kMirrorStreamPort,
                          std::shared_ptr<ScreenCapture> capture = {});
};

// For systems with the display-stream capture: the display-stream source (a still screen is
// sent again by its timer), packets tagged from 1 upwards.
class VideoDisplaySession final : public LegacyVideoSession {
public:
    explicit VideoDisplaySession(const DevicePtr& device, quint16 port = VideoConnection::kMirrorStreamPort,
                                 std::shared_ptr<ScreenCapture> capture = {});
};
