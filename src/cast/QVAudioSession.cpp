/*
 * Joins an audio stream to one receiver's audio connection for as long as the session runs.
 */
#include "cast/QVAudioSession.h"

QVAudioSession::QVAudioSession(const Device& device, qint64 dataPort, quint16 pcmPort)
    : mDevice(device), dataPort_(dataPort), stream_(std::make_shared<AudioStream>(pcmPort)) {
    connection_ = std::make_shared<AudioConnection>(mDevice, dataPort_, stream_);
}

QVAudioSession::~QVAudioSession() { stop(); }

void QVAudioSession::start() {
    // Set before the stream starts, so its first packets have a destination; stop works in
    // reverse.
    stream_->setDelegate(connection_);
    stream_->start();
}

void QVAudioSession::stop() {
    stream_->stop();
    stream_->setDelegate({});
}
