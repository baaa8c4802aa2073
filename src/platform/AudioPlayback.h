#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <functional>
#include <memory>

// Interleaved signed 16-bit little-endian PCM, as the receiver's preview sound arrives.
struct AudioPlaybackFormat {
    int sampleRate = 44100;
    int channels = 2;
    int bitsPerChannel = 16;
};

// An output queue of the system's sound, filled buffer by buffer: a buffer handed over with
// enqueue comes back through the done callback once its sound has been taken for playing.
class AudioOutputQueue {
public:
    // Called on the output's own thread with the index given to enqueue.
    using BufferDone = std::function<void(int buffer)>;

    virtual ~AudioOutputQueue() = default;
    virtual OptionalError start() = 0;
    // Holds playback; start resumes it.
    virtual OptionalError pause() = 0;
    // Stops at once: queued sound is dropped and no buffer comes back afterwards.
    virtual void stop() = 0;
    // An empty buffer is refused (it would never come back).
    virtual OptionalError enqueue(int buffer, const QByteArray& pcm) = 0;
    virtual void setVolume(double volume) = 0;
};

// The system's sound output: a PulseAudio playback stream unless a test installed another.
class AudioPlayback {
public:
    virtual ~AudioPlayback() = default;
    virtual OptionalError newOutput(const AudioPlaybackFormat& format, AudioOutputQueue::BufferDone onDone,
                                    std::unique_ptr<AudioOutputQueue>& output) = 0;

    static AudioPlayback& current();
    // Installs a playback (nullptr restores the system's). The caller keeps ownership.
    static void setCurrent(AudioPlayback* playback);
};
