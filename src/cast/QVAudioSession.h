#pragma once

#include "cast/AudioConnection.h"
#include "cast/AudioStream.h"
#include "core/Device.h"

#include <memory>

// The older single-receiver audio sender: the cast's audio pipeline (PCM intake on the local
// port, conversion, AAC-ELD encoder and packets) with its packets going to this receiver's
// data port only.
class QVAudioSession {
public:
    // pcmPort is where the virtual output device's PCM arrives (tests pass 0 for any free port).
    QVAudioSession(const Device& device, qint64 dataPort, quint16 pcmPort = kDoraZivuvPcmPort);
    ~QVAudioSession();
    QVAudioSession(const QVAudioSession&) = delete;
    QVAudioSession& operator=(const QVAudioSession&) = delete;

    void start();
    void stop();
    void setPauseResumeMark(bool pause) { stream_->setPauseResumeMark(pause); }
    bool getPauseMark() const { return stream_->getPauseMark(); }

    const Device& device() const { return mDevice; }
    qint64 dataPort() const { return dataPort_; }
    const std::shared_ptr<AudioStream>& stream() const { return stream_; }

private:
    Device mDevice;
    qint64 dataPort_;
    std::shared_ptr<AudioStream> stream_;
    std::shared_ptr<AudioConnection> connection_;
};
