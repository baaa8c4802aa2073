/*
 * Turns the PCM datagrams of the virtual output device into evenly paced RTP packets. A datagram
 * goes through onPcm() to the resampler and encoder, whose units come back in gotAACEncodedData()
 * and queue in waiting_. sendDue() sends those whose turn has come and sets the timer for the
 * next; onTurn() then reads the intake and calls it again. Everything shares the cadence state
 * without locks, so it must stay on one thread.
 */
#include "cast/AudioStream.h"

#include "cast/QVAudioResampleHandle.h"
#include "cast/QVAudioUdpServer.h"
#include "platform/Clock.h"
#include "platform/Log.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

quint16& virtualDeviceSourcePort() {
    static quint16 port = 0;
    return port;
}

}  // namespace

void AudioStream::setVirtualDeviceSourcePort(quint16 port) { virtualDeviceSourcePort() = port; }

AudioStream::AudioStream(quint16 port, const QHostAddress& bindAddress)
    : port_(port), bindAddress_(bindAddress), multiDelegate_(std::make_shared<AudioStreamMultiDelegate>()) {}

// The encoder and the server both call back into this object, so both are detached before the
// members are destroyed.
AudioStream::~AudioStream() {
    if (fdkEncoder_) fdkEncoder_->setDelegate(nullptr);
    if (audioUdpServer_) audioUdpServer_->setOnDataReceived(nullptr);
}

void AudioStream::start() {
    fdkEncoder_ = std::make_unique<FdkAACEncoder>();
    fdkEncoder_->setDelegate(this);

    doraZivuvResampleHandle_ = std::make_unique<QVAudioResampleHandle>();
    // Rate and channels stay the same; only the sample width changes, so an 8-byte float frame
    // becomes a 4-byte integer one.
    doraZivuvResampleHandle_->initWithInputSampleRate(44100, 2, 32, QVAudioResampleHandle::kFormatFloat, 44100, 2, 16,
                                                      QVAudioResampleHandle::kFormatSignedInteger);

    audioUdpServer_ = std::make_unique<QVAudioUdpServer>(bindAddress_);
    // Read once per start(), so a port set later does not affect a stream already running.
    if (const quint16 source = virtualDeviceSourcePort())
        audioUdpServer_->takeOnlyFrom(QHostAddress(QHostAddress::LocalHost), source);
    OptionalError error;
    if (audioUdpServer_->start(port_, &error)) {
        QVConsole("QVAudioUdpServer started on port {}", port_);
    } else {
        QVConsole("Failed to start QVAudioUdpServer : {}", error ? error->message : QString());
    }
    // The server belongs to the stream, so the block never outlives it.
    audioUdpServer_->setOnDataReceived(
        [this](const QByteArray& data, const QHostAddress&, qint64 waitedUs) { onPcm(data, waitedUs); });
}

void AudioStream::onPcm(const QByteArray& data, qint64 waitedUs) {
    const QByteArray pcm = doraZivuvResampleHandle_ ? doraZivuvResampleHandle_->resamplePCMData3(data) : QByteArray();
    if (pcm.isNull()) return;
    if (pauseCast_) return;
    if (!fdkEncoder_) return;
    // Set only around encode(), so that gotAACEncodedData() can date the units of this datagram
    // back to its arrival.
    pcmWaitedUs_ = waitedUs;
    fdkEncoder_->encode(pcm);
    pcmWaitedUs_.reset();
}

void AudioStream::stop() {
    // Comes before the timer is stopped, because units given out here pass through sendDue(),
    // which may start it again.
    if (fdkEncoder_) fdkEncoder_->finish();
    // Nothing follows the last units: they do not wait for their turn.
    if (turnTimer_) turnTimer_->stop();
    expectingUnits_ = false;
    while (!waiting_.empty()) sendOldest();
    if (audioUdpServer_) audioUdpServer_->stopAudioUdpServer();
}

void AudioStream::gotAACEncodedData(const QByteArray& accessUnit) {
    // One no packet can hold is dropped at once and takes no turn.
    if (accessUnit.size() > kMaxAccessUnitBytes) {
        RTPPackAndSend(reinterpret_cast<const uint8_t*>(accessUnit.constData()), qint32(accessUnit.size()));
        return;
    }
    const qint64 nowUs = Clock::current().monotonicMs() * 1000;
    // Arrival time less the unit's place in the sound: units arriving exactly on pace all give the
    // same value, and a late one gives a larger value.
    const qint64 cameUs = nowUs - pcmWaitedUs_.value_or(0) - soundUs(units_);
    // The first unit fills every slot, so the maximum below never reads an unset one.
    if (units_ == 0) recentUs_.fill(cameUs);
    recentUs_[size_t(units_ % qint64(kRecentUnits))] = cameUs;
    if (units_ == 0 || cameUs > cadenceUs_) {
        cadenceUs_ = cameUs;
    } else {
        const qint64 latestUs = *std::max_element(recentUs_.begin(), recentUs_.end());
        // With the cadence at 10000 and the latest recent value 8000, this unit moves it to 9500;
        // with 9800 it would go straight to 9800. The lower bound of 0 matters after sendDue() has
        // moved the cadence earlier than a recent value.
        cadenceUs_ -= std::clamp(cadenceUs_ - latestUs, qint64(0), kCadenceEaseUs);
    }
    ++units_;
    expectingUnits_ = true;
    waiting_.push_back(accessUnit);
    sendDue(nowUs);
}

qint64 AudioStream::soundUs(qint64 n) const {
    const FdkAACEncoderFormat format = fdkEncoder_ ? fdkEncoder_->format() : FdkAACEncoderFormat{};
    // Multiplies before dividing so that rounding does not add up: at 480 frames and 44100 Hz, 441
    // units give 4800000, while 441 times a rounded 10884 would give 4799844.
    return n * format.frameLength * 1000000 / std::max(1, format.sampleRate);
}

// Units count from 0: after 10 units with 3 waiting, the oldest is number 7. With none waiting
// this is the turn of the unit still to come.
qint64 AudioStream::oldestDueUs() const { return cadenceUs_ + soundUs(units_ - qint64(waiting_.size())); }

void AudioStream::sendOldest() {
    const QByteArray unit = std::move(waiting_.front());
    waiting_.pop_front();
    RTPPackAndSend(reinterpret_cast<const uint8_t*>(unit.constData()), qint32(unit.size()));
}

void AudioStream::sendDue(qint64 nowUs) {
    // The clock counts milliseconds: within one of its turn a unit goes.
    while (!waiting_.empty() && oldestDueUs() < nowUs + 1000) sendOldest();
    // Beyond the bound the oldest goes early, and the cadence moves with it.
    while (waiting_.size() > kMaxWaitingUnits) {
        const qint64 dueUs = oldestDueUs();
        sendOldest();
        // The difference is one unit's sound, so the new oldest unit takes over the turn of the
        // one just sent.
        cadenceUs_ -= oldestDueUs() - dueUs;
    }
    const bool turnAhead = !waiting_.empty() || expectingUnits_;
    if (audioUdpServer_) audioUdpServer_->holdReceiving(turnAhead);
    if (!turnAhead) {
        if (turnTimer_) turnTimer_->stop();
        return;
    }
    // With nothing waiting, the next turn is the next unit's, which is to come by then.
    if (!turnTimer_) turnTimer_ = Clock::current().createTimer();
    // Rounded up to whole milliseconds: 2300 microseconds ahead becomes 3 ms. A turn already past
    // becomes 0.
    turnTimer_->start(std::max(qint64(0), (oldestDueUs() - nowUs + 999) / 1000), false, [this] { onTurn(); });
}

void AudioStream::onTurn() {
    const qint64 unitsBefore = units_;
    const bool forAUnitToCome = waiting_.empty();
    // Can run onPcm() and so add units before it returns, which is why the count was taken
    // beforehand.
    if (audioUdpServer_) audioUdpServer_->receivePending();
    // Late, paused or silent: the intake wakes the stream when the sound comes again.
    if (forAUnitToCome && units_ == unitsBefore) expectingUnits_ = false;
    sendDue(Clock::current().monotonicMs() * 1000);
}

QByteArray AudioStream::rtpPacket(quint16 seq, quint32 timestamp, const uint8_t* bytes, qint32 len) {
    // A zero length is allowed and gives a packet of the header alone.
    if (len < 0 || (len > 0 && !bytes)) return {};
    // Never written past the packet buffer: a unit that does not fit is dropped.
    if (len > kMaxAccessUnitBytes) {
        QVLogWarn("audio: dropped an access unit of {} bytes, more than a packet holds", len);
        return {};
    }
    // The buffer starts uninitialized, so each of the 12 header bytes has to be written below.
    QByteArray out(kRtpHeaderBytes + len, Qt::Uninitialized);
    auto* packet = reinterpret_cast<uint8_t*>(out.data());
    packet[0] = 0x80;
    packet[1] = 0x60;
    // Multi-byte fields go high byte first: sequence 0x1234 is written as 0x12, 0x34.
    packet[2] = uint8_t(seq >> 8);
    packet[3] = uint8_t(seq);
    packet[4] = uint8_t(timestamp >> 24);
    packet[5] = uint8_t(timestamp >> 16);
    packet[6] = uint8_t(timestamp >> 8);
    packet[7] = uint8_t(timestamp);
    packet[8] = 0x01;
    packet[9] = packet[10] = packet[11] = 0x00;
    if (len > 0) std::memcpy(packet + kRtpHeaderBytes, bytes, size_t(len));
    return out;
}

quint32 AudioStream::rtpTimestampNow() { return quint32(quint64(Clock::current().monotonicMs()) & 0xFFFFFFFFu); }

void AudioStream::RTPPackAndSend(const uint8_t* bytes, qint32 len) {
    const QByteArray packet = rtpPacket(seqno_, rtpTimestampNow(), bytes, len);
    if (packet.isEmpty()) return;
    // Advances only for a packet that was built, but even when no delegate is left to take it.
    seqno_ = quint16((seqno_ + 1) & 0xFFFF);
    if (auto d = delegate_.lock()) d->sendData(packet, 0);
}
