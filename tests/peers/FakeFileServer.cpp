#include "FakeFileServer.h"

#include <QObject>

namespace {

// Pieces a body goes out in, and how much the socket may hold unsent before the next one. The
// socket hands the system one piece a turn of the event loop, which the test's download shares:
// large pieces keep a long body quick.
constexpr qsizetype kPieceBytes = 1024 * 1024;
constexpr qint64 kQueuedBytes = 4 * 1024 * 1024;

// The Accept-Encoding list names coding (or "*") with a weight above 0.
bool acceptsCoding(const QByteArray& header, const QByteArray& coding) {
    for (const QByteArray& item : header.split(',')) {
        const QList<QByteArray> parts = item.split(';');
        const QByteArray name = parts.first().trimmed().toLower();
        if (name != coding && name != "*") continue;
        double weight = 1;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            const QByteArray parameter = parts[i].trimmed().toLower();
            if (parameter.startsWith("q=")) weight = parameter.mid(2).toDouble();
        }
        if (weight > 0) return true;
    }
    return false;
}

}  // namespace

FakeFileServer::FakeFileServer(const QString& address, quint16 port)
    : listener_(address, port,
                [this](QTcpSocket* socket, int) {
                    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serveRequest(socket); });
                    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket] { feed(socket); });
                    QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                        pending_.remove(socket);
                        outgoing_.remove(socket);
                        socket->deleteLater();
                    });
                }),
      address_(address) {}

QString FakeFileServer::url(const QString& path) const {
    return base() + QLatin1Char('/') + path;
}

QString FakeFileServer::base() const {
    return QStringLiteral("http://%1:%2").arg(address_).arg(port());
}

void FakeFileServer::serve(const QByteArray& body, const QByteArray& etag, const QByteArray& lastModified) {
    body_ = body;
    etag_ = etag;
    lastModified_ = lastModified;
}

QList<FakeFileServer::Exchange> FakeFileServer::takeExchanges() {
    const QList<Exchange> taken = exchanges_.mid(taken_);
    taken_ = exchanges_.size();
    return taken;
}

// As HTTP has it: an entity tag holds only as a strong match of the file's own strong tag (a weak
// one never does), a date only as exactly the file's Last-Modified.
bool FakeFileServer::ifRangeHolds(const QByteArray& ifRange) const {
    if (ifRange.startsWith("W/")) return false;
    if (ifRange.startsWith('"')) return !etag_.isEmpty() && !etag_.startsWith("W/") && ifRange == etag_;
    return !lastModified_.isEmpty() && ifRange == lastModified_;
}

void FakeFileServer::serveRequest(QTcpSocket* socket) {
    QByteArray& buf = pending_[socket];
    buf += socket->readAll();
    const qsizetype end = buf.indexOf("\r\n\r\n");
    if (end < 0) return;
    Exchange exchange;
    for (const QByteArray& line : buf.left(end).split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0) continue;
        const QByteArray key = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (key == "range") exchange.range = value;
        if (key == "if-range") exchange.ifRange = value;
        if (key == "accept-encoding") exchange.acceptEncoding = value;
    }
    pending_.remove(socket);
    // One request a connection: what comes after it is not read.
    QObject::disconnect(socket, &QTcpSocket::readyRead, socket, nullptr);

    QByteArray head;
    QByteArray part;
    QByteArray file = body_;
    if (status != 200) {
        exchange.status = status;
        part = "<html>error page</html>";
        head = "HTTP/1.1 " + QByteArray::number(status) + " Error\r\nContent-Type: text/html\r\n";
    } else {
        exchange.compressed = compressWhenAsked && acceptsCoding(exchange.acceptEncoding, "deflate");
        // zlib's stream without Qt's length in front: HTTP's deflate.
        if (exchange.compressed) file = qCompress(body_).mid(4);
        const QByteArray& range = exchange.range;
        const bool ranged = !ignoreRange && range.startsWith("bytes=") && range.endsWith('-');
        const qint64 first = rangeFromZero ? 0 : ranged ? range.mid(6, range.size() - 7).toLongLong() : 0;
        const bool otherFile = honourIfRange && !exchange.ifRange.isEmpty() && !ifRangeHolds(exchange.ifRange);
        if (!ranged || otherFile) {
            exchange.status = 200;
            part = file;
            head = "HTTP/1.1 200 OK\r\n";
        } else if (first >= file.size()) {
            exchange.status = 416;
            head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + QByteArray::number(file.size()) + "\r\n";
        } else {
            exchange.status = 206;
            part = file.mid(first);
            head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + QByteArray::number(first) + "-" +
                   QByteArray::number(file.size() - 1) + "/" +
                   (hideTotal ? QByteArray("*") : QByteArray::number(file.size())) + "\r\n";
        }
        if (exchange.compressed) head += "Content-Encoding: deflate\r\n";
        if (!etag_.isEmpty()) head += "ETag: " + etag_ + "\r\n";
        if (!lastModified_.isEmpty()) head += "Last-Modified: " + lastModified_ + "\r\n";
        head += "Content-Type: application/octet-stream\r\n";
    }
    Outgoing out;
    out.chunked = status == 200 && contentLength == kChunked;
    out.body = cut >= 0 ? part.left(cut) : part;
    out.complete = out.body.size() == part.size();
    out.hold = holdAfterCut && !out.complete;
    if (out.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else {
        const qint64 length = status != 200 || contentLength == kTrueLength ? part.size() : contentLength;
        if (length >= 0) head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    exchange.sent = out.body.size();
    exchanges_.append(exchange);
    if (onExchange) onExchange(exchange);
    outgoing_.insert(socket, std::move(out));
    socket->write(head);
    feed(socket);
}

void FakeFileServer::feed(QTcpSocket* socket) {
    const auto it = outgoing_.find(socket);
    if (it == outgoing_.end()) return;
    Outgoing& out = *it;
    while (out.at < out.body.size() && socket->bytesToWrite() < kQueuedBytes) {
        const QByteArray piece = out.body.mid(out.at, kPieceBytes);
        out.at += piece.size();
        if (out.chunked) {
            socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        } else {
            socket->write(piece);
        }
    }
    if (out.at < out.body.size()) return;
    if (out.chunked && out.complete) socket->write("0\r\n\r\n");
    const bool hold = out.hold;
    outgoing_.erase(it);
    // The connection ends after what is sent, cut or not (without a length that is the body's
    // end), unless it is held.
    if (!hold) socket->disconnectFromHost();
}
