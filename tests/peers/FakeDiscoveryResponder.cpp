/*
 * Listens for UDP probes, records each valid datagram with its sender, and answers those that
 * equal knownProbe byte for byte. The reply is built in advance by setReplyFields, and sendReplyTo
 * can also send it unprompted. Silence suppresses only the automatic reply; the probe is still
 * counted.
 */
#include "FakeDiscoveryResponder.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

FakeDiscoveryResponder::FakeDiscoveryResponder(const QString& address, quint16 port, QObject* parent)
    : QObject(parent), address_(address), port_(port), socket_(new QUdpSocket(this)) {
    // Empty fields keep their place between colons, giving "QV:Fake Receiver:8121:::00100341:1e".
    setReplyFields({"QV", "Fake Receiver", "8121", "", "", "00100341", "1e"});
    // The sender under test binds the same port on every address; both sides share it.
    socket_->bind(QHostAddress(address), port, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint);
    connect(socket_, &QUdpSocket::readyRead, this, &FakeDiscoveryResponder::onReadyRead);
}

FakeDiscoveryResponder::~FakeDiscoveryResponder() = default;

bool FakeDiscoveryResponder::isListening() const { return socket_->state() == QAbstractSocket::BoundState; }

void FakeDiscoveryResponder::setReplyFields(const QStringList& fields) { reply_ = fields.join(u':').toUtf8(); }

void FakeDiscoveryResponder::sendReplyTo(const QHostAddress& to, quint16 port) {
    // Counts only replies the socket accepted in full.
    if (socket_->writeDatagram(reply_, to, port) == reply_.size()) ++replies_;
}

// Builds 12 + 4 + 4 + 14 + 16 = 50 bytes; 0x0e equals 14, the length of the text.
QByteArray FakeDiscoveryResponder::knownProbe() {
    QByteArray probe(12, '\0');
    probe.append(QByteArray::fromHex("0000000e"));
    probe.append(4, '\0');
    probe.append("FindTobrixBox:");
    probe.append(16, '\0');
    return probe;
}

quint16 FakeDiscoveryResponder::unusedUdpPort() {
    QUdpSocket probe;
    // Port 0 lets the system choose; probe closes on return, leaving the number free to bind.
    probe.bind(QHostAddress::AnyIPv4, 0, QUdpSocket::DontShareAddress);
    return probe.localPort();
}

void FakeDiscoveryResponder::onReadyRead() {
    while (socket_->hasPendingDatagrams()) {
        const QNetworkDatagram d = socket_->receiveDatagram();
        if (!d.isValid()) break;
        received_.append({d.data(), d.senderAddress(), quint16(d.senderPort())});
        if (d.data() != knownProbe()) continue;
        ++probes_;
        if (!silent_) sendReplyTo(d.senderAddress(), quint16(d.senderPort()));
    }
}
