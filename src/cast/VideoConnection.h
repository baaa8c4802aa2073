#pragma once

#include "cast/ScreenEncoder.h"
#include "core/Device.h"
#include "support/AsyncSocket.h"

#include "airplay.h"

#include <QByteArray>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>

class VideoSockListManager;

// The socket of one receiver's video connection with its own packet queue: one packet at a
// time is handed to the socket (header and payload in one write), the rest wait here. The
// write-queue count is the number of packets waiting behind the one being written; it is
// published atomically, since capture threads read it for the main receiver.
//
// A receiver that stops reading cannot make the queue grow without end: past kMaxQueuedPackets
// or kMaxQueuedBytes waiting, packets are dropped, and dropping goes on until a packet from
// which the receiver can decode again arrives: parameter sets (sent before every forced key
// frame) or a key frame in the clear. The main receiver never gets near the bound, since its
// non-empty queue stops the encoder.
class VideoSocket {
public:
    static constexpr qint64 kMaxQueuedPackets = 64;
    static constexpr qint64 kMaxQueuedBytes = 4 * 1024 * 1024;

    explicit VideoSocket(AsyncSocketDelegate* delegate);
    ~VideoSocket();
    VideoSocket(const VideoSocket&) = delete;
    VideoSocket& operator=(const VideoSocket&) = delete;

    AsyncSocket& socket() { return *socket_; }
    const AsyncSocket& socket() const { return *socket_; }

    // Queues one packet (main thread). The buffer is shared, not copied.
    void writePacket(const QByteArray& packet, qint64 tag);
    // The socket finished the write in progress (main thread).
    void didWrite();
    // Drops everything waiting (main thread).
    void clear();

    // Any thread.
    quint64 writeQueueCount() const { return count_.load(); }
    qint64 queuedBytes() const { return waitingBytes_; }
    quint64 droppedPackets() const { return dropped_; }

    // Whether a framed packet lets a receiver decode again from it.
    static bool isResumePoint(const QByteArray& packet);

private:
    struct Pending {
        QByteArray packet;
        qint64 tag;
    };
    void pump();
    void publish() { count_.store(quint64(waiting_.size())); }

    AsyncSocketPtr socket_;
    std::deque<Pending> waiting_;
    qint64 waitingBytes_ = 0;
    bool writing_ = false;
    bool dropping_ = false;
    quint64 dropped_ = 0;
    std::atomic<quint64> count_{0};
};

// Told by the video connection when it comes up (1) or goes down (0).
class VideoConnectionOperator {
public:
    virtual ~VideoConnectionOperator() = default;
    virtual void videoSockStateChange(const DevicePtr& device, qint64 state) {
        Q_UNUSED(device) Q_UNUSED(state)
    }
};

// One receiver's share of the mirrored screen: a TCP connection to the receiver's port 51030
// on which every framed packet of the cast's capture source is written. It joins the source's
// multicast delegate once connected and leaves it when closed, registers its socket with the
// video socket list, tells its session of both, and reports an unexpected close as -1.
//
// Must be owned by a std::shared_ptr (the source's forwarder holds it weakly). Main thread.
class VideoConnection : public VideoPacketSink,
                        public AsyncSocketDelegate,
                        public std::enable_shared_from_this<VideoConnection> {
public:
    static constexpr quint16 kMirrorStreamPort = AIRPLAY_MIRROR_PORT;
    static constexpr qint64 kConnectTimeoutMs = 6000;
    // Bytes the kernel may hold unsent on the video socket (about half an average frame).
    static constexpr int kUnsentLimitBytes = 16 * 1024;
    // Status codes given to the monitor callback.
    static constexpr qint32 kStatusClosed = -1;

    // A connection for the cast's capture source, kept in the field of its kind.
    VideoConnection(const DevicePtr& device, std::shared_ptr<VideoStreamSource> videoStream,
                    quint16 port = kMirrorStreamPort, VideoSockListManager* videoSockListManager = nullptr);
    ~VideoConnection() override;
    VideoConnection(const VideoConnection&) = delete;
    VideoConnection& operator=(const VideoConnection&) = delete;

    void startMrror();
    void setMonitorCallback(std::function<void(qint32)> callback) { monitorblock = std::move(callback); }
    void stopMirror();
    bool isBusy() const { return videoSocket != nullptr; }
    quint64 socketWriteQueueCount() const;
    void setPauseResumeMark(bool pause) { pauseCast = pause; }

    // Packets from the capture source, and the end of its capture.
    void sendVideoPacket(const QByteArray& data, qint64 tag) override;
    void videoStreamDidStop() override;

    // Socket events.
    void socketDidConnectToHost(AsyncSocket* sock, const QString& host, quint16 port) override;
    void socketDidWriteData(AsyncSocket* sock, qint64 tag) override;
    void socketDidDisconnect(AsyncSocket* sock, const OptionalError& error) override;

    std::shared_ptr<IntelVideoStreamSource> intelVideoStream;
    std::shared_ptr<ArmVideoStreamSource> armVideoStream;
    std::shared_ptr<SckVideoStreamSource> sckVideoStream;
    bool pauseCast = false;
    // The session; not owned, cleared by it before it goes away.
    VideoConnectionOperator* delegate = nullptr;
    DevicePtr mDevice;
    // Present from creation until the connection closes.
    std::shared_ptr<VideoSocket> videoSocket;
    std::function<void(qint32)> monitorblock;

private:
    void send(const QByteArray& data, qint64 tag);
    void joinSource();
    void leaveSource();

    quint16 port_;
    VideoSockListManager* videoSockListManager_;
};
