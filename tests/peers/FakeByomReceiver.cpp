/*
 * Cuts each connection's byte stream into requests, parses their numeric headers, and answers
 * through script or with an empty 200 reply. Partial input waits in pending_ per socket, while
 * client_ follows the newest connection and is the one push writes to. A request is recorded
 * before script runs, so the script can already find it in requests().
 */
#include "peers/FakeByomReceiver.h"

#include <QRegularExpression>

namespace {

// Returns -1 when the header is absent. The name must start a line, so "CSeq" does not match
// inside "X-CSeq: 3".
int headerValue(const QByteArray& head, const char* name) {
    const QRegularExpression re(QStringLiteral("(?:^|\\r\\n)%1: (-?\\d+)").arg(QLatin1String(name)));
    const QRegularExpressionMatch m = re.match(QString::fromLatin1(head));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

}  // namespace

FakeByomReceiver::FakeByomReceiver(const QString& address)
    : address_(address), listener_(address, 0, [this](QTcpSocket* sock, int index) {
          client_ = sock;
          QObject::connect(sock, &QTcpSocket::readyRead, [this, sock, index] { onReadyRead(sock, index); });
          QObject::connect(sock, &QTcpSocket::disconnected, [this] { ++closed_; });
      }) {}

FakeByomReceiver::~FakeByomReceiver() = default;

QByteArray FakeByomReceiver::reply(int cseq, const QByteArray& json) {
    QByteArray r = "RTSP/1.0 200 OK\r\nCSeq: " + QByteArray::number(cseq) + "\r\n";
    if (!json.isEmpty()) r += "Content-Length: " + QByteArray::number(json.size()) + "\r\n";
    return r + "\r\n" + json;
}

QList<FakeByomReceiver::Request> FakeByomReceiver::requestsOn(int connection) const {
    QList<Request> out;
    for (const Request& r : requests_) {
        if (r.connection == connection) out.append(r);
    }
    return out;
}

void FakeByomReceiver::push(const QByteArray& bytes) {
    if (!client_) return;
    client_->write(bytes);
    client_->flush();
}

void FakeByomReceiver::onReadyRead(QTcpSocket* sock, int index) {
    QByteArray& pending = pending_[sock];
    pending.append(sock->readAll());
    for (;;) {
        const qsizetype end = pending.indexOf("\r\n\r\n");
        if (end < 0) return;
        const QByteArray head = pending.left(end);
        // A missing Content-Length gives -1, read here as no body; the record below keeps the -1.
        const int length = qMax(0, headerValue(head, "Content-Length"));
        // The 4 is the empty line's "\r\n\r\n": with end = 60 and a 20-byte body, 84 bytes are
        // needed. Until then pending is left whole and the header is parsed again on the next
        // read.
        if (pending.size() < end + 4 + length) return;
        Request r;
        r.connection = index;
        r.requestLine = head.left(head.indexOf("\r\n"));
        r.method = r.requestLine.left(r.requestLine.indexOf(' '));
        r.cseq = headerValue(head, "CSeq");
        r.version = headerValue(head, "Version");
        r.command = headerValue(head, "Command");
        r.contentLength = headerValue(head, "Content-Length");
        r.body = pending.mid(end + 4, length);
        pending.remove(0, end + 4 + length);
        requests_.append(r);
        if (!PeerListener::answer(sock, script ? script(r) : std::optional<QByteArray>(reply(r.cseq)))) return;
    }
}
