#pragma once

#include "core/ModeratorLineFramer.h"
#include "platform/Error.h"
#include "support/AsyncSocket.h"
#include "support/ReconnectBackoff.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class Timer;

// Notification names of the moderator channel.
inline constexpr const char* kConnectManageConnectSucNotification = "ConnectManageConnectSuc";
inline constexpr const char* kAckTimeOutNotification = "ackTimeOut";
inline constexpr const char* kDeviceOfflineNotification = "DeviceOffline";
inline constexpr const char* kMirrorControlChangeNotification = "mirrorControlChange";
inline constexpr const char* kCastModeChangeNotification = "castModeChange";
inline constexpr const char* kMultiScreenModelChangeNotification = "MultiScreenModelChange";
inline constexpr const char* kCastStatusChangeNotification = "castStatusChange";
inline constexpr const char* kTVMirrorModeChangeNotification = "TVMirrorModeChange";
inline constexpr const char* kInviteCastNotification = "inviteCast";
inline constexpr const char* kCancelCastInviteNotification = "cancelCastInvite";
inline constexpr const char* kReplyClientInfoNotification = "replyClientInfo";
inline constexpr const char* kReplyCastRequestNotification = "replyCastRequest";
inline constexpr const char* kReportInfoNotification = "reportInfo";
inline constexpr const char* kRequestShareFileNotification = "requestShareFile";
inline constexpr const char* kReplySafeModeCastRequestNotification = "replySafeModeCastRequest";

// The errors "DeviceOffline" carries: the receiver sent "disconnectClient", or went silent for
// 36 s.
inline constexpr qint64 kDisconnectByReceiverCode = 1;
inline constexpr qint64 kDeviceOfflineTimeoutCode = 2;
inline constexpr const char* kDeviceOfflineTimeoutDomain = "device offline ,didn't receiveheartbeat for 36 seconds";
inline constexpr const char* kDisconnectByReceiverDomain = "disconnect by reciver";

// The moderator channel: one JSON object per line on TCP 57395 with receivers that run a
// moderator. Reports this client, sends a heartbeat every second, watches for silence
// (reconnect after 6 s, offline after 36 s), parses the receiver's state and requests into the
// current Device and named notifications, and writes this client's answers.
// Everything runs on the main thread.
class ConnectManage final : public QObject, public AsyncSocketDelegate {
public:
    using ReplyBlock = std::function<void(const OptionalError& error, const QByteArray& data, qint64 tag)>;

    static ConnectManage& sharedConnectManage();

    ConnectManage();
    ~ConnectManage() override;
    ConnectManage(const ConnectManage&) = delete;
    ConnectManage& operator=(const ConnectManage&) = delete;

    // --- connection -------------------------------------------------------------------------
    // Starts connecting (6 s timeout) and returns the new socket; null for a missing address or
    // port 0, while a connect is in progress, or when the connect cannot start.
    // The delegate argument is not used.
    AsyncSocket* CreateSocket(const QString& host, qint64 port, void* delegate = nullptr);
    // Connects again to hostIP on the current device's heart_beatPort.
    void reCreateSocket();
    // Ends the connection after its pending writes, without any reconnect.
    void disconnectTcp();

    // --- heartbeat and liveness ---------------------------------------------------------------
    void startChectACK();
    void stopChectACK();

    // --- writing ------------------------------------------------------------------------------
    // timeoutSeconds > 0 arms the request timer; a given block becomes the pending reply block.
    void writeData(const QByteArray& data, double timeoutSeconds, qint64 tag, bool removeTimeroutTimer,
                   ReplyBlock reciveCb = {});
    void sendData(const QByteArray& data);
    // The line to write for a JSON text: every line feed removed, one appended.
    static QByteArray removeNewline(const QByteArray& json);

    bool removeReConnect() const { return removeReConnect_; }
    void setRemoveReConnect(bool remove) { removeReConnect_ = remove; }
    // Seconds since 1970 of the last data received (also set when the heartbeat starts).
    double reciveBordCastTime() const { return reciveBordCastTime_; }
    double lastReconnectTime() const { return lastReconnectTime_; }
    bool isReconnecting() const { return isReconnecting_; }
    bool isDisconnectBySelf() const { return isDisconnectBySelf_; }
    bool replyClientInfoSuc() const { return replyClientInfoSuc_; }
    bool replyexitFullscreenSuc() const { return replyexitFullscreenSuc_; }
    QString hostIP() const { return hostIP_; }
    AsyncSocket* tcpSocket() const { return tcpSocket_.data(); }
    bool ackTimerActive() const;

    // Milliseconds since 1970, truncated.
    static qint64 getDateTimeTOMilliSeconds();
    // The current time as "yyyy-MM-dd hh:mm:ss".
    static QString getTimeStr();

    // --- messages to the receiver ---------------------------------------------------------------
    // ClientInfo; repeated every 3 s until the receiver answers "replyClientInfo" while the
    // current device stays connected.
    void sendSenderInfo();
    // The farewell {"disconnect":"N"} on the shared channel; the next disconnection is our own.
    static void sayWillDisconnect();
    // The farewell on this channel (what sayWillDisconnect does on the shared one).
    void writeWillDisconnect();
    void exitFullscreen();
    // kind: 7 cast / file share / waiting room, 8 full screen, 9 receiver-screen preview.
    void requestCast(qint64 kind, const std::function<void()>& cb = {});
    void cancelCast();
    void sendexitWait();
    // 1 accept, 0 decline, 2 request window closed by the page.
    void AcceptedCast(qint32 answer);
    void replyShareFile(qint64 value);
    void replyShareFileStatus(qint64 value);
    void replySevInfo();

    // Messages of the moderator protocol that nothing in the application sends today.
    void oathConnect(const QJsonValue& value, std::function<void(const OptionalError&, bool)> cb);
    void getClientList();
    void acceptHost(bool accept);
    void assignHost(const QString& clientIP, const std::function<void()>& cb = {});
    void assignClientCast(const QString& clientIP);
    void disconnectWithSever(const QString& clientIP);
    void allowClientCast(const QString& clientIP, bool allow);
    void assignFullScreen(const QString& clientIP, bool allow, const std::function<void()>& cb = {});
    static void captureToBoard(qint32 value);
    void exitWait(bool unused = false);
    void disconnectLastDev(const QString& ip, std::function<void(const OptionalError&, bool)> cb);
    bool isconnectSameIP(const QString& ip) const;

    // --- messages from the receiver ---------------------------------------------------------------
    // Handles one received message (one JSON object).
    void analysisData(const QByteArray& message);

    // Number of the next heartbeat (0 at creation; wraps to 0 after 800000).
    qint64 heartBeatIndex = 0;

    // AsyncSocketDelegate
    void socketDidConnectToHost(AsyncSocket* sock, const QString& host, quint16 port) override;
    void socketDidReadData(AsyncSocket* sock, const QByteArray& data, qint64 tag) override;
    void socketDidWriteData(AsyncSocket* sock, qint64 tag) override;
    void socketDidDisconnect(AsyncSocket* sock, const OptionalError& error) override;

    // Delay before reconnecting after a drop with this error: 0.5 s for an unreachable network,
    // a host that is down or no route to host; otherwise a short back-off that doubles with
    // every drop since the last established connection, so a refusing receiver is not hammered.
    qint64 reconnectDelayMs(const OptionalError& error) const;

private:
    void chectACK();
    void ackTimerOut();
    void socketDisconnct_reconnct();
    void writeJson(const QJsonObject& message, bool removeTimer = true);
    void sendJson(const QJsonObject& message);
    void dispatchWrite(const QByteArray& data, qint64 tag, bool markOwnFarewell);
    void handleReplyHeartbeat(const QJsonObject& msg);
    void handleReplyClientInfo(const QJsonObject& msg);
    void reflushReciveInfo(const QJsonObject& msg);
    void checkClientInfoReply();
    static double nowSeconds();

    // Children of this object. A socket let go by disconnectTcp finishes its pending writes and
    // then deletes itself.
    QPointer<AsyncSocket> tcpSocket_;
    QString hostIP_;
    ReplyBlock readDataCb_;
    std::unique_ptr<Timer> requestTimer_;
    std::unique_ptr<Timer> ackTimer_;
    std::unique_ptr<Timer> clientInfoTimer_;
    double reciveBordCastTime_ = 0;
    double lastReconnectTime_ = 0;
    bool isReconnecting_ = false;
    bool removeReConnect_ = false;
    // The receiver was declared offline since the liveness check last started: a drop reported
    // after that (a connect attempt timing out) declares nothing more.
    bool wentOffline_ = false;
    bool isDisconnectBySelf_ = false;
    bool replyClientInfoSuc_ = false;
    bool replyexitFullscreenSuc_ = false;
    bool haveBackDevlist_ = false;
    std::function<void(const OptionalError&, bool)> backDevconCb_;
    // Drops with other errors were retried at once; a short, growing pause keeps a receiver that
    // refuses or drops every connect from being hammered.
    ReconnectBackoff backoff_{250, 2000};
    ModeratorLineFramer framer_;
};
