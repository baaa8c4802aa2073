#include "platform/linux/PortalScreenCapture.h"

#include "platform/Clock.h"
#include "platform/DesktopBackend.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/ScreenRecordingPermission.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

#include <QGuiApplication>
#include <QScreen>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

const QString kGrantTokenKey = QStringLiteral("portalRestoreToken");
const QString kGrantDisplayKey = QStringLiteral("portalRestoreDisplay");
const QString kGrantFrameKey = QStringLiteral("portalRestoreFrame");

Error captureError(int code, const QString& message) { return Error{kScreenCaptureErrorDomain, code, message}; }

std::mutex g_activeMutex;
ActivePortalCast g_active;

}  // namespace

PortalGrant PortalGrant::load() {
    UserDefaults& defaults = UserDefaults::standard();
    PortalGrant grant;
    grant.restoreToken = defaults.stringForKey(kGrantTokenKey);
    grant.displayName = defaults.stringForKey(kGrantDisplayKey);
    grant.frame = defaults.objectForKey(kGrantFrameKey).toRect();
    return grant;
}

void PortalGrant::save() const {
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setString(kGrantTokenKey, restoreToken);
    defaults.setString(kGrantDisplayKey, displayName);
    defaults.setObject(kGrantFrameKey, frame);
    defaults.synchronize();
}

void PortalGrant::forget() {
    UserDefaults& defaults = UserDefaults::standard();
    defaults.removeObject(kGrantTokenKey);
    defaults.removeObject(kGrantDisplayKey);
    defaults.removeObject(kGrantFrameKey);
    defaults.synchronize();
}

ActivePortalCast activePortalCast() {
    std::lock_guard lock(g_activeMutex);
    return g_active;
}

void setActivePortalCast(const ActivePortalCast& cast) {
    std::lock_guard lock(g_activeMutex);
    g_active = cast;
}

namespace {

void startPortalCast(QDBusConnection bus, std::shared_ptr<PortalSession> session, const CaptureDisplay& display,
                     bool showsCursor, bool withInput,
                     std::function<void(const OptionalError&, std::shared_ptr<PortalSession>, const PortalStream&)> done) {
    const PortalGrant grant = PortalGrant::load();
    PortalSession::Options options;
    options.withInput = withInput;
    options.showsCursor = showsCursor;
    // A grant for another monitor is not offered: its restore would show that one.
    if (!grant.restoreToken.isEmpty() && grant.displayName == display.name) options.restoreToken = grant.restoreToken;
    session->start(options, [=](const OptionalError& error, const PortalSession::Started& started) {
        if (error) {
            if (error->code == ScreenCapturePermissionDeniedError) {
                QVLogWarn("portal: screen share refused: {}", error->message);
            } else {
                QVLogError("portal: screen share failed: {}", describe(*error));
            }
            // A token the portal no longer honours is not offered again.
            if (started.restored || !options.restoreToken.isEmpty()) PortalGrant::forget();
            done(error, nullptr, {});
            return;
        }
        const PortalStream stream = started.streams.front();
        const QRect shown(stream.position(), stream.size());
        if (started.restored && (grant.displayName != display.name || shown.size() != display.frame.size() ||
                                 (!stream.properties.value(QStringLiteral("position")).isNull() && shown.topLeft() != display.frame.topLeft()))) {
            // Before any frame: a restore that picked another monitor would show a screen the
            // user did not choose. The dialog is asked again.
            QVLogWarn("portal: the restored session shows {}x{} at {},{}, not {} ({}x{} at {},{}); asking again", shown.width(),
                      shown.height(), shown.x(), shown.y(), display.name, display.frame.width(), display.frame.height(),
                      display.frame.x(), display.frame.y());
            session->close();
            PortalGrant::forget();
            startPortalCast(bus, std::make_shared<PortalSession>(bus), display, showsCursor, withInput, done);
            return;
        }
        if (!started.restoreToken.isEmpty()) PortalGrant{started.restoreToken, display.name, shown}.save();
        QVLogInfo("portal: screen cast started on node {} ({}x{}){}{}", stream.nodeId, shown.width(), shown.height(),
                  started.restored ? " from the kept consent" : "", started.devices ? " with remote input" : "");
        done(std::nullopt, session, stream);
    });
}

// A session the screen-recording gate started. The user answered the portal's dialog for it, so
// the first cast that follows takes it over instead of opening another: a portal that hands no
// restore token would show its dialog again. Held for a while only, since the desktop shows a
// started session as a screen being shared. Main thread only.
constexpr qint64 kHeldCastMs = 120 * 1000;

struct HeldPortalCast {
    QString busService;  // the connection's unique name: the session lives on that connection
    CaptureDisplay display;
    bool showsCursor = true;
    bool withInput = true;
    std::shared_ptr<PortalSession> session;
    PortalStream stream;
    std::unique_ptr<Timer> expiry;

    void release() {
        if (expiry) expiry->stop();
        expiry.reset();
        session.reset();
    }
};

// Never destroyed: its timer must not outlive the event loop at exit.
HeldPortalCast& heldPortalCast() {
    static auto* held = new HeldPortalCast;
    return *held;
}

void closeHeldPortalCast(const char* why) {
    HeldPortalCast& held = heldPortalCast();
    if (!held.session) return;
    QVLogInfo("portal: the session of the screen-recording prompt is closed ({})", why);
    held.session->close();
    held.release();
}

void holdPortalCast(const QDBusConnection& bus, const CaptureDisplay& display, bool showsCursor, bool withInput,
                    std::shared_ptr<PortalSession> session, const PortalStream& stream) {
    closeHeldPortalCast("another one replaces it");
    HeldPortalCast& held = heldPortalCast();
    held.busService = bus.baseService();
    held.display = display;
    held.showsCursor = showsCursor;
    held.withInput = withInput;
    held.session = std::move(session);
    held.stream = stream;
    held.expiry = Clock::current().createTimer();
    held.expiry->start(kHeldCastMs, false, [] { closeHeldPortalCast("no cast followed"); });
}

// The held session when it serves this cast; one that does not is closed, as no cast will take it.
std::shared_ptr<PortalSession> takeHeldPortalCast(const QDBusConnection& bus, const CaptureDisplay& display, bool showsCursor,
                                                  bool withInput, PortalStream* stream) {
    HeldPortalCast& held = heldPortalCast();
    if (!held.session) return nullptr;
    const bool serves = held.session->isStarted() && held.busService == bus.baseService() && held.display.name == display.name &&
                        held.display.frame == display.frame && held.showsCursor == showsCursor && held.withInput == withInput;
    if (!serves) {
        closeHeldPortalCast("the cast asks for another screen");
        return nullptr;
    }
    std::shared_ptr<PortalSession> session = held.session;
    *stream = held.stream;
    held.release();
    return session;
}

}  // namespace

void openPortalCast(QDBusConnection bus, const CaptureDisplay& display, bool showsCursor, bool withInput,
                    std::function<void(const OptionalError&, std::shared_ptr<PortalSession>, const PortalStream&)> done) {
    PortalStream heldStream;
    if (std::shared_ptr<PortalSession> held = takeHeldPortalCast(bus, display, showsCursor, withInput, &heldStream)) {
        QVLogInfo("portal: the cast takes over the session the screen-recording prompt started (node {})", heldStream.nodeId);
        done(std::nullopt, held, heldStream);
        return;
    }
    auto session = std::make_shared<PortalSession>(bus);
    if (!withInput) return startPortalCast(bus, session, display, showsCursor, false, done);
    // Input rides on the same session where the portal offers it (not wlroots' portal).
    session->queryInterface(kPortalRemoteDesktopInterface, [=](bool present, quint32) {
        if (!present) QVLogWarn("portal: the desktop portal has no RemoteDesktop; remote input is unavailable");
        startPortalCast(bus, session, display, showsCursor, present, done);
    });
}

namespace {

// The state of one stream, shared with the blocks still queued.
struct PortalStreamState : std::enable_shared_from_this<PortalStreamState> {
    QDBusConnection bus;
    PortalFrameSourceFactory sources;
    CaptureDisplay display;
    CaptureStreamConfiguration config;
    CaptureStream::FrameHandler onFrame;
    CaptureStream::StoppedHandler onStopped;

    std::atomic<bool> running{false};
    std::shared_ptr<PortalSession> session;
    std::unique_ptr<PortalFrameSource> source;
    std::unique_ptr<Timer> timer;

    std::mutex frameMutex;  // the newest frame, written by the source's thread
    QByteArray newest;
    int newestWidth = 0;
    int newestHeight = 0;
    bool fresh = false;

    // On the queue only.
    QByteArray handed;
    int handedWidth = 0;
    int handedHeight = 0;
    qint64 handedMs = 0;
    std::atomic<bool> arrivalQueued{false};  // a frame's arrival waits on the queue
    std::atomic<bool> tickQueued{false};     // the timer's tick waits on the queue
    // The asked rate's allowance, in ms of frame intervals (one interval per new frame), as of
    // creditMs, with a burst of two; on the queue only.
    static constexpr qint64 kRateBurst = 2;
    bool creditFilled = false;
    qint64 credit = 0;
    qint64 creditMs = 0;
    // Since when a new frame, early for the asked rate, has waited; -1 when none waits.
    qint64 heldSinceMs = -1;
    bool retryScheduled = false;
    std::mutex captureMutex;  // held while an image is handed; stop takes it

    explicit PortalStreamState(QDBusConnection b) : bus(std::move(b)) {}

    void onQueue(std::function<void()> block) {
        if (config.queue) {
            config.queue->async(std::move(block));
        } else {
            dispatchMain(std::move(block));
        }
    }

    void fail(const Error& error) {
        if (!running.exchange(false)) return;
        onQueue([self = shared_from_this(), error] {
            if (self->onStopped) self->onStopped(error);
        });
    }

    void takeFrame(const uint8_t* bgra, int width, int height, int bytesPerRow) {
        if (!running.load() || width <= 0 || height <= 0) return;
        QByteArray copy(qsizetype(width) * 4 * height, Qt::Uninitialized);
        for (int y = 0; y < height; ++y) {
            std::memcpy(copy.data() + qsizetype(y) * width * 4, bgra + qsizetype(y) * bytesPerRow, size_t(width) * 4);
        }
        {
            std::lock_guard lock(frameMutex);
            newest = std::move(copy);
            newestWidth = width;
            newestHeight = height;
            fresh = true;
        }
        // A new frame goes on at its arrival where the asked rate allows it, not at the next
        // tick: the tick's phase would add up to a whole interval to every frame's latency.
        if (!arrivalQueued.exchange(true)) {
            onQueue([self = shared_from_this()] {
                self->arrivalQueued.store(false);
                self->tick(Reason::Arrival);
            });
        }
    }

    qint64 intervalMs() const { return std::max<qint64>(1, 1000 / std::max<qint64>(1, config.fps)); }

    enum class Reason { Tick, Arrival, Retry };

    void scheduleRetry(qint64 waitMs) {
        if (retryScheduled) return;
        retryScheduled = true;
        std::weak_ptr<PortalStreamState> weak = shared_from_this();
        Clock::current().singleShot(waitMs, nullptr, [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->onQueue([self] {
                self->retryScheduled = false;
                self->tick(Reason::Retry);
            });
        });
    }

    // A new frame goes on its arrival while the asked rate's allowance holds three quarters of
    // an interval (frames on the compositor's grid come a little early or late). An earlier one
    // waits a whole interval for a newer frame to take its place, and goes itself only when none
    // came: a stream a little faster than the asked rate then loses a frame now and then instead
    // of holding back every frame until the allowance fills. The timer's tick only repeats a
    // still picture when that is due or the consumer wants one.
    void tick(Reason reason) {
        std::lock_guard lock(captureMutex);
        if (!running.load()) return;
        const qint64 now = Clock::current().monotonicMs();
        const qint64 interval = intervalMs();
        if (!creditFilled) {
            creditFilled = true;
            credit = kRateBurst * interval;
        } else {
            credit = std::min<qint64>(kRateBurst * interval, credit + (now - creditMs));
        }
        creditMs = now;
        bool pending = false;
        {
            std::lock_guard frameLock(frameMutex);
            pending = fresh;
        }
        if (pending) {
            if (reason == Reason::Tick) return;  // its arrival or its retry hands it
            if (reason == Reason::Arrival) {
                if (credit * 4 < interval * 3) {
                    heldSinceMs = now;
                    scheduleRetry(interval);
                    return;
                }
            } else if (heldSinceMs >= 0 && now - heldSinceMs < interval) {
                scheduleRetry(heldSinceMs + interval - now);
                return;
            }
        } else if (reason == Reason::Retry) {
            return;
        }
        heldSinceMs = -1;
        bool isNew = false;
        {
            std::lock_guard frameLock(frameMutex);
            if (fresh) {
                fresh = false;
                isNew = true;
                if (!(config.changesOnly && newest == handed)) {
                    handed = newest;
                    handedWidth = newestWidth;
                    handedHeight = newestHeight;
                } else {
                    isNew = false;
                }
            }
        }
        if (handed.isEmpty()) return;
        if (!isNew) {
            if (reason != Reason::Tick || config.changesOnly) return;
            if (config.stillRepeatMs > 0 && now - handedMs < config.stillRepeatMs && !(config.wantsImage && config.wantsImage())) {
                return;
            }
        }
        handedMs = now;
        if (isNew) credit -= interval;
        if (onFrame) onFrame(PixelBuffer::fromBytes(handed, handedWidth, handedHeight, handedWidth * 4));
    }
};

class PortalCaptureStream final : public CaptureStream {
public:
    explicit PortalCaptureStream(std::shared_ptr<PortalStreamState> state) : state_(std::move(state)) {}
    ~PortalCaptureStream() override { stop(); }

    OptionalError start() override {
        if (state_->running.exchange(true)) return std::nullopt;
        std::weak_ptr<PortalStreamState> weak = state_;
        auto begin = [weak] {
            auto state = weak.lock();
            if (!state || !state->running.load()) return;
            openPortalCast(state->bus, state->display, state->config.showsCursor, true,
                           [weak](const OptionalError& error, std::shared_ptr<PortalSession> session, const PortalStream& stream) {
                auto state = weak.lock();
                if (!state) return;
                if (error) return state->fail(*error);
                if (!state->running.load()) {
                    session->close();
                    return;
                }
                state->session = session;
                session->openPipeWireRemote([weak, stream](int fd, const OptionalError& error) {
                    auto state = weak.lock();
                    if (!state || !state->running.load()) {
                        if (fd >= 0) ::close(fd);
                        return;
                    }
                    if (error) return state->fail(*error);
                    setActivePortalCast({state->session, stream, state->display.frame.topLeft()});
                    state->source = state->sources(fd, stream.nodeId, stream.size(), state->config.fps);
                    if (!state->source) return state->fail(captureError(ScreenCaptureFailedError, QStringLiteral("No PipeWire stream")));
                    std::weak_ptr<PortalStreamState> weakState = state;
                    OptionalError started = state->source->start(
                        [weakState](const uint8_t* bgra, int w, int h, int bpr) {
                            if (auto s = weakState.lock()) s->takeFrame(bgra, w, h, bpr);
                        },
                        [weakState](const Error& e) {
                            if (auto s = weakState.lock()) s->fail(e);
                        });
                    if (started) return state->fail(*started);
                    state->timer = Clock::current().createTimer();
                    state->timer->start(state->intervalMs(), true, [weak] {
                        auto state = weak.lock();
                        if (!state || !state->running.load() || state->tickQueued.exchange(true)) return;
                        state->onQueue([state] {
                            state->tickQueued.store(false);
                            state->tick(PortalStreamState::Reason::Tick);
                        });
                    });
                });
            });
        };
        if (isMainThread()) {
            begin();
        } else {
            dispatchMain(begin);
        }
        return std::nullopt;
    }

    OptionalError stop() override {
        const bool wasRunning = state_->running.exchange(false);
        // Waits out an image being handed so none follows the stop.
        { std::lock_guard lock(state_->captureMutex); }
        if (!wasRunning && !state_->session) return std::nullopt;
        auto state = state_;
        auto end = [state] {
            if (state->timer) state->timer->stop();
            state->timer.reset();
            if (state->source) state->source->stop();
            state->source.reset();
            if (state->session) {
                if (activePortalCast().session == state->session) setActivePortalCast({});
                state->session->close();
                state->session.reset();
            }
        };
        if (isMainThread()) {
            end();
        } else {
            dispatchMain(end);
        }
        return std::nullopt;
    }

    bool isRunning() const override { return state_->running.load(); }

private:
    std::shared_ptr<PortalStreamState> state_;
};

class PortalScreenCapture final : public ScreenCapture {
public:
    PortalScreenCapture(QDBusConnection bus, PortalFrameSourceFactory sources) : bus_(std::move(bus)), sources_(std::move(sources)) {}

    // The compositor's outputs as the application's own windows see them.
    std::vector<CaptureDisplay> displays(OptionalError* error) override {
        std::vector<CaptureDisplay> out;
        auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        if (!app) {
            if (error) *error = captureError(ScreenCaptureConnectionError, QStringLiteral("No display connection"));
            return out;
        }
        const QScreen* primary = QGuiApplication::primaryScreen();
        for (const QScreen* s : QGuiApplication::screens()) {
            CaptureDisplay d;
            d.displayId = (qHash(s->name()) & 0x7fffffff) | 1;
            d.frame = s->geometry();
            d.isMain = s == primary;
            d.name = s->name();
            if (d.isMain) {
                out.insert(out.begin(), d);
            } else {
                out.push_back(d);
            }
        }
        if (out.empty() && error) *error = captureError(ScreenCaptureNoDisplayError, QStringLiteral("No display"));
        return out;
    }

    std::unique_ptr<CaptureStream> createStream(const CaptureStreamConfiguration& configuration,
                                                CaptureStream::FrameHandler onFrame,
                                                CaptureStream::StoppedHandler onStopped, OptionalError* error) override {
        if (!configuration.display) {
            if (error) *error = captureError(ScreenCaptureNoDisplayError, QStringLiteral("No display to capture"));
            return nullptr;
        }
        if (!desktopPortalPresent(bus_)) {
            if (error) *error = captureError(ScreenCaptureConnectionError, QStringLiteral("No desktop portal on the session bus"));
            return nullptr;
        }
        auto state = std::make_shared<PortalStreamState>(bus_);
        state->sources = sources_;
        state->display = *configuration.display;
        state->config = configuration;
        state->config.display = nullptr;
        state->onFrame = std::move(onFrame);
        state->onStopped = std::move(onStopped);
        return std::make_unique<PortalCaptureStream>(std::move(state));
    }

private:
    QDBusConnection bus_;
    PortalFrameSourceFactory sources_;
};

// The gate's prompt is the portal's dialog: granted once, its token is kept and later casts start
// without asking.
class PortalScreenRecordingPermission final : public ScreenRecordingPermission {
public:
    PortalScreenRecordingPermission(std::function<QDBusConnection()> bus, std::function<std::shared_ptr<ScreenCapture>()> capture)
        : bus_(std::move(bus)), capture_(std::move(capture)) {}

    bool canRecordScreen() override {
        probeRemoteDesktop();
        return state_->granted.load() || !PortalGrant::load().restoreToken.isEmpty();
    }
    void showScreenRecordingPrompt() override {
        auto ask = [state = state_, bus = bus_, capture = capture_] {
            if (state->asking) return;
            OptionalError error;
            const std::vector<CaptureDisplay> all = capture()->displays(&error);
            const CaptureDisplay* main = ScreenCapture::mainDisplay(all);
            if (!main) {
                QVLogError("screen recording: no display to ask the portal for: {}", describe(error));
                postAnswer(false);
                return;
            }
            state->asking = true;
            // The same kind of session as a cast's, so its token serves the cast, and the session
            // itself serves the first cast that follows.
            const QDBusConnection connection = bus();
            const CaptureDisplay display = *main;
            openPortalCast(connection, display, true, true,
                           [state, connection, display](const OptionalError& e, std::shared_ptr<PortalSession> session,
                                                        const PortalStream& stream) {
                state->asking = false;
                if (!e) {
                    state->granted.store(true);
                    holdPortalCast(connection, display, true, true, std::move(session), stream);
                }
                postAnswer(!e);
            });
        };
        if (isMainThread()) {
            ask();
        } else {
            dispatchMain(ask);
        }
    }

    // The portal's dialog asks more than a yes: the user picks the screen (and allows input),
    // so they are told first. RemoteDesktop keeps its consent only from version 2 on; until the
    // portal has said which it has, the notice says the dialog may come again.
    // The notice waits for the portal's answer, so it speaks only of what the dialog will ask.
    void whenPromptNoticeKnown(std::function<void(const PromptNotice&)> done) override {
        probeRemoteDesktop();
        if (state_->remoteDesktopVersion.load() >= 0) {
            done(promptNotice());
            return;
        }
        state_->noticeWaiters.push_back(std::move(done));
    }

    PromptNotice promptNotice() override {
        probeRemoteDesktop();
        return noticeFor(state_->remoteDesktopVersion.load());
    }

private:
    // Shared with the portal's answers, which may come after the gate is gone.
    struct State {
        std::atomic<bool> granted{false};
        bool asking = false;
        // -1 until the portal answered; 0 without RemoteDesktop.
        std::atomic<int> remoteDesktopVersion{-1};
        // Callers of whenPromptNoticeKnown until then (main thread).
        std::vector<std::function<void(const PromptNotice&)>> noticeWaiters;
    };

    static PromptNotice noticeFor(int remoteDesktopVersion) {
        PromptNotice notice;
        notice.beforePrompt = true;
        notice.asksForInput = remoteDesktopVersion != 0;
        notice.inputRemembered = remoteDesktopVersion >= 2;
        return notice;
    }

    static void postAnswer(bool granted) {
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kScreenRecordingAnsweredNotification), QVariant(),
                                                 {{QString::fromLatin1(kScreenRecordingGrantedKey), granted}});
    }

    // Asks the portal once (main thread) for its RemoteDesktop version.
    void probeRemoteDesktop() {
        if (probe_ || !isMainThread()) return;
        probe_ = std::make_shared<PortalSession>(bus_());
        probe_->queryInterface(kPortalRemoteDesktopInterface, [state = state_](bool present, quint32 version) {
            state->remoteDesktopVersion.store(present ? int(version) : 0);
            const PromptNotice notice = noticeFor(state->remoteDesktopVersion.load());
            for (auto& done : std::exchange(state->noticeWaiters, {})) done(notice);
        });
    }

    std::function<QDBusConnection()> bus_;
    std::function<std::shared_ptr<ScreenCapture>()> capture_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<PortalSession> probe_;
};

}  // namespace

std::shared_ptr<ScreenCapture> makePortalScreenCapture(QDBusConnection bus, PortalFrameSourceFactory sources) {
    return std::make_shared<PortalScreenCapture>(std::move(bus), std::move(sources));
}

std::shared_ptr<ScreenCapture> makeSystemPortalScreenCapture() {
    return makePortalScreenCapture(QDBusConnection::sessionBus(), pipeWireFrameSourceFactory());
}

std::unique_ptr<ScreenRecordingPermission> makePortalScreenRecordingPermission(QDBusConnection bus,
                                                                                std::shared_ptr<ScreenCapture> capture) {
    return std::make_unique<PortalScreenRecordingPermission>([bus] { return bus; }, [capture] { return capture; });
}

ScreenRecordingPermission& portalScreenRecordingPermission() {
    static PortalScreenRecordingPermission permission([] { return QDBusConnection::sessionBus(); },
                                                      [] { return ScreenCapture::system(); });
    return permission;
}
