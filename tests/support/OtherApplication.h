#pragma once

// Another application on a test's X display, as a person has one open beside the application
// under test, and the keys typed to whichever window holds the keyboard.

#include <QRect>
#include <QString>

class XTestInputInjector;
struct xcb_connection_t;

// A window of its own (an ordinary top-level one, which a window manager focuses when it is
// clicked), which counts the keys that reach it.
class OtherApplication {
public:
    OtherApplication(const QString& display, QRect where);
    ~OtherApplication();
    OtherApplication(const OtherApplication&) = delete;
    OtherApplication& operator=(const OtherApplication&) = delete;
    quint32 window() const { return window_; }
    // The key presses it got so far.
    int keyPresses();

private:
    xcb_connection_t* c_ = nullptr;
    quint32 window_ = 0;
    int presses_ = 0;
};

// The window that holds the keyboard focus of the display now; 0 for none.
quint32 inputFocus(const QString& display);

// Changes a property of window from a client of its own: the window's application hears of
// something that came after all the server did before.
void touchWindow(const QString& display, quint32 window);

// The display's server time now (the time of a property change made for the asking).
quint32 serverTime(const QString& display);

// A left click at a point of the display's screen, as a person's pointer makes it; false when
// the display has no test extension to make it with.
bool clickOnScreen(const QString& display, QPoint at);
// One key (a virtual key code of a Mac keyboard, as the injector takes it) pressed and released.
void typeKey(XTestInputInjector& keys, quint16 key);
// Types text a key at a time, as a person does; false when a character has no key.
bool typeText(XTestInputInjector& keys, const QString& text);
