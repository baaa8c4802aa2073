#pragma once

#include "cast/AudioStream.h"
#include "core/Device.h"
#include "support/AsyncUdpSocket.h"

#include <memory>

// Sends one receiver the cast's audio packets by UDP to the data port its audio setup named.
// Joins the stream's multicast forwarder; keeps the stream alive while it exists.
class AudioConnection : public AudioStreamOperator,
                        public AsyncUdpSocketDelegate,
                        public std::enable_shared_from_this<AudioConnection> {
public:
    AudioConnection(const Device& device, qint64 dataPort, std::shared_ptr<AudioStream> audioStream);
    ~AudioConnection() override;
    AudioConnection(const AudioConnection&) = delete;
    AudioConnection& operator=(const AudioConnection&) = delete;

    // Sent at once on the main thread, else queued on it; sent with no timeout.
    void sendData(const QByteArray& packet, qint64 tag) override;
    AsyncUdpSocket* getAudioUdpSocket() const { return audioSocket_.get(); }

    const Device& device() const { return mDevice_; }
    quint16 destinationPort() const { return quint16(dataPort_ & 0xFFFF); }

private:
    std::shared_ptr<AudioStream> audioStream_;
    quint16 seqno_ = 0;
    Device mDevice_;
    qint64 dataPort_;
    std::unique_ptr<AsyncUdpSocket> audioSocket_;
};
