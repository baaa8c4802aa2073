#include "platform/linux/PulseRecorder.h"

#include "platform/linux/PulseThreadedSession.h"

#include "support/Log.h"

#include <QString>
#include <pulse/pulseaudio.h>

PulseRecorder::~PulseRecorder() { endPulseThreadedSession(loop_, ctx_, stream_); }

void PulseRecorder::onRead(pa_stream* s, size_t, void* user) {
    auto* r = static_cast<PulseRecorder*>(user);
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        size_t n = 0;
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
        if (data && r->onSamples_) r->onSamples_(static_cast<const uint8_t*>(data), n);  // a hole carries no samples
        pa_stream_drop(s);
    }
}

void PulseRecorder::onStreamState(pa_stream* s, void* user) {
    auto* r = static_cast<PulseRecorder*>(user);
    const pa_stream_state_t state = pa_stream_get_state(s);
    const bool was = r->recording_.exchange(state == PA_STREAM_READY);
    if (was && !PA_STREAM_IS_GOOD(state)) QVLogWarn("sound recording of {} ended", r->source_.constData());
    pa_threaded_mainloop_signal(r->loop_, 0);
}

void PulseRecorder::onContextState(pa_context* c, void* user) {
    auto* r = static_cast<PulseRecorder*>(user);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
        r->recording_ = false;
        // Only a recorder that was set up reports a loss: a failing start reports itself.
        if (r->ready_ && r->onServerLost_) {
            r->ready_ = false;
            r->onServerLost_();
        }
    }
    pa_threaded_mainloop_signal(r->loop_, 0);
}

Error PulseRecorder::failure(const char* what) const {
    const int code = ctx_ ? pa_context_errno(ctx_) : PA_ERR_INTERNAL;
    return Error{"PulseAudio", code ? code : PA_ERR_TIMEOUT,
                 QString("%1: %2").arg(what, timedOut_ ? "no answer in time" : pa_strerror(code))};
}

OptionalError PulseRecorder::start(const char* clientName, const QByteArray& source, const Format& format,
                                   int timeoutMs, Samples onSamples) {
    if (loop_) return Error{"PulseAudio", PA_ERR_EXIST, "the recorder was started already"};
    onSamples_ = std::move(onSamples);
    source_ = source;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return Error{"PulseAudio", PA_ERR_INTERNAL, "cannot create a main loop"};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    ctx_ = pa_context_new(api, clientName);
    if (!ctx_) return Error{"PulseAudio", PA_ERR_INTERNAL, "cannot create a context"};
    pa_context_set_state_callback(ctx_, &PulseRecorder::onContextState, this);
    if (pa_threaded_mainloop_start(loop_) < 0) return Error{"PulseAudio", PA_ERR_INTERNAL, "cannot start a main loop"};

    pa_threaded_mainloop_lock(loop_);
    pa_time_event* deadline = pa_context_rttime_new(
        ctx_, pa_rtclock_now() + pa_usec_t(timeoutMs) * PA_USEC_PER_MSEC,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
            auto* r = static_cast<PulseRecorder*>(user);
            r->timedOut_ = true;
            pa_threaded_mainloop_signal(r->loop_, 0);
        },
        this);
    auto fail = [&](const char* what) {
        if (deadline) api->time_free(deadline);
        Error e = failure(what);
        pa_threaded_mainloop_unlock(loop_);
        return e;
    };
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail("connect");
    while (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) || timedOut_) return fail("connect");
        pa_threaded_mainloop_wait(loop_);
    }

    const pa_sample_spec spec{format.sampleFormat, uint32_t(format.sampleRate), uint8_t(format.channels)};
    stream_ = pa_stream_new(ctx_, clientName, &spec, nullptr);
    if (!stream_) return fail("new stream");
    pa_stream_set_state_callback(stream_, &PulseRecorder::onStreamState, this);
    pa_stream_set_read_callback(stream_, &PulseRecorder::onRead, this);
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = format.fragmentBytes ? format.fragmentBytes : uint32_t(-1);
    // Not inhibiting suspend: an idle device sleeps and the recorder then gets nothing.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    if (pa_stream_connect_record(stream_, source.constData(), &attr, flags) < 0) return fail("record");
    while (pa_stream_get_state(stream_) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) || timedOut_) return fail("record");
        pa_threaded_mainloop_wait(loop_);
    }
    if (deadline) api->time_free(deadline);
    ready_ = true;
    pa_threaded_mainloop_unlock(loop_);
    return std::nullopt;
}

void PulseRecorder::setOnServerLost(std::function<void()> onServerLost) {
    if (!loop_) {
        onServerLost_ = std::move(onServerLost);
        return;
    }
    pa_threaded_mainloop_lock(loop_);
    onServerLost_ = std::move(onServerLost);
    pa_threaded_mainloop_unlock(loop_);
}
