#pragma once

#include "platform/AudioCapture.h"

#include <mutex>

// Capture devices held in memory; the test hands over the samples the device would record.
class FakeAudioCapture final : public AudioCapture {
public:
    QStringList ids;
    bool failList = false;
    bool failStart = false;
    int starts = 0;
    AudioCaptureFormat lastFormat;
    QString lastDeviceId;

    FakeAudioCapture() = default;
    ~FakeAudioCapture() override { uninstall(); }
    void install() { AudioCapture::setCurrent(this); }
    void uninstall() {
        if (&AudioCapture::current() == this) AudioCapture::setCurrent(nullptr);
    }

    OptionalError captureDeviceIds(QStringList& out) override;
    OptionalError startCapture(const QString& deviceId, const AudioCaptureFormat& format, Samples onSamples,
                               std::unique_ptr<AudioCaptureSession>& session) override;

    // Hands pcm to the running capture, on the caller's thread, as the device's own thread
    // would. False when no capture runs.
    bool deliver(const QByteArray& pcm);
    bool isCapturing() const;

private:
    class Session;
    mutable std::mutex mutex_;
    Session* running_ = nullptr;
};
