#include "cast/QVAudioUdpServer.h"

#include "platform/Log.h"

QVAudioUdpServer::QVAudioUdpServer(const QHostAddress& bindAddress)
    : bindAddress_(bindAddress), socket_(std::make_unique<AsyncUdpSocket>(this)) {}

QVAudioUdpServer::~QVAudioUdpServer() {
    if (socket_) socket_->setDelegate(nullptr);
}

bool QVAudioUdpServer::start(quint16 port, OptionalError* error) {
    if (!socket_) socket_ = std::make_unique<AsyncUdpSocket>(this);
    OptionalError err = socket_->bindToPort(port, bindAddress_);
    if (!err) err = socket_->beginReceiving();
    if (error) *error = err;
    return !err;
}

void QVAudioUdpServer::sendData(const QByteArray& data, const QHostAddress& to, quint16 port) {
    if (socket_) socket_->sendData(data, to.toString(), port, 0);
}

void QVAudioUdpServer::stopAudioUdpServer() {
    if (!socket_) {
        QVConsole("QVAudioUdpServer is not running.");
        return;
    }
    socket_->setDelegate(nullptr);
    socket_->close();
    socket_.reset();
    QVConsole("QVAudioUdpServer has been stopped and unbound.");
}

quint16 QVAudioUdpServer::localPort() const { return socket_ ? socket_->localPort() : 0; }

void QVAudioUdpServer::udpSocketDidReceiveData(AsyncUdpSocket*, const QByteArray& data, const QHostAddress& from,
                                               quint16) {
    if (!from.isLoopback()) {
        // Logged once per sender in a row, so a flood cannot flood the log too.
        if (from != lastRefused_) {
            lastRefused_ = from;
            QVLogWarn("audio intake: ignoring datagrams from {}, which is not this machine", from.toString());
        }
        return;
    }
    if (onDataReceived_) onDataReceived_(data, from);
}
