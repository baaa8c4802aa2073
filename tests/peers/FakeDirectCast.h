#pragma once

#include "peers/PeerListener.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QTcpSocket>

// The receiver's side of the direct-cast channel on a loopback address: records every
// heartbeat request (framed by its empty line), optionally answers each one, and pushes
// scripted bytes (commands) to the latest connection.
class FakeDirectCast {
public:
    explicit FakeDirectCast(const QString& address = QStringLiteral("127.0.0.3"), quint16 port = 0);
    ~FakeDirectCast();
    FakeDirectCast(const FakeDirectCast&) = delete;
    FakeDirectCast& operator=(const FakeDirectCast&) = delete;

    QString address() const { return address_; }
    quint16 port() const { return listener_.port(); }
    bool isListening() const { return listener_.isListening(); }

    // Answer every request with "RTSP/1.0 200 OK" and its CSeq.
    bool answerHeartbeats = false;

    void push(const QByteArray& bytes);
    void closeClient();

    int connectionCount() const { return listener_.connectionCount(); }
    // The latest connection is open (the client has not closed it).
    bool hasClient() const { return client_ && client_->state() == QAbstractSocket::ConnectedState; }
    // Complete requests, in order, over all connections.
    const QList<QByteArray>& requests() const { return requests_; }
    // The connection (1-based, in order of arrival) each request came on.
    const QList<int>& requestConnections() const { return requestConnections_; }

private:
    void onReadyRead(QTcpSocket* sock, int index);

    QString address_;
    PeerListener listener_;
    QPointer<QTcpSocket> client_;
    QHash<QTcpSocket*, QByteArray> pending_;
    QList<QByteArray> requests_;
    QList<int> requestConnections_;
};
