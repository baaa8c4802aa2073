// The frames of a portal's screen cast: a PipeWire stream on the connection the portal opened,
// negotiated as a 32-bit RGB layout and handed on as BGRA (converted by libyuv where the
// compositor offers another byte order). The compositor sends a buffer only when the output
// changed, so a still screen costs nothing here.

#include "platform/Log.h"
#include "platform/linux/PortalCursor.h"
#include "platform/linux/PortalScreenCapture.h"

#include <QByteArray>
#include <mutex>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <unistd.h>

namespace {

Error pipeWireError(int code, const QString& message) { return Error{kScreenCaptureErrorDomain, code, message}; }

// start() and stop() run on the caller's thread, the static callbacks on the PipeWire loop's
// thread with the loop's lock held. Stream, core and the frame state are shared between the two,
// so code outside the callbacks must hold that lock while the loop runs. Both sinks are called on
// the loop thread.
class PipeWireFrameSource final : public PortalFrameSource {
public:
    PipeWireFrameSource(int fd, quint32 nodeId, QSize size, qint64 fps) : fd_(fd), nodeId_(nodeId), size_(size), fps_(fps) {
        // pw_init must come before other PipeWire calls and is needed once per process, however
        // many sources are made.
        static std::once_flag once;
        std::call_once(once, [] { pw_init(nullptr, nullptr); });
    }
    ~PipeWireFrameSource() override {
        stop();
        // Still open only if start() never got as far as handing it to the core.
        if (fd_ >= 0) ::close(fd_);
    }

    // After an error the objects made so far stay in their members; stop(), or the destructor
    // through it, releases them.
    OptionalError start(FrameSink onFrame, FailureSink onFailure) override {
        onFrame_ = std::move(onFrame);
        onFailure_ = std::move(onFailure);
        loop_ = pw_thread_loop_new("quorvi-screencast", nullptr);
        if (!loop_) return pipeWireError(ScreenCaptureFailedError, QStringLiteral("No PipeWire loop"));
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (!context_ || pw_thread_loop_start(loop_) < 0) return pipeWireError(ScreenCaptureFailedError, QStringLiteral("No PipeWire context"));
        // The loop thread is already running, so everything up to the unlock needs the lock, and
        // each return in between must release it.
        pw_thread_loop_lock(loop_);
        // The core takes the descriptor over.
        core_ = pw_context_connect_fd(context_, fd_, nullptr, 0);
        // Cleared even when the connect failed, since PipeWire closes the descriptor in that case
        // too. A second close could hit an unrelated file that had been given the same number.
        fd_ = -1;
        if (!core_) {
            pw_thread_loop_unlock(loop_);
            return pipeWireError(ScreenCaptureConnectionError, QStringLiteral("Cannot connect to PipeWire"));
        }
        stream_ = pw_stream_new(core_, "Quorvi screen",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        // The listener keeps a pointer to this table instead of a copy, so it must outlive the
        // stream; hence static.
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &PipeWireFrameSource::onStateChanged;
            e.param_changed = &PipeWireFrameSource::onParamChanged;
            e.process = &PipeWireFrameSource::onProcess;
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, this);

        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        // A size the portal left at zero would fall below minSize, so each side is raised to at
        // least 1. The size is only a preference: the compositor may settle on any other up to
        // maxSize.
        const spa_rectangle defaultSize = SPA_RECTANGLE(uint32_t(std::max(1, size_.width())), uint32_t(std::max(1, size_.height())));
        const spa_rectangle minSize = SPA_RECTANGLE(1, 1);
        const spa_rectangle maxSize = SPA_RECTANGLE(8192, 8192);
        const spa_fraction defaultRate = SPA_FRACTION(uint32_t(std::max<qint64>(1, fps_)), 1);
        // A lower bound of 0/1 admits streams without a fixed rate, while fps_ is the upper bound:
        // 30 gives the range 0/1 to 30/1.
        const spa_fraction minRate = SPA_FRACTION(0, 1);
        const spa_fraction maxRate = SPA_FRACTION(uint32_t(std::max<qint64>(1, fps_)), 1);
        const spa_pod* params[1];
        // In an enum choice the first value is the default and the alternatives follow, so the
        // count of 9 covers BGRx twice plus seven others. A format added here also needs a case in
        // spaPixelsToBgra, or its frames are dropped.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                   SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB,
                                   SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate)));
        // A result of 0 means only that the request was accepted. Negotiation goes on in the loop
        // thread, and a later failure arrives through onStateChanged.
        const int rc = pw_stream_connect(stream_, PW_DIRECTION_INPUT, nodeId_,
                                         pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        pw_thread_loop_unlock(loop_);
        if (rc < 0) return pipeWireError(ScreenCaptureConnectionError, QStringLiteral("Cannot connect to the screen's stream (%1)").arg(rc));
        return std::nullopt;
    }

    // Can be called again at no cost, as loop_ is null after the first time. It must not be called
    // from within a sink: it waits for the loop thread to end, and that is the thread the sinks
    // run on.
    void stop() override {
        if (!loop_) return;
        pw_thread_loop_lock(loop_);
        stopped_ = true;
        if (stream_) {
            // Removed before the disconnect, so that tearing the stream down does not come back as
            // a state change.
            spa_hook_remove(&listener_);
            pw_stream_disconnect(stream_);
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
        if (core_) pw_core_disconnect(core_);
        core_ = nullptr;
        // Released before the loop is stopped, because the loop thread needs the lock to finish
        // and the join would wait forever. The context goes only after that, when no thread uses
        // it any more.
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        if (context_) pw_context_destroy(context_);
        context_ = nullptr;
        pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
    }

private:
    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<PipeWireFrameSource*>(data);
        if (self->stopped_) return;
        if (state == PW_STREAM_STATE_STREAMING) self->streamed_ = true;
        // A stream is also unconnected before it first runs, so that state counts as an end only
        // after streaming was seen.
        if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && self->streamed_)) {
            // Set before the sink is called, so one ending is reported once, and handOn() drops
            // whatever still arrives.
            self->stopped_ = true;
            QVLogWarn("portal capture: the PipeWire stream ended: {}", error ? error : "unconnected");
            if (self->onFailure_)
                self->onFailure_(pipeWireError(ScreenCaptureSourceGoneError, QStringLiteral("The screen's stream ended")));
        }
    }

    static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<PipeWireFrameSource*>(data);
        // A null param means that the format was cleared; the last known one stays in format_.
        if (!param || id != SPA_PARAM_Format) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        self->format_ = info;
        QVLogInfo("portal capture: stream format {} {}x{}", spa_debug_type_find_short_name(spa_type_video_format, info.format),
                  info.size.width, info.size.height);
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_pod* params[2];
        // Only memory the CPU can read is accepted, since handOn() works on plain pointers;
        // PW_STREAM_FLAG_MAP_BUFFERS maps the MemFd kind.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        // Room for the pointer where the compositor sends it as metadata.
        auto cursorMetaSize = [](int side) { return int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4; };
        // The range runs from a 1-pixel to a 256-pixel square, with 64 preferred: 64 * 64 * 4 =
        // 16384 bytes of pixels plus the two headers.
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(64), cursorMetaSize(1), cursorMetaSize(256))));
        pw_stream_update_params(self->stream_, params, 2);
    }

    static void onProcess(void* data) {
        auto* self = static_cast<PipeWireFrameSource*>(data);
        pw_buffer* newest = nullptr;
        // Only the newest queued buffer matters.
        while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
            // Older buffers go straight back; the stream has a fixed set of them and would stall
            // if they were kept.
            if (newest) pw_stream_queue_buffer(self->stream_, newest);
            newest = b;
        }
        if (!newest) return;
        // The buffer is given back right after this, so a sink that gets its pixels directly must
        // be done with them, or have copied them, when it returns.
        self->handOn(newest->buffer);
        pw_stream_queue_buffer(self->stream_, newest);
    }

    void handOn(spa_buffer* buffer) {
        if (stopped_ || !buffer || buffer->n_datas < 1) return;
        // The pointer as metadata (where the compositor does not draw it in): a buffer may carry
        // only a moved pointer, and then the last frame is handed again with it.
        const spa_meta* cursorMeta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
        const bool cursorChanged =
            cursorMeta && cursor_.update(static_cast<const spa_meta_cursor*>(cursorMeta->data), cursorMeta->size);
        const spa_data& d = buffer->datas[0];
        const int width = int(format_.size.width);
        const int height = int(format_.size.height);
        // format_ is all zero until onParamChanged has seen a format.
        if (width <= 0 || height <= 0) return;
        // An empty or corrupted chunk counts as having no pixels, but its cursor metadata has been
        // taken in above and is still used.
        const bool hasPixels = d.data && d.chunk && d.chunk->size > 0 && !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
        // Without a positive stride the rows are taken as packed: a width of 1920 gives 7680
        // bytes.
        const int stride = hasPixels && d.chunk->stride > 0 ? d.chunk->stride : width * 4;
        // The sum is done in 64 bits so that large values cannot wrap round and pass the test
        // against maxsize.
        const bool pixelsFit = hasPixels && stride >= width * 4 &&
                               uint64_t(d.chunk->offset) + uint64_t(stride) * uint64_t(height) <= d.maxsize;
        const uint8_t* pixels = pixelsFit ? static_cast<const uint8_t*>(d.data) + d.chunk->offset : nullptr;
        // cursorChanged also covers the pointer that has just left: the frame must go out once
        // more without it.
        const bool withCursor = cursor_.visible() || cursorChanged;
        // Never goes back to false: a later buffer may bring only a moved pointer, and then frame_
        // must hold the latest pixels to draw it on.
        cursorMode_ = cursorMode_ || cursor_.visible();
        // The plain path (the pointer drawn in by the compositor): BGRx goes on without a copy.
        if (!cursorMode_ && pixels && (format_.format == SPA_VIDEO_FORMAT_BGRx || format_.format == SPA_VIDEO_FORMAT_BGRA)) {
            if (onFrame_) onFrame_(pixels, width, height, stride);
            return;
        }
        if (pixels) {
            frame_.resize(qsizetype(width) * 4 * height);
            if (!spaPixelsToBgra(format_.format, pixels, stride, reinterpret_cast<uint8_t*>(frame_.data()), width * 4, width, height)) return;
        } else if (!cursorChanged || frame_.size() != qsizetype(width) * 4 * height) {
            // Nothing new to show, or no kept frame of the present size, as when the pointer comes
            // before the first pixels or right after a resize.
            return;
        }
        if (!withCursor) {
            if (onFrame_) onFrame_(reinterpret_cast<const uint8_t*>(frame_.constData()), width, height, width * 4);
            return;
        }
        // The copy shares its bytes until data() detaches it, so the pointer is drawn into
        // composed_ alone. Drawn into frame_, it would leave a trail as it moved.
        composed_ = frame_;
        auto* out = reinterpret_cast<uint8_t*>(composed_.data());
        cursor_.draw(out, width, height, width * 4);
        if (onFrame_) onFrame_(out, width, height, width * 4);
    }

    int fd_;
    quint32 nodeId_;
    QSize size_;
    qint64 fps_;
    FrameSink onFrame_;
    FailureSink onFailure_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    spa_video_info_raw format_{};
    PortalCursorOverlay cursor_;
    QByteArray frame_;     // the last frame's pixels as BGRA, without the pointer
    bool cursorMode_ = false;  // the pointer came as metadata once: frames are kept to draw it on
    QByteArray composed_;  // the frame with the pointer drawn in
    // Set by stop() or by the stream's end; from then on no frame or failure is handed on.
    bool stopped_ = false;
    bool streamed_ = false;
};

}  // namespace

// The source made here owns fd from its construction on, whether or not it is ever started.
PortalFrameSourceFactory pipeWireFrameSourceFactory() {
    return [](int fd, quint32 nodeId, QSize size, qint64 fps) -> std::unique_ptr<PortalFrameSource> {
        return std::make_unique<PipeWireFrameSource>(fd, nodeId, size, fps);
    };
}
