#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

class QUdpSocket;
class AsyncUdpSocket;

class AsyncUdpSocketDelegate {
public:
    virtual ~AsyncUdpSocketDelegate() = default;
    // One datagram and its sender.
    virtual void udpSocketDidReceiveData(AsyncUdpSocket* sock, const QByteArray& data, const QHostAddress& from,
                                         quint16 fromPort) {
        Q_UNUSED(sock) Q_UNUSED(data) Q_UNUSED(from) Q_UNUSED(fromPort)
    }
    virtual void udpSocketDidSendData(AsyncUdpSocket* sock, qint64 tag) { Q_UNUSED(sock) Q_UNUSED(tag) }
    virtual void udpSocketDidNotSendData(AsyncUdpSocket* sock, qint64 tag, const Error& error) {
        Q_UNUSED(sock) Q_UNUSED(tag) Q_UNUSED(error)
    }
    virtual void udpSocketDidClose(AsyncUdpSocket* sock, const OptionalError& error) {
        Q_UNUSED(sock) Q_UNUSED(error)
    }
};

// An asynchronous UDP socket over Qt. Broadcast sending is allowed once enableBroadcast(true).
class AsyncUdpSocket : public QObject {
    Q_OBJECT
public:
    explicit AsyncUdpSocket(AsyncUdpSocketDelegate* delegate, QObject* parent = nullptr);
    ~AsyncUdpSocket() override;

    void setDelegate(AsyncUdpSocketDelegate* delegate) { delegate_ = delegate; }

    // Alone, no other socket can bind the port while this one holds it. Shared, any other socket
    // that asks to share may bind it too (another account's as well) and take its datagrams.
    enum class PortSharing { Alone, Shared };
    // Binds to a port (0: any) on an address (default: every interface).
    OptionalError bindToPort(quint16 port, const QHostAddress& address = QHostAddress::AnyIPv4,
                             PortSharing sharing = PortSharing::Alone);
    OptionalError enableBroadcast(bool enable);
    // Sends one datagram; the outcome arrives through the delegate.
    void sendData(const QByteArray& data, const QString& host, quint16 port, qint64 tag);
    // Starts or stops delivering received datagrams.
    OptionalError beginReceiving();
    void pauseReceiving();
    void close();

    bool isClosed() const;
    quint16 localPort() const;
    QHostAddress localAddress() const;

private:
    void ensureSocket();
    void onReadyRead();

    AsyncUdpSocketDelegate* delegate_;
    QUdpSocket* socket_ = nullptr;
    bool receiving_ = false;
    bool broadcast_ = false;
};
