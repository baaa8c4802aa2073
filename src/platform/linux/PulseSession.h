/*
 * Talks to the PulseAudio server step by step from the calling thread: nothing moves unless a
 * method turns the private main loop. The caller first has connect() succeed, then issues
 * requests; each request passes a callback that writes into a local of the calling method, and
 * wait() turns the loop until that answer is in. All steps share one deadline counted from
 * construction, so a slow connect leaves less time for what follows. listNames() is the exception
 * in the order of calls, as it connects by itself.
 */
#pragma once

#include "platform/Error.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <pulse/pulseaudio.h>
#include <vector>

// One blocking conversation with the server on a private main loop, bounded by a deadline.
class PulseSession {
public:
    static constexpr const char* kDomain = "PulseAudio";

    // The clock starts here, not at connect(): with 3000 ms, a session left unused for 1000 ms has
    // 2000 ms for everything else. A loop or context that cannot be made leaves ctx_ null, which
    // connect() turns into an error.
    explicit PulseSession(int timeoutMs) : timeoutMs_(timeoutMs) {
        timer_.start();
        loop_ = pa_mainloop_new();
        if (loop_) ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "Quorvi");
    }
    // The context works through the loop's API, so it is let go before the loop is freed.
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

    // Call it once per session, since a context that has begun connecting cannot be connected
    // again. The null server name means the usual choice, PULSE_SERVER or the user's own, and
    // NOAUTOSPAWN keeps a mere query from launching a server.
    OptionalError connect() {
        if (!ctx_) return Error{kDomain, PA_ERR_INTERNAL, "cannot create a PulseAudio context"};
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return lastError("connect");
        for (;;) {
            const pa_context_state_t s = pa_context_get_state(ctx_);
            if (s == PA_CONTEXT_READY) return std::nullopt;
            // Failed and terminated are final states, so waiting longer would only use up the
            // deadline.
            if (!PA_CONTEXT_IS_GOOD(s)) return lastError("connect");
            if (!iterate()) return Error{kDomain, PA_ERR_TIMEOUT, "PulseAudio server did not answer in time"};
        }
    }

    // Runs the loop until op completes; an error when it is cancelled or time runs out.
    OptionalError wait(pa_operation* op, const char* what) {
        // A null operation means the request was never sent; the reason is then in the context.
        // Otherwise wait() takes over the caller's reference and releases it on every path.
        if (!op) return lastError(what);
        OptionalError result;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (!iterate()) {
                // Cancelling guarantees that the callback will not run later. It would write into
                // a local of the caller, which is gone once the caller has returned.
                pa_operation_cancel(op);
                result = Error{kDomain, PA_ERR_TIMEOUT, QString("%1: PulseAudio server did not answer in time").arg(what)};
                break;
            }
        }
        // Done means only that the exchange ended, not that the server agreed: a refusal also ends
        // as done, so callers check what their callback stored.
        if (!result && pa_operation_get_state(op) != PA_OPERATION_DONE) result = lastError(what);
        pa_operation_unref(op);
        return result;
    }

    // The names of every object of a server list (sinks, sources), in the server's order.
    template <class Info>
    OptionalError listNames(pa_operation* (*list)(pa_context*, void (*)(pa_context*, const Info*, int, void*), void*),
                            const char* what, QStringList& names) {
        // Connects on its own, so it suits a fresh session and must not follow an earlier
        // connect().
        if (auto err = connect()) return err;
        struct Collected {
            bool ok = true;
            QStringList names;
        } collected;
        auto* op = list(
            ctx_,
            [](pa_context*, const Info* info, int eol, void* user) {
                auto* out = static_cast<Collected*>(user);
                // The callback runs once per object with eol 0, then once more with a positive eol
                // at the end or a negative one on failure. The failure is noted here because the
                // operation still counts as done.
                if (eol < 0) out->ok = false;
                if (eol == 0 && info && info->name) out->names << QString::fromUtf8(info->name);
            },
            &collected);
        if (auto err = wait(op, what)) return err;
        if (!collected.ok) return lastError(what);
        // Assigned only after complete success, so on an error the caller's list keeps what it
        // held.
        names = collected.names;
        return std::nullopt;
    }

    // The server's default output and input device (empty when it has none); either may be null.
    OptionalError serverDefaults(QString* sink, QString* source) {
        struct Answer {
            bool ok = false;
            QString sink, source;
        } answer;
        auto* op = pa_context_get_server_info(
            ctx_,
            [](pa_context*, const pa_server_info* info, void* user) {
                auto* out = static_cast<Answer*>(user);
                // A null info is the server's failure; ok then stays false and the outputs remain
                // untouched.
                if (!info) return;
                out->ok = true;
                out->sink = info->default_sink_name ? QString::fromUtf8(info->default_sink_name) : QString("");
                out->source = info->default_source_name ? QString::fromUtf8(info->default_source_name) : QString("");
            },
            &answer);
        if (auto err = wait(op, "server info")) return err;
        if (!answer.ok) return lastError("server info");
        if (sink) *sink = answer.sink;
        if (source) *source = answer.source;
        return std::nullopt;
    }

    struct Module {
        // The server's number for this loaded instance, which is what unloading takes; the same
        // module may be loaded several times.
        uint32_t index;
        QString name;
        // Quotes are not respected: "a=1 b='x y'" becomes "a=1", "b='x" and "y'". Only arguments
        // without spaces can be looked up whole.
        QStringList arguments;  // split at spaces
    };

    // Every loaded module, in the server's order.
    OptionalError listModules(std::vector<Module>& modules) {
        struct Collected {
            bool ok = true;
            std::vector<Module> modules;
        } collected;
        auto* op = pa_context_get_module_info_list(
            ctx_,
            [](pa_context*, const pa_module_info* info, int eol, void* user) {
                auto* out = static_cast<Collected*>(user);
                if (eol < 0) out->ok = false;
                // The closing call and unnamed entries add nothing; missing arguments give an
                // empty list.
                if (eol != 0 || !info || !info->name) return;
                const QString args = info->argument ? QString::fromUtf8(info->argument) : QString();
                out->modules.push_back(
                    {info->index, QString::fromUtf8(info->name), args.split(QChar(' '), Qt::SkipEmptyParts)});
            },
            &collected);
        if (auto err = wait(op, "module list")) return err;
        if (!collected.ok) return lastError("module list");
        modules = std::move(collected.modules);
        return std::nullopt;
    }

    // Unloads a module; one already gone is no failure.
    OptionalError unloadModule(uint32_t index) {
        // The caller cannot tell here whether the module was unloaded now or was already gone; use
        // succeed() directly where that matters.
        auto err = succeed("unload module", &pa_context_unload_module, index);
        if (err && err->code == PA_ERR_NOENTITY) return std::nullopt;
        return err;
    }

    // Loads a module with its arguments and waits until it runs.
    OptionalError loadModule(const char* module, const QByteArray& arguments) {
        // Stays invalid unless the server reports the new module's index, which is how a refused
        // load is recognised after the wait.
        uint32_t index = PA_INVALID_INDEX;
        auto* op = pa_context_load_module(
            ctx_, module, arguments.constData(),
            [](pa_context*, uint32_t i, void* user) { *static_cast<uint32_t*>(user) = i; }, &index);
        const QByteArray what = QByteArray("load ") + module;
        if (auto err = wait(op, what.constData())) return err;
        if (index == PA_INVALID_INDEX) return lastError(what.constData());
        return std::nullopt;
    }

    // Runs an operation that answers yes or no, e.g. succeed("...", &pa_context_set_default_sink,
    // name), and waits for the answer; a no is an error.
    template <class Call, class... Args>
    OptionalError succeed(const char* what, Call call, Args... args) {
        // Starts as a no, so only an explicit yes from the server counts as success. The arguments
        // go between the context and the callback: for unloading module 7 the call becomes
        // call(ctx_, 7, callback, &ok).
        bool ok = false;
        auto* op = call(
            ctx_, args..., [](pa_context*, int success, void* user) { *static_cast<bool*>(user) = success != 0; }, &ok);
        if (auto err = wait(op, what)) return err;
        if (!ok) return lastError(what);
        return std::nullopt;
    }

    // Reads the context's latest error, so call it before another request can replace that.
    Error lastError(const char* what) const {
        const int code = ctx_ ? pa_context_errno(ctx_) : PA_ERR_INTERNAL;
        // Code 0 means no error to PulseAudio, so an error never carries it and gets
        // PA_ERR_UNKNOWN instead.
        return Error{kDomain, code ? code : PA_ERR_UNKNOWN, QString("%1: %2").arg(what, pa_strerror(code))};
    }

private:
    // One turn of the loop: sleeps until something happens or the deadline comes, then runs the
    // callbacks due. False when time is up or the loop itself fails; callers report both as a
    // timeout.
    bool iterate() {
        const qint64 left = timeoutMs_ - timer_.elapsed();
        if (left <= 0) return false;
        // The poll timeout is in microseconds: with 3000 ms allowed and 1200 gone, it sleeps at
        // most 1800000. Without it a silent server would block the poll for good.
        if (pa_mainloop_prepare(loop_, int(left * 1000)) < 0) return false;
        if (pa_mainloop_poll(loop_) < 0) return false;
        return pa_mainloop_dispatch(loop_) >= 0;
    }

    int timeoutMs_;
    QElapsedTimer timer_;
    pa_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
};
