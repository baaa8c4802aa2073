/*
 * Records the virtual output device and sends its sound to one receiver. PCM arrives in
 * captured(), moves to the shared audio queue for encoding, and comes back through
 * gotAACEncodedData() as access units that leave as RTP packets. The encoder is created, used and
 * destroyed on that queue alone, so it needs no lock. The capture must be gone before the encoder
 * is taken down, which stop() sees to.
 */
#include "cast/AudioSession.h"

#include "cast/AudioConnection.h"
#include "cast/AudioOutputSwitching.h"
#include "cast/AudioStream.h"
#include "platform/AudioCapture.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"

namespace {

// Shared by every session, made once.
std::shared_ptr<SerialQueue> sharedAudioQueue() {
    static const std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>(QStringLiteral("com.quorvi.audio"));
    return queue;
}

}  // namespace

AudioSession::AudioSession(const Device& device, qint64 dataPort)
    : mDevice(device),
      dataPort_(dataPort),
      connection_(std::make_shared<AudioConnection>(device, dataPort, nullptr)),
      audioQueue_(sharedAudioQueue()) {}

// Queued blocks hold a bare this pointer, so the session must drain the queue through stop()
// before its members go.
AudioSession::~AudioSession() { stop(); }

QString AudioSession::getRecordingAudioDevice() {
    const QString wanted = AudioCapture::monitorOf(QString::fromLatin1(kDoraZivuvDeviceName));
    QStringList ids;
    if (auto err = AudioCapture::current().captureDeviceIds(ids)) {
        QVLogError("audio session: the capture devices cannot be listed: {}", err->message);
        return {};
    }
    // The name must match a listed id exactly; an empty result makes start() give up.
    return ids.contains(wanted) ? wanted : QString();
}

void AudioSession::start() {
    if (captureSession_) return;
    const QString deviceId = getRecordingAudioDevice();
    if (deviceId.isEmpty()) {
        QVLogError("ERROR:can not find QuorviAdudio device!");
        return;
    }
    // Waits until the encoder exists, so the first samples from the capture already find it.
    audioQueue_->sync([this] {
        fdkEncoder_ = std::make_unique<FdkAACEncoder>();
        fdkEncoder_->setDelegate(this);
    });
    AudioCaptureFormat format;
    format.sampleRate = kSampleRate;
    format.channels = kChannels;
    std::unique_ptr<AudioCaptureSession> session;
    if (auto err = AudioCapture::current().startCapture(
            deviceId, format, [this](const QByteArray& pcm) { captured(pcm); }, session)) {
        QVLogError("audio session: recording {} did not start: {}", deviceId, err->message);
        // captureSession_ is still null here, so this only takes down the encoder made above and
        // leaves start() free to be tried again.
        stop();
        return;
    }
    captureSession_ = std::move(session);
}

void AudioSession::captured(const QByteArray& pcm) {
    // What is recorded while paused is dropped as it comes.
    if (pcm.isEmpty() || pauseCast_.load()) return;
    // The samples are copied off the capture's thread; encoding runs on the audio queue.
    audioQueue_->async([this, pcm] {
        // A block that runs when no encoder is set drops its samples.
        if (fdkEncoder_) fdkEncoder_->encode(pcm);
    });
}

void AudioSession::stop() {
    // No samples come after the capture has gone; what was queued before runs first.
    captureSession_.reset();
    audioQueue_->sync([this] {
        if (!fdkEncoder_) return;
        // With the delegate cleared first, nothing finish() may still produce is sent.
        fdkEncoder_->setDelegate(nullptr);
        fdkEncoder_->finish();
        fdkEncoder_.reset();
    });
}

bool AudioSession::isRunning() const { return captureSession_ && captureSession_->isRunning(); }

void AudioSession::gotAACEncodedData(const QByteArray& accessUnit) {
    const QByteArray packet = AudioStream::rtpPacket(seqno_, AudioStream::rtpTimestampNow(),
                                                     reinterpret_cast<const uint8_t*>(accessUnit.constData()),
                                                     qint32(accessUnit.size()));
    // A unit too large for a packet uses up no sequence number, so the receiver sees no gap for
    // it.
    if (packet.isEmpty()) return;
    // Wraps from 65535 to 0. stop() leaves the number alone, so a restarted session carries on
    // counting.
    seqno_ = quint16(seqno_ + 1);
    connection_->sendData(packet, 0);
}
