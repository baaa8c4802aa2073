#pragma once

#include "peers/PeerListener.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QTcpSocket>

// The receiver's side of the moderator channel on a loopback address: accepts the client,
// reads its JSON lines, answers heartbeats when asked to, pushes scripted messages, stays
// silent or closes the connection.
class FakeModerator {
public:
    explicit FakeModerator(const QString& address = QStringLiteral("127.0.0.2"), quint16 port = 0);
    ~FakeModerator();
    FakeModerator(const FakeModerator&) = delete;
    FakeModerator& operator=(const FakeModerator&) = delete;

    QString address() const { return address_; }
    quint16 port() const { return listener_.port(); }
    bool isListening() const { return listener_.isListening(); }
    void stopListening() { listener_.close(); }

    // Answer every {"heartbeat": n} with {"replyHeartbeat": n} plus these keys.
    bool replyToHeartbeats = false;
    QJsonObject heartbeatReplyExtras;
    // Close the connection when the client's farewell {"disconnect": ...} arrives.
    bool closeOnFarewell = true;

    // Raw bytes to the latest connection.
    void push(const QByteArray& bytes);
    // One message as one line.
    void pushMessage(const QJsonObject& message);
    // Closes the latest connection from this side.
    void closeClient();

    int connectionCount() const { return listener_.connectionCount(); }
    bool hasClient() const { return client_ && client_->state() == QAbstractSocket::ConnectedState; }
    // Every message received, over all connections, in order.
    const QList<QJsonObject>& received() const { return received_; }
    QList<QJsonObject> receivedWithKey(const QString& key) const;
    // The numbers of the heartbeats received, in order.
    QList<qint64> heartbeats() const;
    // Lines that were not JSON objects.
    const QList<QByteArray>& badLines() const { return badLines_; }

private:
    void onReadyRead(QTcpSocket* sock);

    QString address_;
    PeerListener listener_;
    QPointer<QTcpSocket> client_;
    QHash<QTcpSocket*, QByteArray> pending_;
    QList<QJsonObject> received_;
    QList<QByteArray> badLines_;
};
