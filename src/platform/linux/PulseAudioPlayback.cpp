#include "platform/linux/PulseAudioPlayback.h"

#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/linux/PulseSession.h"
#include "platform/linux/PulseThreadedSession.h"

#include <QString>
#include <atomic>
#include <deque>
#include <pulse/pulseaudio.h>

namespace {

// One playback stream. A buffer counts as played once the server has taken its last byte out
// of the stream's queue; its return is reported from a thread of its own, so the receiver of
// the report may enqueue again at once without waiting on the stream's loop.
class PulseOutputQueue final : public AudioOutputQueue {
public:
    explicit PulseOutputQueue(BufferDone onDone) : onDone_(std::move(onDone)), callbacks_("audio output callbacks") {}

    ~PulseOutputQueue() override {
        stop();
        endPulseThreadedSession(loop_, ctx_, stream_);
    }

    OptionalError open(const AudioPlaybackFormat& format, int timeoutMs) {
        if (format.bitsPerChannel != 16 || format.channels < 1 || format.channels > 2 || format.sampleRate <= 0)
            return Error{PulseSession::kDomain, PA_ERR_NOTSUPPORTED, "only 16-bit mono or stereo PCM is played"};
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return Error{PulseSession::kDomain, PA_ERR_INTERNAL, "cannot create a main loop"};
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        ctx_ = pa_context_new(api, "Quorvi preview sound");
        if (!ctx_) return Error{PulseSession::kDomain, PA_ERR_INTERNAL, "cannot create a context"};
        pa_context_set_state_callback(ctx_, &PulseOutputQueue::onSignal, this);
        if (pa_threaded_mainloop_start(loop_) < 0) return Error{PulseSession::kDomain, PA_ERR_INTERNAL, "cannot start a main loop"};

        pa_threaded_mainloop_lock(loop_);
        OptionalError result = connect(format, timeoutMs);
        pa_threaded_mainloop_unlock(loop_);
        return result;
    }

    OptionalError start() override { return cork(false, "start"); }
    OptionalError pause() override { return cork(true, "pause"); }

    void stop() override {
        if (!loop_ || !stream_) return;
        pa_threaded_mainloop_lock(loop_);
        stopped_ = true;
        pending_.clear();
        if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
        if (pa_operation* op = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop_);
    }

    OptionalError enqueue(int buffer, const QByteArray& pcm) override {
        if (pcm.isEmpty()) return Error{PulseSession::kDomain, PA_ERR_INVALID, "an empty buffer is not played"};
        pa_threaded_mainloop_lock(loop_);
        OptionalError result;
        if (stopped_) {
            result = Error{PulseSession::kDomain, PA_ERR_BADSTATE, "the output was stopped"};
        } else if (pa_stream_write(stream_, pcm.constData(), size_t(pcm.size()), nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            result = failure("write");
        } else {
            written_ += quint64(pcm.size());
            pending_.push_back({buffer, written_});
        }
        pa_threaded_mainloop_unlock(loop_);
        return result;
    }

    void setVolume(double volume) override {
        pa_threaded_mainloop_lock(loop_);
        pa_cvolume v;
        pa_cvolume_set(&v, channels_, pa_sw_volume_from_linear(volume));
        if (pa_operation* op = pa_context_set_sink_input_volume(ctx_, pa_stream_get_index(stream_), &v, nullptr, nullptr))
            pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop_);
    }

private:
    struct Pending {
        int buffer;
        quint64 end;  // stream offset just past the buffer's last byte
    };

    static void onSignal(pa_context*, void* user) {
        pa_threaded_mainloop_signal(static_cast<PulseOutputQueue*>(user)->loop_, 0);
    }
    static void onStreamState(pa_stream*, void* user) {
        pa_threaded_mainloop_signal(static_cast<PulseOutputQueue*>(user)->loop_, 0);
    }

    // The server asks for more: whatever it no longer holds queued has been taken for playing.
    static void onWritable(pa_stream* s, size_t writable, void* user) {
        auto* q = static_cast<PulseOutputQueue*>(user);
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(s);
        const quint64 target = attr ? attr->tlength : 0;
        const quint64 queued = target > writable ? target - writable : 0;
        const quint64 played = q->written_ > queued ? q->written_ - queued : 0;
        while (!q->stopped_ && !q->pending_.empty() && q->pending_.front().end <= played) {
            const int buffer = q->pending_.front().buffer;
            q->pending_.pop_front();
            q->callbacks_.async([q, buffer] {
                if (!q->stopped_) q->onDone_(buffer);
            });
        }
    }

    OptionalError connect(const AudioPlaybackFormat& format, int timeoutMs) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        pa_time_event* deadline = pa_context_rttime_new(
            ctx_, pa_rtclock_now() + pa_usec_t(timeoutMs) * PA_USEC_PER_MSEC,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
                auto* q = static_cast<PulseOutputQueue*>(user);
                q->timedOut_ = true;
                pa_threaded_mainloop_signal(q->loop_, 0);
            },
            this);
        auto done = [&](OptionalError e) {
            if (deadline) api->time_free(deadline);
            return e;
        };
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return done(failure("connect"));
        while (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) || timedOut_) return done(failure("connect"));
            pa_threaded_mainloop_wait(loop_);
        }
        channels_ = unsigned(format.channels);
        const pa_sample_spec spec{PA_SAMPLE_S16LE, uint32_t(format.sampleRate), uint8_t(format.channels)};
        stream_ = pa_stream_new(ctx_, "Receiver preview sound", &spec, nullptr);
        if (!stream_) return done(failure("new stream"));
        pa_stream_set_state_callback(stream_, &PulseOutputQueue::onStreamState, this);
        pa_stream_set_write_callback(stream_, &PulseOutputQueue::onWritable, this);
        // A short server queue (about 40 ms) so a buffer comes back soon after it is handed
        // over; no prebuffering, so a stream that ran dry plays the next piece at once.
        const uint32_t bytesPerSecond = uint32_t(pa_bytes_per_second(&spec));
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = bytesPerSecond / 25;
        attr.prebuf = 0;
        attr.minreq = bytesPerSecond / 200;
        attr.fragsize = uint32_t(-1);
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
        if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0)
            return done(failure("playback"));
        while (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) || timedOut_) return done(failure("playback"));
            pa_threaded_mainloop_wait(loop_);
        }
        return done(std::nullopt);
    }

    OptionalError cork(bool corked, const char* what) {
        pa_threaded_mainloop_lock(loop_);
        OptionalError result;
        if (stopped_) {
            result = Error{PulseSession::kDomain, PA_ERR_BADSTATE, "the output was stopped"};
        } else if (pa_operation* op = pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr)) {
            pa_operation_unref(op);
        } else {
            result = failure(what);
        }
        pa_threaded_mainloop_unlock(loop_);
        return result;
    }

    Error failure(const char* what) const {
        const int code = ctx_ ? pa_context_errno(ctx_) : PA_ERR_INTERNAL;
        return Error{PulseSession::kDomain, code ? code : PA_ERR_TIMEOUT,
                     QString("%1: %2").arg(what, timedOut_ ? "no answer in time" : pa_strerror(code))};
    }

    BufferDone onDone_;
    SerialQueue callbacks_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    pa_stream* stream_ = nullptr;
    unsigned channels_ = 2;
    quint64 written_ = 0;
    std::deque<Pending> pending_;
    std::atomic<bool> stopped_{false};
    bool timedOut_ = false;
};

}  // namespace

OptionalError PulseAudioPlayback::newOutput(const AudioPlaybackFormat& format, AudioOutputQueue::BufferDone onDone,
                                            std::unique_ptr<AudioOutputQueue>& output) {
    auto queue = std::make_unique<PulseOutputQueue>(std::move(onDone));
    if (auto err = queue->open(format, timeoutMs_)) return err;
    output = std::move(queue);
    return std::nullopt;
}
