#pragma once

#include "platform/Error.h"
#include "platform/linux/PulseLoopSession.h"

#include <QByteArray>
#include <atomic>
#include <cstddef>
#include <memory>

// Plays raw PCM into one sink of the PulseAudio server (named by PULSE_SERVER, else the user's
// own) with a short queue, on a main loop thread of its own. For a live feed: what arrives while
// the queue is full is dropped, so the delay stays bounded when the feed runs faster than the
// sink (or a stalled feed catches up in a burst).
class PulsePlayer {
public:
    struct Format : PulsePcmFormat {
        // The queue the server keeps for this stream, and how much it waits for before playing.
        uint32_t queueBytes = 0;
        uint32_t startBytes = 0;
    };

    PulsePlayer() = default;
    // Stops playing; no callback runs after it returns.
    ~PulsePlayer();
    PulsePlayer(const PulsePlayer&) = delete;
    PulsePlayer& operator=(const PulsePlayer&) = delete;

    // Connects and opens a stream on sink; returns once it can take samples, or with an error
    // when the server refuses or does not answer within timeoutMs. Used once per player.
    OptionalError start(const char* clientName, const QByteArray& sink, const Format& format, int timeoutMs);
    // Queues n bytes (whole frames); false when they were dropped (queue full or stream gone).
    bool write(const void* data, size_t n);
    bool isPlaying() const { return playing_.load(); }

private:
    static void onStreamState(pa_stream* s, void* user);
    static void onContextState(pa_context* c, void* user);

    std::unique_ptr<PulseLoop> loop_;
    pa_context* ctx_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::atomic<bool> playing_{false};
    bool timedOut_ = false;
};
