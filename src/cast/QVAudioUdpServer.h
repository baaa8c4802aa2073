#pragma once

#include "platform/Error.h"
#include "support/AsyncUdpSocket.h"

#include <QHostAddress>
#include <functional>
#include <memory>

// The local intake of the virtual output device's PCM. It listens on a loopback address only
// and takes datagrams only from this machine, so no other host can feed sound into a cast.
// Callbacks run on the main thread.
class QVAudioUdpServer : public AsyncUdpSocketDelegate {
public:
    using DataReceived = std::function<void(const QByteArray& data, const QHostAddress& from)>;

    explicit QVAudioUdpServer(const QHostAddress& bindAddress = QHostAddress(QHostAddress::LocalHost));
    ~QVAudioUdpServer() override;
    QVAudioUdpServer(const QVAudioUdpServer&) = delete;
    QVAudioUdpServer& operator=(const QVAudioUdpServer&) = delete;

    // Binds the port and starts receiving; true when nothing failed.
    bool start(quint16 port, OptionalError* error);
    void setOnDataReceived(DataReceived block) { onDataReceived_ = std::move(block); }
    void sendData(const QByteArray& data, const QHostAddress& to, quint16 port);
    void stopAudioUdpServer();

    bool isRunning() const { return socket_ != nullptr; }
    quint16 localPort() const;

    void udpSocketDidReceiveData(AsyncUdpSocket* sock, const QByteArray& data, const QHostAddress& from,
                                 quint16 fromPort) override;

private:
    QHostAddress bindAddress_;
    std::unique_ptr<AsyncUdpSocket> socket_;
    DataReceived onDataReceived_;
    QHostAddress lastRefused_;
};
