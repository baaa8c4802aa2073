#pragma once

#include <QPointF>
#include <QRectF>
#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

// Synthetic pointer, wheel and keyboard input on the desktop, for remote control.
//
// Points are in global display coordinates: the origin is the top-left corner of the main
// display, y grows downwards. Key codes are macOS virtual key codes (what receivers send); the
// backend maps them onto its own keys.

// Mouse event types, numbered as the receiver-side protocol numbers them.
enum class MouseEventType : int {
    LeftDown = 1,
    LeftUp = 2,
    RightDown = 3,
    RightUp = 4,
    Moved = 5,
    LeftDragged = 6,
    RightDragged = 7,
    OtherDown = 25,
    OtherUp = 26,
    OtherDragged = 27,
};

// Modifier flags of a key event (option is AltGr on a PC keyboard).
inline constexpr quint64 kInputFlagShift = 0x20000;
inline constexpr quint64 kInputFlagOption = 0x80000;

// One keyboard layout as it stands; a new object whenever the layout changes, so holders can
// tell a change by identity.
class KeyboardLayout {
public:
    virtual ~KeyboardLayout() = default;
    // The UTF-16 text that the key with this virtual key code types with the given modifier
    // state (0 none, 2 shift, 8 option, 10 both), dead keys not processed. Empty when the key
    // types nothing or does not exist.
    virtual QString translate(quint16 macKeyCode, quint32 modifierState) const = 0;
};

class InputInjector {
public:
    virtual ~InputInjector() = default;

    // One mouse event at point; button 0 left, 1 right, 2 other; clickState counts the clicks
    // of a multiple click (2 on the down and up of a double click's second click).
    virtual void postMouseEvent(MouseEventType type, QPointF point, int button, qint64 clickState) = 0;
    // One scroll event in pixels: wheel1 vertical (positive scrolls up), wheel2 horizontal
    // (positive scrolls left).
    virtual void postScrollWheelPixels(qint32 wheel1, qint32 wheel2) = 0;
    // One key event for a virtual key code with the given modifier flags held for it.
    virtual void postKeyEvent(quint16 macKeyCode, bool down, quint64 flags) = 0;
    virtual void beep() = 0;

    // Where the pointer is now.
    virtual QPointF pointerLocation() = 0;
    // The main display's bounds (origin 0, 0 by definition of the coordinates).
    virtual QRectF mainDisplayBounds() = 0;
    // Bounds of the display with this id; an empty rectangle when there is no such display.
    virtual QRectF displayBounds(quint32 displayId) = 0;

    // The current layout; null when none can be read.
    virtual std::shared_ptr<const KeyboardLayout> currentKeyboardLayout() = 0;

    // Whether posted input reaches the desktop.
    virtual bool isTrusted() = 0;
    // False where the desktop's portal offers no remote control at all: no consent of the user
    // can make posted input reach the desktop there.
    virtual bool offersRemoteControl() { return true; }
    // True where the desktop's portal grants input, by the user's answer in its dialog, rather
    // than the display server.
    virtual bool grantedByPortal() { return false; }

    // The desktop's injector, made on first use (the X display of $DISPLAY).
    static InputInjector& system();
};
