#pragma once

#include "platform/Error.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <pulse/pulseaudio.h>

// One blocking conversation with the server on a private main loop, bounded by a deadline.
class PulseSession {
public:
    static constexpr const char* kDomain = "PulseAudio";

    explicit PulseSession(int timeoutMs) : timeoutMs_(timeoutMs) {
        timer_.start();
        loop_ = pa_mainloop_new();
        if (loop_) ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "Quorvi");
    }
    ~PulseSession() {
        if (ctx_) {
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    PulseSession(const PulseSession&) = delete;
    PulseSession& operator=(const PulseSession&) = delete;

    pa_context* context() const { return ctx_; }

    OptionalError connect() {
        if (!ctx_) return Error{kDomain, PA_ERR_INTERNAL, "cannot create a PulseAudio context"};
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return lastError("connect");
        for (;;) {
            const pa_context_state_t s = pa_context_get_state(ctx_);
            if (s == PA_CONTEXT_READY) return std::nullopt;
            if (!PA_CONTEXT_IS_GOOD(s)) return lastError("connect");
            if (!iterate()) return Error{kDomain, PA_ERR_TIMEOUT, "PulseAudio server did not answer in time"};
        }
    }

    // Runs the loop until op completes; an error when it is cancelled or time runs out.
    OptionalError wait(pa_operation* op, const char* what) {
        if (!op) return lastError(what);
        OptionalError result;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (!iterate()) {
                pa_operation_cancel(op);
                result = Error{kDomain, PA_ERR_TIMEOUT, QString("%1: PulseAudio server did not answer in time").arg(what)};
                break;
            }
        }
        if (!result && pa_operation_get_state(op) != PA_OPERATION_DONE) result = lastError(what);
        pa_operation_unref(op);
        return result;
    }

    // The names of every object of a server list (sinks, sources), in the server's order.
    template <class Info>
    OptionalError listNames(pa_operation* (*list)(pa_context*, void (*)(pa_context*, const Info*, int, void*), void*),
                            const char* what, QStringList& names) {
        if (auto err = connect()) return err;
        struct Collected {
            bool ok = true;
            QStringList names;
        } collected;
        auto* op = list(
            ctx_,
            [](pa_context*, const Info* info, int eol, void* user) {
                auto* out = static_cast<Collected*>(user);
                if (eol < 0) out->ok = false;
                if (eol == 0 && info && info->name) out->names << QString::fromUtf8(info->name);
            },
            &collected);
        if (auto err = wait(op, what)) return err;
        if (!collected.ok) return lastError(what);
        names = collected.names;
        return std::nullopt;
    }

    Error lastError(const char* what) const {
        const int code = ctx_ ? pa_context_errno(ctx_) : PA_ERR_INTERNAL;
        return Error{kDomain, code ? code : PA_ERR_UNKNOWN, QString("%1: %2").arg(what, pa_strerror(code))};
    }

private:
    bool iterate() {
        const qint64 left = timeoutMs_ - timer_.elapsed();
        if (left <= 0) return false;
        if (pa_mainloop_prepare(loop_, int(left * 1000)) < 0) return false;
        if (pa_mainloop_poll(loop_) < 0) return false;
        return pa_mainloop_dispatch(loop_) >= 0;
    }

    int timeoutMs_;
    QElapsedTimer timer_;
    pa_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
};
