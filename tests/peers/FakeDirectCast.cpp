#include "FakeDirectCast.h"

#include <QRegularExpression>

FakeDirectCast::FakeDirectCast(const QString& address, quint16 port) : address_(address) {
    server_.listen(QHostAddress(address), port);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
        while (QTcpSocket* sock = server_.nextPendingConnection()) {
            const int index = ++connections_;
            client_ = sock;
            sock->setParent(&server_);
            QObject::connect(sock, &QTcpSocket::readyRead, [this, sock, index] {
                QByteArray& pending = pending_[sock];
                pending.append(sock->readAll());
                qsizetype end;
                while ((end = pending.indexOf("\r\n\r\n")) >= 0) {
                    const QByteArray request = pending.left(end + 4);
                    pending.remove(0, end + 4);
                    requests_.append(request);
                    requestConnections_.append(index);
                    if (answerHeartbeats) {
                        static const QRegularExpression cseq("CSeq: (\\d+)");
                        const QString n = cseq.match(QString::fromUtf8(request)).captured(1);
                        sock->write("RTSP/1.0 200 OK\r\nCSeq: " + n.toUtf8() + "\r\n\r\n");
                    }
                }
            });
        }
    });
}

FakeDirectCast::~FakeDirectCast() {
    QObject::disconnect(&server_, nullptr, nullptr, nullptr);
    for (QTcpSocket* sock : server_.findChildren<QTcpSocket*>()) {
        QObject::disconnect(sock, nullptr, nullptr, nullptr);
        sock->abort();
    }
}

void FakeDirectCast::push(const QByteArray& bytes) {
    if (!client_) return;
    client_->write(bytes);
    client_->flush();
}

void FakeDirectCast::closeClient() {
    if (client_) client_->disconnectFromHost();
}
