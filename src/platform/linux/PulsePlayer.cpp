#include "platform/linux/PulsePlayer.h"

#include <pulse/pulseaudio.h>

PulsePlayer::~PulsePlayer() { endPulseLoopSession(loop_, ctx_, stream_); }

void PulsePlayer::onStreamState(pa_stream* s, void* user) {
    auto* p = static_cast<PulsePlayer*>(user);
    p->playing_ = pa_stream_get_state(s) == PA_STREAM_READY;
    p->loop_->signal();
}

void PulsePlayer::onContextState(pa_context* c, void* user) {
    auto* p = static_cast<PulsePlayer*>(user);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) p->playing_ = false;
    p->loop_->signal();
}

OptionalError PulsePlayer::start(const char* clientName, const QByteArray& sink, const Format& format, int timeoutMs) {
    if (loop_) return Error{"PulseAudio", PA_ERR_EXIST, "the player was started already"};
    PulseLoopStart session(loop_, ctx_, clientName, timeoutMs, &PulsePlayer::onContextState, this, timedOut_);
    if (const char* what = session.connect()) return session.fail(pulseLoopFailure(ctx_, timedOut_, what));

    stream_ = session.newStream(clientName, format, &PulsePlayer::onStreamState, this);
    if (!stream_) return session.fail(pulseLoopFailure(ctx_, timedOut_, "new stream"));
    pa_buffer_attr attr;
    // Beyond a few queues the server drops, should a write slip past the check in write().
    attr.maxlength = format.queueBytes ? format.queueBytes * 4 : uint32_t(-1);
    attr.tlength = format.queueBytes ? format.queueBytes : uint32_t(-1);
    attr.prebuf = format.queueBytes ? format.startBytes : uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    // The sink runs with our short queue; it may not be moved elsewhere by the user's tools.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(stream_, sink.constData(), &attr, flags, nullptr, nullptr) < 0)
        return session.fail(pulseLoopFailure(ctx_, timedOut_, "playback"));
    if (!session.waitForStream(stream_)) return session.fail(pulseLoopFailure(ctx_, timedOut_, "playback"));
    return session.done();
}

bool PulsePlayer::write(const void* data, size_t n) {
    if (!loop_ || !stream_ || n == 0) return false;
    loop_->lock();
    bool ok = false;
    // A full queue means the feed is ahead of the sink: dropping keeps the delay where it was.
    if (pa_stream_get_state(stream_) == PA_STREAM_READY && pa_stream_writable_size(stream_) > 0)
        ok = pa_stream_write(stream_, data, n, nullptr, 0, PA_SEEK_RELATIVE) == 0;
    loop_->unlock();
    return ok;
}
