/*
 * Receives PCM datagrams on a local port and hands those of the one accepted sender to a callback,
 * at no more than the sound's own pace. The pace is kept by a budget in microseconds: refill adds
 * the time that has passed, receivePending charges each datagram to it, and watchOrWait then
 * either watches the socket or sets a timer for when the budget is positive again.
 */
#include "cast/QVAudioUdpServer.h"

#include "platform/Clock.h"
#include "platform/Log.h"

#include <algorithm>

namespace {

// Rounds down to whole frames, so a datagram shorter than one frame costs nothing; the limit on
// datagrams per reading covers that case.
qint64 soundUs(qsizetype bytes) {
    return qint64(bytes / VirtualAudioDevice::kBytesPerFrame) * 1'000'000 / VirtualAudioDevice::kSampleRate;
}

}  // namespace

QVAudioUdpServer::QVAudioUdpServer(const QHostAddress& bindAddress) : bindAddress_(bindAddress) {}

QVAudioUdpServer::~QVAudioUdpServer() = default;

bool QVAudioUdpServer::start(quint16 port, OptionalError* error) {
    auto socket = std::make_unique<DatagramReceiver>();
    // Bound before it replaces socket_, so a failed start leaves the current socket as it was.
    OptionalError err = socket->bind(bindAddress_, port);
    if (error) *error = err;
    if (err) return false;
    socket->setOnReadable([this] { receivePending(); });
    socket_ = std::move(socket);
    refilledMs_ = Clock::current().monotonicMs();
    readableSoundUs_ = kMostSoundPerReadingUs;
    // A sender named before the start was only remembered; its filter is set on the socket now.
    if (senderPort_) takeOnlyFrom(sender_, senderPort_);
    watchOrWait();
    return true;
}

void QVAudioUdpServer::takeOnlyFrom(const QHostAddress& address, quint16 port) {
    sender_ = address;
    senderPort_ = port;
    if (!socket_) return;
    // Without the kernel's filter the check on each datagram still holds.
    if (auto err = socket_->takeOnlyFrom(address, port))
        QVLogWarn("audio intake: other senders' datagrams still reach the socket: {}", err->message);
}

void QVAudioUdpServer::stopAudioUdpServer() {
    if (!socket_) {
        QVConsole("QVAudioUdpServer is not running.");
        return;
    }
    socket_.reset();
    nextReading_.reset();
    QVConsole("QVAudioUdpServer has been stopped and unbound.");
}

quint16 QVAudioUdpServer::localPort() const { return socket_ ? socket_->localPort() : 0; }

void QVAudioUdpServer::holdReceiving(bool hold) {
    held_ = hold;
    watchOrWait();
}

void QVAudioUdpServer::refill() {
    const qint64 nowMs = Clock::current().monotonicMs();
    // With 100000 left, 150 ms later there are 250000; a long rest stops at
    // kMostSoundPerReadingUs.
    readableSoundUs_ = std::min(kMostSoundPerReadingUs, readableSoundUs_ + (nowMs - refilledMs_) * 1000);
    refilledMs_ = nowMs;
}

void QVAudioUdpServer::receivePending() {
    if (!socket_) return;
    refill();
    DatagramReceiver::Datagram d;
    // The block may stop the server.
    for (int read = 0; read < kMostDatagramsPerReading && readableSoundUs_ > 0 && socket_ && socket_->receive(d); ++read) {
        // Charged before the sender is checked, so refused datagrams use up the budget too. The
        // last one may take it below zero.
        readableSoundUs_ -= soundUs(d.data.size());
        didReceiveData(d.data, d.from, d.fromPort, d.waitedUs);
    }
    watchOrWait();
}

void QVAudioUdpServer::watchOrWait() {
    if (!socket_) return;
    const bool mayRead = readableSoundUs_ > 0;
    socket_->setWatching(!held_ && mayRead);
    // While held, the timer must not read either; receivePending is then up to the holder.
    if (held_ || mayRead) {
        if (nextReading_) nextReading_->stop();
        return;
    }
    if (!nextReading_) nextReading_ = Clock::current().createTimer();
    // At -20500 this waits 20 + 1 = 21 ms, which brings the budget to 500. Without the extra
    // millisecond a budget of 0 would be read again at once, still with nothing to spend.
    nextReading_->start(-readableSoundUs_ / 1000 + 1, false, [this] { receivePending(); });
}

void QVAudioUdpServer::didReceiveData(const QByteArray& data, const QHostAddress& from, quint16 fromPort,
                                      qint64 waitedUs) {
    // Port 0 means no sender has been named yet, and then everything is refused.
    if (!senderPort_ || from != sender_ || fromPort != senderPort_) {
        // Logged once per sender in a row, so a flood cannot flood the log too.
        if (from != lastRefused_ || fromPort != lastRefusedPort_) {
            lastRefused_ = from;
            lastRefusedPort_ = fromPort;
            QVLogWarn("audio intake: ignoring datagrams from {} port {}, which is not the virtual output device",
                      from.toString(), fromPort);
        }
        return;
    }
    ++received_;
    if (onDataReceived_) onDataReceived_(data, from, waitedUs);
}
