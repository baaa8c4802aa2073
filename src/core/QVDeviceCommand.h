#pragma once

#include "core/Device.h"
#include "core/QVAnalysisData.h"
#include "core/HostNetworkFacts.h"
#include "platform/Error.h"
#include "support/AsyncUdpSocket.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Timer;

// Receivers answer a probe on this UDP port; discovery also listens on it.
inline constexpr quint16 kDiscoveryPort = 48689;

// Stores value big-endian at buffer + offset (the request layout of the discovery probe and of
// the snapshot request).
void int2ByteArray(char* buffer, qint32 offset, quint32 value);

// Finds receivers on the local network (discovery half) and sends them control commands
// (command half: class-level senders over the control channel). One object per process; all of
// it runs on the main thread.
class QVDeviceCommand final : public AsyncUdpSocketDelegate {
public:
    // ===== discovery ==========================================================================

    // Receives the sorted receivers of every result tick and a status: 0 receivers found,
    // 1 none and no network, 2 none on a network.
    using DeviceListBlock = std::function<void(const QList<DevicePtr>& devices, qint64 status)>;

    static QVDeviceCommand& sharedQVDeviceCommand();

    // Tests give another port, so runs side by side do not meet, and their own network facts;
    // without facts the installed HostNetworkFacts answer.
    explicit QVDeviceCommand(quint16 discoveryPort = kDiscoveryPort,
                             std::optional<HostNetworkFacts> facts = std::nullopt);
    ~QVDeviceCommand() override;
    QVDeviceCommand(const QVDeviceCommand&) = delete;
    QVDeviceCommand& operator=(const QVDeviceCommand&) = delete;

    // The 50-byte probe: command 0, tag length 14, the tag "FindTobrixBox:", zero padding.
    static QByteArray discoveryProbe();

    // Starts or restarts discovery; a given block replaces the one held (an empty one keeps it).
    void getDeviceList(DeviceListBlock block);
    // Stops the timers, releases the port and empties the reply table.
    void stopGetDeviceList();
    // Binds the current socket to the discovery port again (after a network change).
    void reMonitoringPort();
    // Chooses the broadcast address, stores it in DataManage and returns it.
    QString reflushBoardCastIp();
    // One probe (also the probe timer's action).
    void sendFindDevCmd();

    // Sorts records by name, locale-aware and case-sensitive, in the user's locale.
    static void localSort(QList<DevicePtr>& devices);

    // State, for the pages and tests.
    quint16 discoveryPort() const { return port_; }
    qint64 udpCommand() const { return udpCommand_; }
    double getDevlistTimer() const { return getDevlistTimer_; }
    double analysisDataTimer() const { return analysisDataTimer_; }
    bool isBindPort() const { return isBindPort_; }
    bool bindPortSuc() const { return bindPortSuc_; }
    qsizetype replyCount() const { return qsizetype(dataAry_.size()); }
    AsyncUdpSocket* udpSocket() const { return udpSocket_; }

    // AsyncUdpSocketDelegate (the socket calls these on the main thread).
    void udpSocketDidReceiveData(AsyncUdpSocket* sock, const QByteArray& data, const QHostAddress& from,
                                 quint16 fromPort) override;
    void udpSocketDidSendData(AsyncUdpSocket* sock, qint64 tag) override;
    void udpSocketDidNotSendData(AsyncUdpSocket* sock, qint64 tag, const Error& error) override;
    void udpSocketDidClose(AsyncUdpSocket* sock, const OptionalError& error) override;

    // ===== control commands (QVDeviceCommandCommands.cpp) =====================================
    // Each writes one request through QVGlobalSocket::sharedInstance(); a write replaces the
    // channel's pending reply block, so a command without a block cancels the wait of one
    // that had a block. Text from users or peers has CR and LF removed before it is framed.

    using ServerInfoBlock = std::function<void(const OptionalError& error, const QByteArray& data)>;
    using PasswordBlock = std::function<void(const OptionalError& error, bool ok)>;

    // "getServerInfo": the first reply, or the "timeOut" 102 error after 1.4 s.
    static void getServerInfo(ServerInfoBlock cb);
    // "CHECKPASSWORD": true on a reply holding the word "success" and neither "failed" nor
    // "falied"; false on one of those. Without a deciding reply within 3.0 s of the request
    // (none, or only replies that say neither), the "timeOut" 102 error and false.
    static void checkDevPwd(const QString& password, PasswordBlock cb);
    // Farewell and greeting carry the client name; without one nothing is sent.
    static void sayByeBye();
    static void sayHello();
    // Asks the receiver to open a shared file (its path under the file-share root); false when
    // nothing went out (no control channel, no path or type).
    static bool OpenFile(const QString& path, const QString& mime);
    static void TVMirrorStart();
    static void TVMirrorStartV2();
    static void TVMirrorStop();
    static void TVMirrorStopV2();
    static void tvScreenCapStart();
    static void sendKeyMsg(qint64 keyCode);
    static void clearAnnotation();

    // Applies a ServerInfo reply to the record being connected. ownAddress is this machine's own
    // IPv4 address (for the cross-network rule). Returns false, changing nothing, when the
    // reply is not a JSON object.
    static bool applyServerInfo(Device& device, const QByteArray& reply, const QString& ownAddress);

    // The preference holding the client name that the greeting and the farewell carry.
    static constexpr const char* kClientNameKey = "QuorviMacClientName";

private:
    struct Reply {
        QString ip;
        qint64 reciveTimeMs = 0;  // monotonic time of the latest reply
        QByteArray sevInfo;       // the latest reply's bytes
    };

    const HostNetworkFacts& facts() const;
    void initUdpsocket();
    void closeUdpsocket(bool deferDelete = true);
    void monitoringPort();
    void removeMonitoringPort();
    void logBindResult(const OptionalError& error);
    // Binds the socket to the discovery port; an error without a socket.
    OptionalError bindDiscoveryPort();
    void startProbeTimer();
    void startResultTimer();
    bool probeTimerRunning() const;
    bool resultTimerRunning() const;
    void analysisDeviceList();

    quint16 port_;
    std::optional<HostNetworkFacts> facts_;
    AsyncUdpSocket* udpSocket_ = nullptr;
    qint64 udpCommand_ = 0;
    std::vector<Reply> dataAry_;
    DeviceListBlock deviceListCb_;
    double getDevlistTimer_ = 0.6;
    double analysisDataTimer_ = 0.6;
    bool isBindPort_ = false;
    bool bindPortSuc_ = false;
    qint64 analydevTimers_ = 0;
    // Made on the clock of their first start.
    std::unique_ptr<Timer> findDevTimer_;
    std::unique_ptr<Timer> timer_;
};
