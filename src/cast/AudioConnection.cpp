#include "cast/AudioConnection.h"

#include "platform/SerialQueue.h"

AudioConnection::AudioConnection(const Device& device, qint64 dataPort, std::shared_ptr<AudioStream> audioStream)
    : audioStream_(std::move(audioStream)),
      mDevice_(device),
      dataPort_(dataPort),
      audioSocket_(std::make_unique<AsyncUdpSocket>(this)) {
    Q_UNUSED(seqno_)
}

AudioConnection::~AudioConnection() {
    if (audioSocket_) audioSocket_->setDelegate(nullptr);
}

void AudioConnection::sendData(const QByteArray& packet, qint64 tag) {
    // The cast's sound is encoded on the main thread, a packet every 11 ms: each goes at once
    // instead of through another turn of the event loop. The older session sends from its queue.
    if (isMainThread()) {
        audioSocket_->sendData(packet, mDevice_.mHostIp, destinationPort(), tag);
        return;
    }
    dispatchMain([weak = weak_from_this(), packet, tag] {
        auto self = weak.lock();
        if (!self) return;
        self->audioSocket_->sendData(packet, self->mDevice_.mHostIp, self->destinationPort(), tag);
    });
}
