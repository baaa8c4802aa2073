#include "platform/WindowShowing.h"

#include "platform/linux/X11StartHint.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

bool applicationHoldsKeyboard() {
    if (const std::optional<bool> own = x11FocusIsOwn()) return *own;
    return QGuiApplication::focusWindow() != nullptr;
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
    setShowsWithoutActivating(window, true);
    {
        MappingWithoutFocus mapping(window);
        show();
    }
    window->raise();
    setShowsWithoutActivating(window, quiet);
    return false;
}
