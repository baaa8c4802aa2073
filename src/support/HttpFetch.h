#pragma once

#include "platform/Clock.h"
#include "support/HttpReplyReader.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QUrl>
#include <memory>
#include <optional>

class QSslSocket;

// One HTTP/1.1 or HTTPS request (the server's certificate checked as the system and the
// application's default TLS configuration trust it), read on the owner's thread: the connection,
// its time-outs (on the injected clock) and the read-ahead around the one reply reader, which
// says where the answer ends and what is wrong with it. Redirects are not followed, and no proxy
// is used. While the owner has not taken what arrived (a megabyte), the rest waits on the socket.
class HttpFetch : public QObject {
    Q_OBJECT
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    struct Failure {
        int code = 0;
        QString message;
    };
    // The failures' codes; the message names the fault (for a limit, which one).
    enum Code : int {
        kAborted = -1,
        kConnectionFailed = -2,  // no connection, or the TLS handshake or certificate failed
        kEndedEarly = -3,        // the connection ended before the answer's end
        kMalformed = -4,         // not an HTTP answer, or one in a transfer coding other than chunked
        kTooLarge = -5,          // past a limit: the head's size or fields, a chunk-size line, the body
        kTimedOut = -6,          // nothing arrived for the time-out, the head not in its time, or the deadline
        kUnsendable = -7,        // the request cannot be sent as asked (a body without its type)
    };
    // What is sent, and how long and how much of the answer is waited for.
    struct Request {
        QByteArray method = "GET";
        // After the host, in this order.
        Headers headers;
        // With a type, the body follows the head, announced by Content-Type and Content-Length
        // after the other headers. A body without a type fails the fetch unsent.
        QByteArray bodyType;
        QByteArray body;
        // The longest wait for the connection or for the next bytes; 0: none of its own.
        int timeoutMs = 0;
        qint64 maxBodyBytes = HttpReplyReader::kNoBodyLimit;
        // When the whole exchange must have ended, on the clock's monotonic time. It bounds the
        // head too, in place of the head's own limit.
        std::optional<qint64> deadlineMs;
    };
    // What arrived and the owner has not read; the socket is read no further meanwhile.
    static constexpr qsizetype kReadAhead = 1024 * 1024;
    // The answer's head comes whole within this of the request, however its bytes trickle in, as
    // web servers bound a request's head.
    static constexpr qint64 kHeadTimeMs = 40000;

    HttpFetch(const QUrl& url, Request request, QObject* parent = nullptr);
    // A GET; timeoutMs: the longest wait for the connection or for the next bytes.
    HttpFetch(const QUrl& url, const Headers& headers, int timeoutMs, QObject* parent = nullptr);
    // Ends a transfer still running, without a signal.
    ~HttpFetch() override;

    void start();
    // Ends the transfer: finished() comes at once (unless it came already), with kAborted.
    void abort();

    // The answer as read so far: its status and headers once headReceived() came, and where its
    // body ends.
    const HttpReplyReader& reply() const { return reader_; }
    // Body bytes arrived and not read yet.
    qint64 bytesAvailable() const { return reader_.body().size(); }
    QByteArray read(qint64 maxBytes);
    // Why the transfer failed; nullopt after an answer that reached its end.
    const std::optional<Failure>& failure() const { return failure_; }

signals:
    // The answer's status and headers have arrived.
    void headReceived();
    void readyRead();
    void finished();

private:
    enum class Stage { Connecting, Reading, Done };

    // (Re)starts the wait for the connection or the next bytes.
    void waitForBytes();
    void sendRequest();
    void socketReadable();
    void socketClosed();
    void socketFailed();
    // Feeds what the socket holds to the reader, as far as the read-ahead allows, then signals.
    void pump();
    void complete();
    void fail(int code, const QString& message);
    void failAsTheReaderSays();
    // The signals due, in order: the head, the body, the end.
    void emitPending();
    // Closes the connection and stops the timers, without a signal.
    void end();

    QUrl url_;
    Request request_;
    QPointer<QSslSocket> socket_;
    std::unique_ptr<Timer> idleTimer_;
    std::unique_ptr<Timer> headTimer_;
    std::unique_ptr<Timer> deadlineTimer_;
    Stage stage_ = Stage::Connecting;
    HttpReplyReader reader_;
    QByteArray in_;  // read from the socket, not fed to the reader yet
    bool closed_ = false;  // the peer has ended the connection
    bool headSignalled_ = false;
    bool headPending_ = false;
    bool bodyPending_ = false;
    bool pumpQueued_ = false;
    bool finished_ = false;
    bool pumping_ = false;
    std::optional<Failure> failure_;
};
