/*
 * Listens on the given address and treats the newest accepted connection as the client that push
 * writes to. Bytes pushed while no client is connected collect in pending_ and go out in one write
 * on the next connection.
 */
#include "FakeReverseCastSender.h"

#include <QHostAddress>

FakeReverseCastSender::FakeReverseCastSender(const QString& address, quint16 port) : address_(address) {
    server_.listen(QHostAddress(address), port);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
        while (QTcpSocket* s = server_.nextPendingConnection()) {
            ++connections_;
            // The newcomer takes over, and the older socket is deleted.
            if (client_) client_->deleteLater();
            client_ = s;
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { fromClient_ += s->readAll().size(); });
            if (!pending_.isEmpty()) {
                s->write(pending_);
                pending_.clear();
            }
        }
    });
}

void FakeReverseCastSender::push(const QByteArray& bytes) {
    if (hasClient())
        client_->write(bytes);
    else
        pending_.append(bytes);
}

void FakeReverseCastSender::closeClient() {
    if (client_) client_->disconnectFromHost();
}
