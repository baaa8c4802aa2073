#include "platform/linux/PulseAudioDevices.h"

#include "platform/LatestAsk.h"
#include "platform/SerialQueue.h"
#include "platform/linux/PulseSession.h"
#include "platform/linux/PulseLoopSession.h"

#include <pulse/pulseaudio.h>

namespace {

// A held-up server leaves a new connection's greeting unanswered until it goes on. A connection
// that fails (refused while the server's queue of waiting connections is full, or given up on
// after libpulse's own time-out for the greeting) is made again a moment later: the wait ends
// only when the server answered.
class PulseAnswerWait final : public AudioServerWait {
public:
    explicit PulseAnswerWait(std::function<void()> answered) : answered_(std::move(answered)), waiting_(asks_.ask()) {
        loop_ = std::make_unique<PulseLoop>();
        // The loop's thread is not running yet: no lock is needed.
        if (!loop_->valid() || !connect() || !loop_->start()) end();
    }
    ~PulseAnswerWait() override {
        asks_.drop();
        pa_stream* none = nullptr;
        endPulseLoopSession(loop_, ctx_, none);
    }
    PulseAnswerWait(const PulseAnswerWait&) = delete;
    PulseAnswerWait& operator=(const PulseAnswerWait&) = delete;

private:
    static constexpr pa_usec_t kConnectAgainAfterUs = 500 * PA_USEC_PER_MSEC;

    bool connect() {
        ctx_ = pa_context_new(loop_->api(), "Quorvi");
        if (!ctx_) return false;
        pa_context_set_state_callback(ctx_, &PulseAnswerWait::onContextState, this);
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) return true;
        connectAgainLater();
        return true;
    }
    // On the loop's thread (or before it runs).
    void connectAgainLater() {
        if (again_) return;
        timeval at{};
        pa_timeval_add(pa_gettimeofday(&at), kConnectAgainAfterUs);
        again_ = loop_->api()->time_new(loop_->api(), &at, &PulseAnswerWait::onConnectAgain, this);
        if (!again_) end();
    }
    static void onConnectAgain(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* self) {
        auto* wait = static_cast<PulseAnswerWait*>(self);
        api->time_free(e);
        wait->again_ = nullptr;
        if (wait->ctx_) {
            pa_context_set_state_callback(wait->ctx_, nullptr, nullptr);
            pa_context_disconnect(wait->ctx_);
            pa_context_unref(wait->ctx_);
            wait->ctx_ = nullptr;
        }
        if (!wait->connect()) wait->end();
    }
    static void onContextState(pa_context* c, void* self) {
        auto* wait = static_cast<PulseAnswerWait*>(self);
        const pa_context_state_t state = pa_context_get_state(c);
        if (state == PA_CONTEXT_READY) wait->end();
        else if (!PA_CONTEXT_IS_GOOD(state)) wait->connectAgainLater();
    }
    void end() {
        if (ended_) return;
        ended_ = true;
        // Read on the main thread only, where the wait is dropped.
        dispatchMain([waiting = waiting_, answered = answered_] {
            if (waiting.current()) answered();
        });
    }

    std::function<void()> answered_;
    LatestAsk asks_;
    LatestAsk::Ticket waiting_;
    bool ended_ = false;
    std::unique_ptr<PulseLoop> loop_;
    pa_context* ctx_ = nullptr;
    pa_time_event* again_ = nullptr;
};

}  // namespace

PulseAudioDevices::PulseAudioDevices(int timeoutMs) : timeoutMs_(timeoutMs) {}

PulseAudioDevices::~PulseAudioDevices() = default;

OptionalError PulseAudioDevices::deviceNames(QStringList& names) {
    return PulseSession(timeoutMs_).listNames(&pa_context_get_sink_info_list, "sink list", names);
}

OptionalError PulseAudioDevices::defaultOutput(QString& name) {
    PulseSession s(timeoutMs_);
    if (auto err = s.connect()) return err;
    return s.serverDefaults(&name, nullptr);
}

OptionalError PulseAudioDevices::setDefaultOutput(const QString& name) {
    if (name.isEmpty()) return Error{PulseSession::kDomain, PA_ERR_INVALID, "no output device named"};
    PulseSession s(timeoutMs_);
    if (auto err = s.connect()) return err;
    const QByteArray utf8 = name.toUtf8();
    return s.succeed("set default sink", &pa_context_set_default_sink, utf8.constData());
}

OptionalError PulseAudioDevices::addVirtualOutput(const QString& name, int sampleRate, int channels) {
    if (name.isEmpty() || name.contains(QChar(' ')) || name.contains(QChar('\'')) || name.contains(QChar('"'))) {
        return Error{PulseSession::kDomain, PA_ERR_INVALID, "unusable device name"};
    }
    PulseSession s(timeoutMs_);
    if (auto err = s.connect()) return err;
    const QByteArray args = QString("sink_name=%1 sink_properties=device.description=%1 format=float32le rate=%2 channels=%3")
                                .arg(name, QString::number(sampleRate), QString::number(channels))
                                .toUtf8();
    // Without rewinds: a sink rewinds to mix anew when a stream starts or a player catches up
    // after falling behind, and its monitor, which has passed on part of the first mix, then
    // drops a block of the new one: the start of the sound, or what follows the player's gap.
    const auto err = s.loadModule("module-null-sink", args + " norewinds=1");
    // A server that does not know the argument refuses the module: the device then still works.
    if (err && err->code == PA_ERR_MODINITFAILED) return s.loadModule("module-null-sink", args);
    return err;
}

OptionalError PulseAudioDevices::removeVirtualOutput(const QString& name) {
    PulseSession s(timeoutMs_);
    if (auto err = s.connect()) return err;
    std::vector<PulseSession::Module> modules;
    if (auto err = s.listModules(modules)) return err;
    const QString ours = QStringLiteral("sink_name=") + name;
    for (const PulseSession::Module& m : modules) {
        if (m.name != QLatin1String("module-null-sink") || !m.arguments.contains(ours)) continue;
        if (auto err = s.unloadModule(m.index)) return err;
    }
    return std::nullopt;
}

bool PulseAudioDevices::isNoAnswer(const Error& error) const {
    return error.domain == QLatin1String(PulseSession::kDomain) &&
           (error.code == PA_ERR_TIMEOUT || error.code == PA_ERR_CONNECTIONREFUSED);
}

std::unique_ptr<AudioServerWait> PulseAudioDevices::waitForAnswer(std::function<void()> answered) {
    return std::make_unique<PulseAnswerWait>(std::move(answered));
}

void PulseAudioDevices::converse(std::function<void(AudioDevices&)> work, std::function<void()> answered) {
    conversations_.ask([this, work = std::move(work)] { work(*this); }, std::move(answered));
}

void PulseAudioDevices::converseAndWait(const std::function<void(AudioDevices&)>& work) {
    conversations_.askAndWait([this, &work] { work(*this); });
}
