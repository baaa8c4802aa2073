#pragma once

#include <pulse/pulseaudio.h>

// Ends a session on a threaded main loop: the stream's callbacks are cleared before it and the
// context are let go, so none runs afterwards, then the loop's thread ends. Any of the three may
// be null; all are null afterwards.
inline void endPulseThreadedSession(pa_threaded_mainloop*& loop, pa_context*& ctx, pa_stream*& stream) {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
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
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
        ctx = nullptr;
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
}
