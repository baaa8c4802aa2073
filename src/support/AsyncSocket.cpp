/*
 * Runs one TCP connection at a time over a QTcpSocket and turns its signals into delegate calls.
 * Writes and reads wait in two queues: a write is done when the running count of sent bytes passes
 * its end offset, and a read takes whatever bytes have gathered. Only the head of each queue is
 * timed. Errors, timeouts and remote closes go through finish(), which tears down first and then
 * reports; disconnect() tears down at once and posts its report. After either, finished_ is true
 * and connectToHost() may be called again.
 */
#include "support/AsyncSocket.h"

#include "platform/Clock.h"
#include "platform/Log.h"

#include <QTcpSocket>
#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// An IPv4 peer on a dual-stack socket shows up as an IPv4-mapped IPv6 address. Turning it back
// gives the same peer the same text on both kinds of socket; a real IPv6 address is kept as it is.
QString addressText(const QHostAddress& a) {
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : a.toString();
}

}  // namespace

AsyncSocket::AsyncSocket(AsyncSocketDelegate* delegate, QObject* parent) : QObject(parent), delegate_(delegate) {}

// No socketDidConnectToHost call follows for an adopted socket: the owner can read and write
// straight away. If the peer has already gone, finished_ starts true, so reads and writes are
// ignored.
AsyncSocket::AsyncSocket(QTcpSocket* connected, AsyncSocketDelegate* delegate, QObject* parent)
    : QObject(parent), delegate_(delegate) {
    connected->setParent(this);
    attach(connected);
    connected_ = connected->state() == QAbstractSocket::ConnectedState;
    finished_ = !connected_;
    host_ = addressText(connected->peerAddress());
    port_ = connected->peerPort();
}

// Signals are cut before abort(), because abort() can emit disconnected at once and would call
// back into an object that is being destroyed. The delegate is not told.
AsyncSocket::~AsyncSocket() {
    if (socket_) {
        QObject::disconnect(socket_, nullptr, this, nullptr);
        socket_->abort();
    }
}

void AsyncSocket::attach(QTcpSocket* socket) {
    socket_ = socket;
    // Qt then never holds more than the limit either: what it has not taken waits in the system,
    // where flow control slows the peer.
    socket_->setReadBufferSize(unreadLimit_);
    connect(socket_, &QTcpSocket::connected, this, &AsyncSocket::onConnected);
    connect(socket_, &QTcpSocket::readyRead, this, &AsyncSocket::onReadyRead);
    connect(socket_, &QTcpSocket::bytesWritten, this, &AsyncSocket::onBytesWritten);
    connect(socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) { onSocketError(int(e)); });
    connect(socket_, &QTcpSocket::disconnected, this, &AsyncSocket::onDisconnected);
}

OptionalError AsyncSocket::connectToHost(const QString& host, quint16 port, qint64 timeoutMs) {
    // finished_ is true before the first connect and after each teardown, so it stands for "free
    // to connect".
    if (!finished_) {
        return Error{kAsyncSocketErrorDomain, AsyncSocketBadParamError,
                     "Attempting to connect while connected or connecting"};
    }
    if (host.trimmed().isEmpty() || port == 0) {
        return Error{kAsyncSocketErrorDomain, AsyncSocketBadParamError, "Invalid host or port"};
    }
    // Teardown already clears socket_, so what is left here is an adopted socket that was no
    // longer connected when it was taken over.
    if (socket_) {
        QObject::disconnect(socket_, nullptr, this, nullptr);
        socket_->abort();
        socket_->deleteLater();
        socket_ = nullptr;
    }
    host_ = host;
    port_ = port;
    finished_ = false;
    connecting_ = true;
    connected_ = false;
    closeRequested_ = false;
    closeAfterWriting_ = false;
    writes_.clear();
    reads_.clear();
    readBuffer_.clear();
    // End offsets in writes_ count from the start of a connection, so both totals restart together
    // with the queue.
    totalQueued_ = totalWritten_ = 0;

    // The signals are wired and the timer is running before the connect starts, so no early
    // outcome is missed.
    attach(new QTcpSocket(this));
    if (timeoutMs >= 0) {
        connectTimer_ = Clock::current().createTimer();
        connectTimer_->start(timeoutMs, false, [this] {
            finish(Error{kAsyncSocketErrorDomain, AsyncSocketConnectTimeoutError, "Attempt to connect to host timed out"});
        });
    }
    socket_->connectToHost(host, port);
    return std::nullopt;
}

// From here host_ holds the peer's numeric address instead of the name given to connectToHost().
// The socket options are set before the first bytes leave. The delegate may close the connection
// in its callback; the queues are then empty and the last two steps do nothing.
void AsyncSocket::onConnected() {
    if (connectTimer_) connectTimer_->stop();
    connecting_ = false;
    connected_ = true;
    host_ = addressText(socket_->peerAddress());
    if (noDelay_) socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    applyUnsentLimit();
    // Writes queued while connecting go out now.
    if (!pendingOutput_.isEmpty()) {
        // One write carries all the gathered bytes. The entries in writes_ already have their own
        // end offsets, so each is still reported under its own tag.
        socket_->write(pendingOutput_);
        pendingOutput_.clear();
    }
    armWriteTimer();
    QPointer<AsyncSocket> self(this);
    if (delegate_) delegate_->socketDidConnectToHost(this, host_, port_);
    if (!self) return;
    armReadTimer();
    if (!readBuffer_.isEmpty()) deliverReads();
}

// A write that is empty, or that comes after a close was asked for or the connection ended, is
// ignored without a callback. While connecting, the bytes gather in pendingOutput_ and the write's
// timeout does not run until the connection is up.
void AsyncSocket::writeData(const QByteArray& data, qint64 timeoutMs, qint64 tag) {
    if (finished_ || closeRequested_ || closeAfterWriting_ || data.isEmpty()) return;
    totalQueued_ += data.size();
    writes_.push_back(PendingWrite{tag, timeoutMs, totalQueued_});
    qint64 sent = 0;
    if (connected_) {
        // Straight to the system only with nothing queued before it, so the bytes keep their order.
        if (writesInline_ && writes_.size() == 1 && socket_->bytesToWrite() == 0) sent = sendNow(data);
        // The rest goes to Qt. Of 1000 bytes with 600 taken by sendNow(), 400 are written here;
        // the end offset of 1000 is reached only when Qt reports those too.
        if (sent < data.size()) socket_->write(data.constData() + sent, data.size() - sent);
    } else {
        pendingOutput_.append(data);
    }
    if (writes_.size() == 1) armWriteTimer();
    // Last, because it can complete the write and call the delegate, which may queue another write
    // or close. Bytes sent directly raise no bytesWritten signal, so they are counted here.
    if (sent > 0) onBytesWritten(sent);
}

qint64 AsyncSocket::sendNow(const QByteArray& data) {
    const int fd = int(socket_->socketDescriptor());
    if (fd < 0) return 0;
    // MSG_DONTWAIT keeps a full buffer from blocking this thread, and MSG_NOSIGNAL turns a broken
    // connection into an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd, data.constData(), size_t(data.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    // Nothing taken (the buffer is full, or an error that the socket's own write then reports):
    // the socket sends it all.
    return n > 0 ? qint64(n) : 0;
}

// Matches a byte count to whole writes. With writes of 100 and 50 bytes the end offsets are 100
// and 150; a report of 120 completes the first, and 30 more complete the second.
void AsyncSocket::onBytesWritten(qint64 n) {
    totalWritten_ += n;
    QPointer<AsyncSocket> self(this);
    bool headChanged = false;
    while (!writes_.empty() && writes_.front().endOffset <= totalWritten_) {
        const qint64 tag = writes_.front().tag;
        // Removed before the callback, so writeQueueCount() no longer includes it when the
        // delegate looks.
        writes_.pop_front();
        headChanged = true;
        if (delegate_) delegate_->socketDidWriteData(this, tag);
        if (!self || finished_) return;
    }
    // Restarted only when a new write reaches the head. Partial progress does not extend the time
    // of a large write.
    if (headChanged) armWriteTimer();
    if (closeAfterWriting_ && writes_.empty()) {
        closeAfterWriting_ = false;
        disconnect();
    }
}

// Times the head of the queue alone; a write behind it gets its full timeout once it moves up. A
// negative timeout at the head leaves the timer stopped.
void AsyncSocket::armWriteTimer() {
    if (writeTimer_) writeTimer_->stop();
    if (!connected_ || writes_.empty() || writes_.front().timeoutMs < 0) return;
    if (!writeTimer_) writeTimer_ = Clock::current().createTimer();
    writeTimer_->start(writes_.front().timeoutMs, false, [this] {
        finish(Error{kAsyncSocketErrorDomain, AsyncSocketWriteTimeoutError, "Write operation timed out"});
    });
}

void AsyncSocket::readData(qint64 timeoutMs, qint64 tag) {
    if (finished_) return;
    reads_.push_back(PendingRead{tag, timeoutMs});
    if (reads_.size() == 1) armReadTimer();
    // The posted call checks both queues again, so several of them, or one that runs after a
    // teardown, do no harm.
    if (!readBuffer_.isEmpty()) {
        // Delivered from the event loop, never from inside the caller.
        QMetaObject::invokeMethod(this, [this] { deliverReads(); }, Qt::QueuedConnection);
    }
}

// The limit is checked after delivery, so it counts only bytes that no read has taken. With a
// limit of 1000 and 700 bytes held, 400 more make 1100 and end the connection; exactly 1000 are
// still kept.
void AsyncSocket::onReadyRead() {
    if (discardsInput_) {
        discardedBytes_ += socket_->skip(socket_->bytesAvailable());
        return;
    }
    readBuffer_.append(socket_->readAll());
    deliverReads();
    if (finished_ || readBuffer_.size() <= unreadLimit_) return;
    QVLogErrorLimited("socket to {}:{}: peer sent {} bytes ahead of our reads (limit {}), closing", host_, port_,
               readBuffer_.size(), unreadLimit_);
    finish(Error{kAsyncSocketErrorDomain, AsyncSocketReadMaxedOutError, "Read operation reached set maximum length"});
}

void AsyncSocket::setUnreadLimit(qint64 bytes) {
    // At least 1, because Qt takes a read buffer size of 0 to mean unlimited.
    unreadLimit_ = std::max<qint64>(1, bytes);
    if (socket_) socket_->setReadBufferSize(unreadLimit_);
}

// One read takes the whole buffer: with two reads queued and 300 bytes held, the first gets all
// 300 and the second waits for more.
void AsyncSocket::deliverReads() {
    QPointer<AsyncSocket> self(this);
    while (!reads_.empty() && !readBuffer_.isEmpty() && (connected_ || !finished_)) {
        const qint64 tag = reads_.front().tag;
        reads_.pop_front();
        if (readTimer_) readTimer_->stop();
        QByteArray chunk;
        // Emptied before the callback, so a nested delivery cannot hand out the same bytes twice.
        chunk.swap(readBuffer_);
        if (delegate_) delegate_->socketDidReadData(this, chunk, tag);
        if (!self || finished_) return;
        armReadTimer();
    }
}

void AsyncSocket::armReadTimer() {
    if (readTimer_) readTimer_->stop();
    if (!connected_ || reads_.empty() || reads_.front().timeoutMs < 0) return;
    if (!readTimer_) readTimer_ = Clock::current().createTimer();
    readTimer_->start(reads_.front().timeoutMs, false, [this] {
        finish(Error{kAsyncSocketErrorDomain, AsyncSocketReadTimeoutError, "Read operation timed out"});
    });
}

// A remote close before the connection is up does end the attempt here.
void AsyncSocket::onSocketError(int error) {
    if (finished_) return;
    // A remote close is reported by onDisconnected, after the last bytes were read.
    if (error == QAbstractSocket::RemoteHostClosedError && connected_) return;
    finish(errorFor(error, socket_ ? socket_->errorString() : QString()));
}

void AsyncSocket::onDisconnected() {
    if (finished_) return;
    // The bytes that came just before the close are offered to a waiting read first. That can
    // itself end the connection, hence the second check of finished_.
    if (socket_ && socket_->bytesAvailable() > 0) onReadyRead();
    if (finished_) return;
    if (closeRequested_) {
        finish(std::nullopt);
    } else {
        finish(Error{kAsyncSocketErrorDomain, AsyncSocketClosedError, "Socket closed by remote peer"});
    }
}

// Skips finish(), whose report is immediate. Since teardown() sets finished_, a later finish()
// returns early and adds no second report.
void AsyncSocket::disconnect() {
    if (finished_) return;
    closeRequested_ = true;
    teardown();
    // Reported from the event loop, so an owner that closes inside its own method is not re-entered;
    // the socket is free for a new connect at once.
    QPointer<AsyncSocket> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self && self->delegate_) self->delegate_->socketDidDisconnect(self, std::nullopt);
        },
        Qt::QueuedConnection);
}

void AsyncSocket::disconnectAfterWriting() {
    if (finished_) return;
    if (writes_.empty()) {
        disconnect();
    } else {
        // New writes are refused from now on, and onBytesWritten() closes when the queue runs
        // empty. A write timeout or an error can still end the connection earlier.
        closeAfterWriting_ = true;
    }
}

// finished_ is set first and signals are cut before abort(), so nothing it emits comes back in
// here. deleteLater() is needed because this often runs inside one of the socket's own signals.
void AsyncSocket::teardown() {
    finished_ = true;
    connecting_ = connected_ = false;
    if (connectTimer_) connectTimer_->stop();
    if (readTimer_) readTimer_->stop();
    if (writeTimer_) writeTimer_->stop();
    writes_.clear();
    reads_.clear();
    readBuffer_.clear();
    pendingOutput_.clear();
    if (socket_) {
        QObject::disconnect(socket_, nullptr, this, nullptr);
        socket_->abort();
        socket_->deleteLater();
        socket_ = nullptr;
    }
}

// The first caller wins, which gives one report per connection. The delegate is called after the
// teardown, so it may start a new connect from inside the callback.
void AsyncSocket::finish(const OptionalError& error) {
    if (finished_) return;
    teardown();
    if (error) QVLogDebug("socket to {}:{} ended: {} ({})", host_, port_, error->message, error->code);
    if (delegate_) delegate_->socketDidDisconnect(this, error);
}

bool AsyncSocket::isConnected() const { return connected_; }
bool AsyncSocket::isDisconnected() const { return finished_; }
QString AsyncSocket::connectedHost() const { return connected_ ? host_ : QString(); }
quint16 AsyncSocket::connectedPort() const { return connected_ ? port_ : 0; }
QString AsyncSocket::localHost() const { return socket_ ? addressText(socket_->localAddress()) : QString(); }
quint16 AsyncSocket::localPort() const { return socket_ ? socket_->localPort() : 0; }
qint64 AsyncSocket::bytesQueued() const { return totalQueued_ - totalWritten_; }

void AsyncSocket::setNoDelay(bool noDelay) {
    noDelay_ = noDelay;
    if (socket_) socket_->setSocketOption(QAbstractSocket::LowDelayOption, noDelay ? 1 : 0);
}

void AsyncSocket::setUnsentLimit(int bytes) {
    // Remembered even without a socket; onConnected() applies it once a descriptor exists.
    unsentLimit_ = std::max(0, bytes);
    applyUnsentLimit();
}

void AsyncSocket::applyUnsentLimit() {
    if (!socket_ || unsentLimit_ <= 0) return;
    const int fd = int(socket_->socketDescriptor());
    if (fd < 0) return;
    // The kernel then takes new bytes only while fewer than this are waiting to be sent, and
    // reports the socket writable on the same rule.
    const int value = unsentLimit_;
    // A refusal is only logged: the connection goes on with the system's own buffering.
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value) != 0) {
        QVLogWarn("socket to {}:{}: unsent limit not set (errno {})", host_, port_, errno);
    }
}

// System failures keep their errno in the POSIX domain so callers can tell them apart. A timeout
// reported by Qt gets the same code as the connect timer's, and what is not recognised keeps Qt's
// own text.
Error AsyncSocket::errorFor(int qtSocketError, const QString& qtErrorString) {
    switch (qtSocketError) {
    case QAbstractSocket::ConnectionRefusedError:
        return Error{kPosixErrorDomain, ECONNREFUSED, "Connection refused"};
    case QAbstractSocket::RemoteHostClosedError:
        return Error{kAsyncSocketErrorDomain, AsyncSocketClosedError, "Socket closed by remote peer"};
    case QAbstractSocket::SocketTimeoutError:
        return Error{kAsyncSocketErrorDomain, AsyncSocketConnectTimeoutError, "Attempt to connect to host timed out"};
    case QAbstractSocket::SocketAccessError:
        return Error{kPosixErrorDomain, EACCES, "Permission denied"};
    case QAbstractSocket::NetworkError:
        // Qt folds several errno values into NetworkError; its message tells them apart.
        if (qtErrorString.contains("Network unreachable", Qt::CaseInsensitive))
            return Error{kPosixErrorDomain, ENETUNREACH, "Network is unreachable"};
        if (qtErrorString.contains("Host unreachable", Qt::CaseInsensitive))
            return Error{kPosixErrorDomain, EHOSTUNREACH, "No route to host"};
        if (qtErrorString.contains("timed out", Qt::CaseInsensitive))
            return Error{kPosixErrorDomain, ETIMEDOUT, "Operation timed out"};
        return Error{kAsyncSocketErrorDomain, AsyncSocketOtherError, qtErrorString};
    default:
        return Error{kAsyncSocketErrorDomain, AsyncSocketOtherError, qtErrorString};
    }
}
