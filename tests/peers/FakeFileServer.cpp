#include "FakeFileServer.h"

#include <QObject>

FakeFileServer::FakeFileServer(const QString& address, quint16 port)
    : listener_(address, port,
                [this](QTcpSocket* socket, int) {
                    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serveRequest(socket); });
                    QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                        pending_.remove(socket);
                        socket->deleteLater();
                    });
                }),
      address_(address) {}

QString FakeFileServer::url(const QString& path) const {
    return QStringLiteral("http://%1:%2/%3").arg(address_).arg(port()).arg(path);
}

void FakeFileServer::serve(const QByteArray& body, const QByteArray& etag, const QByteArray& lastModified) {
    body_ = body;
    etag_ = etag;
    lastModified_ = lastModified;
}

void FakeFileServer::serveRequest(QTcpSocket* socket) {
    QByteArray& buf = pending_[socket];
    buf += socket->readAll();
    const qsizetype end = buf.indexOf("\r\n\r\n");
    if (end < 0) return;
    Exchange exchange;
    for (const QByteArray& line : buf.left(end).split('\n')) {
        const qsizetype colon = line.indexOf(':');
        const QByteArray key = line.left(colon).trimmed().toLower();
        if (key == "range") exchange.range = line.mid(colon + 1).trimmed();
        if (key == "if-range") exchange.ifRange = line.mid(colon + 1).trimmed();
    }
    pending_.remove(socket);
    const QByteArray& range = exchange.range;
    const bool ranged = !ignoreRange && range.startsWith("bytes=") && range.endsWith('-');
    const qint64 first = ranged ? range.mid(6, range.size() - 7).toLongLong() : 0;
    const bool otherFile = honourIfRange && !exchange.ifRange.isEmpty() && exchange.ifRange != etag_ &&
                           exchange.ifRange != lastModified_;
    QByteArray head;
    QByteArray part;
    if (!ranged || otherFile) {
        exchange.status = 200;
        part = body_;
        head = "HTTP/1.1 200 OK\r\n";
    } else if (first >= body_.size()) {
        exchange.status = 416;
        head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + QByteArray::number(body_.size()) + "\r\n";
    } else {
        exchange.status = 206;
        part = body_.mid(first);
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + QByteArray::number(first) + "-" +
               QByteArray::number(body_.size() - 1) + "/" + (hideTotal ? QByteArray("*") : QByteArray::number(body_.size())) +
               "\r\n";
    }
    if (!etag_.isEmpty()) head += "ETag: " + etag_ + "\r\n";
    if (!lastModified_.isEmpty()) head += "Last-Modified: " + lastModified_ + "\r\n";
    const qint64 length = contentLength == kTrueLength ? part.size() : contentLength;
    if (length >= 0) head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    head += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    const QByteArray sent = cut >= 0 ? part.left(cut) : part;
    exchange.sent = sent.size();
    exchanges_.append(exchange);
    if (onExchange) onExchange(exchange);
    socket->write(head + sent);
    // The connection ends after what is sent, cut or not: without a length that is the body's end.
    socket->disconnectFromHost();
}
