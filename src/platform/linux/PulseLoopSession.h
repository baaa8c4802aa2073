#pragma once

#include "platform/Error.h"
#include "platform/linux/PulseLoop.h"

#include <QString>
#include <memory>
#include <pulse/pulseaudio.h>

// The samples of one stream: interleaved, of one format, rate and channel count.
struct PulsePcmFormat {
    pa_sample_format_t sampleFormat = PA_SAMPLE_S16LE;
    int sampleRate = 44100;
    int channels = 2;
};

// What a failed step of a session reports: the context's error, or that time ran out.
inline Error pulseLoopFailure(pa_context* ctx, bool timedOut, const char* what) {
    const int code = ctx ? pa_context_errno(ctx) : PA_ERR_INTERNAL;
    return Error{"PulseAudio", code ? code : PA_ERR_TIMEOUT,
                 QString("%1: %2").arg(what, timedOut ? "no answer in time" : pa_strerror(code))};
}

// Ends a session on its loop: the stream and the context go, the stream's callbacks cleared
// first so none runs afterwards, then the loop's thread ends. Any of the three may be null; all
// are null afterwards.
inline void endPulseLoopSession(std::unique_ptr<PulseLoop>& loop, pa_context*& ctx, pa_stream*& stream) {
    if (!loop) return;
    loop->lock();
    if (stream) {
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }
    if (ctx) {
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
        ctx = nullptr;
    }
    loop->unlock();
    loop.reset();
}

// Starts a session on a loop of its own: makes the loop and the context, starts the loop's
// thread, and holds the loop's lock until done() or fail() (or its end). Every wait gives up once
// timeoutMs have passed since it was made, and timedOut then tells so. The context's state
// callback (onContextState with user) must signal the loop.
class PulseLoopStart {
public:
    PulseLoopStart(std::unique_ptr<PulseLoop>& loop, pa_context*& ctx, const char* clientName, int timeoutMs,
                       pa_context_notify_cb_t onContextState, void* user, bool& timedOut)
        : loop_(loop), ctx_(ctx), timedOut_(timedOut) {
        loop = std::make_unique<PulseLoop>();
        if (!loop->valid()) return;
        ctx = pa_context_new(loop->api(), clientName);
        if (!ctx) return;
        pa_context_set_state_callback(ctx, onContextState, user);
        if (!loop->start()) return;
        loop->lock();
        locked_ = true;
        deadline_ = pa_context_rttime_new(
            ctx, pa_rtclock_now() + pa_usec_t(timeoutMs) * PA_USEC_PER_MSEC,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
                auto* s = static_cast<PulseLoopStart*>(self);
                s->timedOut_ = true;
                s->loop_->signal();
            },
            this);
    }
    ~PulseLoopStart() { release(); }
    PulseLoopStart(const PulseLoopStart&) = delete;
    PulseLoopStart& operator=(const PulseLoopStart&) = delete;

    // Connects and waits until the context is ready: null then, else what failed.
    const char* connect() {
        if (!locked_) return "start a main loop";
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return "connect";
        while (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) || timedOut_) return "connect";
            loop_->wait();
        }
        return nullptr;
    }
    // A new stream of the format; its state callback (onState with user) must signal the loop.
    pa_stream* newStream(const char* name, const PulsePcmFormat& format, pa_stream_notify_cb_t onState, void* user) {
        const pa_sample_spec spec{format.sampleFormat, uint32_t(format.sampleRate), uint8_t(format.channels)};
        pa_stream* stream = pa_stream_new(ctx_, name, &spec, nullptr);
        if (stream) pa_stream_set_state_callback(stream, onState, user);
        return stream;
    }
    // Waits until the stream is ready; false when it failed or time ran out. Its state callback
    // must signal the loop.
    bool waitForStream(pa_stream* stream) {
        while (pa_stream_get_state(stream) != PA_STREAM_READY) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) || timedOut_) return false;
            loop_->wait();
        }
        return true;
    }
    OptionalError fail(Error e) {
        release();
        return e;
    }
    OptionalError done() {
        release();
        return std::nullopt;
    }

private:
    void release() {
        if (!locked_) return;
        if (deadline_) loop_->api()->time_free(deadline_);
        deadline_ = nullptr;
        locked_ = false;
        loop_->unlock();
    }

    std::unique_ptr<PulseLoop>& loop_;
    pa_context*& ctx_;
    bool& timedOut_;
    pa_time_event* deadline_ = nullptr;
    bool locked_ = false;
};
