#pragma once

// A loopback HTTP peer for the targets of our HTTP clients: it answers every request with the
// same bytes (the input) and closes.

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace fuzzsupport {

class LoopbackReplyServer {
public:
    LoopbackReplyServer() {
        if (!server_.listen(QHostAddress::LocalHost, 0)) {
            std::fprintf(stderr, "no loopback port to listen on\n");
            std::abort();
        }
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) serve(socket);
        });
    }

    void setReply(const QByteArray& reply) { reply_ = reply; }
    QString url(const char* path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(QLatin1String(path));
    }

private:
    void serve(QTcpSocket* socket) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        auto* request = new QByteArray;
        QObject::connect(socket, &QObject::destroyed, socket, [request] { delete request; });
        // The whole request head is read first: closing with unread bytes would reset the
        // connection, and the client might then lose the reply.
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
            request->append(socket->readAll());
            if (socket->property("answered").toBool() || !request->contains("\r\n\r\n")) return;
            socket->setProperty("answered", true);
            socket->write(reply_);
            socket->disconnectFromHost();
        });
    }

    QTcpServer server_;
    QByteArray reply_;
};

// Aborts when what it waits for has not ended within 20 s (real time: the peer always closes,
// so an exchange that never ends is a fault). Its timer also wakes a loop waiting for events.
class Watchdog {
public:
    explicit Watchdog(const char* what) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [what] {
            std::fprintf(stderr, "%s did not end within 20 s\n", what);
            std::abort();
        });
        timer_.start(20000);
    }

private:
    QTimer timer_;
};

}  // namespace fuzzsupport
