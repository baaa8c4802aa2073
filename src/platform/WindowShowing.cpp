#include "platform/WindowShowing.h"

#include "platform/Clock.h"
#include "platform/FreshStart.h"
#include "platform/linux/X11Focus.h"

#include <QApplication>
#include <QEvent>
#include <QInputEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <algorithm>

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
    // With another window of ours up (a preview), where the keyboard goes is not for next to take.
    const QWidgetList windows = QApplication::topLevelWidgets();
    const bool othersUp = std::any_of(windows.begin(), windows.end(), [&](const QWidget* w) {
        // Windows a manager keeps, as ours are; not a tooltip, a menu, or a tray icon's own.
        const Qt::WindowType type = w->windowType();
        const bool managed = (type == Qt::Window || type == Qt::Dialog) && !(w->windowFlags() & Qt::BypassWindowManagerHint);
        return managed && w != closing && w != next && w->isVisible() && !w->isMinimized();
    });
    if (othersUp) return;
    // Asked while the closing window still has the keyboard, with the time of the last event the
    // application saw: a manager hands it over before it would pick a window of its own, and a
    // click the user made since elsewhere still wins.
    if (!raiseWithoutFocus(next)) next->raise();
    next->activateWindow();
    handOver() = {next, Clock::current().monotonicMs()};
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

// Activates the window once the X server has mapped it, unless the user turned to another
// application since asking for it. The toolkit would hold an activation asked before the mapping
// and send it whenever it hears of the mapping: on a busy machine after the user picked another
// application, with a time older than that choice, and some managers (icewm) honour it anyway.
// Asked for by the user's key or click, it carries that action's time: the user may pick another
// application after the check below, and a manager busy at that moment learns of it only later.
class ActivationOnMap : public QObject {
public:
    ActivationOnMap(QWidget* window, std::optional<quint32> focusAsked, std::optional<quint32> askedAt)
        : QObject(window->windowHandle()), window_(window), focusAsked_(focusAsked), askedAt_(askedAt) {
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
            // No application's window holds it when a window of ours that had it closed
            // meanwhile (the window that waited for this one): the user has not turned away. Not
            // told apart: a manager that focuses another application's frame rather than its
            // window, which reads as unheld too, and the window takes the keyboard from it.
            const bool unheld = focus && !x11WindowIsClient(*focus);
            if (!hasIt && (!focus || *focus == *focusAsked_ || unheld || x11WindowIsOwn(*focus)) &&
                !(askedAt_ && x11ActivateAt(window_, *askedAt_)))
                window_->activateWindow();
        }
        watched->removeEventFilter(this);
        deleteLater();
        return false;
    }

private:
    QPointer<QWidget> window_;
    std::optional<quint32> focusAsked_;
    std::optional<quint32> askedAt_;
};

void activateOnceMapped(QWidget* window, std::optional<quint32> focusAsked, std::optional<quint32> askedAt) {
    QWindow* handle = window->windowHandle();
    if (handle) delete handle->findChild<ActivationOnMap*>(QString::fromLatin1(ActivationOnMap::kName), Qt::FindDirectChildrenOnly);
    if (!focusAsked || !handle || handle->isExposed()) {
        window->activateWindow();
        return;
    }
    new ActivationOnMap(window, focusAsked, askedAt);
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
        activateOnceMapped(window, focusAsked, fromOurs ? userAction.now() : std::nullopt);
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
