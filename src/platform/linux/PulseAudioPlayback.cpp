/*
 * Plays 16-bit PCM buffers through a stream on the server's default sink and reports each one back
 * by its number once it has been taken for playing. Buffers written by enqueue are remembered by
 * the stream offset at which they end; the server's write requests, arriving on the loop's thread,
 * tell how far it has got. The loop's lock guards the stream, the offsets and the list of waiting
 * buffers. The stream opens paused, so start must be called before anything is heard, and stop is
 * final.
 */
#include "platform/linux/PulseAudioPlayback.h"

#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/linux/PulseSession.h"
#include "platform/linux/PulseLoopSession.h"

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

    // The loop's thread is ended here, before the members go, so no write request can reach
    // callbacks_ or pending_ during their destruction. After a failed open, stop returns early or
    // works on the half-opened stream, and the rest is released as usual.
    ~PulseOutputQueue() override {
        stop();
        endPulseLoopSession(loop_, ctx_, stream_);
    }

    OptionalError open(const AudioPlaybackFormat& format, int timeoutMs) {
        if (format.bitsPerChannel != 16 || format.channels < 1 || format.channels > 2 || format.sampleRate <= 0)
            return Error{PulseSession::kDomain, PA_ERR_NOTSUPPORTED, "only 16-bit mono or stereo PCM is played"};
        // Holds the loop's lock until fail or done. The argument of fail is built before the lock
        // is released, so the context's error is read while the loop's thread cannot change it.
        PulseLoopStart session(loop_, ctx_, "Quorvi preview sound", timeoutMs, &PulseOutputQueue::onSignal, this,
                               timedOut_);
        if (const char* what = session.connect()) return session.fail(failure(what));
        channels_ = unsigned(format.channels);
        stream_ = session.newStream("Receiver preview sound", {PA_SAMPLE_S16LE, format.sampleRate, format.channels},
                                    &PulseOutputQueue::onStreamState, this);
        if (!stream_) return session.fail(failure("new stream"));
        pa_stream_set_write_callback(stream_, &PulseOutputQueue::onWritable, this);
        // A short server queue (about 40 ms) so a buffer comes back soon after it is handed
        // over; no prebuffering, so a stream that ran dry plays the next piece at once.
        const pa_sample_spec spec{PA_SAMPLE_S16LE, uint32_t(format.sampleRate), uint8_t(format.channels)};
        const uint32_t bytesPerSecond = uint32_t(pa_bytes_per_second(&spec));
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        // At 48000 Hz stereo, 192000 bytes a second give a target queue of 7680 bytes (40 ms) and
        // a minimum request of 960 bytes (5 ms).
        attr.tlength = bytesPerSecond / 25;
        attr.prebuf = 0;
        attr.minreq = bytesPerSecond / 200;
        attr.fragsize = uint32_t(-1);
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
        if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0)
            return session.fail(failure("playback"));
        if (!session.waitForStream(stream_)) return session.fail(failure("playback"));
        return session.done();
    }

    OptionalError start() override { return cork(false, "start"); }
    OptionalError pause() override { return cork(true, "pause"); }

    void stop() override {
        if (!loop_ || !stream_) return;
        loop_->lock();
        // Set under the lock, so a write request sees either the buffers still waiting or the
        // stop. Buffers cleared here are never reported as done.
        stopped_ = true;
        pending_.clear();
        if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
        if (pa_operation* op = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(op);
        loop_->unlock();
    }

    OptionalError enqueue(int buffer, const QByteArray& pcm) override {
        if (pcm.isEmpty()) return Error{PulseSession::kDomain, PA_ERR_INVALID, "an empty buffer is not played"};
        loop_->lock();
        OptionalError result;
        if (stopped_) {
            result = Error{PulseSession::kDomain, PA_ERR_BADSTATE, "the output was stopped"};
        } else if (pa_stream_write(stream_, pcm.constData(), size_t(pcm.size()), nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            result = failure("write");
        } else {
            // Counted only after the write was accepted, still under the lock, so a write request
            // cannot see the bytes without their entry in pending_.
            written_ += quint64(pcm.size());
            pending_.push_back({buffer, written_});
        }
        loop_->unlock();
        return result;
    }

    void setVolume(double volume) override {
        loop_->lock();
        pa_cvolume v;
        // The linear factor is converted to the server's own volume scale, 1.0 being its normal
        // volume, and set alike on each channel. It applies to this stream only, not to the sink.
        pa_cvolume_set(&v, channels_, pa_sw_volume_from_linear(volume));
        if (pa_operation* op = pa_context_set_sink_input_volume(ctx_, pa_stream_get_index(stream_), &v, nullptr, nullptr))
            pa_operation_unref(op);
        loop_->unlock();
    }

private:
    struct Pending {
        int buffer;
        quint64 end;  // stream offset just past the buffer's last byte
    };

    static void onSignal(pa_context*, void* user) {
        static_cast<PulseOutputQueue*>(user)->loop_->signal();
    }
    static void onStreamState(pa_stream*, void* user) {
        static_cast<PulseOutputQueue*>(user)->loop_->signal();
    }

    // The server asks for more: whatever it no longer holds queued has been taken for playing.
    static void onWritable(pa_stream* s, size_t writable, void* user) {
        auto* q = static_cast<PulseOutputQueue*>(user);
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(s);
        const quint64 target = attr ? attr->tlength : 0;
        // What is missing from the target queue is what the server has taken. With a target of
        // 7680 and 5760 writable, 1920 bytes are still queued; of 10000 written, 8080 are played,
        // so a buffer ending at 8000 is done and one ending at 9000 waits. Both subtractions stop
        // at zero because the values are unsigned.
        const quint64 queued = target > writable ? target - writable : 0;
        const quint64 played = q->written_ > queued ? q->written_ - queued : 0;
        while (!q->stopped_ && !q->pending_.empty() && q->pending_.front().end <= played) {
            const int buffer = q->pending_.front().buffer;
            q->pending_.pop_front();
            q->callbacks_.async([q, buffer] {
                // Checked again because stop may have come after this report was queued; it runs
                // without the loop's lock, which is why stopped_ is atomic.
                if (!q->stopped_) q->onDone_(buffer);
            });
        }
    }

    // Success means the request was issued; the server's reply is not awaited.
    OptionalError cork(bool corked, const char* what) {
        loop_->lock();
        OptionalError result;
        if (stopped_) {
            result = Error{PulseSession::kDomain, PA_ERR_BADSTATE, "the output was stopped"};
        } else if (pa_operation* op = pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr)) {
            pa_operation_unref(op);
        } else {
            result = failure(what);
        }
        loop_->unlock();
        return result;
    }

    Error failure(const char* what) const { return pulseLoopFailure(ctx_, timedOut_, what); }

    BufferDone onDone_;
    SerialQueue callbacks_;
    std::unique_ptr<PulseLoop> loop_;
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
    // On an error the queue is destroyed here, which ends its session, and output is left
    // untouched.
    if (auto err = queue->open(format, timeoutMs_)) return err;
    output = std::move(queue);
    return std::nullopt;
}
