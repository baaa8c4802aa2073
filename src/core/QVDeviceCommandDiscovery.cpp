// Discovery half of QVDeviceCommand: the probe, the reply table and the result ticks.
#include "core/QVDeviceCommand.h"

#include "core/DataManage.h"
#include "core/KTString.h"
#include "platform/Clock.h"
#include "platform/Log.h"

#include <QCollator>
#include <QLocale>
#include <QStringDecoder>
#include <algorithm>
#include <cstring>

namespace {

// Receivers that go quiet for this long drop out of the list.
constexpr qint64 kReplyLifetimeMs = 16000;
// Seconds between probes, and between result ticks, while nothing has answered yet; getDeviceList
// sets both back to this value.
constexpr double kFastInterval = 0.6;
// Seconds between ticks once something has answered. The value also works as a state marker,
// compared exactly in udpSocketDidReceiveData and analysisDeviceList, so it must differ from
// kFastInterval. It must also stay well below the reply lifetime: at 5 s a receiver can leave the
// probes at 5, 10 and 15 s unanswered before its entry reaches 16 s.
constexpr double kSlowInterval = 5.0;
const char kProbeTag[] = "FindTobrixBox:";

// Rounds to the nearest millisecond, since the cast alone truncates; adding a half is right for
// non-negative values only.
qint64 toMs(double seconds) { return qint64(seconds * 1000.0 + 0.5); }

QString hostText(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

}  // namespace

// Writes four bytes, most significant first, whatever the host byte order: 14 becomes 00 00 00 0E.
// There is no bounds check, so the caller must own offset to offset + 3.
void int2ByteArray(char* buffer, qint32 offset, quint32 value) {
    buffer[offset] = char((value >> 24) & 0xFF);
    buffer[offset + 1] = char((value >> 16) & 0xFF);
    buffer[offset + 2] = char((value >> 8) & 0xFF);
    buffer[offset + 3] = char(value & 0xFF);
}

QVDeviceCommand& QVDeviceCommand::sharedQVDeviceCommand() {
    static QVDeviceCommand* instance = new QVDeviceCommand();  // lives for the whole process
    return *instance;
}

QVDeviceCommand::QVDeviceCommand(quint16 discoveryPort, std::optional<HostNetworkFacts> facts)
    : port_(discoveryPort), facts_(std::move(facts)) {
    // Opens the socket without binding it. If that fails, udpSocket_ stays null and sendFindDevCmd
    // tries again with each probe.
    initUdpsocket();
}

QVDeviceCommand::~QVDeviceCommand() {
    // The timer callbacks capture this, so both timers stop before the object goes away.
    if (findDevTimer_) findDevTimer_->stop();
    if (timer_) timer_->stop();
    closeUdpsocket(false);
}

const HostNetworkFacts& QVDeviceCommand::facts() const { return facts_ ? *facts_ : HostNetworkFacts::installed(); }

QByteArray QVDeviceCommand::discoveryProbe() {
    // The length is fixed at 50 bytes: five 4-byte words fill 0 to 19, the tag follows from 20,
    // and the remainder stays zero. A longer tag must still fit in the last 30 bytes.
    QByteArray probe(50, '\0');
    char* d = probe.data();
    int2ByteArray(d, 0, 0);  // command code
    int2ByteArray(d, 4, 0);
    int2ByteArray(d, 8, 0);
    // The tag's length without its terminating zero: sizeof gives 15, so 14 is sent.
    int2ByteArray(d, 12, quint32(sizeof(kProbeTag) - 1));
    int2ByteArray(d, 16, 0);
    std::memcpy(d + 20, kProbeTag, sizeof(kProbeTag) - 1);
    return probe;
}

// --- socket ----------------------------------------------------------------------------------

void QVDeviceCommand::initUdpsocket() {
    closeUdpsocket();
    auto* sock = new AsyncUdpSocket(this);
    if (const OptionalError e = sock->enableBroadcast(true)) {
        QVLogError("QVDevicecmd enableBroadcast error:{}", e->message);
        delete sock;
        return;
    }
    if (const OptionalError e = sock->beginReceiving()) {
        QVLogError("QVDevicecmd Begin receiving failed: {}", e->message);
        delete sock;
        return;
    }
    // Set only after both steps above succeeded, so a non-null udpSocket_ is one that is already
    // receiving.
    udpSocket_ = sock;
    // A new socket has no port yet: the next probe binds it to the discovery port.
    isBindPort_ = false;
    bindPortSuc_ = false;
}

void QVDeviceCommand::closeUdpsocket(bool deferDelete) {
    if (!udpSocket_) return;
    AsyncUdpSocket* sock = udpSocket_;
    // The member and the delegate are cleared before close(), so a close report cannot come back
    // into udpSocketDidClose for a socket that is already being dropped.
    udpSocket_ = nullptr;
    sock->setDelegate(nullptr);
    if (!sock->isClosed()) {
        QVLogInfo("QVDeviceCommand closeUdpsocket");
        sock->close();
    }
    // This may run inside one of the socket's own callbacks.
    if (deferDelete) {
        sock->deleteLater();
    } else {
        delete sock;
    }
}

void QVDeviceCommand::logBindResult(const OptionalError& error) {
    if (!error) {
        QVLogInfo("QVDeviceCommand monitoringPort suc !!!!");
    } else {
        QVLogError("**** QVDeviceCommand monitoringPort error = {} !!!!", error->message);
    }
}

OptionalError QVDeviceCommand::bindDiscoveryPort() {
    if (!udpSocket_) return Error{"AsyncUdpSocketErrorDomain", 3, "No socket"};
    // The receivers' broadcast port: a receiver on this machine listens on it too, so both bind it.
    return udpSocket_->bindToPort(port_, QHostAddress::AnyIPv4, AsyncUdpSocket::PortSharing::Shared);
}

void QVDeviceCommand::monitoringPort() {
    // isBindPort_ records the attempt and bindPortSuc_ its result. After a failed bind, the calls
    // made by later probes therefore return here until a new socket or removeMonitoringPort clears
    // the flag.
    if (isBindPort_) return;
    isBindPort_ = true;
    const OptionalError error = bindDiscoveryPort();
    bindPortSuc_ = !error;
    logBindResult(error);
}

void QVDeviceCommand::reMonitoringPort() {
    // A socket binds once (and a probe binds it implicitly): the port is taken again by a new one.
    if (udpSocket_) initUdpsocket();
    // initUdpsocket has cleared both flags; setting this one again keeps a later monitoringPort
    // call from binding the same socket twice.
    isBindPort_ = true;
    const OptionalError error = bindDiscoveryPort();
    bindPortSuc_ = !error;
    logBindResult(error);
}

void QVDeviceCommand::removeMonitoringPort() {
    if (!isBindPort_) return;
    isBindPort_ = false;
    QVLogInfo("QVDeviceCommand removeMonitoringPort !!!!");
    // The port is given up by closing the whole socket; the next probe finds none and opens
    // another.
    closeUdpsocket();
}

// --- timers ----------------------------------------------------------------------------------

bool QVDeviceCommand::probeTimerRunning() const { return findDevTimer_ && findDevTimer_->isActive(); }
bool QVDeviceCommand::resultTimerRunning() const { return timer_ && timer_->isActive(); }

void QVDeviceCommand::startProbeTimer() {
    if (!findDevTimer_) findDevTimer_ = Clock::current().createTimer();
    findDevTimer_->start(toMs(getDevlistTimer_), true, [this] { sendFindDevCmd(); });
}

void QVDeviceCommand::startResultTimer() {
    analydevTimers_ = 0;
    if (!timer_) timer_ = Clock::current().createTimer();
    timer_->start(toMs(analysisDataTimer_), true, [this] { analysisDeviceList(); });
}

// --- discovery -------------------------------------------------------------------------------

void QVDeviceCommand::getDeviceList(DeviceListBlock block) {
    // An empty block keeps the one from an earlier search, which stopGetDeviceList does not clear
    // either.
    if (block) deviceListCb_ = std::move(block);
    getDevlistTimer_ = kFastInterval;
    analysisDataTimer_ = kFastInterval;
    dataAry_.clear();
    startProbeTimer();
    // The timer first fires after a full interval, so the first probe is sent here.
    sendFindDevCmd();
}

void QVDeviceCommand::sendFindDevCmd() {
    if (!udpSocket_) initUdpsocket();
    // Without a socket this probe is skipped; the running probe timer makes the next attempt.
    if (!udpSocket_) return;
    if (!bindPortSuc_) monitoringPort();
    if (!resultTimerRunning()) startResultTimer();
    // Opens the gate for replies and result ticks, which both return early unless this is 1.
    udpCommand_ = 1;
    QString destination = DataManage::sharedDataManage().boardcastIp;
    // Only a null address triggers the lookup. The result is stored, so later probes reuse it
    // until someone sets it to null or calls reflushBoardCastIp again.
    if (destination.isNull()) destination = reflushBoardCastIp();
    udpSocket_->sendData(discoveryProbe(), destination, port_, 0);
}

QString QVDeviceCommand::reflushBoardCastIp() {
    const HostNetworkFacts& net = facts();
    QString address = QStringLiteral("255.255.255.255");
    if (net.hotspot()) {
        // A shared connection hands out addresses ending in .15 and up on its own /24.
        const QString own = net.deviceIPv4();
        const QStringList parts = own.split(u'.');
        if (!own.isNull() && parts.size() == 4) address = QStringLiteral("%1.%2.%3.15").arg(parts[0], parts[1], parts[2]);
    } else {
        const QString broadcast = net.broadcast();
        if (!broadcast.isNull()) address = broadcast;
    }
    DataManage::sharedDataManage().boardcastIp = address;
    QVLogInfo("broadcastAddress = {}", address);
    return address;
}

void QVDeviceCommand::stopGetDeviceList() {
    QVLogInfo("stopGetDeviceList");
    // The timers stop before the socket closes, because a later probe tick would open a new one.
    if (findDevTimer_) findDevTimer_->stop();
    if (timer_) timer_->stop();
    removeMonitoringPort();
    dataAry_.clear();
}

void QVDeviceCommand::udpSocketDidReceiveData(AsyncUdpSocket* sock, const QByteArray& data, const QHostAddress& from,
                                              quint16 fromPort) {
    Q_UNUSED(fromPort)
    if (sock != udpSocket_) return;
    // The first reply of a search slows the probes down. Only a running search is slowed: a
    // stray datagram must not start probing by itself.
    if (probeTimerRunning() && getDevlistTimer_ != kSlowInterval) {
        // analysisDeviceList reads this value too and slows its own ticks to match.
        getDevlistTimer_ = kSlowInterval;
        startProbeTimer();
    }
    const QString host = hostText(from);
    if (udpCommand_ != 1) return;
    if (data.isNull() || host.isEmpty() || !KTString::isValidIP(host)) return;
    // Stateless makes a character cut off at the end count as an error instead of waiting for more
    // bytes. The decoded text serves only as a validity test; the table keeps the raw bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(data);  // the conversion runs on assignment
    if (decoder.hasError()) return;
    // Monotonic time, so changing the system clock neither expires replies nor keeps old ones
    // alive.
    const qint64 now = Clock::current().monotonicMs();
    for (Reply& r : dataAry_) {
        if (r.ip == host) {
            // A repeated reply refreshes its entry in place, keeping one entry per address.
            r.sevInfo = data;
            r.reciveTimeMs = now;
            return;
        }
    }
    dataAry_.push_back(Reply{host, now, data});
}

void QVDeviceCommand::analysisDeviceList() {
    if (udpCommand_ != 1) return;
    if (analysisDataTimer_ != kSlowInterval && getDevlistTimer_ == kSlowInterval) {
        analysisDataTimer_ = kSlowInterval;
        // Restarts the timer from inside its own tick; the rest of this tick still reports the
        // list.
        startResultTimer();
    }
    const qint64 now = Clock::current().monotonicMs();
    std::vector<Reply> kept;
    QList<QPair<QString, QByteArray>> collected;
    for (const Reply& r : dataAry_) {
        // An entry exactly 16000 ms old is dropped. With ticks every 5 s, a receiver last heard at
        // 0 s is still listed at 15 s and gone at 20 s.
        if (now - r.reciveTimeMs < kReplyLifetimeMs) {
            kept.push_back(r);
            collected.append({r.ip, r.sevInfo});
        }
    }
    dataAry_ = std::move(kept);
    QList<DevicePtr> devices = QVAnalysisData::deviceListInfo(collected);
    qint64 status = 0;
    // Status is 0 when there are devices; for an empty list it is 2 with Wi-Fi and 1 without.
    if (devices.isEmpty()) status = facts().wifi() ? 2 : 1;
    if (devices.size() >= 2) localSort(devices);
    // The block may start or stop discovery again; call a copy.
    const DeviceListBlock block = deviceListCb_;
    if (block) block(devices, status);
}

void QVDeviceCommand::localSort(QList<DevicePtr>& devices) {
    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseSensitive);
    // Names are ordered by the rules of the default locale. The stable sort leaves equal names in
    // their incoming order, so they do not swap places between ticks.
    std::stable_sort(devices.begin(), devices.end(), [&collator](const DevicePtr& a, const DevicePtr& b) {
        return collator.compare(a->mDevicename, b->mDevicename) < 0;
    });
}

void QVDeviceCommand::udpSocketDidSendData(AsyncUdpSocket*, qint64) {}

void QVDeviceCommand::udpSocketDidNotSendData(AsyncUdpSocket*, qint64 tag, const Error& error) {
    // A failed send is only logged, as the probe timer sends another one.
    QVLogWarn("qvdevicecmd didNotSendDataWithTag {}: {}", tag, error.message);
}

void QVDeviceCommand::udpSocketDidClose(AsyncUdpSocket* sock, const OptionalError& error) {
    if (sock != udpSocket_) return;
    QVLogError("QVDevicecmd udpSocketDidClose error = {} !!!!", error ? error->message : QStringLiteral("(null)"));
    // Drops the closed socket so that the next probe opens and binds a new one.
    closeUdpsocket();
}
