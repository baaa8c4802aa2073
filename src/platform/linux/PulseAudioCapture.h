#pragma once

#include "platform/AudioCapture.h"

// Recording from the sources of the PulseAudio server named by PULSE_SERVER, else the user's own.
// Nothing waits longer than timeoutMs for the server; a missing server is never spawned.
class PulseAudioCapture final : public AudioCapture {
public:
    explicit PulseAudioCapture(int timeoutMs = 2000) : timeoutMs_(timeoutMs) {}

    OptionalError captureDeviceIds(QStringList& ids) override;
    OptionalError startCapture(const QString& deviceId, const AudioCaptureFormat& format, Samples onSamples,
                               std::unique_ptr<AudioCaptureSession>& session) override;

private:
    int timeoutMs_;
};
