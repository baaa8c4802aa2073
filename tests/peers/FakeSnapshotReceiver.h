#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QUdpSocket>

// The receiver's snapshot port on a loopback address: records every request and answers each
// "getScreenCap" with the datagrams of the next scripted reply (fragments, or anything else).
class FakeSnapshotReceiver {
public:
    explicit FakeSnapshotReceiver(const QString& address = QStringLiteral("127.0.0.2"), quint16 port = 0);
    FakeSnapshotReceiver(const FakeSnapshotReceiver&) = delete;
    FakeSnapshotReceiver& operator=(const FakeSnapshotReceiver&) = delete;

    quint16 port() const { return socket_.localPort(); }
    bool isBound() const { return socket_.state() == QAbstractSocket::BoundState; }

    // The datagrams of one reply each; used in order, one per request, the last one repeated.
    QList<QList<QByteArray>> replies;
    QList<QByteArray> requests;
    // Where the latest request came from.
    quint16 lastRequestPort = 0;

    // Sends datagrams from this fake's address and port.
    void send(const QList<QByteArray>& datagrams, const QHostAddress& to, quint16 port);

    // One datagram of a reply: the 44-byte fragment header (type 1) and its payload.
    static QByteArray fragment(const QByteArray& payload, quint32 total, quint32 index, quint32 last,
                               quint32 rotation = 0, quint32 type = 1);
    // A JPEG-looking body: FF D8, size - 4 filler bytes, FF D9.
    static QByteArray jpeg(int size, char filler);
    // jpeg split into parts fragments (the last one takes the rest).
    static QList<QByteArray> fragments(const QByteArray& jpeg, int parts);

private:
    QUdpSocket socket_;
    int replied_ = 0;
};
