/*
 * Accepts TCP connections, cuts the incoming bytes into RTSP requests and records each one before
 * answering it. onReadyRead() parses and stores, answer() picks the body, and send() either writes
 * the reply or adds it to the held bytes. One connection is current at a time: a newer one takes
 * its place and starts with an empty parse buffer. Malformed input is noted in protocolErrors and
 * parsing goes on, so a test can look at both lists afterwards.
 */
#include "FakeMirrorReceiver.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <plist/plist.h>
#include <cstdlib>

namespace {

// Copies the tree recursively into Qt values, so the result outlives the node, which stays the
// caller's to free. A null node gives an invalid QVariant, and a type without a case becomes the
// string "<other>".
QVariant fromPlist(plist_t node) {
    if (!node) return {};
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!key) break;
            map.insert(QString::fromUtf8(key), fromPlist(value));
            // The key is a copy the caller must free, while the value still belongs to the
            // dictionary and must not be freed here.
            free(key);
        }
        free(it);
        return map;
    }
    case PLIST_ARRAY: {
        QVariantList list;
        for (uint32_t i = 0; i < plist_array_get_size(node); ++i) list << fromPlist(plist_array_get_item(node, i));
        return list;
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // The number is kept as signed 64-bit, so a value above 2^63 - 1 comes out negative.
        return qint64(v);
    }
    case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        return bool(v);
    }
    case PLIST_DATA: {
        uint64_t n = 0;
        const char* p = plist_get_data_ptr(node, &n);
        // The pointer leads into the node's own storage; QByteArray copies the bytes, so they
        // survive plist_free().
        return QByteArray(p, qsizetype(n));
    }
    case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        QString out = QString::fromUtf8(s);
        free(s);
        return out;
    }
    default:
        return QStringLiteral("<other>");
    }
}

// The fake reads bodies with its own decoder, so that a fault shared by the application's
// builder and reader still shows.
QVariant decodePlist(const QByteArray& bytes) {
    // Stays null when the bytes do not parse, which makes the decoded value an invalid QVariant.
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
    const QVariant out = fromPlist(root);
    if (root) plist_free(root);
    return out;
}

}  // namespace

qint64 FakeMirrorReceiver::Request::streamType() const {
    // A null or non-dictionary plist converts to an empty map, so it ends at -1 like a body
    // without streams.
    const QVariantList streams = plist.toMap().value("streams").toList();
    if (streams.isEmpty()) return -1;
    const QVariant t = streams.first().toMap().value("type");
    return t.isValid() ? t.toLongLong() : -1;
}

FakeMirrorReceiver::FakeMirrorReceiver(const QHostAddress& address, quint16 port, QObject* parent)
    : QObject(parent), address_(address), server_(new QTcpServer(this)) {
    // A failed listen is not reported from here; isListening() tells.
    server_->listen(address, port);
    connect(server_, &QTcpServer::newConnection, this, &FakeMirrorReceiver::onNewConnection);
}

FakeMirrorReceiver::~FakeMirrorReceiver() = default;

bool FakeMirrorReceiver::isListening() const { return server_->isListening(); }
quint16 FakeMirrorReceiver::port() const { return server_->serverPort(); }

QByteArray FakeMirrorReceiver::reply(int cseq, const QByteArray& body) {
    QByteArray out = "RTSP/1.0 200 OK\r\nCSeq: " + QByteArray::number(cseq) + "\r\nServer: FakeMirror/1.0\r\n";
    if (!body.isEmpty()) out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += "\r\n";
    return out + body;
}

QStringList FakeMirrorReceiver::methods() const {
    QStringList out;
    for (const auto& r : requests) out << r.method;
    return out;
}

int FakeMirrorReceiver::count(const QString& method) const {
    int n = 0;
    for (const auto& r : requests) n += r.method == method;
    return n;
}

void FakeMirrorReceiver::onNewConnection() {
    while (QTcpSocket* s = server_->nextPendingConnection()) {
        ++accepted_;
        if (connection_) connection_->deleteLater();
        connection_ = s;
        // Half a request from the replaced connection must not be glued to the first bytes of the
        // new one. Held replies are not cleared here.
        buffer_.clear();
        peerClosed_ = false;
        connect(s, &QTcpSocket::readyRead, this, &FakeMirrorReceiver::onReadyRead);
        connect(s, &QTcpSocket::disconnected, this, [this, s] {
            // The replaced socket may disconnect later than the new one arrives; the comparison
            // keeps that from marking the new connection as closed.
            if (s == connection_) peerClosed_ = true;
        });
    }
}

void FakeMirrorReceiver::onReadyRead() {
    if (!connection_) return;
    buffer_ += connection_->readAll();
    for (;;) {
        const qsizetype end = buffer_.indexOf("\r\n\r\n");
        if (end < 0) return;
        // Taking two bytes past the end keeps the CR LF of the last header, so each line can be
        // checked for its CR. "A\r\nB\r\n" splits into "A\r", "B\r" and an empty item, which is
        // dropped next.
        QList<QByteArray> lines = buffer_.left(end + 2).split('\n');
        lines.removeLast();  // what follows the last CR LF
        Request r;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        if (first.size() != 3 || first[2] != "RTSP/1.0") protocolErrors << "bad request line: " + lines.value(0);
        r.method = QString::fromUtf8(first.value(0));
        r.url = QString::fromUtf8(first.value(1));
        for (int i = 1; i < lines.size(); ++i) {
            if (!lines[i].endsWith('\r')) protocolErrors << "line without CR";
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(": ");
            if (colon < 0) {
                protocolErrors << "bad header: " + line;
                continue;
            }
            r.headers.insert(QString::fromUtf8(line.left(colon)), QString::fromUtf8(line.mid(colon + 2)));
        }
        const qint64 length = r.headers.value("Content-Length", "0").toLongLong();
        // Nothing has left the buffer yet, so the next readyRead parses this request again from
        // its start. With the blank line found at 100 and a length of 50, 154 bytes are needed.
        if (buffer_.size() < end + 4 + length) return;
        r.body = buffer_.mid(end + 4, length);
        // What remains is the start of the next request, which the loop goes on to when several
        // arrive in one read.
        buffer_.remove(0, end + 4 + length);
        bool ok = false;
        r.cseq = r.headers.value("CSeq").toInt(&ok);
        if (!ok) protocolErrors << "request without CSeq";
        if (!r.body.isEmpty()) {
            if (!r.body.startsWith("bplist00")) protocolErrors << "body is not a binary property list";
            r.plist = decodePlist(r.body);
        }
        requests << r;
        // A silent receiver has still recorded the request by now.
        if (!silent_) answer(r);
    }
}

void FakeMirrorReceiver::answer(const Request& r) {
    QByteArray body;
    if (r.method == "SETUP" && r.streamType() == 96) {
        plist_t root = plist_new_dict();
        plist_t streams = plist_new_array();
        plist_t stream = plist_new_dict();
        plist_dict_set_item(stream, "dataPort", plist_new_uint(uint64_t(audioDataPort_)));
        // Appending and setting hand each node to its parent, so freeing the root below releases
        // the whole tree.
        plist_array_append_item(streams, stream);
        plist_dict_set_item(root, "streams", streams);
        char* bin = nullptr;
        uint32_t n = 0;
        plist_to_bin(root, &bin, &n);
        body = QByteArray(bin, qsizetype(n));
        plist_to_bin_free(bin);
        plist_free(root);
    } else if (r.method == "OPTIONS" && !optionsBodies_.isEmpty()) {
        // Each queued body is used once; with the queue empty, OPTIONS gets a reply without a
        // body.
        body = optionsBodies_.takeFirst();
    }
    send(reply(r.cseq, body));
}

void FakeMirrorReceiver::send(const QByteArray& bytes) {
    // Held replies run together in one byte string without marks between them, which lets
    // releaseHeld() merge several or cut one anywhere. Switching the hold off does not send what
    // is already held.
    if (hold_) {
        held_ += bytes;
        return;
    }
    if (connection_) connection_->write(bytes);
}

void FakeMirrorReceiver::releaseHeld(qsizetype count) {
    // With 120 bytes held, a count of 50 writes 50 and leaves 70; a count of 500 is cut to 120.
    const qsizetype n = count < 0 ? held_.size() : std::min(count, held_.size());
    if (connection_ && n > 0) {
        connection_->write(held_.left(n));
        // Hands the piece to the system at once, so that it does not wait in Qt's buffer and join
        // the next one.
        connection_->flush();
    }
    // The bytes leave the store even when there is no connection to write them to.
    held_.remove(0, n);
}

void FakeMirrorReceiver::closeConnection() {
    if (connection_) connection_->close();
}
