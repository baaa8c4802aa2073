#pragma once

#include "peers/PeerListener.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QTcpSocket>
#include <functional>

// The receiver's HTTP server of an offered file (for tests only): one request a connection, a
// range from a first byte to the end, If-Range as HTTP evaluates it (unless ignored), a body
// compressed only for a request that accepts it (when asked to), and the faults of a receiver's
// answer that a download must not take for the whole file.
class FakeFileServer {
public:
    // What the answer's head says of its length.
    static constexpr qint64 kTrueLength = -1;  // the length of the body it is meant to bring
    static constexpr qint64 kNoLength = -2;    // nothing: the body ends where the connection does
    static constexpr qint64 kChunked = -3;     // a chunked body: its last chunk says where it ends

    struct Exchange {
        QByteArray range;           // the request's Range, empty without one
        QByteArray ifRange;         // its If-Range
        QByteArray acceptEncoding;  // its Accept-Encoding
        int status = 0;
        bool compressed = false;  // the body went deflated
        qint64 sent = 0;          // body bytes sent
    };

    explicit FakeFileServer(const QString& address, quint16 port = 0);
    FakeFileServer(const FakeFileServer&) = delete;
    FakeFileServer& operator=(const FakeFileServer&) = delete;

    bool isListening() const { return listener_.isListening(); }
    quint16 port() const { return listener_.port(); }
    QString url(const QString& path) const;
    // "http://<address>:<port>", for paths of the test's own.
    QString base() const;

    // What every path serves from now on: the file and its validators (each sent when not empty).
    void serve(const QByteArray& body, const QByteArray& etag, const QByteArray& lastModified = {});
    QByteArray body() const { return body_; }

    // Any other status answers every request with a small HTML page of its own.
    int status = 200;
    // Answers bring at most this many body bytes, then the connection drops (-1: whole answers),
    // or, with holdAfterCut, stays open without a byte more until the server goes.
    qint64 cut = -1;
    bool holdAfterCut = false;
    // If-Range is evaluated; without it, a range is answered whatever file the request names.
    bool honourIfRange = true;
    // A range request gets the whole file, as from a server without ranges.
    bool ignoreRange = false;
    // A range is answered as a part from byte 0: the whole file in a 206.
    bool rangeFromZero = false;
    // The Content-Length of the answers: kTrueLength, kNoLength, kChunked or a given number.
    qint64 contentLength = kTrueLength;
    // A part's Content-Range says "*" for the file's total.
    bool hideTotal = false;
    // A request that accepts deflate gets the file deflated: ranges and lengths are then those of
    // the deflated bytes, as HTTP has it for an encoded representation.
    bool compressWhenAsked = false;

    const QList<Exchange>& exchanges() const { return exchanges_; }
    // The exchanges since the last take.
    QList<Exchange> takeExchanges();
    // Called with each exchange as its answer goes out.
    std::function<void(const Exchange&)> onExchange;

private:
    // The rest of an answer's body, fed to the socket as it drains (a large body is not queued
    // whole).
    struct Outgoing {
        QByteArray body;
        qsizetype at = 0;
        bool chunked = false;
        bool complete = false;  // ends with its last chunk (a cut one does not)
        bool hold = false;
    };

    void serveRequest(QTcpSocket* socket);
    bool ifRangeHolds(const QByteArray& ifRange) const;
    void feed(QTcpSocket* socket);

    PeerListener listener_;
    QString address_;
    QHash<QTcpSocket*, QByteArray> pending_;
    QHash<QTcpSocket*, Outgoing> outgoing_;
    QByteArray body_;
    QByteArray etag_;
    QByteArray lastModified_;
    QList<Exchange> exchanges_;
    qsizetype taken_ = 0;
};
