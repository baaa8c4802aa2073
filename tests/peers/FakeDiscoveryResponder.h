#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QStringList>

class QUdpSocket;

// The discovery side of a fake receiver. It listens on one loopback address (127.0.0.2,
// 127.0.0.3, ...) and the discovery port, records every datagram, and answers each discovery
// probe with its scripted reply, sent back to the probe's own source address and port.
// Loopback carries no broadcast, so the sender under test addresses this fake directly.
class FakeDiscoveryResponder : public QObject {
    Q_OBJECT
public:
    struct Datagram {
        QByteArray data;
        QHostAddress from;
        quint16 fromPort = 0;
    };

    explicit FakeDiscoveryResponder(const QString& address = QStringLiteral("127.0.0.2"), quint16 port = 48689,
                                    QObject* parent = nullptr);
    ~FakeDiscoveryResponder() override;

    bool isListening() const;
    QString address() const { return address_; }
    quint16 port() const { return port_; }

    // The reply: fields joined by ":" (0 unused, 1 name, 2 port, 3 and 4 unused, 5 feature bits
    // and 6 frame rate in hexadecimal), or raw bytes.
    void setReplyFields(const QStringList& fields);
    void setReplyBytes(const QByteArray& bytes) { reply_ = bytes; }
    QByteArray replyBytes() const { return reply_; }
    // A silent receiver still records probes but answers none.
    void setSilent(bool silent) { silent_ = silent; }

    // Sends the reply now to any address and port, unasked.
    void sendReplyTo(const QHostAddress& to, quint16 port);

    const QList<Datagram>& received() const { return received_; }
    int probeCount() const { return probes_; }
    int replyCount() const { return replies_; }

    // The 50-byte probe a receiver recognises: twelve zero bytes, 00 00 00 0E, four zero bytes,
    // "FindTobrixBox:", sixteen zero bytes.
    static QByteArray knownProbe();
    // A UDP port no socket of this machine uses right now (for tests that run side by side).
    static quint16 unusedUdpPort();

private:
    void onReadyRead();

    QString address_;
    quint16 port_;
    QUdpSocket* socket_;
    QByteArray reply_;
    bool silent_ = false;
    QList<Datagram> received_;
    int probes_ = 0;
    int replies_ = 0;
};
