/*
 * Splits each connection's bytes at empty lines, stores every request with its connection index,
 * and replies at once if answerHeartbeats is set. push and closeClient act on the newest
 * connection and do nothing once it is gone.
 */
#include "FakeDirectCast.h"

#include <QRegularExpression>

FakeDirectCast::FakeDirectCast(const QString& address, quint16 port)
    : address_(address), listener_(address, port, [this](QTcpSocket* sock, int index) {
          client_ = sock;
          QObject::connect(sock, &QTcpSocket::readyRead, [this, sock, index] { onReadyRead(sock, index); });
      }) {}

FakeDirectCast::~FakeDirectCast() = default;

void FakeDirectCast::onReadyRead(QTcpSocket* sock, int index) {
    QByteArray& pending = pending_[sock];
    pending.append(sock->readAll());
    qsizetype end;
    // One read may hold several requests or part of one; an unfinished tail stays in pending.
    while ((end = pending.indexOf("\r\n\r\n")) >= 0) {
        const QByteArray request = pending.left(end + 4);
        pending.remove(0, end + 4);
        requests_.append(request);
        // Appended in step with requests_, so equal indexes in both lists describe the same
        // request.
        requestConnections_.append(index);
        if (answerHeartbeats) {
            static const QRegularExpression cseq("CSeq: (\\d+)");
            const QString n = cseq.match(QString::fromUtf8(request)).captured(1);
            sock->write("RTSP/1.0 200 OK\r\nCSeq: " + n.toUtf8() + "\r\n\r\n");
        }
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
