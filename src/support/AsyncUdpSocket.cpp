/*
 * Sends and receives single datagrams through a QUdpSocket that is created on first need and
 * dropped by close(). Receiving takes both a bind and beginReceiving(), in either order; datagrams
 * then go to the delegate one by one until receiving is paused. Send results are reported from
 * inside sendData() itself. After a close, the next bind or send makes a new socket.
 */
#include "support/AsyncUdpSocket.h"

#include "platform/Log.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QUdpSocket>

AsyncUdpSocket::AsyncUdpSocket(AsyncUdpSocketDelegate* delegate, QObject* parent)
    : QObject(parent), delegate_(delegate) {}

// Only the signals are cut here; the socket is a child and goes with this object. The delegate
// gets no close report.
AsyncUdpSocket::~AsyncUdpSocket() {
    if (socket_) QObject::disconnect(socket_, nullptr, this, nullptr);
}

void AsyncUdpSocket::ensureSocket() {
    if (socket_) return;
    socket_ = new QUdpSocket(this);
    connect(socket_, &QUdpSocket::readyRead, this, &AsyncUdpSocket::onReadyRead);
}

// A bind the system refuses leaves the socket unbound, so another port can be tried. To move a
// bound socket, close() it first.
OptionalError AsyncUdpSocket::bindToPort(quint16 port, const QHostAddress& address, PortSharing sharing) {
    ensureSocket();
    if (socket_->state() == QAbstractSocket::BoundState) {
        return Error{"AsyncUdpSocketErrorDomain", 2, "Cannot bind a socket more than once"};
    }
    const QUdpSocket::BindMode mode = sharing == PortSharing::Shared
                                          ? QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint
                                          : QUdpSocket::DontShareAddress;
    if (!socket_->bind(address, port, mode)) {
        return Error{"AsyncUdpSocketErrorDomain", 1, socket_->errorString()};
    }
    return std::nullopt;
}

OptionalError AsyncUdpSocket::enableBroadcast(bool enable) {
    // Qt's IPv4 UDP sockets may send to broadcast addresses; this records the wish.
    broadcast_ = enable;
    return std::nullopt;
}

void AsyncUdpSocket::sendData(const QByteArray& data, const QString& host, quint16 port, qint64 tag) {
    ensureSocket();
    // Only numeric addresses work: QHostAddress does not look up names, so a host name gives a
    // null address and is reported as an invalid destination.
    const QHostAddress to(host);
    QPointer<AsyncUdpSocket> self(this);
    if (to.isNull() || port == 0) {
        if (delegate_) delegate_->udpSocketDidNotSendData(this, tag, Error{"AsyncUdpSocketErrorDomain", 2, "Invalid destination"});
        return;
    }
    if (!broadcast_ && to == QHostAddress::Broadcast) {
        if (delegate_) {
            delegate_->udpSocketDidNotSendData(this, tag, Error{kPosixErrorDomain, 13, "Broadcast not enabled on this socket"});
        }
        return;
    }
    const qint64 sent = socket_->writeDatagram(data, to, port);
    // The delegate or this object may have gone during the write.
    if (!self || !delegate_) return;
    // A failed write returns -1 and takes the error branch. An empty datagram gives 0 for a size
    // of 0 and counts as sent.
    if (sent == data.size()) {
        delegate_->udpSocketDidSendData(this, tag);
    } else {
        delegate_->udpSocketDidNotSendData(this, tag, Error{"AsyncUdpSocketErrorDomain", 1, socket_->errorString()});
    }
}

OptionalError AsyncUdpSocket::beginReceiving() {
    ensureSocket();
    receiving_ = true;
    // Before the bind nothing can be pending (and Qt warns when asked): the first datagram after
    // it raises readyRead.
    if (socket_->state() == QAbstractSocket::BoundState && socket_->hasPendingDatagrams()) QMetaObject::invokeMethod(this, [this] { onReadyRead(); }, Qt::QueuedConnection);
    return std::nullopt;
}

// Also stops a running delivery loop after the current datagram. Later ones wait in the system's
// buffer, which drops new arrivals when full.
void AsyncUdpSocket::pauseReceiving() { receiving_ = false; }

void AsyncUdpSocket::onReadyRead() {
    QPointer<AsyncUdpSocket> self(this);
    // The size asked tells whether one is there, so each datagram costs one look and one read.
    qint64 size = 0;
    // Everything is checked again on each pass, because the delegate may pause, close or delete
    // this object. The size test is >= 0 since an empty datagram has size 0; -1 means none is
    // waiting.
    while (self && socket_ && receiving_ && socket_->state() == QAbstractSocket::BoundState &&
           (size = socket_->pendingDatagramSize()) >= 0) {
        const QNetworkDatagram d = socket_->receiveDatagram(size);
        if (!d.isValid()) break;
        if (delegate_) delegate_->udpSocketDidReceiveData(this, d.data(), d.senderAddress(), quint16(d.senderPort()));
    }
}

// May be called from a receive callback: deleteLater() keeps the QUdpSocket alive until its signal
// has returned, and the null socket_ ends the loop. Closing twice reports once. The broadcast
// setting is kept, but receiving must be started again.
void AsyncUdpSocket::close() {
    if (!socket_) return;
    QObject::disconnect(socket_, nullptr, this, nullptr);
    socket_->close();
    socket_->deleteLater();
    socket_ = nullptr;
    receiving_ = false;
    if (delegate_) delegate_->udpSocketDidClose(this, std::nullopt);
}

// Also true before the first bind, send or other call that creates the socket.
bool AsyncUdpSocket::isClosed() const { return !socket_; }
quint16 AsyncUdpSocket::localPort() const { return socket_ ? socket_->localPort() : 0; }
QHostAddress AsyncUdpSocket::localAddress() const { return socket_ ? socket_->localAddress() : QHostAddress(); }
