/*
 * Keeps one line-framed JSON channel open to the current receiver and decides when that receiver
 * is gone. CreateSocket() makes the socket, whose events come back through the socketDid...
 * methods: incoming bytes go through framer_ to analysisData(), and a drop schedules a reconnect
 * with a delay. Independently, a one-second timer runs chectACK(), which sends heartbeats,
 * rebuilds a silent channel and finally declares the receiver offline. Both paths share
 * lastReconnectTime_ (last attempt or data) and reciveBordCastTime_ (last data). Socket events
 * count only while their socket is still tcpSocket_, so late reports from a replaced one change
 * nothing.
 */
#include "core/ConnectManage.h"

#include "core/DataManage.h"
#include "core/PeerLog.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include <QDateTime>
#include <QJsonDocument>
#include <cerrno>

namespace {

constexpr qint64 kConnectTimeoutMs = 6000;
constexpr qint64 kConnectHeartbeatIntervalMs = 1000;
// Measured from the last data or the last connection attempt, whichever is later, so it also
// spaces out the retries.
constexpr double kAckTimeoutSeconds = 6.0;
// Measured from the last data alone; connection attempts do not extend it.
constexpr double kOfflineSeconds = 36.0;
constexpr qint64 kHeartbeatIndexLimit = 800001;
constexpr qint64 kUnreachableRetryDelayMs = 500;

// Takes over a socket the channel has let go: no report reaches the channel any more, and the
// socket is deleted once its last writes have gone out.
class ClosingSocketReaper final : public AsyncSocketDelegate {
public:
    // Deletion is deferred because the socket is still inside the call that reports its
    // disconnection.
    void socketDidDisconnect(AsyncSocket* sock, const OptionalError&) override { sock->deleteLater(); }
};

ClosingSocketReaper& closingReaper() {
    static ClosingSocketReaper reaper;
    return reaper;
}

// The text of an outgoing message for the log; the connect word of "oathConnect" is masked.
QString loggableText(const QByteArray& data) {
    const QJsonDocument doc = QJsonDocument::fromJson(data);
    // Only a top-level key is looked for, and only the logged copy is masked; the bytes that are
    // sent stay as they were.
    if (doc.isObject() && doc.object().contains(QLatin1String("oathConnect"))) {
        QJsonObject masked = doc.object();
        masked.insert(QLatin1String("oathConnect"), QStringLiteral("***"));
        return QString::fromUtf8(QJsonDocument(masked).toJson(QJsonDocument::Compact));
    }
    return QString::fromUtf8(data).trimmed();
}

}  // namespace

ConnectManage& ConnectManage::sharedConnectManage() {
    // Lives for the whole process, like the channel it stands for.
    static ConnectManage* instance = new ConnectManage;
    return *instance;
}

ConnectManage::ConnectManage() = default;

ConnectManage::~ConnectManage() {
    // Sockets are children and go with this object; none may report to it meanwhile.
    for (AsyncSocket* sock : findChildren<AsyncSocket*>(Qt::FindDirectChildrenOnly)) sock->setDelegate(nullptr);
}

double ConnectManage::nowSeconds() { return double(Clock::current().epochMs()) / 1000.0; }

qint64 ConnectManage::getDateTimeTOMilliSeconds() { return Clock::current().epochMs(); }

QString ConnectManage::getTimeStr() {
    return QDateTime::fromMSecsSinceEpoch(Clock::current().epochMs()).toString("yyyy-MM-dd hh:mm:ss");
}

bool ConnectManage::ackTimerActive() const { return ackTimer_ && ackTimer_->isActive(); }

// --- connection ---------------------------------------------------------------------------------

AsyncSocket* ConnectManage::CreateSocket(const QString& host, qint64 port, void* delegate) {
    Q_UNUSED(delegate)
    if (host.isEmpty() || port == 0) return nullptr;
    // An attempt under way is left to finish, even when the new host differs; the caller gets
    // nullptr. The flag is cleared on connection, disconnection, immediate failure and in
    // disconnectTcp().
    if (isReconnecting_) {
        QVLogInfo("ConnectManage isReconnecting socket , return reconnect");
        return nullptr;
    }
    if (tcpSocket_) {
        QVLogInfo("ConnectManage will disconnectTcp 1111");
        disconnectTcp();
    }
    // Another receiver is a new series.
    if (host != hostIP_) backoff_.reset();
    // The attempt itself restarts the six-second wait of chectACK(), which would otherwise tear
    // down the new socket on its next tick.
    lastReconnectTime_ = nowSeconds();
    isReconnecting_ = true;
    // A farewell whose disconnection was never reported must not cost the new connection its
    // first reconnect.
    isDisconnectBySelf_ = false;
    // Half a line left from the old connection must not be joined to the first bytes of the new
    // one.
    framer_.reset();

    auto* sock = new AsyncSocket(this, this);
    if (const OptionalError err = sock->connectToHost(host, quint16(port & 0xFFFF), kConnectTimeoutMs)) {
        QVLogError("ConnectManage creat socket fail , err = {}", describe(err));
        isReconnecting_ = false;
        sock->setDelegate(nullptr);
        sock->deleteLater();
        sock = nullptr;
    }
    // Null after an immediate failure. hostIP_ is stored all the same, so reCreateSocket() can try
    // this host again later.
    tcpSocket_ = sock;
    QVLogInfoFromPeer(host, "ConnectManage creat socket , ip = {} , port = {}", host, qint64(port & 0xFFFF));
    hostIP_ = host;
    return sock;
}

// The host is the one last tried, while the port is read afresh from the current device; without
// either, nothing happens.
void ConnectManage::reCreateSocket() {
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    if (hostIP_.isEmpty() || !device) return;
    CreateSocket(hostIP_, device->heart_beatPort);
}

void ConnectManage::socketDisconnct_reconnct() { reCreateSocket(); }

void ConnectManage::disconnectTcp() {
    if (!tcpSocket_) return;
    QVLogInfoFromPeer(hostIP_, "ConnectManage disconnectTcp socket");
    // The closing socket reports to the reaper from here on, so socketDidDisconnect() will not
    // clear this flag for it.
    isReconnecting_ = false;
    AsyncSocket* sock = tcpSocket_;
    // A socket already down has no disconnection left to report, so the reaper would wait in vain;
    // it is deleted directly.
    if (sock->isDisconnected()) {
        sock->setDelegate(nullptr);
        sock->deleteLater();
        return;
    }
    // The delegate changes before the close, so a deliberate close never reaches
    // socketDidDisconnect() and starts no reconnect there, while queued writes still go out.
    sock->setDelegate(&closingReaper());
    sock->disconnectAfterWriting();
}

void ConnectManage::socketDidConnectToHost(AsyncSocket* sock, const QString& host, quint16 port) {
    Q_UNUSED(host) Q_UNUSED(port)
    if (sock != tcpSocket_) return;
    QVLogInfoFromPeer(hostIP_, "ConnectManage didConnectToHost ~~~~");
    isReconnecting_ = false;
    backoff_.connected();
    sendSenderInfo();
    // A working connection allows delayed reconnects again after ackTimerOut() had forbidden them.
    removeReConnect_ = false;
    sock->readData(-1, 0);
    NotificationCenter::defaultCenter().post(kConnectManageConnectSucNotification);
}

void ConnectManage::socketDidReadData(AsyncSocket* sock, const QByteArray& data, qint64 tag) {
    Q_UNUSED(tag)
    if (sock != tcpSocket_) return;
    // Any bytes count as a sign of life, even part of a line; the back-off below asks for a whole
    // message.
    reciveBordCastTime_ = lastReconnectTime_ = nowSeconds();
    // One read stays queued at all times; the stream is framed here, not by reads.
    sock->readData(-1, 0);
    QList<QByteArray> messages;
    if (!framer_.append(data, messages)) {
        QVLogErrorFromPeer(hostIP_, "ConnectManage received a line longer than {} bytes, closing the channel",
                           kModeratorMaxLineBytes);
        // No disconnect report follows, so the next attempt comes from chectACK(), once six
        // seconds have passed since this data.
        disconnectTcp();
        return;
    }
    // Only a whole message proves the connection: a peer that sends part of a line and closes
    // must not reset the back-off.
    if (!messages.isEmpty()) backoff_.answered();
    for (const QByteArray& m : messages) {
        analysisData(m);
        // An observer may have closed or replaced the channel; the rest belongs to the old one.
        if (tcpSocket_ != sock) break;
    }
}

void ConnectManage::socketDidWriteData(AsyncSocket* sock, qint64 tag) { Q_UNUSED(sock) Q_UNUSED(tag) }

// Network unreachable, host down and host unreachable get a fixed 500 ms; other errors, or none,
// wait as long as the back-off says.
qint64 ConnectManage::reconnectDelayMs(const OptionalError& error) const {
    if (error && error->domain == kPosixErrorDomain &&
        (error->code == ENETUNREACH || error->code == EHOSTDOWN || error->code == EHOSTUNREACH)) {
        return kUnreachableRetryDelayMs;
    }
    return backoff_.delayMs();
}

void ConnectManage::socketDidDisconnect(AsyncSocket* sock, const OptionalError& error) {
    if (sock != tcpSocket_) return;
    QVLogInfoFromPeer(hostIP_, "ConnectManage socket Disconnect , Error = {} !!!!", describe(error));
    isReconnecting_ = false;
    const double t = nowSeconds();
    // A farewell we sent explains one disconnection only: the mark is used up here, with neither a
    // reconnect nor a step of the back-off.
    if (isDisconnectBySelf_) {
        isDisconnectBySelf_ = false;
        return;
    }
    backoff_.dropped();
    const qint64 delay = reconnectDelayMs(error);
    // The back-off is advanced even when the fixed delay was chosen above.
    backoff_.nextDelayMs();
    Clock::current().singleShot(delay, this, [this, t] {
        // The silence runs up to the moment of the drop (t), not to when this callback fires, so
        // the delay itself does not count towards the 36 seconds.
        const double silence = t - reciveBordCastTime_;
        if (!removeReConnect_ && silence < kOfflineSeconds) {
            if (DataManage::sharedDataManage().curConnectDevice) {
                QVLogInfoFromPeer(hostIP_, "ConnectManage socketDisconnct_reconnct");
                socketDisconnct_reconnct();
            }
        } else if (silence > kOfflineSeconds && !wentOffline_) {
            QVLogInfo("self.removeReConnect = {} , timeout = {:.1f}", int(removeReConnect_), silence);
            ackTimerOut();
        }
    });
}

// --- heartbeat and liveness -----------------------------------------------------------------------

void ConnectManage::startChectACK() {
    // Set before the immediate check below, so that the silence starts at zero and old data times
    // cannot declare the receiver offline at once.
    reciveBordCastTime_ = nowSeconds();
    wentOffline_ = false;
    stopChectACK();
    QVLogInfo("ConnectManage startChectACK");
    chectACK();
    // Reset after the immediate check, so the first timer tick sends number 0.
    heartBeatIndex = 0;
    if (!ackTimer_) ackTimer_ = Clock::current().createTimer();
    ackTimer_->start(kConnectHeartbeatIntervalMs, true, [this] { chectACK(); });
}

void ConnectManage::stopChectACK() {
    if (!ackTimer_ || !ackTimer_->isActive()) return;
    QVLogInfo("ConnectManage stopChectACK");
    ackTimer_->stop();
}

void ConnectManage::chectACK() {
    const double now = nowSeconds();
    // If retries connect but no data comes, exact one-second ticks after data at 0 s rebuild the
    // channel at 7, 14, 21, 28 and 35 s. The offline test sits inside this branch, so it is met at
    // 42 s rather than at 36 s.
    if (now - lastReconnectTime_ > kAckTimeoutSeconds) {
        const double silence = now - reciveBordCastTime_;
        if (silence >= kOfflineSeconds) {
            ackTimerOut();
            return;
        }
        QVLogInfo("didn't receiveheartbeat for {:.1f} seconds", silence);
        reCreateSocket();
        NotificationCenter::defaultCenter().post(kAckTimeOutNotification);
        return;
    }
    // The numbers run from 0 to 800000 and then start at 0 again.
    if (heartBeatIndex >= kHeartbeatIndexLimit) heartBeatIndex = 0;
    const qint64 n = heartBeatIndex++;
    if (tcpSocket_) {
        const QJsonObject beat{{"heartbeat", n}};
        // Written straight to the socket, not through dispatchWrite(), so a beat leaves no log
        // line and may overtake messages still queued there.
        tcpSocket_->writeData(removeNewline(QJsonDocument(beat).toJson(QJsonDocument::Compact)), -1, 0);
    }
}

void ConnectManage::ackTimerOut() {
    QVLogInfo("didn't receiveheartbeat for 36 seconds !!!!! , will disconnect all");
    stopChectACK();
    // Both flags are set before observers are told: this one stops a reconnect already scheduled,
    // and wentOffline_ keeps that same callback from declaring the receiver offline twice.
    removeReConnect_ = true;
    wentOffline_ = true;
    const Error offline{kDeviceOfflineTimeoutDomain, kDeviceOfflineTimeoutCode, kDeviceOfflineTimeoutDomain};
    NotificationCenter::defaultCenter().post(kDeviceOfflineNotification, QVariant::fromValue(offline));
    QVLogInfo("ConnectManage will disconnectTcp 2222");
    disconnectTcp();
}

// --- writing ------------------------------------------------------------------------------------

QByteArray ConnectManage::removeNewline(const QByteArray& json) {
    QString text = QString::fromUtf8(json);
    text.remove(QLatin1Char('\n'));
    text.append(QLatin1Char('\n'));
    return text.toUtf8();
}

void ConnectManage::writeData(const QByteArray& data, double timeoutSeconds, qint64 tag, bool removeTimeroutTimer,
                              ReplyBlock reciveCb) {
    // Without this flag, a timer running for an earlier request goes on, unless a positive timeout
    // restarts it below.
    if (removeTimeroutTimer && requestTimer_) requestTimer_->stop();
    if (timeoutSeconds > 0) {
        if (!requestTimer_) requestTimer_ = Clock::current().createTimer();
        requestTimer_->start(qint64(timeoutSeconds * 1000.0), false, [this] {
            // The block is looked up when the time is up, so the one installed last is told.
            if (!readDataCb_) return;
            // A copy: the block may replace or clear itself.
            const ReplyBlock cb = readDataCb_;
            cb(Error{"timeOut", 102, "timeOut"}, QByteArray(), 0);
        });
    }
    // An empty block leaves the earlier one in place, which is what writeJson() relies on when it
    // passes none.
    if (reciveCb) readDataCb_ = std::move(reciveCb);
    if (!data.isEmpty()) dispatchWrite(data, tag, false);
}

void ConnectManage::sendData(const QByteArray& data) {
    if (data.isEmpty()) return;
    // Only the farewell itself marks the coming disconnection as ours: a client name holding the
    // word "disconnect" does not.
    const QJsonDocument doc = QJsonDocument::fromJson(data);
    const bool farewell = doc.isObject() && doc.object().contains(QLatin1String("disconnect"));
    dispatchWrite(data, 0, farewell);
}

void ConnectManage::dispatchWrite(const QByteArray& data, qint64 tag, bool markOwnFarewell) {
    // Without a socket the message is dropped now rather than on the next turn.
    if (!tcpSocket_) return;
    QMetaObject::invokeMethod(
        this,
        [this, data, tag, markOwnFarewell] {
            // Checked again because the channel may have closed since queuing; if it was replaced,
            // the message goes to the new socket.
            if (!tcpSocket_) return;
            const QString text = loggableText(data);
            if (!text.contains(QLatin1String("hostHeartBeat"))) QVLogInfoFromPeer(hostIP_, "ConnectManage send cmd str = {}", text);
            // Marked only when the farewell is really written, since a dropped one must not
            // suppress a later reconnect.
            if (markOwnFarewell) isDisconnectBySelf_ = true;
            tcpSocket_->writeData(data, -1, tag);
        },
        Qt::QueuedConnection);
}

// A timeout of 0 starts no timer; removeTimer only stops one that is running.
void ConnectManage::writeJson(const QJsonObject& message, bool removeTimer) {
    writeData(removeNewline(QJsonDocument(message).toJson(QJsonDocument::Compact)), 0, 0, removeTimer);
}

// Unlike writeJson(), this goes through the farewell test, so a "disconnect" message meant to end
// the session belongs here.
void ConnectManage::sendJson(const QJsonObject& message) {
    sendData(removeNewline(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}
