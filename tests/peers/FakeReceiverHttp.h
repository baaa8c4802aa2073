#pragma once

#include "peers/PeerListener.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QStringList>
#include <QTcpSocket>

// A tiny HTTP responder standing in for the receiver's HTTP ports on a loopback address (for
// tests only). Each path (with its query) answers as scripted: one-time answers first, in order,
// then the path's standing answer, else 404.
class FakeReceiverHttp {
public:
    struct Response {
        // Answer; Close without a word (the client may send the request again); Truncate: a
        // response head announcing more than is sent, then close (a failed transfer); Hang;
        // EndlessBody: a head without a length, then body bytes for as long as the client reads;
        // EndlessHead: a status line, then header lines for as long as the client reads; Raw:
        // the body is the whole reply, sent as it is, then close; Stall: the body sent as it is,
        // then nothing more.
        enum Kind { Answer, Close, Truncate, Hang, EndlessBody, EndlessHead, Raw, Stall };
        Kind kind = Answer;
        int status = 200;
        QByteArray body;
        // A Content-Length to announce instead of the body's own (the body is then not sent).
        qint64 announcedLength = -1;
        // Raw: the first bytes sent one at a time, each once the one before has left.
        qsizetype trickleBytes = 0;
    };
    struct Request {
        QByteArray method;
        QString target;
        QByteArray body;
        // The request as it came: its head and its body.
        QByteArray raw;
    };

    explicit FakeReceiverHttp(const QString& address = QStringLiteral("127.0.0.4"), quint16 port = 0);
    ~FakeReceiverHttp();
    FakeReceiverHttp(const FakeReceiverHttp&) = delete;
    FakeReceiverHttp& operator=(const FakeReceiverHttp&) = delete;

    QString address() const { return address_; }
    quint16 port() const { return listener_.port(); }
    bool isListening() const { return listener_.isListening(); }

    void setAnswer(const QString& target, const Response& r) { standing_[target] = r; }
    void queueAnswer(const QString& target, const Response& r) { once_[target].append(r); }
    // Ends every connection left hanging with a truncated response.
    void failHanging();
    // Sends bytes on every connection left hanging, which stays open.
    void sendToHanging(const QByteArray& bytes);

    const QList<Request>& requests() const { return requests_; }
    // Bytes of endless bodies and heads handed to their connections so far (kept only a little
    // ahead of what the client reads), and how many such connections have closed.
    qint64 endlessBytesTaken() const { return endlessTaken_; }
    int endlessClosed() const { return endlessClosed_; }
    // Stalled connections the client has closed.
    int stalledClosed() const { return stalledClosed_; }
    int count(const QString& target) const;

private:
    void serve(QTcpSocket* sock);
    void trickle(QTcpSocket* sock, const QByteArray& reply, qsizetype bytes);

    QString address_;
    PeerListener listener_;
    QHash<QTcpSocket*, QByteArray> pending_;
    QMap<QString, Response> standing_;
    QMap<QString, QList<Response>> once_;
    QList<Request> requests_;
    QList<QTcpSocket*> hanging_;
    qint64 endlessTaken_ = 0;
    int endlessClosed_ = 0;
    int stalledClosed_ = 0;
};
