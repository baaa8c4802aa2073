/*
 * Turns mouse, wheel and key calls into faked X input on a connection of its own, and answers
 * questions about displays and the keyboard layout. Points come in relative to the main display
 * and are shifted into root-window coordinates on the way out, and back again for the pointer
 * location. Key calls first bring the keymap and the active group up to date, since key codes and
 * modifier keys are derived from them. Requests are only queued by the helpers; each posting
 * method flushes once at its end, so its events leave in the order they were made.
 */
#include "platform/linux/XTestInputInjector.h"

#include "platform/Clock.h"
#include "platform/DesktopBackend.h"
#include "platform/Log.h"
#include "platform/linux/PortalInputInjector.h"
#include "platform/linux/RandrMonitors.h"
#include "platform/linux/XcbReply.h"
#include "platform/linux/XkbLayout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <xcb/randr.h>
#include <xcb/xcb.h>
// xkb.h names a field "explicit".
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

namespace {

// Root coordinates are signed 16-bit numbers: 40000 becomes 32767, -0.5 rounds to -1, and NaN or
// infinity becomes 0.
qint16 toCoordinate(double v) {
    if (!std::isfinite(v)) return 0;
    return qint16(std::clamp(std::lround(v), long(std::numeric_limits<qint16>::min()),
                             long(std::numeric_limits<qint16>::max())));
}

}  // namespace

// Owns the connection and all that is read through it. After a failed connect conn is null, and
// ok() is the test the methods make before using it.
struct XTestInputInjector::Impl {
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
    bool xtest = false;
    // When false, monitors() is empty: the main display is then the whole screen, and display ids
    // find nothing.
    bool randr15 = false;
    uint8_t xkbFirstEvent = 0;
    // Stays -1 without the XKB extension; no keymap is then loaded and no key can be posted.
    int32_t xkbDevice = -1;
    xkb_context* xkbContext = nullptr;
    xkb_keymap* keymap = nullptr;
    // Cleared only after a keymap was read, so a failed read is tried again at the next call.
    bool keymapDirty = true;
    // Indexed by macOS key code. 0 means no key, which is free for that use because X key codes
    // begin at 8.
    std::array<xkb_keycode_t, 128> keycodes{};
    // The three modifier keys belong to layoutGroup and are looked up again with each new layout;
    // 0 when the group has no such key.
    xkb_keycode_t shiftKey = 0;
    xkb_keycode_t level3Key = 0;
    xkb_keycode_t capsLockKey = 0;
    // Dropped when a new keymap is read. Callers may go on holding the old one, which keeps its
    // own reference to its keymap.
    std::shared_ptr<const KeyboardLayout> layout;
    xkb_layout_index_t layoutGroup = 0;

    // The last press, to tell which presses of a multiple click have been posted already.
    struct Click {
        int xbutton = 0;
        qint64 count = 0;
        qint64 atMs = 0;
        bool released = false;
    } lastClick;
    // Pixels not yet turned into wheel steps, vertical first; the sign is the direction, and the
    // size stays below one step between calls.
    qint64 wheelRest[2] = {0, 0};

    ~Impl() {
        layout.reset();
        if (keymap) xkb_keymap_unref(keymap);
        if (xkbContext) xkb_context_unref(xkbContext);
        if (conn) {
            // The server drops the requests of a closed connection that it has not handled yet:
            // a release posted just before would be lost and its button left down. A round trip
            // first has everything handled.
            if (!xcb_connection_has_error(conn))
                std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
            xcb_disconnect(conn);
        }
    }

    bool ok() const { return conn && screen; }

    using Monitor = RandrMonitor;

    std::vector<Monitor> monitors() {
        if (!ok() || !randr15) return {};
        return randrMonitors(conn, screen->root);
    }

    // The main display in root-window coordinates.
    QRect mainRect() {
        const std::vector<Monitor> all = monitors();
        if (const Monitor* m = mainRandrMonitor(all)) return m->rect;
        if (!ok()) return {};
        return QRect(0, 0, screen->width_in_pixels, screen->height_in_pixels);
    }

    // Only queues the request; the caller flushes. A motion with detail 0 is absolute, and the
    // root window says on which screen; key and button events need no window.
    void fake(uint8_t type, uint8_t detail, qint16 x = 0, qint16 y = 0) {
        xcb_test_fake_input(conn, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? screen->root : XCB_NONE,
                            x, y, 0);
    }

    void drainEvents() {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
            // The top bit marks events sent by other clients and is masked off. XKB events share
            // one event code, so their kind is read from the second byte.
            if (xkbFirstEvent && (ev->response_type & 0x7f) == xkbFirstEvent) {
                const uint8_t xkbType = reinterpret_cast<const uint8_t*>(ev)[1];
                if (xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkbType == XCB_XKB_MAP_NOTIFY) keymapDirty = true;
            } else if ((ev->response_type & 0x7f) == XCB_MAPPING_NOTIFY) {
                keymapDirty = true;
            }
            std::free(ev);
        }
    }

    // Events are drained before the keymap is looked at, because a change of keymap is known only
    // from them. If the new keymap cannot be read, the old one and its key codes stay in use.
    void loadKeymap() {
        if (!ok() || xkbDevice < 0 || !xkbContext) return;
        drainEvents();
        if (!keymapDirty && keymap) return;
        xkb_keymap* fresh = xkb_x11_keymap_new_from_device(xkbContext, conn, xkbDevice, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!fresh) {
            QVLogWarn("XTest input: the keymap cannot be read");
            return;
        }
        if (keymap) xkb_keymap_unref(keymap);
        keymap = fresh;
        keymapDirty = false;
        layout.reset();
        for (quint16 mac = 0; mac < keycodes.size(); ++mac) {
            const char* name = xkbKeyNameForMacKeyCode(mac);
            const xkb_keycode_t kc = name ? xkb_keymap_key_by_name(keymap, name) : XKB_KEYCODE_INVALID;
            // The X protocol carries key codes in one byte, so a key above 255 cannot be faked and
            // counts as missing.
            keycodes[mac] = (kc == XKB_KEYCODE_INVALID || kc > 255) ? 0 : kc;
        }
    }

    // A key whose first level in the group holds the keysym; the named key first.
    xkb_keycode_t keyProducing(xkb_keysym_t sym, const char* preferredName, xkb_layout_index_t group) {
        const xkb_keycode_t preferred = xkb_keymap_key_by_name(keymap, preferredName);
        auto produces = [&](xkb_keycode_t kc) {
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(keymap, kc, group, 0, &syms);
            return n == 1 && syms[0] == sym;
        };
        // The key's usual position may carry another keysym. With Caps Lock and Control swapped,
        // CAPS fails the test and the search finds the lowest key code that does give Caps Lock.
        if (preferred != XKB_KEYCODE_INVALID && preferred <= 255 && produces(preferred)) return preferred;
        const xkb_keycode_t last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap), 255);
        for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap); kc <= last; ++kc)
            if (produces(kc)) return kc;
        return 0;
    }

    XcbReply<xcb_xkb_get_state_reply_t> keyboardState() {
        return XcbReply<xcb_xkb_get_state_reply_t>(
            xcb_xkb_get_state_reply(conn, xcb_xkb_get_state(conn, xcb_xkb_device_spec_t(xkbDevice)), nullptr));
    }

    // Asks the server with a round trip; without a reply the first group is assumed.
    xkb_layout_index_t activeGroup() {
        XcbReply<xcb_xkb_get_state_reply_t> st = keyboardState();
        return st ? xkb_layout_index_t(st->group) : 0;
    }

    bool capsLocked() {
        XcbReply<xcb_xkb_get_state_reply_t> st = keyboardState();
        return st && (st->lockedMods & XCB_MOD_MASK_LOCK);
    }

    // Pressing and releasing a lock key toggles its lock, which is how Caps Lock is turned off and
    // on again.
    void tapKey(xkb_keycode_t kc) {
        fake(XCB_KEY_PRESS, uint8_t(kc));
        fake(XCB_KEY_RELEASE, uint8_t(kc));
    }

    // The group is asked for at every call because no event for a group change is selected. A
    // switch from group 0 to 1 keeps the keymap but makes a new layout, after the modifier keys
    // that the layout takes have been found for that group.
    std::shared_ptr<const KeyboardLayout> currentLayout() {
        loadKeymap();
        if (!keymap) return nullptr;
        const xkb_layout_index_t group = activeGroup();
        if (!layout || group != layoutGroup) {
            layoutGroup = group;
            shiftKey = keyProducing(XKB_KEY_Shift_L, "LFSH", group);
            level3Key = keyProducing(XKB_KEY_ISO_Level3_Shift, "RALT", group);
            capsLockKey = keyProducing(XKB_KEY_Caps_Lock, "CAPS", group);
            layout = std::make_shared<XkbLayout>(keymap, group, keycodes, shiftKey, level3Key);
        }
        return layout;
    }
};

XTestInputInjector::XTestInputInjector(const QString& displayName) : d(std::make_unique<Impl>()) {
    const QByteArray name = displayName.toLocal8Bit();
    int screenNumber = 0;
    d->conn = xcb_connect(displayName.isEmpty() ? nullptr : name.constData(), &screenNumber);
    // xcb_connect returns an object even when it fails, so the error has to be asked for and the
    // object still has to be disconnected.
    if (!d->conn || xcb_connection_has_error(d->conn)) {
        QVLogWarn("XTest input: no X display");
        if (d->conn) xcb_disconnect(d->conn);
        d->conn = nullptr;
        return;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(d->conn));
    // Walks to the screen the display name chose; for ":0.1" that is one step.
    for (int i = 0; it.rem && i < screenNumber; ++i) xcb_screen_next(&it);
    d->screen = it.rem ? it.data : nullptr;

    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(d->conn, &xcb_test_id);
    d->xtest = xtest && xtest->present;
    if (d->xtest) {
        XcbReply<xcb_test_get_version_reply_t> v(
            xcb_test_get_version_reply(d->conn, xcb_test_get_version(d->conn, 2, 2), nullptr));
        // The extension counts as usable only once it has answered the version request.
        d->xtest = bool(v);
    }
    if (!d->xtest) QVLogWarn("XTest input: the display has no XTest extension");

    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(d->conn, &xcb_randr_id);
    if (randr && randr->present) {
        XcbReply<xcb_randr_query_version_reply_t> v(
            xcb_randr_query_version_reply(d->conn, xcb_randr_query_version(d->conn, 1, 5), nullptr));
        // The monitor requests came with RandR 1.5: 1.4 fails the test, while 1.5 and 2.0 pass.
        d->randr15 = v && (v->major_version > 1 || v->minor_version >= 5);
    }

    if (xkb_x11_setup_xkb_extension(d->conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &d->xkbFirstEvent,
                                    nullptr)) {
        d->xkbDevice = xkb_x11_get_core_keyboard_device_id(d->conn);
        d->xkbContext = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        const uint16_t parts = 0xff;
        // Without this selection the server would not report XKB keymap changes, and the cached
        // key codes would go stale.
        xcb_xkb_select_events(d->conn, xcb_xkb_device_spec_t(d->xkbDevice), events, 0, events, parts, parts, nullptr);
        xcb_flush(d->conn);
    } else {
        QVLogWarn("XTest input: the display has no XKB extension");
    }
}

XTestInputInjector::~XTestInputInjector() = default;

bool XTestInputInjector::isConnected() const { return d->ok(); }

bool XTestInputInjector::isTrusted() { return d->ok() && d->xtest; }

// Moves the pointer first, so that a button acts at the given point: with the main display at x
// 1920, point x 10 becomes root x 1930.
void XTestInputInjector::postMouseEvent(MouseEventType type, QPointF point, int button, qint64 clickState) {
    if (!isTrusted()) return;
    const QRect main = d->mainRect();
    const qint16 x = toCoordinate(main.x() + point.x());
    const qint16 y = toCoordinate(main.y() + point.y());
    d->fake(XCB_MOTION_NOTIFY, 0, x, y);

    // X numbers the buttons left 1, middle 2, right 3, so 0 and 1 become 1 and 3, and other values
    // the middle button.
    const uint8_t xbutton = button == 0 ? 1 : button == 1 ? 3 : 2;
    const qint64 now = Clock::current().monotonicMs();
    switch (type) {
    case MouseEventType::LeftDown:
    case MouseEventType::RightDown:
    case MouseEventType::OtherDown: {
        // The X clients count clicks from presses close in time, so a press that stands for the
        // n-th click of a multiple click brings the presses before it that were not posted.
        const qint64 n = std::clamp<qint64>(clickState, 1, 3);
        Impl::Click& last = d->lastClick;
        // A double click whose first click was just posted needs only its second press. If that
        // click is missing, too old or from another button, the loop posts one whole click before
        // the press; a lone triple click gets two.
        const bool continues = last.xbutton == xbutton && last.released && last.count == n - 1 &&
                               now - last.atMs <= kMultiClickIntervalMs;
        for (qint64 i = continues ? n - 1 : 0; i < n - 1; ++i) {
            d->fake(XCB_BUTTON_PRESS, xbutton);
            d->fake(XCB_BUTTON_RELEASE, xbutton);
        }
        d->fake(XCB_BUTTON_PRESS, xbutton);
        last = {xbutton, n, now, false};
        break;
    }
    case MouseEventType::LeftUp:
    case MouseEventType::RightUp:
    case MouseEventType::OtherUp:
        d->fake(XCB_BUTTON_RELEASE, xbutton);
        if (d->lastClick.xbutton == xbutton) {
            d->lastClick.released = true;
            // The pause is measured from the release, so a long hold does not use up the interval.
            d->lastClick.atMs = now;
        }
        break;
    default:
        break;  // moves and drags: the server knows which buttons are down
    }
    xcb_flush(d->conn);
}

void XTestInputInjector::postScrollWheelPixels(qint32 wheel1, qint32 wheel2) {
    if (!isTrusted()) return;
    // Pixels add up until they make whole wheel steps; a change of direction starts afresh.
    const qint32 amounts[2] = {wheel1, wheel2};
    const uint8_t buttons[2][2] = {{4, 5}, {6, 7}};  // {positive, negative}: up/down, left/right
    for (int axis = 0; axis < 2; ++axis) {
        qint64& rest = d->wheelRest[axis];
        const qint64 delta = amounts[axis];
        if ((rest > 0 && delta < 0) || (rest < 0 && delta > 0)) rest = 0;
        rest += delta;
        // Division rounds toward zero and keeps the sign. Two calls of 30 give 60: one step, 20
        // left. A following -50 drops the 20, makes one step the other way and leaves -10.
        const qint64 steps = rest / kPixelsPerWheelStep;
        rest -= steps * kPixelsPerWheelStep;
        const uint8_t b = steps > 0 ? buttons[axis][0] : buttons[axis][1];
        for (qint64 i = 0; i < std::llabs(steps); ++i) {
            d->fake(XCB_BUTTON_PRESS, b);
            d->fake(XCB_BUTTON_RELEASE, b);
        }
    }
    xcb_flush(d->conn);
}

quint8 XTestInputInjector::xKeyCodeFor(quint16 macKeyCode) {
    d->loadKeymap();
    return macKeyCode < d->keycodes.size() ? quint8(d->keycodes[macKeyCode]) : 0;
}

void XTestInputInjector::postKeyEvent(quint16 macKeyCode, bool down, quint64 flags) {
    if (!isTrusted()) return;
    // Called for its effect too: it finds the Shift and level 3 keys of the active group, which
    // are used below. Without a keymap the event is dropped.
    if (!currentKeyboardLayout()) return;
    const quint8 key = xKeyCodeFor(macKeyCode);
    if (!key) {
        QVLogDebug("XTest input: no key for virtual key code {}", macKeyCode);
        return;
    }
    std::vector<uint8_t> modifiers;
    // A modifier the layout has no key for is left out, and the key is posted without it.
    if ((flags & kInputFlagShift) && d->shiftKey) modifiers.push_back(uint8_t(d->shiftKey));
    if ((flags & kInputFlagOption) && d->level3Key) modifiers.push_back(uint8_t(d->level3Key));
    if (down) {
        // The flags say which modifiers the key is typed with; a Caps Lock left on would turn the
        // case of letters over. It is let go for the press and locked again right after, so the
        // user's lock state stays as it was. (XTest input is processed as it arrives, so the
        // state read here is the one the press will meet.)
        const bool unlockCaps = d->capsLockKey && key != d->capsLockKey && d->capsLocked();
        if (unlockCaps) d->tapKey(d->capsLockKey);
        for (uint8_t m : modifiers) d->fake(XCB_KEY_PRESS, m);
        d->fake(XCB_KEY_PRESS, key);
        if (unlockCaps) d->tapKey(d->capsLockKey);
    } else {
        d->fake(XCB_KEY_RELEASE, key);
        // Modifiers pressed with the key stay down until its release, and go up in reverse order.
        // The release therefore needs the same flags as the press, or a modifier stays down.
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) d->fake(XCB_KEY_RELEASE, *it);
    }
    xcb_flush(d->conn);
}

// Needs only the connection, not XTest. A percentage of 0 rings at the keyboard's base volume.
void XTestInputInjector::beep() {
    if (!d->ok()) return;
    xcb_bell(d->conn, 0);
    xcb_flush(d->conn);
}

// The reverse of the shift in postMouseEvent, so a location read here can be posted back. Gives
// (0, 0) without a connection or reply.
QPointF XTestInputInjector::pointerLocation() {
    if (!d->ok()) return {};
    XcbReply<xcb_query_pointer_reply_t> p(
        xcb_query_pointer_reply(d->conn, xcb_query_pointer(d->conn, d->screen->root), nullptr));
    if (!p) return {};
    const QRect main = d->mainRect();
    return QPointF(p->root_x - main.x(), p->root_y - main.y());
}

QRectF XTestInputInjector::mainDisplayBounds() {
    const QRect main = d->mainRect();
    return QRectF(0, 0, main.width(), main.height());
}

// Relative to the main display, so coordinates can be negative: with the main display at x 1920, a
// monitor at root x 0 gives x -1920. An unknown id gives an empty rectangle.
QRectF XTestInputInjector::displayBounds(quint32 displayId) {
    if (!displayId) return {};
    const std::vector<Impl::Monitor> all = d->monitors();
    const Impl::Monitor* main = mainRandrMonitor(all);
    const Impl::Monitor* shown = findRandrMonitor(all, displayId);
    if (!main || !shown) return {};
    return QRectF(shown->rect.translated(-main->rect.topLeft()));
}

std::shared_ptr<const KeyboardLayout> XTestInputInjector::currentKeyboardLayout() {
    if (!d->ok()) return nullptr;
    return d->currentLayout();
}

// The backend is asked at each call, but each injector is made once, at its first use, so no X
// connection is opened here while the portal is chosen.
InputInjector& InputInjector::system() {
    if (desktopBackend().kind == DesktopBackendKind::Portal) {
        static PortalInputInjector portal;
        return portal;
    }
    static XTestInputInjector injector;
    return injector;
}
