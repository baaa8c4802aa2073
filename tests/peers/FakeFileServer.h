#pragma once

#include "peers/PeerListener.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QTcpSocket>
#include <functional>

// The receiver's HTTP server of an offered file (for tests only): one request a connection, a
// range from a first byte to the end, If-Range against the file's validator (unless ignored), and
// the faults of a receiver's answer that a download must not take for the whole file.
class FakeFileServer {
public:
    // What the answer's head says of its length.
    static constexpr qint64 kTrueLength = -1;  // the length of the body it is meant to bring
    static constexpr qint64 kNoLength = -2;    // nothing: the body ends where the connection does

    struct Exchange {
        QByteArray range;    // the request's Range, empty without one
        QByteArray ifRange;  // its If-Range
        int status = 0;
        qint64 sent = 0;  // body bytes sent
    };

    explicit FakeFileServer(const QString& address, quint16 port = 0);
    FakeFileServer(const FakeFileServer&) = delete;
    FakeFileServer& operator=(const FakeFileServer&) = delete;

    bool isListening() const { return listener_.isListening(); }
    quint16 port() const { return listener_.port(); }
    QString url(const QString& path) const;

    // What every path serves from now on: the file and its validators (each sent when not empty).
    void serve(const QByteArray& body, const QByteArray& etag, const QByteArray& lastModified = {});
    // Answers bring at most this many body bytes, then the connection drops (-1: whole answers).
    qint64 cut = -1;
    bool honourIfRange = true;
    // A range request gets the whole file, as from a server without ranges.
    bool ignoreRange = false;
    // The Content-Length of the answers: kTrueLength, kNoLength or a given number.
    qint64 contentLength = kTrueLength;
    // A part's Content-Range says "*" for the file's total.
    bool hideTotal = false;

    const QList<Exchange>& exchanges() const { return exchanges_; }
    // Called with each exchange as its answer goes out.
    std::function<void(const Exchange&)> onExchange;

private:
    void serveRequest(QTcpSocket* socket);

    PeerListener listener_;
    QString address_;
    QHash<QTcpSocket*, QByteArray> pending_;
    QByteArray body_;
    QByteArray etag_;
    QByteArray lastModified_;
    QList<Exchange> exchanges_;
};
