#pragma once

#include <functional>

class QWidget;
class QWindow;

// How a window comes up, and whether it takes the keyboard.
enum class Showing {
    // At the user's asking: it comes to the front with the keyboard, so what the user types right
    // after opening it lands in it.
    AtUsersAsking,
    // By a peer's or a timer's doing: it comes to the front and leaves the keyboard where it is
    // (with another application's window, too); its keys act once the user brings it forward.
    Unasked,
    // By the program's doing, as the window to answer: it takes the keyboard while this
    // application holds it, and comes up as an unasked one while another application does.
    KeyWhileActive,
};

// The top-level widget whose native window is window; null for none.
QWidget* topLevelWidgetOf(const QWindow* window);

// Whether one of this application's windows holds the keyboard now, or is about to: while the
// keyboard passes from a closing window of ours to the main window (handKeyboardOnClose), no
// application's window has it, and it still counts as this application's.
bool applicationHoldsKeyboard();

// A window of this application that holds the keyboard is closing: the keyboard goes to next (the
// window it was kept above, else the application's main window), brought to the front, before the
// window manager would give it to whichever window is on top then, another application's too. Nothing when the keyboard is
// elsewhere or next is not on screen; with another window of the application's up, the keyboard
// is left where the manager puts it, and counts as the application's until then.
void handKeyboardOnClose(QWidget* closing, QWidget* next);

// Activates window with a server time from now, for an activation no key or click of the user's
// in this application carries (a second start, the application brought back from the taskbar):
// the toolkit's own time, of the last event it heard, may be older than the user's last click
// elsewhere, which a manager that guards against focus stealing reads as a stale request. The
// toolkit learns the fresh time from a property change of the window's; the window is activated
// once that change's notice came back (asked again while the X server does not answer), unless
// stillWanted then says no.
void activateWithFreshTime(QWidget* window, const std::function<bool()>& stillWanted = {});

// Runs show, which shows window (a top-level widget: show(), showNormal() ...), and brings the
// window to the front with or without the keyboard as how says. Without it, the window is mapped
// with a user time of 0, which tells an X window manager not to focus it: written on the window
// itself as well as on the toolkit's user-time window (window managers read one or the other),
// while the X server waits, so the manager reads it as it maps the window. With it, a 0 an
// earlier showing left is taken away first. Returns whether the window was asked to take the
// keyboard.
bool presentWindow(QWidget* window, Showing how, const std::function<void()>& show);
