/*
 * Accepts connections on the server's event loop and passes each to the callback given at
 * construction. The sockets are children of server_, which is how the destructor finds them again.
 */
#include "PeerListener.h"

#include <utility>

PeerListener::PeerListener(const QString& address, quint16 port, Accepted accepted) {
    server_.listen(QHostAddress(address), port);
    QObject::connect(&server_, &QTcpServer::newConnection, [this, accepted = std::move(accepted)] {
        // One signal can stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            socket->setParent(&server_);
            accepted(socket, ++connections_);
        }
    });
}

PeerListener::~PeerListener() {
    QObject::disconnect(&server_, nullptr, nullptr, nullptr);
    for (QTcpSocket* socket : server_.findChildren<QTcpSocket*>()) {
        // Disconnected first because abort() emits its signals at once, which would call into the
        // peer.
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        socket->abort();
    }
}

bool PeerListener::answer(QTcpSocket* socket, const std::optional<QByteArray>& reply) {
    if (!reply) return true;
    if (reply->isEmpty()) {
        // Bytes written earlier still go out before the connection closes.
        socket->disconnectFromHost();
        return false;
    }
    socket->write(*reply);
    socket->flush();
    return true;
}
