#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <deque>
#include <memory>

class QTcpSocket;
class Clock;
class Timer;
class AsyncSocket;

inline constexpr const char* kAsyncSocketErrorDomain = "AsyncSocketErrorDomain";

// Bytes a peer may send ahead of our next read before the connection is cut. Above every
// message the channels carry (control replies are at most 256 KiB).
inline constexpr qint64 kAsyncSocketDefaultUnreadLimit = 1024 * 1024;

// Error codes of kAsyncSocketErrorDomain (errors from the system use kPosixErrorDomain).
enum AsyncSocketError : int {
    AsyncSocketBadParamError = 2,
    AsyncSocketConnectTimeoutError = 3,
    AsyncSocketReadTimeoutError = 4,
    AsyncSocketWriteTimeoutError = 5,
    AsyncSocketReadMaxedOutError = 6,
    AsyncSocketClosedError = 7,
    AsyncSocketOtherError = 8,
};

// Callbacks of an AsyncSocket, on the thread the socket lives on.
class AsyncSocketDelegate {
public:
    virtual ~AsyncSocketDelegate() = default;
    virtual void socketDidConnectToHost(AsyncSocket* sock, const QString& host, quint16 port) {
        Q_UNUSED(sock) Q_UNUSED(host) Q_UNUSED(port)
    }
    // One chunk of bytes for one read request. The chunk is whatever had arrived: a message may
    // be split across chunks or share one with the next, so callers frame the stream themselves.
    virtual void socketDidReadData(AsyncSocket* sock, const QByteArray& data, qint64 tag) {
        Q_UNUSED(sock) Q_UNUSED(data) Q_UNUSED(tag)
    }
    // A write has been handed completely to the system.
    virtual void socketDidWriteData(AsyncSocket* sock, qint64 tag) { Q_UNUSED(sock) Q_UNUSED(tag) }
    // Reported once per connection or connect attempt. No error when the owner asked for the close.
    virtual void socketDidDisconnect(AsyncSocket* sock, const OptionalError& error) {
        Q_UNUSED(sock) Q_UNUSED(error)
    }
};

// An asynchronous TCP client socket over Qt: connect with a timeout, tagged writes with timeouts
// and a count of queued writes (for back-pressure), reads delivered as chunks, a close mark
// kept for the owner, and one clear report when the connection ends.
//
// Delegates must not delete the socket inside a callback; use deleteLater() (AsyncSocketPtr).
class AsyncSocket : public QObject {
    Q_OBJECT
public:
    explicit AsyncSocket(AsyncSocketDelegate* delegate, QObject* parent = nullptr);
    // Adopts a connected socket (the listening side); it becomes a child of this object.
    AsyncSocket(QTcpSocket* connected, AsyncSocketDelegate* delegate, QObject* parent = nullptr);
    ~AsyncSocket() override;

    void setDelegate(AsyncSocketDelegate* delegate) { delegate_ = delegate; }
    AsyncSocketDelegate* delegate() const { return delegate_; }

    // Starts connecting. Returns an error at once when the arguments are bad or a connection
    // is already up or under way; otherwise the outcome arrives through the delegate.
    // A negative timeout waits for the system's own.
    OptionalError connectToHost(const QString& host, quint16 port, qint64 timeoutMs = -1);

    // Queues bytes. A negative timeout never times out; a write that times out ends the connection.
    void writeData(const QByteArray& data, qint64 timeoutMs, qint64 tag);
    // Asks for the next chunk of bytes. A negative timeout never times out; a read that times out
    // ends the connection.
    void readData(qint64 timeoutMs, qint64 tag);

    // Closes now; queued writes are dropped. The delegate hears of it with no error.
    void disconnect();
    // Closes once every queued write has gone out.
    void disconnectAfterWriting();

    bool isConnected() const;
    bool isDisconnected() const;
    QString connectedHost() const;
    quint16 connectedPort() const;
    QString localHost() const;
    quint16 localPort() const;

    // Writes not yet completely handed to the system, the one in progress included.
    int writeQueueCount() const { return int(writes_.size()); }
    qint64 bytesQueued() const;

    // Bytes that arrive while no read is pending wait for the next read, up to this many; a peer
    // that sends more is cut off with AsyncSocketReadMaxedOutError (and an error in the log).
    void setUnreadLimit(qint64 bytes);
    qint64 unreadLimit() const { return unreadLimit_; }
    // For a connection that never reads: whatever arrives is dropped at once, never kept.
    void setDiscardsInput(bool discard) { discardsInput_ = discard; }
    // Bytes held for the next read.
    qint64 unreadBytes() const { return readBuffer_.size(); }
    // Bytes dropped on a connection that discards its input.
    qint64 discardedBytes() const { return discardedBytes_; }

    // Nagle's algorithm off (true) or on.
    void setNoDelay(bool noDelay);
    // At most this many bytes wait unsent in the system's send buffer; a write is complete only
    // once the rest of it has been taken. Bytes already sent and awaiting acknowledgement do not
    // count. 0 or less leaves the system's own buffering.
    void setUnsentLimit(int bytes);
    // A write that finds nothing queued before it is handed to the system at once, and when the
    // system takes all of it, it is reported done from inside writeData (the delegate may queue
    // the next one from there). Saves an event-loop round and its wake-ups per write, which
    // counts for a stream of frames; off by default.
    void setWritesInline(bool inlineWrites) { writesInline_ = inlineWrites; }

    // An integer the owner keeps on the socket (0 when a connect starts, 1 when it asks to close).
    int closeMark() const { return closeMark_; }
    void setCloseMark(int mark) { closeMark_ = mark; }

    // Maps a Qt socket error to the error object reported to the delegate.
    static Error errorFor(int qtSocketError, const QString& qtErrorString);

private:
    struct PendingWrite {
        qint64 tag;
        qint64 timeoutMs;
        qint64 endOffset;  // stream offset just past this write's last byte
    };
    struct PendingRead {
        qint64 tag;
        qint64 timeoutMs;
    };

    void attach(QTcpSocket* socket);
    void onConnected();
    void onReadyRead();
    void onBytesWritten(qint64 n);
    void onSocketError(int error);
    void onDisconnected();
    void deliverReads();
    void armReadTimer();
    void armWriteTimer();
    void teardown();
    void applyUnsentLimit();
    qint64 sendNow(const QByteArray& data);
    void finish(const OptionalError& error);

    AsyncSocketDelegate* delegate_;
    QTcpSocket* socket_ = nullptr;
    std::unique_ptr<Timer> connectTimer_;
    std::unique_ptr<Timer> readTimer_;
    std::unique_ptr<Timer> writeTimer_;
    std::deque<PendingWrite> writes_;
    std::deque<PendingRead> reads_;
    QByteArray readBuffer_;
    QByteArray pendingOutput_;  // written while still connecting
    bool noDelay_ = false;
    bool discardsInput_ = false;
    bool writesInline_ = false;
    qint64 unreadLimit_ = kAsyncSocketDefaultUnreadLimit;
    qint64 discardedBytes_ = 0;
    int unsentLimit_ = 0;
    qint64 totalQueued_ = 0;
    qint64 totalWritten_ = 0;
    int closeMark_ = 0;
    bool connecting_ = false;
    bool connected_ = false;
    bool closeRequested_ = false;
    bool closeAfterWriting_ = false;
    bool finished_ = true;
    QString host_;
    quint16 port_ = 0;
};

struct DeleteLater {
    void operator()(QObject* o) const {
        if (o) o->deleteLater();
    }
};
using AsyncSocketPtr = std::unique_ptr<AsyncSocket, DeleteLater>;
