#pragma once

#include <QtGlobal>
#include <optional>

class QWidget;
struct xcb_connection_t;

// An X11 window keeps the start state its hints (WM_HINTS) last asked for: a window once
// minimised by the program still asks to start iconic after the user restored it, so the window
// manager maps it as an icon when it is shown again. Sets the hint of window's native window to
// the normal state, the other hints kept; nothing outside an X11 session or before the window
// has a native window.
void askForNormalStart(QWidget* window);
void askForNormalStart(xcb_connection_t* conn, quint32 window);

// Shows a window without the keyboard focus under any X window manager. While one lives, the X
// server serves this application only; at its end the window (the toolkit has mapped it by then,
// and made its native window first) and the toolkit's user-time window it names carry a user time
// (_NET_WM_USER_TIME) of 0, which asks for a showing without the focus, and the server goes on:
// the manager reads the 0 as it maps the window, whichever of the two it reads (icewm reads the
// window itself, the toolkit writes the other; a window mapped again from the iconic state gets
// no time from the toolkit at all). A window that is an icon is first asked out of that state
// (some managers focus a window mapped again from it), and mapped again when the manager made it
// one before the toolkit heard of it. Nothing outside an X11 session.
class MappingWithoutFocus {
public:
    explicit MappingWithoutFocus(QWidget* window);
    ~MappingWithoutFocus();
    MappingWithoutFocus(const MappingWithoutFocus&) = delete;
    MappingWithoutFocus& operator=(const MappingWithoutFocus&) = delete;

private:
    QWidget* window_;
    xcb_connection_t* conn_;
};

// Whether the window manager holds window as an icon now (ICCCM's WM_STATE): the server's word,
// which the toolkit hears of only when it next handles its events. False outside an X11 session
// or before the window has a native window.
bool x11Iconic(const QWidget* window);

// Brings a window already shown (or an icon shown again) to the top of its layer without asking
// for the focus: a window raising itself is taken for an activation by some managers (xfwm4
// focuses it), a restack above the topmost window, sent to the root as ICCCM asks for a
// stacking relative to another top-level, is not. False outside an X11 session or when the
// manager keeps no stacking list (_NET_CLIENT_LIST_STACKING): a plain raise is all there is.
bool raiseWithoutFocus(QWidget* window);

// Before a showing that takes the focus: takes away the user time of 0 an earlier showing left
// on the window itself (the toolkit writes the new time on its user-time window only).
void allowFocusOnShow(QWidget* window);

// Asks the window manager to leave window out of its taskbar (EWMH's _NET_WM_STATE_SKIP_TASKBAR),
// or to list it again: a window the manager keeps now (shown or an icon) by a request, a withdrawn
// one by its state, which the manager reads as it maps the window. Nothing outside an X11 session
// or before the window has a native window.
void x11SkipTaskbar(QWidget* window, bool skip);

// Asks for window to be activated (EWMH's _NET_ACTIVE_WINDOW, or the focus itself without a manager
// that takes it) with the server time of the user's action it answers: a manager or the server can
// then tell that the user turned elsewhere since. The toolkit's own request carries the time of
// the last event it heard, which may be later than that. False outside an X11 session or before
// the window has a native window.
bool x11ActivateAt(QWidget* window, quint32 time);

// Asks the X server for a fresh time: an empty change of a property of window's, which comes back
// as a PropertyNotify the toolkit learns its time from. The property's atom; empty outside an X11
// session or before the window has a native window.
std::optional<quint32> x11AskForFreshTime(QWidget* window);
// Whether event (an xcb_generic_event_t, as a native event filter gets it) is the answer to
// x11AskForFreshTime(window), which gave property.
bool x11IsFreshTime(const void* event, const QWidget* window, quint32 property);

// The window the X server gives the keyboard to now (None and PointerRoot as the server says them).
// Empty outside an X11 session.
std::optional<quint32> x11InputFocus();

// Whether the X server gives the keyboard to window itself now. Empty outside an X11 session.
std::optional<bool> x11FocusIsOn(const QWidget* window);

// Whether an X window (as x11InputFocus() names it) is a native window of this application's.
bool x11WindowIsOwn(quint32 window);

// Whether an X window (as x11InputFocus() names it) is, or lies within, a client window a window
// manager keeps (ICCCM's WM_STATE on it or an ancestor): an application's window, not the root,
// None or a manager's own frame. False outside an X11 session.
bool x11WindowIsClient(quint32 window);
