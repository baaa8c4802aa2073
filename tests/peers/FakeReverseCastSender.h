#pragma once

#include <QByteArray>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// The receiver's reverse-cast port on a loopback address: accepts the application's connection and
// pushes scripted bytes (media packets, or garbage) down it. It never reads what arrives.
class FakeReverseCastSender {
public:
    explicit FakeReverseCastSender(const QString& address = QStringLiteral("127.0.0.2"), quint16 port = 0);
    FakeReverseCastSender(const FakeReverseCastSender&) = delete;
    FakeReverseCastSender& operator=(const FakeReverseCastSender&) = delete;

    QString address() const { return address_; }
    quint16 port() const { return server_.serverPort(); }
    bool isListening() const { return server_.isListening(); }
    bool hasClient() const { return client_ && client_->state() == QAbstractSocket::ConnectedState; }
    int connectionCount() const { return connections_; }
    // Bytes the client wrote (the client must write nothing).
    qint64 bytesFromClient() const { return fromClient_; }

    // Sends at once (to the connection, or when it comes).
    void push(const QByteArray& bytes);
    void closeClient();

private:
    QString address_;
    QTcpServer server_;
    QPointer<QTcpSocket> client_;
    QByteArray pending_;
    int connections_ = 0;
    qint64 fromClient_ = 0;
};
