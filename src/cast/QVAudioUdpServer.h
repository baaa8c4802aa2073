#pragma once

#include "platform/DatagramReceiver.h"
#include "platform/Error.h"
#include "platform/VirtualAudioDevice.h"

#include <QHostAddress>
#include <functional>
#include <memory>

class Timer;

// The local intake of the virtual output device's PCM. It listens on a loopback address only,
// holds its port alone and takes datagrams only from the device's forwarder (takeOnlyFrom), so no
// other program or account can feed sound into a cast or crowd the device's sound out. It reads
// at most the sound of the time since its last reading, so neither a flood nor a backlog holds up
// the thread, and what it hands on never runs ahead of the sound's pace by more than that bound.
// Callbacks run on the main thread.
class QVAudioUdpServer {
public:
    // waitedUs: how long the datagram waited in the socket before it was read.
    using DataReceived = std::function<void(const QByteArray& data, const QHostAddress& from, qint64 waitedUs)>;

    // The most sound one reading takes (after a rest or a hold-up): a little less than the
    // device's datagrams that a socket holds by default (25, 0.54 s), so a hold-up's backlog is
    // read at once and leaves no lasting delay behind.
    static constexpr qint64 kMostSoundPerReadingUs = 500'000;
    // The most datagrams one reading takes, whatever their size: those of the sound above, and
    // one more begun.
    static constexpr int kMostDatagramsPerReading =
        int(kMostSoundPerReadingUs * VirtualAudioDevice::kSampleRate / 1'000'000 /
            (VirtualAudioDevice::kMaxDatagramBytes / VirtualAudioDevice::kBytesPerFrame)) + 2;

    explicit QVAudioUdpServer(const QHostAddress& bindAddress = QHostAddress(QHostAddress::LocalHost));
    ~QVAudioUdpServer();
    QVAudioUdpServer(const QVAudioUdpServer&) = delete;
    QVAudioUdpServer& operator=(const QVAudioUdpServer&) = delete;

    // Binds the port and starts receiving; true when nothing failed.
    bool start(quint16 port, OptionalError* error);
    // From now on only datagrams from address:port are handed on (the kernel drops the others
    // once the server runs); until it is called, none is.
    void takeOnlyFrom(const QHostAddress& address, quint16 port);
    void setOnDataReceived(DataReceived block) { onDataReceived_ = std::move(block); }
    void stopAudioUdpServer();

    bool isRunning() const { return socket_ != nullptr; }
    quint16 localPort() const;

    // While held, datagrams wait in the socket and wake nobody until receivePending takes them.
    void holdReceiving(bool hold);
    bool isHoldingReceiving() const { return held_; }
    // Hands on what waits now, up to the bounds above; the rest waits for the next reading.
    void receivePending();
    // Datagrams handed on since the start.
    quint64 datagramsReceived() const { return received_; }

    // One datagram as the socket delivers it.
    void didReceiveData(const QByteArray& data, const QHostAddress& from, quint16 fromPort, qint64 waitedUs = 0);

private:
    // Adds the sound of the time since the last call to what a reading may take.
    void refill();
    // Watched while not held and a reading may take something; when it may not, a reading comes
    // once it may again.
    void watchOrWait();

    QHostAddress bindAddress_;
    std::unique_ptr<DatagramReceiver> socket_;
    DataReceived onDataReceived_;
    QHostAddress sender_;
    quint16 senderPort_ = 0;
    QHostAddress lastRefused_;
    quint16 lastRefusedPort_ = 0;
    bool held_ = false;
    quint64 received_ = 0;
    // The sound the next reading may take (negative after a datagram took more than was left).
    qint64 readableSoundUs_ = kMostSoundPerReadingUs;
    qint64 refilledMs_ = 0;
    std::unique_ptr<Timer> nextReading_;
};
