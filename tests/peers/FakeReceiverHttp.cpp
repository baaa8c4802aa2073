/*
 * Collects each connection's bytes in pending_ until a request's head and announced body are
 * complete, records the request, and plays out the answer scripted for its target. One-time
 * answers are used up before the standing one is consulted. Truncated and raw replies end with a
 * close, hanging sockets wait in hanging_ for failHanging or sendToHanging, and endless and
 * stalled ones last until the client leaves.
 */
#include "FakeReceiverHttp.h"

#include <algorithm>
#include <memory>
#include <utility>

FakeReceiverHttp::FakeReceiverHttp(const QString& address, quint16 port)
    : address_(address), listener_(address, port, [this](QTcpSocket* sock, int) {
          QObject::connect(sock, &QTcpSocket::readyRead, [this, sock] { serve(sock); });
      }) {}

FakeReceiverHttp::~FakeReceiverHttp() = default;

void FakeReceiverHttp::serve(QTcpSocket* sock) {
    QByteArray& buf = pending_[sock];
    buf.append(sock->readAll());
    const qsizetype headEnd = buf.indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    const QList<QByteArray> lines = buf.left(headEnd).split('\n');
    // Stays 0 without the header, so such a request is complete at its empty line.
    qint64 contentLength = 0;
    for (const QByteArray& l : lines.mid(1)) {
        // 15 is the length of the lowercase name with its colon; trimming also drops the CR that
        // splitting at LF left behind.
        if (l.toLower().startsWith("content-length:")) contentLength = l.mid(15).trimmed().toLongLong();
    }
    // A head ending at offset 80 with a length of 10 needs 80 + 4 + 10 = 94 bytes; until then the
    // bytes stay in pending_ for the next readyRead.
    if (buf.size() < headEnd + 4 + contentLength) return;
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    Request req;
    req.method = requestLine.value(0);
    req.target = QString::fromUtf8(requestLine.value(1));
    req.body = buf.mid(headEnd + 4, contentLength);
    req.raw = buf.left(headEnd + 4 + contentLength);
    buf.clear();
    requests_.append(req);

    Response r;
    r.status = 404;
    if (!once_.value(req.target).isEmpty()) r = once_[req.target].takeFirst();
    else if (standing_.contains(req.target)) r = standing_.value(req.target);

    switch (r.kind) {
    case Response::Close:
        sock->abort();
        return;
    case Response::Truncate:
        sock->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial");
        sock->flush();
        sock->disconnectFromHost();
        return;
    case Response::Hang:
        hanging_.append(sock);
        return;
    case Response::EndlessBody:
    case Response::EndlessHead: {
        const bool head = r.kind == Response::EndlessHead;
        QByteArray piece;
        while (piece.size() < 64 * 1024) piece += head ? QByteArray("X-Filler: ") + QByteArray(100, 'h') + "\r\n" : QByteArray(1024, 'b');
        // Neither form ever finishes: the first lacks the empty line that ends a head, the second
        // has no length, so only a close would end its body.
        sock->write(head ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        // Kept a little ahead of the client: what it takes is what was written less what waits.
        auto feed = [this, sock, piece](qint64 written) {
            endlessTaken_ += written;
            while (sock->bytesToWrite() < 256 * 1024) sock->write(piece);
        };
        QObject::connect(sock, &QTcpSocket::bytesWritten, sock, feed);
        // A client that goes away shows as a reset or an end, whichever the socket sees first.
        auto ended = std::make_shared<bool>(false);
        // A reset can raise both signals, so the shared flag lets only the first one count.
        auto end = [this, ended] {
            if (!std::exchange(*ended, true)) ++endlessClosed_;
        };
        QObject::connect(sock, &QTcpSocket::disconnected, sock, end);
        QObject::connect(sock, &QTcpSocket::errorOccurred, sock, end);
        // Fills the queue once by hand; from then on bytesWritten keeps it going.
        feed(0);
        return;
    }
    case Response::Raw:
        if (r.trickleBytes > 0) return trickle(sock, r.body, r.trickleBytes);
        sock->write(r.body);
        sock->flush();
        sock->disconnectFromHost();
        return;
    case Response::Stall: {
        sock->write(r.body);
        sock->flush();
        auto ended = std::make_shared<bool>(false);
        auto end = [this, ended] {
            if (!std::exchange(*ended, true)) ++stalledClosed_;
        };
        QObject::connect(sock, &QTcpSocket::disconnected, sock, end);
        QObject::connect(sock, &QTcpSocket::errorOccurred, sock, end);
        return;
    }
    case Response::Answer:
        break;
    }
    // With an announced length of, say, 5000, only the head goes out and the socket stays open, so
    // the client waits for a body.
    const qint64 length = r.announcedLength >= 0 ? r.announcedLength : r.body.size();
    QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + (r.status == 200 ? " OK" : " Error") + "\r\n";
    out += "Content-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n";
    if (r.announcedLength < 0) out += r.body;
    sock->write(out);
    sock->flush();
    if (r.announcedLength < 0) sock->disconnectFromHost();
}

void FakeReceiverHttp::trickle(QTcpSocket* sock, const QByteArray& reply, qsizetype bytes) {
    // Each byte a segment of its own.
    sock->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    auto sent = std::make_shared<qsizetype>(0);
    const qsizetype ones = std::min(bytes, reply.size());
    // For a 10-byte reply with 3 single bytes, sent runs 1, 2, 3, then the other 7 bytes go in one
    // write and it becomes 11. Being past the size, that value makes later bytesWritten signals do
    // nothing, even when the whole reply went out singly.
    auto next = [sock, reply, ones, sent] {
        if (*sent > reply.size()) return;
        if (*sent < ones) {
            sock->write(reply.mid((*sent)++, 1));
            return;
        }
        *sent = reply.size() + 1;
        sock->write(reply.mid(ones));
        sock->flush();
        sock->disconnectFromHost();
    };
    QObject::connect(sock, &QTcpSocket::bytesWritten, sock, next);
    next();
}

void FakeReceiverHttp::sendToHanging(const QByteArray& bytes) {
    for (QTcpSocket* sock : std::as_const(hanging_)) {
        sock->write(bytes);
        sock->flush();
    }
}

void FakeReceiverHttp::failHanging() {
    for (QTcpSocket* sock : hanging_) {
        sock->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial");
        sock->flush();
        sock->disconnectFromHost();
    }
    // Emptied so that later calls do not reach sockets already told to close.
    hanging_.clear();
}

int FakeReceiverHttp::count(const QString& target) const {
    int n = 0;
    for (const Request& r : requests_) n += r.target == target;
    return n;
}
