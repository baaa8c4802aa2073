/*
 * Records every datagram that reaches a bound UDP socket and answers screen capture requests from
 * replies, with replied_ as the position in that script. The static helpers build the fragments a
 * test puts into replies or hands to send.
 */
#include "FakeSnapshotReceiver.h"

#include <QNetworkDatagram>
#include <QtEndian>

FakeSnapshotReceiver::FakeSnapshotReceiver(const QString& address, quint16 port) {
    socket_.bind(QHostAddress(address), port);
    QObject::connect(&socket_, &QUdpSocket::readyRead, &socket_, [this] {
        while (socket_.hasPendingDatagrams()) {
            const QNetworkDatagram d = socket_.receiveDatagram();
            requests.append(d.data());
            lastRequestPort = quint16(d.senderPort());
            // The command word is looked for at byte 20; other datagrams are recorded but do not
            // advance the script.
            if (!d.data().mid(20, 12).startsWith("getScreenCap") || replies.isEmpty()) continue;
            // With two replies, the third request gets index min(2, 1) = 1, the last one again.
            const QList<QByteArray>& reply = replies[qMin(replied_, int(replies.size()) - 1)];
            ++replied_;
            for (const QByteArray& datagram : reply) socket_.writeDatagram(datagram, d.senderAddress(), quint16(d.senderPort()));
        }
    });
}

QByteArray FakeSnapshotReceiver::fragment(const QByteArray& payload, quint32 total, quint32 index, quint32 last,
                                          quint32 rotation, quint32 type) {
    // Header bytes not written below stay zero.
    QByteArray d(44, '\0');
    auto* p = reinterpret_cast<uchar*>(d.data());
    qToBigEndian<quint32>(type, p);
    qToBigEndian<quint32>(total, p + 16);
    qToBigEndian<quint32>(index, p + 20);
    qToBigEndian<quint32>(last, p + 24);
    qToBigEndian<quint32>(quint32(payload.size()), p + 36);
    qToBigEndian<quint32>(rotation, p + 40);
    return d + payload;
}

// The size must be at least 4, or the two markers would overlap.
QByteArray FakeSnapshotReceiver::jpeg(int size, char filler) {
    QByteArray j(size, filler);
    j[0] = char(0xFF);
    j[1] = char(0xD8);
    j[size - 2] = char(0xFF);
    j[size - 1] = char(0xD9);
    return j;
}

QList<QByteArray> FakeSnapshotReceiver::fragments(const QByteArray& jpeg, int parts) {
    QList<QByteArray> out;
    const qsizetype piece = jpeg.size() / parts;
    for (int i = 0; i < parts; ++i) {
        const qsizetype from = i * piece;
        // 10 bytes in 3 parts become 3, 3 and 4, since a length of -1 takes the rest; each
        // fragment carries 2 as its last index.
        out.append(fragment(jpeg.mid(from, i + 1 == parts ? -1 : piece), quint32(jpeg.size()), quint32(i),
                            quint32(parts - 1)));
    }
    return out;
}

void FakeSnapshotReceiver::send(const QList<QByteArray>& datagrams, const QHostAddress& to, quint16 port) {
    for (const QByteArray& d : datagrams) socket_.writeDatagram(d, to, port);
}
