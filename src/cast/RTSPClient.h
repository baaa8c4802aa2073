#pragma once

#include "cast/AudioOutputSwitching.h"
#include "cast/RTSP2.h"
#include "cast/RemoteController.h"
#include "cast/VideoConnection.h"
#include "core/Device.h"
#include "support/AsyncSocket.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <deque>
#include <functional>
#include <memory>

class LegacyVideoSession;
class QVAudioSession;
class ScreenCapture;
class Timer;

// Where the older client connects and records; the receiver's fixed ports and the system's
// capture unless a test gives others.
struct RTSPClientOptions {
    quint16 port = kMirrorSessionPort;
    quint16 videoPort = VideoConnection::kMirrorStreamPort;
    // Where the audio session takes the virtual output device's PCM.
    quint16 pcmPort = kDoraZivuvPcmPort;
    RemoteControllerOptions remoteController;
    std::shared_ptr<ScreenCapture> capture;
};

// The older mirroring session with one receiver. It speaks the requests of the live session
// with these differences: the video half is a sender with its own connection (screen input
// with an "Apple" CPU, else display stream), the audio is a session of its own, the
// aspect-ratio header goes only with the first request after a screen change, the heartbeat
// starts once audio is set up and counts only the OPTIONS it could queue, and there is no
// reconnect. Main thread.
class RTSPClient final : public AsyncSocketDelegate {
public:
    static constexpr qint64 kConnectTimeoutMs = 4000;
    static constexpr qint64 kHeartbeatIntervalMs = 1000;
    static constexpr qint64 kHeartbeatTimeoutTicks = 6;

    enum Tag : qint64 { TagSetupVideo = 1, TagSetupAudio = 2, TagOptions = 3, TagTeardown = 4, TagSetParameter = 5 };

    explicit RTSPClient(const DevicePtr& device, RTSPClientOptions options = {});
    ~RTSPClient() override;
    RTSPClient(const RTSPClient&) = delete;
    RTSPClient& operator=(const RTSPClient&) = delete;

    void startMrror();
    void stopMirror();
    bool isBusy() const { return rtspSocket != nullptr; }
    void setMonitorCallback(std::function<void(qint32)> callback) { monitorblock = std::move(callback); }
    // The next request carries the aspect ratio again.
    void sendScreenChange();
    void setMirrorPause(bool pause);
    bool getPauseMark() const;

    // Reads an OPTIONS reply and posts the encoder change (with bitrate, key-frame interval and
    // key-frame request) under the name the video half answers.
    void checkChangeEncoderAttribute(const QByteArray& reply) const;

    void socketDidConnectToHost(AsyncSocket* sock, const QString& host, quint16 port) override;
    void socketDidReadData(AsyncSocket* sock, const QByteArray& data, qint64 tag) override;
    void socketDidDisconnect(AsyncSocket* sock, const OptionalError& error) override;

    bool sendPara = true;
    bool isCpuBrandOfApple = false;
    quint16 mSeq = 0;
    qint64 timeout = 0;
    std::function<void(qint32)> monitorblock;
    DevicePtr mDevice;
    AsyncSocketPtr rtspSocket;
    std::unique_ptr<LegacyVideoSession> mVideoSession;
    std::unique_ptr<QVAudioSession> mAudioSession;
    std::unique_ptr<RemoteController> mRemoteController;

private:
    void report(qint32 code);
    void startTimer();
    void stopTimer();
    void optinos();
    void setupVideo();
    void setupAudio();
    void teardown();
    void sendRtspComand(const QString& method, const QMap<QString, QString>& headers, const QByteArray& body,
                        qint64 tag);
    void ProcessResponseData(qint64 tag, const QByteArray& reply);
    void stopHalves();

    RTSPClientOptions options_;
    std::unique_ptr<Timer> timer_;
    std::deque<qint64> awaitedTags_;
    QByteArray received_;
    bool readPending_ = false;
};
