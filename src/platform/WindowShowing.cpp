#include "platform/WindowShowing.h"

#include "platform/linux/X11StartHint.h"

#include <QApplication>
#include <QWidget>
#include <QWindow>
#include <algorithm>

bool applicationHoldsKeyboard() {
    if (const std::optional<bool> own = x11FocusIsOwn()) return *own;
    return QGuiApplication::focusWindow() != nullptr;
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
}

namespace {

// The toolkit maps a widget that asks so with a user time of 0; its native window keeps what
// its creation saw, so both are set.
void setShowsWithoutActivating(QWidget* window, bool quiet) {
    window->setAttribute(Qt::WA_ShowWithoutActivating, quiet);
    if (QWindow* handle = window->windowHandle()) handle->setProperty("_q_showWithoutActivating", quiet);
}

}  // namespace

bool presentWindow(QWidget* window, Showing how, const std::function<void()>& show) {
    if (!window) return false;
    const bool takesKeys =
        how == Showing::AtUsersAsking || (how == Showing::KeyWhileActive && applicationHoldsKeyboard());
    if (takesKeys) {
        allowFocusOnShow(window);
        show();
        // Left to the window manager's rules for a new window, a window may open without the
        // keyboard (some give it only to a dialog whose owner holds the focus): asking for it
        // with the time of the user's action gets it.
        window->raise();
        window->activateWindow();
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
