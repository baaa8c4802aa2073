#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QUrl>
#include <optional>

class QSslSocket;
class QTimer;

// One GET over HTTP/1.1 or HTTPS (the server's certificate checked as the system and the
// application's default TLS configuration trust it), read on the owner's thread. A body ends only
// where the answer says: at its length, at its last (empty) chunk, or, with neither, where the
// connection does; a connection that ends before that is an error, and so is a head or a chunk
// line longer than any real one. Redirects are not followed, and no proxy is used. While the owner
// has not taken what arrived (a megabyte), the rest waits on the socket.
class HttpFetch : public QObject {
    Q_OBJECT
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    struct Failure {
        int code = 0;
        QString message;
    };
    // The failures' codes.
    enum Code : int {
        kAborted = -1,
        kConnectionFailed = 1,  // no connection, or the TLS handshake or certificate failed
        kEndedEarly = 2,        // the connection ended before the answer's end
        kMalformed = 3,         // not an HTTP answer, or one beyond the bounds below
        kTimedOut = 4,          // nothing arrived for the timeout
    };
    // The head (status line, header lines, the trailers of a chunked body) is never longer.
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    static constexpr int kMaxHeaderFields = 100;
    static constexpr qsizetype kMaxChunkLineBytes = 1024;
    // What arrived and the owner has not read; the socket is read no further meanwhile.
    static constexpr qsizetype kReadAhead = 1024 * 1024;

    // timeoutMs: the longest wait for the connection or for the next bytes.
    HttpFetch(const QUrl& url, const Headers& headers, int timeoutMs, QObject* parent = nullptr);
    // Ends a transfer still running, without a signal.
    ~HttpFetch() override;

    void start();
    // Ends the transfer: finished() comes at once (unless it came already), with kAborted.
    void abort();

    // The answer's status (0 until its head has arrived) and its first value of a header (null
    // when it has none; the name in any case).
    int status() const { return status_; }
    QByteArray header(const QByteArray& name) const;
    // Body bytes arrived and not read yet.
    qint64 bytesAvailable() const { return body_.size(); }
    QByteArray read(qint64 maxBytes);
    bool isFinished() const { return finished_; }
    // Why the transfer failed; nullopt after an answer that reached its end.
    const std::optional<Failure>& failure() const { return failure_; }

signals:
    // The answer's status and headers have arrived.
    void headReceived();
    void readyRead();
    void finished();

private:
    enum class Stage { Connecting, Head, Body, Done };
    enum class Framing { Length, Chunked, UntilClose, None };
    enum class ChunkStep { Size, Data, DataEnd, Trailers };
    enum class Step { Progress, NeedMore, Ended };

    void sendRequest();
    void socketReadable();
    void socketClosed();
    void socketFailed();
    // Takes what the socket holds, as far as the read-ahead allows, parses it, then signals.
    void pump();
    Step parseHead();
    // The framing of the body the head announces; false when the transfer ended there.
    bool beginBody();
    Step parseBody();
    // Moves up to limit bytes of in_ to the body, as far as the read-ahead allows.
    qsizetype moveToBody(quint64 limit);
    // One line of in_ (without its line end) when a whole one is there; tooLong when none of at
    // most maxBytes can be.
    std::optional<QByteArray> takeLine(qsizetype maxBytes, bool& tooLong);
    void complete();
    void fail(int code, const QString& message);
    // The signals due, in order: the head, the body, the end.
    void emitPending();
    // Closes the connection and stops the timer, without a signal.
    void end();

    QUrl url_;
    Headers headers_;
    int timeoutMs_ = 0;
    QPointer<QSslSocket> socket_;
    QTimer* timer_ = nullptr;
    Stage stage_ = Stage::Connecting;
    Framing framing_ = Framing::None;
    ChunkStep chunkStep_ = ChunkStep::Size;
    QByteArray in_;        // read from the socket, not parsed yet
    qsizetype headBytes_ = 0;
    quint64 remaining_ = 0;  // of the length, or of the chunk under way
    int status_ = 0;
    Headers answerHeaders_;
    QByteArray body_;
    bool closed_ = false;  // the peer has ended the connection
    bool headPending_ = false;
    bool bodyPending_ = false;
    bool pumpQueued_ = false;
    bool finished_ = false;
    bool pumping_ = false;
    std::optional<Failure> failure_;
};
