#include "platform/linux/PulseRecorder.h"

#include "platform/linux/PulseLoopSession.h"

#include "platform/Log.h"

#include <QString>
#include <algorithm>
#include <chrono>
#include <pulse/pulseaudio.h>

PulseRecorder::~PulseRecorder() { endPulseLoopSession(loop_, ctx_, stream_); }

void PulseRecorder::onRead(pa_stream* s, size_t, void* user) {
    auto* r = static_cast<PulseRecorder*>(user);
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        size_t n = 0;
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
        if (data) r->take(static_cast<const uint8_t*>(data), n);  // a hole carries no samples
        pa_stream_drop(s);
    }
    // Nothing is handed on before the next block is whole: the thread rests until the source has
    // made the rest of it and the server has sent it, and meanwhile the server's sendings wait in
    // the socket. The server sends what the source made in pieces of at most half the latency
    // asked for (the fragment): waking half a fragment late finds the piece that makes it whole
    // there, so one wake-up hands on each block.
    if (r->handOverBytes_ == 0 || r->paused_ || r->sampleRate_ <= 0) return;
    const qint64 lateBytes = (r->fragmentBytes_ ? r->fragmentBytes_ : r->handOverBytes_) / 2;
    const qint64 frames = (qint64(r->handOverBytes_) - r->held_.size() + lateBytes) / r->frameBytes_;
    r->loop_->restUntil(PulseLoop::Clock::now() + std::chrono::microseconds(frames * 1000000 / r->sampleRate_));
}

void PulseRecorder::take(const uint8_t* data, size_t n) {
    if (!onSamples_) return;
    // What still comes once paused is a sound's end: nothing follows it soon.
    if (handOverBytes_ == 0 || paused_) {
        handOverHeld();
        onSamples_(data, n);
        return;
    }
    held_.append(reinterpret_cast<const char*>(data), qsizetype(n));
    const qsizetype whole = held_.size() - held_.size() % handOverBytes_;
    if (whole == 0) return;
    onSamples_(reinterpret_cast<const uint8_t*>(held_.constData()), size_t(whole));
    held_.remove(0, whole);
}

void PulseRecorder::handOverHeld() {
    const qsizetype whole = held_.size() - held_.size() % frameBytes_;
    if (whole > 0 && onSamples_) onSamples_(reinterpret_cast<const uint8_t*>(held_.constData()), size_t(whole));
    held_.clear();
}

void PulseRecorder::onStreamState(pa_stream* s, void* user) {
    auto* r = static_cast<PulseRecorder*>(user);
    const pa_stream_state_t state = pa_stream_get_state(s);
    const bool was = r->recording_.exchange(state == PA_STREAM_READY);
    if (was && !PA_STREAM_IS_GOOD(state)) QVLogWarn("sound recording of {} ended", r->source_.constData());
    r->loop_->signal();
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
    r->loop_->signal();
}

Error PulseRecorder::failure(const char* what) const { return pulseLoopFailure(ctx_, timedOut_, what); }

void PulseRecorder::followSink() {
    pa_context_set_subscribe_callback(ctx_, &PulseRecorder::onSubscription, this);
    if (pa_operation* o = pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr)) pa_operation_unref(o);
    // The sink this source monitors, then its state; later changes come as sink events.
    if (pa_operation* o = pa_context_get_source_info_by_name(ctx_, source_.constData(), &PulseRecorder::onSourceInfo, this))
        pa_operation_unref(o);
}

void PulseRecorder::onSourceInfo(pa_context* c, const pa_source_info* info, int eol, void* user) {
    auto* r = static_cast<PulseRecorder*>(user);
    if (eol || !info || info->monitor_of_sink == PA_INVALID_INDEX || !r->stream_) return;
    r->monitoredSink_ = info->monitor_of_sink;
    if (pa_operation* o = pa_context_get_sink_info_by_index(c, info->monitor_of_sink, &PulseRecorder::onSinkInfo, user))
        pa_operation_unref(o);
}

void PulseRecorder::onSubscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* user) {
    auto* r = static_cast<PulseRecorder*>(user);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE) return;
    if (index != r->monitoredSink_ || !r->stream_) return;
    // Most changes of an idle sink are a stream starting to play: recording resumes at once,
    // without waiting for the sink's state, so the sound's first samples are not mixed before
    // it; the state then decides.
    r->setPaused(false);
    if (pa_operation* o = pa_context_get_sink_info_by_index(c, index, &PulseRecorder::onSinkInfo, user)) pa_operation_unref(o);
}

void PulseRecorder::setPaused(bool pause) {
    if (paused_ == pause) return;
    paused_ = pause;
    // The end of a sound is not held until the next one.
    if (pause) handOverHeld();
    if (pa_operation* o = pa_stream_cork(stream_, pause ? 1 : 0, nullptr, nullptr)) pa_operation_unref(o);
}

void PulseRecorder::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* r = static_cast<PulseRecorder*>(user);
    if (eol || !info || !r->stream_) return;
    // The sink runs while at least one stream plays into it.
    r->setPaused(info->state != PA_SINK_RUNNING);
}

OptionalError PulseRecorder::start(const char* clientName, const QByteArray& source, const Format& format,
                                   int timeoutMs, Samples onSamples) {
    if (loop_) return Error{"PulseAudio", PA_ERR_EXIST, "the recorder was started already"};
    onSamples_ = std::move(onSamples);
    source_ = source;
    frameBytes_ = uint32_t(std::max(1, int(pa_sample_size_of_format(format.sampleFormat)) * format.channels));
    handOverBytes_ = format.handOverBytes - format.handOverBytes % frameBytes_;
    fragmentBytes_ = format.fragmentBytes;
    sampleRate_ = format.sampleRate;
    PulseLoopStart session(loop_, ctx_, clientName, timeoutMs, &PulseRecorder::onContextState, this, timedOut_);
    if (const char* what = session.connect()) return session.fail(failure(what));

    stream_ = session.newStream(clientName, format, &PulseRecorder::onStreamState, this);
    if (!stream_) return session.fail(failure("new stream"));
    pa_stream_set_read_callback(stream_, &PulseRecorder::onRead, this);
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = format.fragmentBytes ? format.fragmentBytes : uint32_t(-1);
    // Not inhibiting suspend: an idle device sleeps and the recorder then gets nothing.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    if (pa_stream_connect_record(stream_, source.constData(), &attr, flags) < 0)
        return session.fail(failure("record"));
    if (!session.waitForStream(stream_)) return session.fail(failure("record"));
    ready_ = true;
    if (format.pauseWhileSinkIdle) followSink();
    return session.done();
}

void PulseRecorder::setOnServerLost(std::function<void()> onServerLost) {
    if (!loop_) {
        onServerLost_ = std::move(onServerLost);
        return;
    }
    loop_->lock();
    onServerLost_ = std::move(onServerLost);
    loop_->unlock();
}
