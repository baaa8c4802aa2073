#pragma once

#include "cast/RemoteController.h"
#include "cast/ScreenEncoder.h"
#include "cast/VideoConnection.h"
#include "core/Device.h"
#include "support/AsyncSocket.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class AudioConnection;
class AudioStream;
class Timer;
class VideoSockListManager;

inline constexpr quint16 kMirrorSessionPort = AIRPLAY_RTSP_PORT;
inline constexpr const char* kMirrorUserAgent = "Quorvi (Quorvi 1.0)";

// Status codes a session gives its owner.
inline constexpr qint32 MIRROR_SOCKET_CONNECT_SUCCESS = 0;
inline constexpr qint32 MIRROR_SOCKET_CLOSED = -1;
inline constexpr qint32 MIRROR_SOCKET_CLOSE_BY_TIMEOUT = -6;
inline constexpr qint32 MIRROR_SOCKET_CLOSE_BY_SERVEREXIT = -7;
inline constexpr qint32 MIRROR_SOCKET_CLOSE_BY_HEARTBEAT_TIMEOUT = -8;

// Told when a receiver's video connection connects (1) or closes (0).
class RTSP2Operator {
public:
    virtual ~RTSP2Operator() = default;
    virtual void videoConnectiongChanged(const DevicePtr& device, qint64 state) {
        Q_UNUSED(device) Q_UNUSED(state)
    }
};

// Where a session connects; the receiver's fixed ports unless a test gives others.
struct RTSP2Options {
    quint16 port = kMirrorSessionPort;
    quint16 videoPort = VideoConnection::kMirrorStreamPort;
    RemoteControllerOptions remoteController;
    VideoSockListManager* videoSockListManager = nullptr;  // the shared one when null
};

// The mirroring session with one receiver: a control connection to its port 51040 with text
// requests and binary property-list bodies. It sets up video (video connection and remote
// control), then audio (audio connection to the port the reply names), keeps an OPTIONS
// heartbeat every second whose replies may ask the encoder for another size, and reports the
// control connection's state to its owner as status codes. Main thread.
//
// Must be owned by a std::shared_ptr (delayed work holds it weakly).
class RTSP2 : public AsyncSocketDelegate,
              public VideoConnectionOperator,
              public std::enable_shared_from_this<RTSP2> {
public:
    static constexpr qint64 kConnectTimeoutMs = 6000;
    static constexpr qint64 kHeartbeatIntervalMs = 1000;
    static constexpr qint64 kHeartbeatTimeoutTicks = 6;
    static constexpr qint64 kReconnectDelayMs = 500;
    static constexpr qint64 kDropSocketDelayMs = 400;
    static constexpr qint64 kMaxReplyBody = 4096;
    // Framing bounds: a header this long without its blank line, or a declared body this long,
    // cannot be a reply of this protocol; the stream is given up (the heartbeat then decides).
    static constexpr qint64 kMaxReplyHeader = 16384;
    static constexpr qint64 kMaxSkippedBody = 1 << 20;

    enum Tag : qint64 { TagSetupVideo = 1, TagSetupAudio = 2, TagOptions = 3, TagTeardown = 4, TagSetParameter = 5 };

    // A session for the cast's capture source; its kind sets videoType (0 display stream,
    // 1 screen input, 2 shareable content).
    RTSP2(const DevicePtr& device, std::shared_ptr<VideoStreamSource> videoStream,
          std::shared_ptr<AudioStream> audioStream, RTSP2Options options = {});
    ~RTSP2() override;
    RTSP2(const RTSP2&) = delete;
    RTSP2& operator=(const RTSP2&) = delete;

    void startMrror();
    void stopMirror();
    bool isBusy() const { return rtspSocket != nullptr; }
    // The receiver answered the video setup: it took the cast and asks for the picture.
    bool videoSetupAnswered() const { return videoSetupAnswered_; }
    void setMonitorCallback(std::function<void(qint32)> callback) { monitorblock = std::move(callback); }
    void sendScreenChange();
    DevicePtr getDevice() const { return mDevice; }
    quint64 getVideoConnectionSockQueueCount() const;
    void setMirrorPause(bool) {}
    bool getPauseMark() const { return true; }

    // VideoConnectionOperator
    void videoSockStateChange(const DevicePtr& device, qint64 state) override;

    // Socket events.
    void socketDidConnectToHost(AsyncSocket* sock, const QString& host, quint16 port) override;
    void socketDidReadData(AsyncSocket* sock, const QByteArray& data, qint64 tag) override;
    void socketDidDisconnect(AsyncSocket* sock, const OptionalError& error) override;

    // Builds one request's header text (the body goes in a second write).
    QByteArray requestHeader(const QString& method, quint16 cseq, qint64 bodyLength,
                             const QMap<QString, QString>& headers = {}) const;
    // The same for any session: the aspect-ratio header only when a ratio is given.
    static QByteArray requestText(const QString& hostIp, const QString& method, quint16 cseq, qint64 bodyLength,
                                  const QMap<QString, QString>& headers, std::optional<qint64> aspectRatio);
    // The body of one complete reply, or an empty array when it has none (or an unusable one).
    static QByteArray ProcessResponseDataToString(const QByteArray& reply);
    // Length of the first complete reply at the start of buffer: 0 when more bytes are needed,
    // -1 when the bytes cannot be framed.
    static qint64 completeReplyLength(const QByteArray& buffer);
    // Hands each complete reply in received, with the tag of the oldest request still awaited, to
    // handle; bytes that answer nothing are dropped. False when handle returned false (the
    // connection went and the rest is not read).
    static bool dispatchReplies(QByteArray& received, std::deque<qint64>& awaitedTags,
                                const std::function<bool(qint64 tag, const QByteArray& reply)>& handle);
    // Reads an OPTIONS reply and posts the encoder change when it asks for one.
    static void checkChangeEncoderAttribute(const QByteArray& reply);
    // The encoder change an OPTIONS reply asks for ("encoder_width", "encoder_height",
    // "encoder_fps"), and the reply's whole dictionary in received; nothing when it asks none.
    static std::optional<QVariantMap> encoderAttributeChange(const QByteArray& reply, QVariantMap* received = nullptr);
    // A value of an encoder change: a number or a numeric string; anything else counts as 0.
    static qint64 encoderValue(const QVariant& value);
    // The client name sent in the video SETUP.
    static QByteArray machineName();

    DevicePtr mDevice;
    AsyncSocketPtr rtspSocket;
    std::shared_ptr<VideoConnection> mVideoConnection;
    std::shared_ptr<AudioConnection> mAudioConnection;
    std::unique_ptr<RemoteController> mRemoteController;
    std::shared_ptr<AudioStream> audioStream;
    qint64 videoType = 0;
    quint16 mSeq = 0;
    qint64 timeout = 0;
    bool sendPara = true;
    bool removeReconnct = false;
    bool videoSetupAnswered_ = false;
    std::function<void(qint32)> monitorblock;
    RTSP2Operator* delegate = nullptr;  // not owned; cleared by the owner before it goes

private:
    void init(const RTSP2Options& options);
    void makeSocket();
    void report(qint32 code);
    void startTimer();
    void optinos();
    void stopTimer();
    void setupVideo();
    void setupAudio();
    void teardown();
    void sendRtspComand(const QString& method, const QMap<QString, QString>& headers, const QByteArray& body,
                        qint64 tag);
    void handleReply(qint64 tag, const QByteArray& reply);
    void disConnectSocket();
    void dropSocket();
    int pendingWrites() const;

    RTSP2Options options_;
    std::unique_ptr<Timer> timer_;
    std::unique_ptr<QObject> timerContext_;
    // Replies awaited, in request order, and the bytes not yet framed.
    std::deque<qint64> awaitedTags_;
    QByteArray received_;
    bool readPending_ = false;
};
