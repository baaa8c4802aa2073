#include "platform/WindowShowing.h"

#include "platform/Clock.h"
#include "platform/FreshStart.h"
#include "platform/linux/X11Focus.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QEvent>
#include <QInputEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <memory>

namespace {

// The keyboard being handed from a window of ours that closed to the main window: until the
// manager has done it, the server gives it to no application's window (the root, None, a frame).
struct HandOver {
    QPointer<QWidget> to;
    qint64 askedAtMs = 0;
};
HandOver& handOver() {
    static HandOver h;
    return h;
}
// A manager that has not handed it over by then never will.
constexpr qint64 kHandOverMs = 2000;

// A hand-over left pending would count the next windows' keyboard as ours.
[[maybe_unused]] const bool kHandOverFreshStart = FreshStart::registerReset([] { handOver() = HandOver(); });

}  // namespace

QWidget* topLevelWidgetOf(const QWindow* window) {
    if (!window) return nullptr;
    const QWidgetList windows = QApplication::topLevelWidgets();
    const auto it = std::find_if(windows.begin(), windows.end(), [&](const QWidget* w) { return w->windowHandle() == window; });
    return it == windows.end() ? nullptr : *it;
}

bool applicationHoldsKeyboard() {
    const std::optional<quint32> focus = x11InputFocus();
    if (!focus) return QGuiApplication::focusWindow() != nullptr;
    if (x11WindowIsOwn(*focus)) return true;
    HandOver& h = handOver();
    if (!h.to) return false;
    // Another application's window has it: the hand-over is over (the user clicked there).
    if (x11WindowIsClient(*focus) || Clock::current().monotonicMs() - h.askedAtMs > kHandOverMs) {
        h.to.clear();
        return false;
    }
    return true;
}

void handKeyboardOnClose(QWidget* closing, QWidget* next) {
    if (!closing || !next || closing == next || !closing->isVisible() || !next->isVisible() || next->isMinimized()) return;
    // The server's word where there is one: the toolkit still reports a window active for a
    // moment after the keyboard went elsewhere.
    const std::optional<bool> focused = x11FocusIsOn(closing);
    if (!(focused ? *focused : closing->isActiveWindow())) return;
    // With another window of ours up (a preview), where the keyboard goes is not for next to take;
    // the windows next is kept above (the main window under About) are next's own.
    const auto keptBelowNext = [&](const QWidget* w) {
        for (const QWindow* below = next->windowHandle() ? next->windowHandle()->transientParent() : nullptr; below;
             below = below->transientParent())
            if (below == w->windowHandle()) return true;
        return false;
    };
    const QWidgetList windows = QApplication::topLevelWidgets();
    const bool othersUp = std::any_of(windows.begin(), windows.end(), [&](const QWidget* w) {
        // Windows a manager keeps, as ours are; not a tooltip, a menu, or a tray icon's own.
        const Qt::WindowType type = w->windowType();
        const bool managed = (type == Qt::Window || type == Qt::Dialog) && !(w->windowFlags() & Qt::BypassWindowManagerHint);
        return managed && w != closing && w != next && w->isVisible() && !w->isMinimized() && !keptBelowNext(w);
    });
    if (othersUp) {
        // The keyboard still counts as the application's while no application's window has it:
        // the next window of ours (the failure window after the connecting one) takes it.
        handOver() = {next, Clock::current().monotonicMs()};
        return;
    }
    // Asked while the closing window still has the keyboard, with the time of the last event the
    // application saw: a manager hands it over before it would pick a window of its own, and a
    // click the user made since elsewhere still wins.
    if (!raiseWithoutFocus(next)) next->raise();
    next->activateWindow();
    handOver() = {next, Clock::current().monotonicMs()};
}

namespace {

// A server that has not answered by then is asked again.
constexpr qint64 kFreshTimeAnswerMs = 1000;

// An activation asked with a server time from now: the window's property changes, and once the
// toolkit has heard the change's notice (and learnt its time from it), the window is activated,
// unless stillWanted says no by then. Without the notice nothing happens: the toolkit's time would
// still be the old one.
class FreshActivation : public QObject, public QAbstractNativeEventFilter {
public:
    FreshActivation(QWidget* window, quint32 property, std::function<bool()> stillWanted)
        : QObject(window), window_(window), property_(property), stillWanted_(std::move(stillWanted)),
          askAgain_(Clock::current().createTimer()) {
        setObjectName(QString::fromLatin1(kName));
        qApp->installNativeEventFilter(this);
        waitForTheAnswer();
    }
    ~FreshActivation() override {
        if (qApp) qApp->removeNativeEventFilter(this);
    }

    static constexpr const char* kName = "quorvi-fresh-activation";

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (answered_ || type != "xcb_generic_event_t" || !x11IsFreshTime(message, window_, property_)) return false;
        answered_ = true;
        askAgain_->stop();
        // The toolkit takes the notice's time once this filter lets it through.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (window_ && window_->isVisible() && (!stillWanted_ || stillWanted_())) window_->activateWindow();
                deleteLater();
            },
            Qt::QueuedConnection);
        return false;
    }

private:
    void waitForTheAnswer() {
        askAgain_->start(kFreshTimeAnswerMs, false, [this] {
            // A window hidden meanwhile is not to be activated any more.
            if (!window_ || !window_->isVisible() || !x11AskForFreshTime(window_)) {
                deleteLater();
                return;
            }
            waitForTheAnswer();
        });
    }

    QPointer<QWidget> window_;
    const quint32 property_;
    const std::function<bool()> stillWanted_;
    std::unique_ptr<Timer> askAgain_;
    bool answered_ = false;
};

}  // namespace

void activateWithFreshTime(QWidget* window, const std::function<bool()>& stillWanted) {
    if (!window) return;
    delete window->findChild<FreshActivation*>(QString::fromLatin1(FreshActivation::kName), Qt::FindDirectChildrenOnly);
    const std::optional<quint32> property = x11AskForFreshTime(window);
    if (property) {
        new FreshActivation(window, *property, stillWanted);
    } else if (!stillWanted || stillWanted()) {
        // Elsewhere the toolkit's own activation is all there is.
        window->activateWindow();
    }
}

namespace {

// The toolkit maps a widget that asks so with a user time of 0; its native window keeps what
// its creation saw, so both are set.
void setShowsWithoutActivating(QWidget* window, bool quiet) {
    window->setAttribute(Qt::WA_ShowWithoutActivating, quiet);
    if (QWindow* handle = window->windowHandle()) handle->setProperty("_q_showWithoutActivating", quiet);
}

// The server time of the key or click the application is handling now, the user's action a
// window shown meanwhile answers; empty once the event loop has turned.
class UserActionTime : public QObject {
public:
    static UserActionTime& watch() {
        static QPointer<UserActionTime> watcher;
        if (!watcher) watcher = new UserActionTime(qApp);
        return *watcher;
    }
    std::optional<quint32> now() const { return time_; }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::MouseButtonPress &&
            type != QEvent::MouseButtonRelease)
            return false;
        // Events the program made up itself carry no time of the server's.
        const quint32 time = quint32(static_cast<const QInputEvent*>(event)->timestamp());
        if (time == 0) return false;
        time_ = time;
        if (!clearing_) {
            clearing_ = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    time_.reset();
                    clearing_ = false;
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    explicit UserActionTime(QObject* app) : QObject(app) { app->installEventFilter(this); }

    std::optional<quint32> time_;
    bool clearing_ = false;
};

// Whether the keyboard is where it was when a window was asked for (focusAsked), with a window of
// ours, or with no application's window: a window of ours that had it may have closed meanwhile
// (the window that waited for the one asked for). Else the user turned away since. Not told apart:
// a manager that focuses another application's frame rather than its window, which reads as no
// application's window too, and the window takes the keyboard from it.
bool userStayed(quint32 focusAsked) {
    const std::optional<quint32> focus = x11InputFocus();
    return !focus || *focus == focusAsked || !x11WindowIsClient(*focus) || x11WindowIsOwn(*focus);
}

// Activates window, asked for while the keyboard was on focusAsked, with the toolkit's time or a
// fresh one.
void activateAsAsked(QWidget* window, quint32 focusAsked, bool freshTime) {
    if (freshTime)
        activateWithFreshTime(window, [focusAsked] { return userStayed(focusAsked); });
    else
        window->activateWindow();
}

// Activates the window once the X server has mapped it, unless the user turned to another
// application since asking for it. The toolkit would hold an activation asked before the mapping
// and send it whenever it hears of the mapping: on a busy machine after the user picked another
// application, with a time older than that choice, and some managers (icewm) honour it anyway.
// Asked for by the user's key or click, it carries that action's time: the user may pick another
// application after the check below, and a manager busy at that moment learns of it only later.
// Asked for with no time of the user's (a second start), it is activated with a fresh time.
class ActivationOnMap : public QObject {
public:
    ActivationOnMap(QWidget* window, std::optional<quint32> focusAsked, std::optional<quint32> askedAt, bool freshTime)
        : QObject(window->windowHandle()), window_(window), focusAsked_(focusAsked), askedAt_(askedAt), freshTime_(freshTime) {
        setObjectName(QString::fromLatin1(kName));
        window->windowHandle()->installEventFilter(this);
    }

    static constexpr const char* kName = "quorvi-activation-on-map";

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != parent()) return false;
        const bool mapped = event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed();
        // Hidden before it was mapped: the showing is over.
        if (!mapped && event->type() != QEvent::Hide) return false;
        if (mapped && window_) {
            const std::optional<quint32> focus = x11InputFocus();
            // Nothing to ask when the manager gave it the keyboard as it mapped it: the request
            // would carry the time of the last event heard, maybe later than a click the user made
            // elsewhere meanwhile that a busy manager has yet to handle, and undo that click.
            const bool hasIt = focus && *focus == quint32(window_->winId());
            if (!hasIt && userStayed(*focusAsked_) && !(askedAt_ && x11ActivateAt(window_, *askedAt_)))
                activateAsAsked(window_, *focusAsked_, freshTime_);
        }
        watched->removeEventFilter(this);
        deleteLater();
        return false;
    }

private:
    QPointer<QWidget> window_;
    std::optional<quint32> focusAsked_;
    std::optional<quint32> askedAt_;
    bool freshTime_;
};

void activateOnceMapped(QWidget* window, std::optional<quint32> focusAsked, std::optional<quint32> askedAt, bool freshTime) {
    QWindow* handle = window->windowHandle();
    if (handle) delete handle->findChild<ActivationOnMap*>(QString::fromLatin1(ActivationOnMap::kName), Qt::FindDirectChildrenOnly);
    if (!focusAsked || !handle || handle->isExposed()) {
        if (focusAsked) activateAsAsked(window, *focusAsked, freshTime);
        else window->activateWindow();
        return;
    }
    new ActivationOnMap(window, focusAsked, askedAt, freshTime);
}

}  // namespace

bool presentWindow(QWidget* window, Showing how, const std::function<void()>& show) {
    if (!window) return false;
    // From the first showing on (the main window's, before the user can act).
    const UserActionTime& userAction = UserActionTime::watch();
    const bool takesKeys =
        how == Showing::AtUsersAsking || (how == Showing::KeyWhileActive && applicationHoldsKeyboard());
    if (takesKeys) {
        allowFocusOnShow(window);
        const std::optional<quint32> focusAsked = x11InputFocus();
        const bool shownBefore = window->isVisible() && !window->isMinimized();
        show();
        // A window mapped anew comes in front as the manager maps it. A raise asked as well reaches
        // the server only once this event is handled, on a busy machine after the user may have
        // picked another application, and xfwm4 takes a window raising itself for an activation.
        if (shownBefore) window->raise();
        // Left to the window manager's rules for a new window, a window may open without the
        // keyboard (some give it only to a dialog whose owner holds the focus): asking for it
        // once it is mapped gets it.
        // The user's key or click asks with the keyboard in one of ours; a time left from an
        // earlier one (the event loop has not turned since) would be older than the turning away.
        const bool fromOurs = focusAsked && x11WindowIsOwn(*focusAsked);
        const std::optional<quint32> askedAt = fromOurs ? userAction.now() : std::nullopt;
        // Asked for with no key or click of the user's in this application (a second start), the
        // toolkit's time is that of the last event it heard, maybe older than the user's last
        // click elsewhere, and a manager that guards against focus stealing refuses it.
        activateOnceMapped(window, focusAsked, askedAt, how == Showing::AtUsersAsking && !askedAt);
        return true;
    }
    const bool quiet = window->testAttribute(Qt::WA_ShowWithoutActivating);
    // Minimised windows count as shown here too.
    const bool shownBefore = window->isVisible();
    setShowsWithoutActivating(window, true);
    {
        MappingWithoutFocus mapping(window);
        show();
    }
    // A window mapped anew is put in front by the window manager as it maps it; one that was up
    // already, or an icon, is brought there without asking for the keyboard.
    if (shownBefore && !raiseWithoutFocus(window)) window->raise();
    setShowsWithoutActivating(window, quiet);
    return false;
}
