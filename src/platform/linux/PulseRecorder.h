#pragma once

#include "platform/Error.h"
#include "platform/linux/PulseLoopSession.h"

#include <QByteArray>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <pulse/sample.h>

struct pa_context;
struct pa_stream;

// Records one source of the PulseAudio server (named by PULSE_SERVER, else the user's own) on
// a main loop thread of its own. The samples and the server-loss notice come on that thread.
class PulseRecorder {
public:
    using Samples = std::function<void(const uint8_t* data, size_t n)>;

    struct Format : PulsePcmFormat {
        // What the server hands over at a time, at most.
        uint32_t fragmentBytes = 0;
        // For the monitor of a sink: the stream is paused while nothing plays into the sink (idle
        // or suspended) and resumes as soon as something does, so a silent device costs no
        // wake-ups. A sink that is never idled by its server would otherwise hand over silence
        // at the fragment's pace all day.
        bool pauseWhileSinkIdle = false;
        // Above 0: samples are handed over in whole blocks of this many bytes (whole frames),
        // each as soon as it is whole, the rest before a pause as it is; and in between the
        // thread rests until the next block can be whole, so what the server sends meanwhile is
        // read in one go. The server sends as the source produces: for a monitor whose player
        // asks for a short latency, hundreds of times a second, each a wake-up of this thread.
        uint32_t handOverBytes = 0;
    };

    PulseRecorder() = default;
    // Stops recording; no callback runs after it returns.
    ~PulseRecorder();
    PulseRecorder(const PulseRecorder&) = delete;
    PulseRecorder& operator=(const PulseRecorder&) = delete;

    // Connects and records source; returns once recording runs, or with an error when the
    // server refuses or does not answer within timeoutMs. Used once per recorder.
    OptionalError start(const char* clientName, const QByteArray& source, const Format& format, int timeoutMs,
                        Samples onSamples);
    bool isRecording() const { return recording_.load(); }
    // Told when the server goes away after a successful start (once).
    void setOnServerLost(std::function<void()> onServerLost);

private:
    static void onRead(pa_stream* s, size_t, void* user);
    static void onStreamState(pa_stream* s, void* user);
    static void onContextState(pa_context* c, void* user);
    // Following the monitored sink's state (loop thread).
    static void onSubscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* user);
    static void onSourceInfo(pa_context* c, const pa_source_info* info, int eol, void* user);
    static void onSinkInfo(pa_context* c, const pa_sink_info* info, int eol, void* user);
    void followSink();
    void setPaused(bool pause);
    Error failure(const char* what) const;

    std::unique_ptr<PulseLoop> loop_;
    pa_context* ctx_ = nullptr;
    pa_stream* stream_ = nullptr;
    QByteArray source_;
    Samples onSamples_;
    std::function<void()> onServerLost_;
    std::atomic<bool> recording_{false};
    // The monitored sink (PA_INVALID_INDEX until known) and whether the stream is paused for it;
    // both kept on the loop thread.
    uint32_t monitoredSink_ = uint32_t(-1);
    bool paused_ = false;
    // Pacing (loop thread): what is held until a block is whole.
    void take(const uint8_t* data, size_t n);
    void handOverHeld();
    QByteArray held_;
    uint32_t handOverBytes_ = 0;
    uint32_t fragmentBytes_ = 0;
    uint32_t frameBytes_ = 1;
    int sampleRate_ = 0;
    bool timedOut_ = false;
    bool ready_ = false;
};
