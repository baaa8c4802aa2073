/*
 * Keeps one TCP command channel to the current receiver and restores it when it drops. A connect
 * retires any old socket, queues the authentication message and then reads continuously; incoming
 * bytes pass through the framer, and each reply goes to the one pending block. Callbacks compare
 * their socket with socket_, so events of a replaced connection are ignored. A disconnect either
 * schedules a delayed reconnect, decided by the receiver's state, or ends the series with a
 * notification. Replies are not matched to requests by tag: whichever block is pending gets them,
 * so a new request takes over the block.
 */
#include "core/QVGlobalSocket.h"

#include "core/ConnectManage.h"
#include "core/DataManage.h"
#include "core/PeerLog.h"
#include "platform/Clock.h"
#include "platform/FreshStart.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/SharedFileHttpServer.h"

#include <QVariant>
#include <algorithm>
#include <cerrno>

namespace {

// Unfinished JSON with no new bytes for this long is dropped, so it cannot hold up later replies.
constexpr qint64 kPartialJsonDropMs = 3000;
// A socket being closed after its writes is cut off after this long.
constexpr qint64 kRetireLimitMs = 3000;
constexpr qint64 kDelayedReconnectMs = 500;
// Without a current device, failed connects are retried until this long after the series began;
// then the disconnect is announced.
constexpr double kSeriesLimitSeconds = 3.0;
constexpr double kModeratorSilenceLimitSeconds = 35.0;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool startsJson(char c) { return c == '{' || c == '['; }

QString deviceText(const DevicePtr& d) {
    if (!d) return QStringLiteral("(null)");
    return QStringLiteral("%1 (%2)").arg(d->mDevicename, d->mHostIp);
}

}  // namespace

// --- reply framing -----------------------------------------------------------------------

std::vector<QByteArray> QVControlReplyFramer::append(const QByteArray& bytes) {
    std::vector<QByteArray> out;
    buffer_.append(bytes);
    for (;;) {
        qsizetype skip = 0;
        while (skip < buffer_.size() && isBlank(buffer_.at(skip))) ++skip;
        // Blanks between replies go first, so completeLength sees a meaningful first byte and a
        // line break after a JSON reply does not count as a partial one.
        if (skip) buffer_.remove(0, skip);
        if (buffer_.isEmpty()) break;
        const qsizetype len = completeLength();
        if (len == 0) {
            // Only an unfinished remainder is measured against the limit; a larger reply that
            // arrives complete is still delivered.
            if (buffer_.size() > kMaxBuffered) {
                QVLogWarnLimited("8121 reply of more than {} bytes without an end, dropped", kMaxBuffered);
                buffer_.clear();
            }
            break;
        }
        // With {"a":1} followed by a line break and {"b" in the buffer, the first 7 bytes become a
        // reply and {"b" waits for the next append.
        out.push_back(buffer_.left(len));
        buffer_.remove(0, len);
    }
    return out;
}

// The buffer must not be empty. Each call scans from the start, so no scan state has to survive
// between reads.
qsizetype QVControlReplyFramer::completeLength() const {
    if (startsJson(buffer_.at(0))) {
        // Both bracket kinds share one depth count and their pairing is not checked. Brackets
        // inside strings are skipped: {"a":"}"} is complete at 9 bytes, not at the brace within
        // the string.
        int depth = 0;
        bool inString = false;
        bool escaped = false;
        for (qsizetype i = 0; i < buffer_.size(); ++i) {
            const char c = buffer_.at(i);
            if (inString) {
                // The byte after a backslash is passed over, so \" does not end a string, while in
                // \\" the second backslash is used up and the quote does.
                if (escaped) {
                    escaped = false;
                } else if (c == '\\') {
                    escaped = true;
                } else if (c == '"') {
                    inString = false;
                }
                continue;
            }
            if (c == '"') {
                inString = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
        }
        return 0;
    }
    const qsizetype end = buffer_.indexOf("\r\n\r\n");
    // The empty line belongs to the reply: OK with its terminator has length 6.
    return end < 0 ? 0 : end + 4;
}

QByteArray QVControlReplyFramer::flushText() {
    if (buffer_.isEmpty()) return {};
    if (startsJson(buffer_.at(0))) {
        QVLogWarnLimited("8121 unfinished JSON reply of {} bytes dropped", buffer_.size());
        buffer_.clear();
        return {};
    }
    QByteArray text;
    // The swap empties the buffer as it hands the text over, so the same bytes cannot be delivered
    // twice.
    text.swap(buffer_);
    return text;
}

// --- the channel ---------------------------------------------------------------------------

// Delegate of sockets being closed: no callback of theirs reaches the channel; each is
// released once it has ended.
class QVGlobalSocket::Retirer : public AsyncSocketDelegate {
public:
    explicit Retirer(QVGlobalSocket* owner) : owner_(owner) {}
    void socketDidDisconnect(AsyncSocket* sock, const OptionalError&) override {
        auto& list = owner_->retiring_;
        list.erase(std::remove_if(list.begin(), list.end(), [sock](const AsyncSocketPtr& p) { return p.get() == sock; }),
                   list.end());
    }

private:
    QVGlobalSocket* owner_;
};

QVGlobalSocket& QVGlobalSocket::sharedInstance() {
    static QVGlobalSocket& instance = [] () -> QVGlobalSocket& {
        static QVGlobalSocket s;
        // The reconnect rule of a moderated receiver asks the moderator channel how it fares.
        s.setModeratorLivenessSource([] {
            const ConnectManage& cm = ConnectManage::sharedConnectManage();
            // Read afresh for each reconnect decision, since these values change while the channel
            // lives.
            return ModeratorLiveness{cm.removeReConnect(), cm.reciveBordCastTime()};
        });
        return s;
    }();
    return instance;
}

// The first call creates the shared channel, though it opens no connection.
AsyncSocket* QVGlobalSocket::getSocket() { return sharedInstance().socket(); }

QVGlobalSocket::QVGlobalSocket() : context_(std::make_unique<QObject>()), retirer_(std::make_unique<Retirer>(this)) {
    NotificationCenter::defaultCenter().addObserver(static_cast<const void*>(this), kAckTimeOutNotification,
                                                    [this](const Notification&) { notiReconnect(); });
}

QVGlobalSocket::~QVGlobalSocket() {
    NotificationCenter::defaultCenter().removeObserver(static_cast<const void*>(this));
    if (socket_) {
        // The delegate goes first, so that disconnecting cannot call back into an object being
        // destroyed.
        socket_->setDelegate(nullptr);
        socket_->disconnect();
    }
    for (auto& s : retiring_) {
        // A Retirer still attached could erase from retiring_ while this loop walks it.
        s->setDelegate(nullptr);
        s->disconnect();
    }
}

// Wall-clock seconds, because decideReconnect compares them with a time counted from 1970.
double QVGlobalSocket::nowSeconds() { return double(Clock::current().epochMs()) / 1000.0; }

AsyncSocket* QVGlobalSocket::createSocketWithTimerOut(const QString& host, qint64 port, double time) {
    // A connect asked for by a caller starts the back-off afresh.
    backoff_.reset();
    // Automatic retries call connect directly and so keep their growing delay.
    return connect(host, port, time);
}

AsyncSocket* QVGlobalSocket::connect(const QString& host, qint64 port, double time) {
    // Unusable arguments leave an existing connection untouched.
    if (host.isNull() || port == 0) return nullptr;
    // The start time is kept across retries to the same host, so the series limit covers the whole
    // run of attempts. Another host, or no attempt under way, starts a new series.
    if (!isConnecttingSocket_ || (!sevIP_.isNull() && sevIP_ != host)) {
        isConnecttingSocket_ = true;
        startcnetDevTime_ = nowSeconds();
    }
    sevIP_ = host;
    sevPort_ = port;

    if (socket_) {
        disconnectTcp();
        // The retired socket no longer reports its disconnect here, so the device is marked now.
        if (DevicePtr dev = DataManage::sharedDataManage().curConnectDevice) dev->isConnect = false;
    }
    // Leftover bytes of the old connection would otherwise be joined to the first reply of the new
    // one.
    framer_.clear();
    if (flushTimer_) flushTimer_->stop();

    socket_ = AsyncSocketPtr(new AsyncSocket(this));
    QVLogInfoFromPeer(host, "connect socket ip = {} ,port = {}", host, port);
    const qint64 timeoutMs = time > 0 ? qint64(time * 1000.0 + 0.5) : -1;
    socket_->setNoDelay(true);
    if (const OptionalError err = socket_->connectToHost(host, quint16(port & 0xFFFF), timeoutMs)) {
        // A connect that fails at once schedules no retry; the caller learns of it from the null
        // result.
        socket_.reset();
        isConnecttingSocket_ = false;
        QVLogError("CreateSocket 8121 failed: err ={}", describe(err));
        return nullptr;
    }
    // Queued before the caller gets the socket, so the authentication message precedes every
    // command.
    auth();
    return socket_.get();
}

void QVGlobalSocket::auth() {
    if (!socket_) return;
    QString word = UserDefaults::standard().stringForKey(kControlAuthWordKey);
    if (word.isEmpty()) word = QString::fromLatin1(kDefaultControlAuthWord);
    // The stored word passes through argumentText, so a line break in it cannot split the message.
    const QByteArray message =
        "auth\r\nsdcard " + QByteArray::number(kSharedFileServerPort) + ' ' + argumentText(word) + "\r\n\r\n";
    socket_->writeData(message, -1, 0);
    socket_->readData(-1, 0);
}

void QVGlobalSocket::writeData(const QByteArray& data, double timeout, qint64 tag, bool removeTimeroutTimer,
                               ReplyBlock cb) {
    if (writeTap_) writeTap_(data, timeout, tag, removeTimeroutTimer, bool(cb));
    // With removeTimeroutTimer false and no new timeout, a running timer stays armed and will
    // report to the block set below.
    if (removeTimeroutTimer && requestTimer_) requestTimer_->stop();
    if (timeout > 0) {
        // One request timer at a time: a new one replaces the one before, which then never fires
        // into the block of a later request.
        if (!requestTimer_) requestTimer_ = Clock::current().createTimer();
        requestTimer_->start(qint64(timeout * 1000.0 + 0.5), false, [this] { requestTimerOut(); });
    }
    // Replaced even when cb is empty or there is no socket. A request made without a connection is
    // therefore answered only by its timeout, if it has one.
    readDataCb_ = std::move(cb);
    if (!data.isEmpty() && socket_) {
        QVLogInfo("Global sendCmd = {}", loggableCommand(data));
        socket_->writeData(data, -1, tag);
    }
}

bool QVGlobalSocket::hasRequestTimer() const { return requestTimer_ && requestTimer_->isActive(); }

void QVGlobalSocket::cancelRequest() {
    // Only the timeout is cancelled; the block stays pending and still gets the next reply.
    if (requestTimer_) requestTimer_->stop();
}

void QVGlobalSocket::requestTimerOut() {
    const Error error{kRequestTimeOutDomain, kRequestTimeOutCode, QString()};
    // A copy: the block may replace or clear itself.
    ReplyBlock cb = readDataCb_;
    // The block is not cleared by a timeout, so a late reply still reaches it.
    if (cb) cb(error, QByteArray(), 0);
}

void QVGlobalSocket::disconnectTcp() {
    if (!socket_) return;
    QVLogInfo("global will disconnectTcp 8121");
    framer_.clear();
    if (flushTimer_) flushTimer_->stop();
    // Moving the pointer out leaves socket_ null, which makes the channel count as closed at once
    // while the old socket finishes its writes.
    retire(std::move(socket_));
}

void QVGlobalSocket::retire(AsyncSocketPtr sock) {
    sock->setDelegate(retirer_.get());
    if (sock->isDisconnected()) return;  // released by the deleter
    AsyncSocket* raw = sock.get();
    // The cut-off is tied to the socket itself, so it lapses if the socket is destroyed earlier.
    Clock::current().singleShot(kRetireLimitMs, raw, [raw] { raw->disconnect(); });
    // Listed before the close begins: should the close finish immediately, the Retirer must
    // already find the socket here to release it.
    retiring_.push_back(std::move(sock));
    raw->disconnectAfterWriting();
}

void QVGlobalSocket::reCreateSocket() {
    if (sevIP_.isEmpty() || sevPort_ == 0) return;
    connect(sevIP_, sevPort_, kControlChannelConnectTimeout);
}

void QVGlobalSocket::notiReconnect() {
    // An attempt under way is left alone, as reconnecting would throw it away and start over.
    if (!isConnecttingSocket_) reCreateSocket();
}

QByteArray QVGlobalSocket::argumentText(const QString& text) {
    QString clean = text;
    clean.remove(QLatin1Char('\r'));
    clean.remove(QLatin1Char('\n'));
    return clean.toUtf8();
}

QString QVGlobalSocket::loggableCommand(const QByteArray& data) {
    QStringList lines = QString::fromUtf8(data).split(QStringLiteral("\r\n"));
    const QString word = lines.value(0);
    if (word == QLatin1String("CHECKPASSWORD") || word == QLatin1String("auth")) {
        // Everything after the command word is masked, empty lines excepted: an auth message is
        // logged as auth, ***, and its closing empty line.
        for (int i = 1; i < lines.size(); ++i) {
            if (!lines[i].isEmpty()) lines[i] = QStringLiteral("***");
        }
    }
    return lines.join(QStringLiteral("\r\n"));
}

bool QVGlobalSocket::isDelayedReconnectError(const OptionalError& error) {
    return error && error->domain == QLatin1String(kPosixErrorDomain) &&
           (error->code == ENETUNREACH || error->code == EHOSTUNREACH);
}

// --- socket callbacks ----------------------------------------------------------------------

void QVGlobalSocket::socketDidConnectToHost(AsyncSocket* sock, const QString& host, quint16) {
    if (sock != socket_.get()) return;
    isConnecttingSocket_ = false;
    backoff_.connected();
    QVLogInfoFromPeer(sevIP_, "8121 socket didConnectToHost");
    if (DevicePtr dev = DataManage::sharedDataManage().curConnectDevice) dev->isConnect = true;
    // Posted last, so observers find the flags and the device already updated.
    NotificationCenter::defaultCenter().post(kTcpSocketdidConnectNotification, host);
}

void QVGlobalSocket::socketDidWriteData(AsyncSocket* sock, qint64 tag) {
    if (sock != socket_.get()) return;
    // Each finished write asks for a read under its own tag, which is how a reply comes to carry
    // the tag of a request.
    sock->readData(-1, tag);
}

void QVGlobalSocket::socketDidReadData(AsyncSocket* sock, const QByteArray& data, qint64 tag) {
    if (sock != socket_.get()) return;
    const std::vector<QByteArray> replies = framer_.append(data);
    for (const QByteArray& reply : replies) {
        // A block may have closed or replaced the connection: the rest belonged to the old one.
        if (sock != socket_.get()) return;
        deliverReply(reply, tag);
    }
    if (sock != socket_.get()) return;
    if (framer_.hasPartial()) {
        // Restarts the quiet period with every read that leaves a partial reply, so it counts from
        // the newest bytes.
        armTextFlush(tag);
    } else if (flushTimer_) {
        flushTimer_->stop();
    }
    sock->readData(-1, tag);
}

void QVGlobalSocket::deliverReply(const QByteArray& reply, qint64 tag, bool provesConnection) {
    QVLogInfoFromPeer(sevIP_, "8121 socket read = {} ", qvlog::peerData(reply));
    // Any reply ends the wait, including one the receiver sent unasked.
    if (requestTimer_) requestTimer_->stop();
    if (provesConnection) backoff_.answered();
    ReplyBlock cb = readDataCb_;
    if (cb) cb(std::nullopt, reply, tag);
}

void QVGlobalSocket::armTextFlush(qint64 tag) {
    if (!flushTimer_) flushTimer_ = Clock::current().createTimer();
    AsyncSocket* sock = socket_.get();
    const qint64 quiet = framer_.partialIsJson() ? kPartialJsonDropMs : kTextReplyQuietMs;
    flushTimer_->start(quiet, false, [this, sock, tag] {
        // The timer may outlive the connection it was armed for; the captured pointer is only
        // compared, not used.
        if (sock != socket_.get()) return;
        const QByteArray text = framer_.flushText();
        if (!text.isEmpty()) deliverReply(text, tag);
    });
}

void QVGlobalSocket::socketDidDisconnect(AsyncSocket* sock, const OptionalError& error) {
    if (sock != socket_.get()) return;
    backoff_.dropped();
    if (flushTimer_) flushTimer_->stop();
    // The close ends an unterminated text reply.
    const QByteArray last = framer_.flushText();
    if (!last.isEmpty()) {
        deliverReply(last, 0, false);
        // The block may have opened a new connection, and the steps below would then mark the
        // device disconnected and schedule a second one.
        if (sock != socket_.get()) return;
    }

    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    QVLogInfoFromPeer(sevIP_, "8121 DidDisconnect, error = {} !!!!", describe(error));
    QVLogInfoFromPeer(sevIP_, "curDev = {}", deviceText(device));
    if (device) {
        // With a current device there is no time limit on retries. Clearing the flag below also
        // lets notiReconnect act before the delay is over.
        device->isConnect = false;
        isConnecttingSocket_ = false;
    } else if (nowSeconds() - startcnetDevTime_ >= kSeriesLimitSeconds) {
        QVLogInfo("post TcpSocketdidDisconnectNotification");
        // Example without a device: a refusal 0.4 s into the series is retried with the flag still
        // set, while a failure at 3.1 s lands here and ends it.
        NotificationCenter::defaultCenter().post(kTcpSocketdidDisconnectNotification,
                                                 error ? QVariant::fromValue(*error) : QVariant());
        isConnecttingSocket_ = false;
        return;
    }
    scheduleReconnect(error, device);
}

void QVGlobalSocket::scheduleReconnect(const OptionalError& error, const DevicePtr& device) {
    qint64 delay = kDelayedReconnectMs;
    if (!isDelayedReconnectError(error)) {
        // Not at once: a refusing receiver, or one that accepts and closes, would be hammered.
        delay = backoff_.nextDelayMs();
    }
    // The device is the one current at the drop, even if another is chosen during the delay.
    // Replacing or destroying context_ cancels the call.
    Clock::current().singleShot(delay, context_.get(), [this, device] { decideReconnect(device); });
}

void QVGlobalSocket::decideReconnect(const DevicePtr& device) {
    if (device && device->haveHostModel) {
        const ModeratorLiveness live = moderator_ ? moderator_() : ModeratorLiveness{};
        // Without a source the last time is 0, so the silence is decades long and the reconnect is
        // refused.
        const double silence = nowSeconds() - live.reciveBordCastTime;
        // Both conditions must hold: a silence of 34.9 s still reconnects, one of 35 s does not.
        if (!live.removeReConnect && silence < kModeratorSilenceLimitSeconds) {
            reCreateSocket();
        } else {
            QVLogInfo("8121 removeReConnect = {},ack space time = {}", int(live.removeReConnect), silence);
        }
        return;
    }
    // Applies only while there is a device; without one the series limit governs the retries.
    if (device && haveBackDevlist_) return;
    reCreateSocket();
}

void QVGlobalSocket::resetForTesting() {
    if (socket_) {
        socket_->setDelegate(nullptr);
        socket_->disconnect();
        socket_.reset();
    }
    for (auto& s : retiring_) {
        // Detached first for the same reason as in the destructor: the list must not change during
        // the loop.
        s->setDelegate(nullptr);
        s->disconnect();
    }
    retiring_.clear();
    requestTimer_.reset();
    flushTimer_.reset();
    readDataCb_ = nullptr;
    sevIP_.clear();
    sevIP_ = QString();
    sevPort_ = 0;
    isConnecttingSocket_ = false;
    startcnetDevTime_ = 0;
    haveBackDevlist_ = false;
    framer_.clear();
    backoff_.reset();
    moderator_ = nullptr;
    writeTap_ = nullptr;
    // Delayed reconnects of the old state must not act on the new one.
    context_ = std::make_unique<QObject>();
}

namespace {
// The receiver-list channel closed, with no peer and no timers.
[[maybe_unused]] const bool kQVGlobalSocketFreshStart =
    FreshStart::registerReset([] { QVGlobalSocket::sharedInstance().resetForTesting(); });
}  // namespace
