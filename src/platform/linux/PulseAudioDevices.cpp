#include "platform/linux/PulseAudioDevices.h"

#include <QElapsedTimer>
#include <pulse/pulseaudio.h>

namespace {

constexpr const char* kDomain = "PulseAudio";

// One blocking conversation with the server on a private main loop, bounded by a deadline.
class PaSession {
public:
    explicit PaSession(int timeoutMs) : timeoutMs_(timeoutMs) {
        timer_.start();
        loop_ = pa_mainloop_new();
        if (loop_) ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "Quorvi");
    }
    ~PaSession() {
        if (ctx_) {
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    PaSession(const PaSession&) = delete;
    PaSession& operator=(const PaSession&) = delete;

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

struct Flagged {
    bool ok = true;
    QStringList names;
    QString text;
    uint32_t index = PA_INVALID_INDEX;
};

}  // namespace

OptionalError PulseAudioDevices::deviceNames(QStringList& names) {
    PaSession s(timeoutMs_);
    if (auto err = s.connect()) return err;
    Flagged f;
    auto* op = pa_context_get_sink_info_list(
        s.context(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto* out = static_cast<Flagged*>(user);
            if (eol < 0) out->ok = false;
            if (eol == 0 && info && info->name) out->names << QString::fromUtf8(info->name);
        },
        &f);
    if (auto err = s.wait(op, "sink list")) return err;
    if (!f.ok) return s.lastError("sink list");
    names = f.names;
    return std::nullopt;
}

OptionalError PulseAudioDevices::defaultOutput(QString& name) {
    PaSession s(timeoutMs_);
    if (auto err = s.connect()) return err;
    Flagged f;
    f.ok = false;
    auto* op = pa_context_get_server_info(
        s.context(),
        [](pa_context*, const pa_server_info* info, void* user) {
            auto* out = static_cast<Flagged*>(user);
            if (!info) return;
            out->ok = true;
            out->text = info->default_sink_name ? QString::fromUtf8(info->default_sink_name) : QString("");
        },
        &f);
    if (auto err = s.wait(op, "server info")) return err;
    if (!f.ok) return s.lastError("server info");
    name = f.text;
    return std::nullopt;
}

OptionalError PulseAudioDevices::setDefaultOutput(const QString& name) {
    if (name.isEmpty()) return Error{kDomain, PA_ERR_INVALID, "no output device named"};
    PaSession s(timeoutMs_);
    if (auto err = s.connect()) return err;
    Flagged f;
    const QByteArray utf8 = name.toUtf8();
    auto* op = pa_context_set_default_sink(
        s.context(), utf8.constData(),
        [](pa_context*, int success, void* user) { static_cast<Flagged*>(user)->ok = success != 0; }, &f);
    if (auto err = s.wait(op, "set default sink")) return err;
    if (!f.ok) return s.lastError("set default sink");
    return std::nullopt;
}

OptionalError PulseAudioDevices::addVirtualOutput(const QString& name, int sampleRate, int channels) {
    if (name.isEmpty() || name.contains(QChar(' ')) || name.contains(QChar('\'')) || name.contains(QChar('"'))) {
        return Error{kDomain, PA_ERR_INVALID, "unusable device name"};
    }
    PaSession s(timeoutMs_);
    if (auto err = s.connect()) return err;
    const QByteArray args = QString("sink_name=%1 sink_properties=device.description=%1 format=float32le rate=%2 channels=%3")
                                .arg(name, QString::number(sampleRate), QString::number(channels))
                                .toUtf8();
    Flagged f;
    auto* op = pa_context_load_module(
        s.context(), "module-null-sink", args.constData(),
        [](pa_context*, uint32_t index, void* user) { static_cast<Flagged*>(user)->index = index; }, &f);
    if (auto err = s.wait(op, "load module-null-sink")) return err;
    if (f.index == PA_INVALID_INDEX) return s.lastError("load module-null-sink");
    return std::nullopt;
}
