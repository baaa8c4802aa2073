#pragma once

#include "platform/DatagramReceiver.h"
#include "platform/Error.h"

#include <QHostAddress>
#include <functional>
#include <memory>

// The local intake of the virtual output device's PCM. It listens on a loopback address only
// and takes datagrams only from this machine, so no other host can feed sound into a cast.
// Callbacks run on the main thread.
class QVAudioUdpServer {
public:
    // waitedUs: how long the datagram waited in the socket before it was read.
    using DataReceived = std::function<void(const QByteArray& data, const QHostAddress& from, qint64 waitedUs)>;

    explicit QVAudioUdpServer(const QHostAddress& bindAddress = QHostAddress(QHostAddress::LocalHost));
    ~QVAudioUdpServer();
    QVAudioUdpServer(const QVAudioUdpServer&) = delete;
    QVAudioUdpServer& operator=(const QVAudioUdpServer&) = delete;

    // Binds the port and starts receiving; true when nothing failed.
    bool start(quint16 port, OptionalError* error);
    void setOnDataReceived(DataReceived block) { onDataReceived_ = std::move(block); }
    void sendData(const QByteArray& data, const QHostAddress& to, quint16 port);
    void stopAudioUdpServer();

    bool isRunning() const { return socket_ != nullptr; }
    quint16 localPort() const;

    // While held, datagrams wait in the socket and wake nobody until receivePending takes them.
    void holdReceiving(bool hold);
    bool isHoldingReceiving() const { return held_; }
    // Hands on every datagram that waits now.
    void receivePending();
    // Datagrams handed on since the start.
    quint64 datagramsReceived() const { return received_; }

    // One datagram as the socket delivers it.
    void didReceiveData(const QByteArray& data, const QHostAddress& from, qint64 waitedUs = 0);

private:
    QHostAddress bindAddress_;
    std::unique_ptr<DatagramReceiver> socket_;
    DataReceived onDataReceived_;
    QHostAddress lastRefused_;
    bool held_ = false;
    quint64 received_ = 0;
};
