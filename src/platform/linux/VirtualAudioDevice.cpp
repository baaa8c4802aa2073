#include "platform/VirtualAudioDevice.h"

#include "platform/Clock.h"
#include "support/Log.h"

#include <QObject>
#include <algorithm>
#include <functional>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <pulse/pulseaudio.h>
#include <sys/socket.h>
#include <unistd.h>

struct VirtualAudioDevice::Forwarder {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;
    pa_stream* stream = nullptr;
    int fd = -1;
    sockaddr_in to{};
    std::atomic<quint64> sent{0};
    std::atomic<bool> recording{false};
    bool timedOut = false;
    // Once set up: told (on the sound server's thread) when the server went away.
    std::function<void()> onServerLost;
    bool ready = false;

    ~Forwarder() {
        if (loop) {
            pa_threaded_mainloop_lock(loop);
            if (stream) {
                pa_stream_set_read_callback(stream, nullptr, nullptr);
                pa_stream_set_state_callback(stream, nullptr, nullptr);
                pa_stream_disconnect(stream);
                pa_stream_unref(stream);
            }
            if (ctx) {
                pa_context_set_state_callback(ctx, nullptr, nullptr);
                pa_context_disconnect(ctx);
                pa_context_unref(ctx);
            }
            pa_threaded_mainloop_unlock(loop);
            pa_threaded_mainloop_stop(loop);
            pa_threaded_mainloop_free(loop);
        }
        if (fd >= 0) ::close(fd);
    }

    // Datagrams never split a frame and never exceed one granule of samples.
    void send(const uint8_t* data, size_t n) {
        n -= n % kBytesPerFrame;
        for (size_t off = 0; off < n; off += kMaxDatagramBytes) {
            const size_t len = std::min<size_t>(kMaxDatagramBytes, n - off);
            // Non-blocking: when nobody keeps up, samples are dropped rather than delayed.
            if (::sendto(fd, data + off, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                ssize_t(len)) {
                sent.fetch_add(1);
            }
        }
    }

    static void onRead(pa_stream* s, size_t, void* user) {
        auto* f = static_cast<Forwarder*>(user);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t n = 0;
            if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
            if (data) f->send(static_cast<const uint8_t*>(data), n);  // a hole carries no samples
            pa_stream_drop(s);
        }
    }

    static void onStreamState(pa_stream* s, void* user) {
        auto* f = static_cast<Forwarder*>(user);
        const pa_stream_state_t state = pa_stream_get_state(s);
        const bool was = f->recording.exchange(state == PA_STREAM_READY);
        if (was && !PA_STREAM_IS_GOOD(state)) QVLogWarn("audio forwarder: recording of the virtual device ended");
        pa_threaded_mainloop_signal(f->loop, 0);
    }

    static void onContextState(pa_context* c, void* user) {
        auto* f = static_cast<Forwarder*>(user);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
            f->recording = false;
            // Only a context that was set up reports a loss: a failing start reports itself.
            if (f->ready && f->onServerLost) {
                f->ready = false;
                f->onServerLost();
            }
        }
        pa_threaded_mainloop_signal(f->loop, 0);
    }

    static void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        auto* f = static_cast<Forwarder*>(user);
        f->timedOut = true;
        pa_threaded_mainloop_signal(f->loop, 0);
    }
};

VirtualAudioDevice::VirtualAudioDevice(const QString& name, quint16 port)
    : name_(name), port_(port), context_(std::make_unique<QObject>()) {}

// The forwarder goes first: after it no notice can be queued, and the context then drops the
// queued ones and any pending retry.
VirtualAudioDevice::~VirtualAudioDevice() { stopForwarding(); }

OptionalError VirtualAudioDevice::install(AudioDevices& devices) {
    QStringList names;
    if (auto err = devices.deviceNames(names)) return err;
    if (names.contains(name_)) return std::nullopt;

    // Some servers make a new device the default; the user's choice must stay as it was.
    QString before;
    const bool knowBefore = !devices.defaultOutput(before) && !before.isEmpty();
    if (auto err = devices.addVirtualOutput(name_, kSampleRate, kChannels)) return err;
    QString after;
    if (knowBefore && !devices.defaultOutput(after) && after == name_) devices.setDefaultOutput(before);
    QVLogInfo("virtual audio device {} added", name_);
    return std::nullopt;
}

OptionalError VirtualAudioDevice::startForwarding(int timeoutMs) {
    if (isForwarding()) return std::nullopt;
    stopForwarding();
    auto f = std::make_unique<Forwarder>();
    f->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (f->fd < 0) return Error{kPosixErrorDomain, errno, "cannot open the forwarder's socket"};
    f->to.sin_family = AF_INET;
    f->to.sin_port = htons(port_);
    f->to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    f->loop = pa_threaded_mainloop_new();
    if (!f->loop) return Error{"PulseAudio", PA_ERR_INTERNAL, "cannot create a main loop"};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(f->loop);
    f->ctx = pa_context_new(api, "Quorvi audio forwarder");
    if (!f->ctx) return Error{"PulseAudio", PA_ERR_INTERNAL, "cannot create a context"};
    pa_context_set_state_callback(f->ctx, &Forwarder::onContextState, f.get());
    if (pa_threaded_mainloop_start(f->loop) < 0) return Error{"PulseAudio", PA_ERR_INTERNAL, "cannot start a main loop"};

    pa_threaded_mainloop_lock(f->loop);
    auto fail = [&](const char* what) {
        const int code = pa_context_errno(f->ctx);
        Error e{"PulseAudio", code ? code : PA_ERR_TIMEOUT,
                QString("%1: %2").arg(what, f->timedOut ? "no answer in time" : pa_strerror(code))};
        pa_threaded_mainloop_unlock(f->loop);
        return e;
    };
    pa_time_event* deadline =
        pa_context_rttime_new(f->ctx, pa_rtclock_now() + pa_usec_t(timeoutMs) * PA_USEC_PER_MSEC, &Forwarder::onDeadline, f.get());
    if (pa_context_connect(f->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        if (deadline) api->time_free(deadline);
        return fail("connect");
    }
    while (pa_context_get_state(f->ctx) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(f->ctx)) || f->timedOut) {
            if (deadline) api->time_free(deadline);
            return fail("connect");
        }
        pa_threaded_mainloop_wait(f->loop);
    }

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSampleRate, kChannels};
    f->stream = pa_stream_new(f->ctx, "DoraZivuv forwarder", &spec, nullptr);
    if (!f->stream) {
        if (deadline) api->time_free(deadline);
        return fail("new stream");
    }
    pa_stream_set_state_callback(f->stream, &Forwarder::onStreamState, f.get());
    pa_stream_set_read_callback(f->stream, &Forwarder::onRead, f.get());
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = kMaxDatagramBytes;
    const QByteArray monitor = (name_ + ".monitor").toUtf8();
    // Not inhibiting suspend: an idle device sleeps and the forwarder then sends nothing.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    if (pa_stream_connect_record(f->stream, monitor.constData(), &attr, flags) < 0) {
        if (deadline) api->time_free(deadline);
        return fail("record");
    }
    while (pa_stream_get_state(f->stream) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(f->stream)) || f->timedOut) {
            if (deadline) api->time_free(deadline);
            return fail("record");
        }
        pa_threaded_mainloop_wait(f->loop);
    }
    if (deadline) api->time_free(deadline);
    f->ready = true;
    QObject* context = context_.get();
    f->onServerLost = [this, context] {
        QMetaObject::invokeMethod(context, [this] { serverLost(); }, Qt::QueuedConnection);
    };
    pa_threaded_mainloop_unlock(f->loop);
    forwarder_ = std::move(f);
    QVLogInfo("audio forwarder: {} to 127.0.0.1:{}", name_, port_);
    return std::nullopt;
}

void VirtualAudioDevice::stopForwarding() {
    forwarder_.reset();
    recoveryDelayMs_ = 0;
}

void VirtualAudioDevice::recoverAfterServerLoss(AudioDevices* devices) { recoveryDevices_ = devices; }

void VirtualAudioDevice::serverLost() {
    if (!forwarder_ || !recoveryDevices_ || recoveryDelayMs_ > 0) return;
    QVLogWarn("audio forwarder: the sound server went away; {} is set up again once it is back", name_);
    forwarder_.reset();
    recoveryDelayMs_ = kFirstRecoveryDelayMs;
    Clock::current().singleShot(recoveryDelayMs_, context_.get(), [this] { tryRecovery(); });
}

void VirtualAudioDevice::tryRecovery() {
    if (recoveryDelayMs_ == 0 || !recoveryDevices_) return;  // stopped meanwhile
    const qint64 delay = recoveryDelayMs_;
    OptionalError err = install(*recoveryDevices_);
    if (!err) err = startForwarding();
    if (!err) {
        QVLogInfo("audio forwarder: {} is back after the sound server returned", name_);
        recoveryDelayMs_ = 0;
        return;
    }
    QVLogDebug("audio forwarder: the sound server is not back yet ({})", err->message);
    recoveryDelayMs_ = std::min(delay * 2, kMaxRecoveryDelayMs);
    Clock::current().singleShot(recoveryDelayMs_, context_.get(), [this] { tryRecovery(); });
}

bool VirtualAudioDevice::isForwarding() const { return forwarder_ && forwarder_->recording; }

quint64 VirtualAudioDevice::datagramsSent() const { return forwarder_ ? forwarder_->sent.load() : 0; }
