#pragma once

#include "cast/FdkAACEncoder.h"
#include "core/Device.h"

#include <QString>
#include <atomic>
#include <memory>

class AudioCaptureSession;
class AudioConnection;
class SerialQueue;

// The older single-receiver audio sender that records the virtual output device itself
// instead of taking its PCM on the local port: 16-bit stereo at 44100 Hz from the device's
// monitor, encoded on the queue "com.quorvi.audio" by the cast's AAC-ELD encoder, and sent as
// the cast's RTP packets to this receiver's data port (the sends hop to the main thread).
class AudioSession final : public FdkAACEncoderDelegate {
public:
    static constexpr int kSampleRate = 44100;
    static constexpr int kChannels = 2;

    AudioSession(const Device& device, qint64 dataPort);
    ~AudioSession() override;
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;

    // The capture device that records the virtual output device; empty when there is none.
    static QString getRecordingAudioDevice();
    // Starts recording; without the device, or when recording cannot start, says so in the log
    // and sends nothing.
    void start();
    // Stops recording and waits for what is being encoded; the session can be started again.
    void stop();
    bool isRunning() const;

    void setPauseResumeMark(bool pause) { pauseCast_.store(pause); }
    bool getPauseMark() const { return pauseCast_.load(); }

    const Device& device() const { return mDevice; }
    qint64 dataPort() const { return dataPort_; }
    AudioConnection* connection() const { return connection_.get(); }

    // Encoder output, on the audio queue.
    void gotAACEncodedData(const QByteArray& accessUnit) override;

private:
    void captured(const QByteArray& pcm);

    std::atomic<bool> pauseCast_{false};
    quint16 seqno_ = 0;  // audio queue
    Device mDevice;
    qint64 dataPort_;
    std::shared_ptr<AudioConnection> connection_;
    std::shared_ptr<SerialQueue> audioQueue_;
    std::unique_ptr<FdkAACEncoder> fdkEncoder_;  // used on the audio queue
    std::unique_ptr<AudioCaptureSession> captureSession_;
};
