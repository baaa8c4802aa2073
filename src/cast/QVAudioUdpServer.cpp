#include "cast/QVAudioUdpServer.h"

#include "platform/Log.h"

QVAudioUdpServer::QVAudioUdpServer(const QHostAddress& bindAddress) : bindAddress_(bindAddress) {}

QVAudioUdpServer::~QVAudioUdpServer() = default;

bool QVAudioUdpServer::start(quint16 port, OptionalError* error) {
    auto socket = std::make_unique<DatagramReceiver>();
    OptionalError err = socket->bind(bindAddress_, port);
    if (error) *error = err;
    if (err) return false;
    socket->setWatching(!held_);
    socket->setOnReadable([this] { receivePending(); });
    socket_ = std::move(socket);
    return true;
}

void QVAudioUdpServer::sendData(const QByteArray& data, const QHostAddress& to, quint16 port) {
    if (socket_) socket_->send(data, to, port);
}

void QVAudioUdpServer::stopAudioUdpServer() {
    if (!socket_) {
        QVConsole("QVAudioUdpServer is not running.");
        return;
    }
    socket_.reset();
    QVConsole("QVAudioUdpServer has been stopped and unbound.");
}

quint16 QVAudioUdpServer::localPort() const { return socket_ ? socket_->localPort() : 0; }

void QVAudioUdpServer::holdReceiving(bool hold) {
    held_ = hold;
    if (socket_) socket_->setWatching(!hold);
}

void QVAudioUdpServer::receivePending() {
    DatagramReceiver::Datagram d;
    // The block may stop the server.
    while (socket_ && socket_->receive(d)) didReceiveData(d.data, d.from, d.waitedUs);
}

void QVAudioUdpServer::didReceiveData(const QByteArray& data, const QHostAddress& from, qint64 waitedUs) {
    if (!from.isLoopback()) {
        // Logged once per sender in a row, so a flood cannot flood the log too.
        if (from != lastRefused_) {
            lastRefused_ = from;
            QVLogWarn("audio intake: ignoring datagrams from {}, which is not this machine", from.toString());
        }
        return;
    }
    ++received_;
    if (onDataReceived_) onDataReceived_(data, from, waitedUs);
}
