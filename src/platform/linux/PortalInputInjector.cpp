/*
 * Turns remote mouse, scroll and key events into notifications on the desktop portal session of
 * the running cast. Each posting method first asks Impl::inputCast() for that session and drops
 * the event when none carries input. Mouse points are shifted from main-display to stream
 * coordinates, and Mac key codes become keysyms through a layout built once in the constructor.
 * The bounds methods answer in the same main-display coordinates that mouse points use.
 */
#include "platform/linux/PortalInputInjector.h"

#include "platform/Log.h"
#include "platform/linux/XTestInputInjector.h"
#include "platform/linux/XkbLayout.h"

#include <QGuiApplication>
#include <QScreen>

struct PortalInputInjector::Impl {
    std::function<ActivePortalCast()> cast;
    QPointF pointer;
    xkb_context* context = nullptr;
    std::shared_ptr<const XkbLayout> layout;

    // The session, when input can go anywhere.
    ActivePortalCast inputCast() {
        // Fetched anew for each event, as casts come and go; the caller's copy keeps one session
        // and stream together for the whole event.
        ActivePortalCast c = cast();
        if (!c.session || !c.session->hasInput()) {
            QVLogWarnLimited("remote input: {}", c.session ? "the desktop portal gave no input on this cast"
                                                         : "no cast runs, so no portal session carries input");
            return {};
        }
        return c;
    }
};

PortalInputInjector::PortalInputInjector(std::function<ActivePortalCast()> cast) : d(std::make_unique<Impl>()) {
    d->cast = std::move(cast);
    d->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    // The keymap the environment names (XKB_DEFAULT_LAYOUT and friends), else the system's.
    xkb_keymap* keymap = d->context ? xkb_keymap_new_from_names(d->context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    // Without a keymap the layout stays null: postKeyEvent then sends nothing and
    // currentKeyboardLayout returns null, while pointer and scroll still work.
    if (!keymap) {
        QVLogWarn("remote input: no keyboard layout; keys cannot be typed");
        return;
    }
    std::array<xkb_keycode_t, 128> keycodes{};
    for (quint16 mac = 0; mac < keycodes.size(); ++mac) {
        const char* name = xkbKeyNameForMacKeyCode(mac);
        const xkb_keycode_t kc = name ? xkb_keymap_key_by_name(keymap, name) : XKB_KEYCODE_INVALID;
        // 0 marks a Mac key code that has no XKB name or whose name this keymap lacks.
        keycodes[mac] = kc == XKB_KEYCODE_INVALID ? 0 : kc;
    }
    auto key = [keymap](const char* name) {
        const xkb_keycode_t kc = xkb_keymap_key_by_name(keymap, name);
        return kc == XKB_KEYCODE_INVALID ? 0 : kc;
    };
    d->layout = std::make_shared<XkbLayout>(keymap, 0, keycodes, key("LFSH"), key("RALT"));
    xkb_keymap_unref(keymap);
}

PortalInputInjector::~PortalInputInjector() {
    // Drops only this object's share; a caller still holding the pointer from
    // currentKeyboardLayout keeps the layout alive.
    d->layout.reset();
    if (d->context) xkb_context_unref(d->context);
}

void PortalInputInjector::postMouseEvent(MouseEventType type, QPointF point, int button, qint64) {
    const ActivePortalCast c = d->inputCast();
    if (!c.session) return;
    // Remembers the last point posted while input was available, in main-display coordinates;
    // pointerLocation returns this, not the compositor's own pointer.
    d->pointer = point;
    // Points count from the main display's corner; the stream's own from the cast display's.
    const QScreen* main = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::primaryScreen() : nullptr;
    const QPointF mainOrigin = main ? QPointF(main->geometry().topLeft()) : QPointF();
    // With the main display at (1920,0) and the cast display at (0,0), point (10,20) becomes
    // (1930,20) on the stream. When the main display is the one cast, the two origins cancel out.
    const QPointF onStream = point + mainOrigin - QPointF(c.displayOrigin);
    // The motion goes before the button, so that a click lands at its own point and not at the
    // previous one.
    c.session->notifyPointerMotionAbsolute(c.stream.nodeId, onStream.x(), onStream.y());
    // The button number alone picks the button, and any value but 0 and 1 is the middle one; the
    // event type below decides only between press and release.
    const qint32 evdev = button == 0 ? kButtonLeft : button == 1 ? kButtonRight : kButtonMiddle;
    switch (type) {
    case MouseEventType::LeftDown:
    case MouseEventType::RightDown:
    case MouseEventType::OtherDown:
        c.session->notifyPointerButton(evdev, true);
        break;
    case MouseEventType::LeftUp:
    case MouseEventType::RightUp:
    case MouseEventType::OtherUp:
        c.session->notifyPointerButton(evdev, false);
        break;
    default:
        break;  // a move or drag is the motion alone
    }
}

void PortalInputInjector::postScrollWheelPixels(qint32 wheel1, qint32 wheel2) {
    const ActivePortalCast c = d->inputCast();
    if (!c.session || (wheel1 == 0 && wheel2 == 0)) return;
    // The portal's axis grows rightwards and downwards; the wheels up and left.
    c.session->notifyPointerAxis(-double(wheel2), -double(wheel1));
}

void PortalInputInjector::postKeyEvent(quint16 macKeyCode, bool down, quint64 flags) {
    const ActivePortalCast c = d->inputCast();
    if (!c.session || !d->layout) return;
    // Only Shift and Option choose the symbol: Shift gives 2, Option 8, both 10. Other flags are
    // ignored here.
    const quint32 state = ((flags & kInputFlagShift) ? 2 : 0) | ((flags & kInputFlagOption) ? 8 : 0);
    xkb_keysym_t sym = d->layout->keysym(macKeyCode, state);
    // A modifier the layout lacks: the plain key still goes.
    if (!sym && state) sym = d->layout->keysym(macKeyCode, 0);
    if (!sym) {
        QVLogWarnLimited("remote input: key {} has no key on this layout", macKeyCode);
        return;
    }
    c.session->notifyKeyboardKeysym(qint32(sym), down);
}

void PortalInputInjector::beep() { QVLogInfoLimited("remote input: beep"); }

QPointF PortalInputInjector::pointerLocation() { return d->pointer; }

QRectF PortalInputInjector::mainDisplayBounds() {
    const QScreen* screen = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::primaryScreen() : nullptr;
    if (!screen) return {};
    // The origin is pinned to (0,0) wherever the desktop places the screen, since points count
    // from this display's corner.
    return QRectF(QPointF(0, 0), QSizeF(screen->geometry().size()));
}

QRectF PortalInputInjector::displayBounds(quint32 displayId) {
    OptionalError error;
    const std::vector<CaptureDisplay> all = ScreenCapture::system()->displays(&error);
    const CaptureDisplay* main = ScreenCapture::mainDisplay(all);
    const CaptureDisplay* shown = ScreenCapture::findDisplay(all, displayId);
    if (!main || !shown) return {};
    // A display left of the main one gets negative coordinates: main at (1920,0) and this one at
    // (0,0) give x = -1920. An unknown id gives an empty rectangle.
    return QRectF(shown->frame.translated(-main->frame.topLeft()));
}

std::shared_ptr<const KeyboardLayout> PortalInputInjector::currentKeyboardLayout() { return d->layout; }

bool PortalInputInjector::isTrusted() {
    // Reads the cast directly, as inputCast would log a warning on a mere query.
    const ActivePortalCast c = d->cast();
    return c.session && c.session->hasInput();
}

bool PortalInputInjector::offersRemoteControl() {
    // Every cast asks for input on its session wherever the portal has RemoteDesktop.
    const ActivePortalCast c = d->cast();
    // True also while no cast runs, when isTrusted is false: nothing has yet shown that the portal
    // lacks input.
    return !c.session || c.session->withInput();
}
