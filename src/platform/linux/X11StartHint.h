#pragma once

#include <QtGlobal>

class QWidget;
struct xcb_connection_t;

// An X11 window keeps the start state its hints (WM_HINTS) last asked for: a window once
// minimised by the program still asks to start iconic after the user restored it, so the window
// manager maps it as an icon when it is shown again. Sets the hint of window's native window to
// the normal state, the other hints kept; nothing outside an X11 session or before the window
// has a native window.
void askForNormalStart(QWidget* window);
void askForNormalStart(xcb_connection_t* conn, quint32 window);

// A window mapped again from the iconic state keeps the user time (_NET_WM_USER_TIME) of the
// last input it had, which may let the window manager focus it. Sets that time to 0, which asks
// for a showing without the focus; nothing outside an X11 session or before the native window.
void askToShowWithoutFocus(QWidget* window);
