#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QUrl>
#include <memory>
#include <optional>

// One GET over HTTP or HTTPS (the server's certificate checked), run by cpp-httplib on a thread
// of its own; the answer reaches the owner's thread through the signals. A body ends only where
// the answer says: at its length, at its last (empty) chunk, or, with neither, where the
// connection does; a connection that ends before that is an error. Redirects are not followed.
// While the owner has not taken what arrived (a little over a megabyte), the transfer waits.
class HttpFetch : public QObject {
    Q_OBJECT
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    struct Failure {
        int code = 0;  // httplib::Error's value; kAborted for abort()
        QString message;
    };
    static constexpr int kAborted = -1;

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
    qint64 bytesAvailable() const;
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
    struct Shared;
    // Takes over what the transfer's thread left and says so.
    void deliver();
    void end();

    QUrl url_;
    Headers headers_;
    int timeoutMs_ = 0;
    std::shared_ptr<Shared> shared_;
    int status_ = 0;
    Headers answerHeaders_;
    bool headSeen_ = false;
    bool finished_ = false;
    std::optional<Failure> failure_;
};
