#pragma once

#include "platform/AudioPlayback.h"

// Playback streams on the default sink of the PulseAudio server named by PULSE_SERVER, else the
// user's own. Nothing waits longer than timeoutMs for the server; a missing server is never spawned.
class PulseAudioPlayback final : public AudioPlayback {
public:
    explicit PulseAudioPlayback(int timeoutMs = 2000) : timeoutMs_(timeoutMs) {}

    OptionalError newOutput(const AudioPlaybackFormat& format, AudioOutputQueue::BufferDone onDone,
                            std::unique_ptr<AudioOutputQueue>& output) override;

private:
    int timeoutMs_;
};
