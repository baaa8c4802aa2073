// The XTest backend against a real X server (Xvfb, started by the test script).

#include "cast/RemoteController.h"
#include "core/CastSource.h"
#include "core/QuorviGlobal.h"
#include "core/settings.h"
#include "platform/linux/RandrMonitors.h"
#include "platform/linux/XTestInputInjector.h"
#include "support/TestSupport.h"

#include <QProcess>
#include <QStringList>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include <xcb/randr.h>
#include <xcb/xcb.h>
// xkb.h names a field "explicit".
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

namespace {

// Drives XTestInputInjector on a real X server and judges the outcome through a second,
// independent connection. The big test sends pointer, button, wheel and key input, directly or as
// receiver records fed to a RemoteController. It then has Observer collect the events that reached
// a window covering the screen, or asks the server for the pointer position. Observer::take must
// come between sending and checking, because it orders the two connections and empties the queue
// for the next step. Pointer, focus, monitors, layout and Caps Lock belong to the server, so scope
// guards put back what a step changes even when an assertion leaves early. Without a display in
// the environment the big test is skipped; the key name test and the one for an unreachable
// display need none.
QString testDisplay() { return qEnvironmentVariable("QUORVI_TEST_DISPLAY"); }

// GTEST_SKIP returns from the enclosing function, so this works only directly in a test body,
// before the first use of the display. The semicolon comes from the place of use.
#define REQUIRE_TEST_DISPLAY()                                                                        \
    if (testDisplay().isEmpty())                                                                      \
    GTEST_SKIP() << "QUORVI_TEST_DISPLAY is not set: no X display to test XTest input on (the test " \
                    "script starts Xvfb and sets it)"

// One button or key event as the server reported it. The coordinates are relative to the
// observer's window, which sits borderless at 0,0, so they equal screen coordinates.
struct Press {
    uint8_t type;  // XCB_BUTTON_PRESS, XCB_KEY_PRESS, ...
    uint8_t detail;
    int16_t x, y;
    // Modifiers and buttons as they were just before the event: a button's own bit is missing from
    // its press and present in its release.
    uint16_t state;
};

// A window of the test's own covering the screen, and what reaches it.
class Observer {
public:
    explicit Observer(const QString& display) {
        const QByteArray name = display.toLocal8Bit();
        conn = xcb_connect(name.constData(), nullptr);
        screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        // Tells the server that this client speaks RandR 1.5, the version that brought in the
        // monitors that addMonitor and removeMonitor handle. The reply itself is not needed.
        std::free(xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
        window = xcb_generate_id(conn);
        // The values must stand in the order of their mask bits, lowest first: override-redirect,
        // then the event mask. Override-redirect keeps a window manager from placing or framing
        // the window. Motion is not selected, so pointer moves leave no entry in what take
        // returns.
        const uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                          XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(conn, window);
        sync();
        // X refuses the focus to a window that is not viewable, so this has to follow the mapping.
        // Key events reach the window through the focus.
        xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        sync();
    }
    ~Observer() {
        xcb_destroy_window(conn, window);
        xcb_disconnect(conn);
    }
    // A reply means that the server has handled this connection's earlier requests, and events it
    // sent before that reply are by then in xcb's queue.
    void sync() { std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }

    // The events that arrived after everything the injector sent (its round trip first).
    std::vector<Press> take(XTestInputInjector& injector) {
        // Requests on two connections have no order between them. The position is thrown away;
        // waiting for it proves that the server has handled the injector's earlier requests, so
        // the sync that follows brings in the events they caused. Swapping the two calls could
        // miss the last events.
        injector.pointerLocation();
        sync();
        std::vector<Press> out;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
            // The top bit only marks events made by a client's SendEvent; the type is in the other
            // seven.
            const uint8_t t = ev->response_type & 0x7f;
            if (t == XCB_BUTTON_PRESS || t == XCB_BUTTON_RELEASE || t == XCB_KEY_PRESS || t == XCB_KEY_RELEASE) {
                // Key and button events have the same layout in the core protocol, so one cast
                // serves the four types.
                auto* e = reinterpret_cast<xcb_button_press_event_t*>(ev);
                out.push_back({t, e->detail, e->event_x, e->event_y, e->state});
            }
            std::free(ev);
        }
        return out;
    }

    QPoint pointer() {
        std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> p(
            xcb_query_pointer_reply(conn, xcb_query_pointer(conn, screen->root), nullptr), &std::free);
        // Without a reply the answer is -1,-1, a position no pointer can have, so a comparison
        // with an expected point fails.
        return p ? QPoint(p->root_x, p->root_y) : QPoint(-1, -1);
    }

    // The text that the key presses type under the display's keymap as it is now.
    QString typedText(const std::vector<Press>& events) {
        xkb_x11_setup_xkb_extension(conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr);
        xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        const int32_t device = xkb_x11_get_core_keyboard_device_id(conn);
        // The keymap is read once, after the presses, so a key is read by the meaning it has now,
        // not by the one it had when pressed. Take the text before changing the layout again.
        xkb_keymap* keymap = xkb_x11_keymap_new_from_device(ctx, conn, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
        QString text;
        if (!keymap) return QStringLiteral("<no keymap>");
        for (const Press& p : events) {
            if (p.type != XCB_KEY_PRESS) continue;
            // A fresh state for each press, filled from the event's own mask, so that no earlier
            // press or release has to be tracked.
            xkb_state* st = xkb_state_new(keymap);
            // The low eight bits are the real modifiers, Caps Lock among them, and bits 13 and 14
            // are the layout group. A state of 0x2001, for example, gives modifier mask 1 (Shift)
            // and group 1.
            xkb_state_update_mask(st, p.state & 0xff, 0, 0, 0, 0, (p.state >> 13) & 3);
            const char32_t cp = xkb_state_key_get_utf32(st, p.detail);
            xkb_state_unref(st);
            // Modifier keys yield no character and are left out, so Shift followed by a key adds
            // just that key's character.
            if (cp) text += QString::fromUcs4(&cp, 1);
        }
        xkb_keymap_unref(keymap);
        xkb_context_unref(ctx);
        return text;
    }

    // Locks or unlocks Caps Lock on the core keyboard, as a user's key would.
    void setCapsLock(bool on) {
        xkb_x11_setup_xkb_extension(conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr);
        // Only the Lock modifier is named as affected, so other locks, latches and the group stay
        // as they are.
        xcb_xkb_latch_lock_state(conn, XCB_XKB_ID_USE_CORE_KBD, XCB_MOD_MASK_LOCK, on ? XCB_MOD_MASK_LOCK : 0, 0, 0, 0,
                                 0, 0);
        sync();
    }
    bool capsLocked() {
        // The server answers XKB requests only on a connection that has set the extension up. Call
        // setCapsLock or typedText first, as this method does not do it; without a reply it
        // reports false.
        std::unique_ptr<xcb_xkb_get_state_reply_t, decltype(&std::free)> st(
            xcb_xkb_get_state_reply(conn, xcb_xkb_get_state(conn, XCB_XKB_ID_USE_CORE_KBD), nullptr), &std::free);
        return st && (st->lockedMods & XCB_MOD_MASK_LOCK);
    }

    xcb_atom_t atom(const char* name) {
        // The zero asks the server to create the atom if it does not exist yet.
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(
            xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(std::strlen(name)), name), nullptr),
            &std::free);
        return r ? r->atom : 0;
    }

    // Adds a RandR monitor; false when the server refuses it.
    bool addMonitor(xcb_atom_t name, bool primary, QRect r) {
        return setRandrMonitor(conn, screen->root, name, r, primary, 300, 200);
    }
    void removeMonitor(xcb_atom_t name) {
        // The checked request waits for the server's verdict, so the monitor is gone on return. An
        // error is dropped, which lets a cleanup name a monitor that was never added.
        std::free(xcb_request_check(conn, xcb_randr_delete_monitor_checked(conn, screen->root, name)));
    }

    xcb_connection_t* conn;
    // Points into the connection's own setup data: it is not freed here and is valid only until
    // the disconnect.
    xcb_screen_t* screen;
    xcb_window_t window;
};

int countOf(const std::vector<Press>& events, uint8_t type, uint8_t detail) {
    int n = 0;
    for (const Press& p : events) n += (p.type == type && p.detail == detail);
    return n;
}

// The test script starts the server just before the tests: give it a moment to come up.
bool waitForDisplay(const QString& display) {
    const QByteArray name = display.toLocal8Bit();
    return waitUntil(
        [&] {
            xcb_connection_t* c = xcb_connect(name.constData(), nullptr);
            // xcb_connect returns an object even when it fails, so the error has to be asked for,
            // and a failed connection still has to be disconnected.
            const bool up = !xcb_connection_has_error(c);
            xcb_disconnect(c);
            return up;
        },
        10000);
}

// The records a receiver sends to type text, one character each.
QByteArray typingRecords(const QString& text) {
    QByteArray records;
    // Goes by UTF-16 units: a character beyond U+FFFF would become two records.
    for (const QChar c : text) {
        RemoteInputRecord r;
        r.type = 13;
        r.value = c.unicode();
        records += r.encode();
    }
    return records;
}

bool setLayout(const QString& display, const QString& layout) {
    QProcess p;
    p.start("setxkbmap", {"-display", display, layout});
    // False also when the program cannot be started, crashes or takes longer than ten seconds.
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

// The codes stand for positions, not characters: AB01 is the key marked Z on a US keyboard and Y
// on a German one. A position without a counterpart, or a code out of range, gives null.
TEST(InputKeyNames, PositionsOfAnAppleKeyboardHaveTheirPcNames) {
    EXPECT_STREQ(xkbKeyNameForMacKeyCode(0x00), "AC01");  // A
    EXPECT_STREQ(xkbKeyNameForMacKeyCode(0x06), "AB01");  // Z
    EXPECT_STREQ(xkbKeyNameForMacKeyCode(0x24), "RTRN");
    EXPECT_STREQ(xkbKeyNameForMacKeyCode(0x34), "KPEN");  // what a line feed types
    EXPECT_STREQ(xkbKeyNameForMacKeyCode(0x38), "LFSH");
    EXPECT_STREQ(xkbKeyNameForMacKeyCode(0x7E), "UP");
    EXPECT_EQ(xkbKeyNameForMacKeyCode(0x3F), nullptr);  // fn has no PC key
    EXPECT_EQ(xkbKeyNameForMacKeyCode(0x7F), nullptr);
    EXPECT_EQ(xkbKeyNameForMacKeyCode(0xFFFF), nullptr);
}

TEST(XTestInputInjector, WithoutADisplayNothingIsPostedAndItIsNotTrusted) {
    XTestInputInjector injector(":nonexistent-display-4711");
    EXPECT_FALSE(injector.isConnected());
    EXPECT_FALSE(injector.isTrusted());
    EXPECT_EQ(injector.currentKeyboardLayout(), nullptr);
    injector.postMouseEvent(MouseEventType::LeftDown, {1, 1}, 0, 1);  // must not crash
    injector.postKeyEvent(0, true, 0);
}

// One test for the whole display: the pointer, focus and layout are the server's, shared by
// everything that runs on it.
TEST(XTestInputInjector, DrivesTheRealPointerButtonsWheelAndKeyboard) {
    REQUIRE_TEST_DISPLAY();
    const QString display = testDisplay();
    ASSERT_TRUE(waitForDisplay(display)) << "no X server on " << display.toStdString();
    Observer x(display);
    XTestInputInjector injector(display);
    ASSERT_TRUE(injector.isConnected());
    ASSERT_TRUE(injector.isTrusted());
    x.take(injector);

    // --- pointer and the main display ---------------------------------------------------
    const QRectF main = injector.mainDisplayBounds();
    EXPECT_EQ(main.topLeft(), QPointF(0, 0));
    EXPECT_GT(main.width(), 100);
    // Moves are not among the observed events, so the position is asked of the server; take is
    // called only to make sure the move has been handled.
    injector.postMouseEvent(MouseEventType::Moved, {123, 77}, 0, 0);
    x.take(injector);
    EXPECT_EQ(x.pointer(), QPoint(123, 77));
    EXPECT_EQ(injector.pointerLocation(), QPointF(123, 77));

    {
        SCOPED_TRACE("a main display whose origin is not 0,0");
        // The atom serves as the monitor's name and, further down, as its display id.
        const xcb_atom_t mainName = x.atom("QVTESTMAIN");
        const xcb_atom_t virtName = x.atom("QVTESTVIRT");
        // The display is shared: the monitors go again however this section ends.
        struct Cleanup {
            // The guard sits in an inner block, so it runs while the observer's connection is
            // still open.
            Observer& x;
            xcb_atom_t a, b;
            ~Cleanup() {
                x.removeMonitor(a);
                x.removeMonitor(b);
            }
        } cleanup{x, mainName, virtName};
        ASSERT_TRUE(x.addMonitor(mainName, true, QRect(200, 100, 800, 600)));
        ASSERT_TRUE(x.addMonitor(virtName, false, QRect(1000, 100, 640, 480)));
        EXPECT_EQ(injector.mainDisplayBounds(), QRectF(0, 0, 800, 600));
        // The injector counts from the main display's corner: 1000 - 200 = 800 and 100 - 100 = 0.
        EXPECT_EQ(injector.displayBounds(virtName), QRectF(800, 0, 640, 480));
        EXPECT_TRUE(injector.displayBounds(virtName + 1000).isEmpty());

        injector.postMouseEvent(MouseEventType::Moved, {400, 300}, 0, 0);
        x.take(injector);
        // The way back adds that corner: 400 + 200 = 600 and 300 + 100 = 400, while
        // pointerLocation still answers 400,300.
        EXPECT_EQ(x.pointer(), QPoint(600, 400));
        EXPECT_EQ(injector.pointerLocation(), QPointF(400, 300));

        // The remote controller's mapping lands on the virtual display.
        QuorviGlobal::resetForTesting();
        QuorviGlobal::setCastSourceType(kCastSourceExtendedDisplay);
        QuorviGlobal::setVirtualDisplayID(virtName);
        settings::setTouchBackValue("1");
        RemoteControllerOptions o;
        // A bare pointer: the injector is declared earlier and so outlives the controller.
        o.injector = &injector;
        o.isApplicationActive = [] { return true; };
        RemoteController controller(std::make_shared<Device>(), o);
        RemoteInputRecord a, b;
        a.type = 8;
        a.value = 5500;
        b.type = 9;
        b.value = 5500;
        // Both records arrive in one read, and the controller has to take them apart.
        controller.socketDidReadData(nullptr, a.encode() + b.encode(), 0);
        x.take(injector);
        // The middle of the 640 by 480 virtual display, in the server's coordinates.
        EXPECT_EQ(x.pointer(), QPoint(1000 + 320, 100 + 240));
        // The cast source and display id are process-wide. Left set, they would point the later
        // controllers at a monitor that the cleanup is about to remove.
        QuorviGlobal::resetForTesting();
    }

    // --- buttons and multiple clicks ----------------------------------------------------
    injector.postMouseEvent(MouseEventType::LeftDown, {50, 60}, 0, 1);
    injector.postMouseEvent(MouseEventType::LeftUp, {50, 60}, 0, 1);
    auto ev = x.take(injector);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].type, XCB_BUTTON_PRESS);
    EXPECT_EQ(ev[0].detail, 1);
    EXPECT_EQ(QPoint(ev[0].x, ev[0].y), QPoint(50, 60));
    EXPECT_EQ(ev[1].type, XCB_BUTTON_RELEASE);

    // The injector's button numbers are not X's: 1 (right) arrives as X button 3, and 2 (other) as
    // X button 2.
    injector.postMouseEvent(MouseEventType::RightDown, {70, 80}, 1, 1);
    injector.postMouseEvent(MouseEventType::RightUp, {70, 80}, 1, 1);
    injector.postMouseEvent(MouseEventType::OtherDown, {70, 80}, 2, 1);
    injector.postMouseEvent(MouseEventType::OtherUp, {70, 80}, 2, 1);
    ev = x.take(injector);
    EXPECT_EQ(countOf(ev, XCB_BUTTON_PRESS, 3), 1);
    EXPECT_EQ(countOf(ev, XCB_BUTTON_RELEASE, 3), 1);
    EXPECT_EQ(countOf(ev, XCB_BUTTON_PRESS, 2), 1);

    // A double click told as one pair with click state 2 becomes two pairs in time...
    injector.postMouseEvent(MouseEventType::LeftDown, {90, 90}, 0, 2);
    injector.postMouseEvent(MouseEventType::LeftUp, {90, 90}, 0, 2);
    ev = x.take(injector);
    EXPECT_EQ(countOf(ev, XCB_BUTTON_PRESS, 1), 2);
    EXPECT_EQ(countOf(ev, XCB_BUTTON_RELEASE, 1), 2);
    // ...and one told as two pairs stays two.
    injector.postMouseEvent(MouseEventType::RightDown, {90, 90}, 1, 1);
    injector.postMouseEvent(MouseEventType::RightUp, {90, 90}, 1, 1);
    // Click state 2 must not be doubled here, because the first pair was already sent: two presses
    // are expected, not three.
    injector.postMouseEvent(MouseEventType::RightDown, {90, 90}, 1, 2);
    injector.postMouseEvent(MouseEventType::RightUp, {90, 90}, 1, 2);
    ev = x.take(injector);
    EXPECT_EQ(countOf(ev, XCB_BUTTON_PRESS, 3), 2);

    // A drag: the button stays down while the pointer moves.
    injector.postMouseEvent(MouseEventType::LeftDown, {10, 10}, 0, 1);
    injector.postMouseEvent(MouseEventType::LeftDragged, {300, 200}, 0, 0);
    injector.postMouseEvent(MouseEventType::LeftUp, {300, 200}, 0, 1);
    ev = x.take(injector);
    // Exactly two events: the drag neither lets go of the button nor presses it again.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(QPoint(ev[1].x, ev[1].y), QPoint(300, 200));
    // The release carries the state from just before it, so this bit shows that the button was
    // still held at the end of the move.
    EXPECT_TRUE(ev[1].state & XCB_BUTTON_MASK_1);

    {
        SCOPED_TRACE("an injector that goes right after its last click");
        // The server drops what a closed connection had not had handled yet: a press without
        // its release leaves the button down, and the clicks after it go astray.
        constexpr int kClicks = 40;
        for (int i = 0; i < kClicks; ++i) {
            XTestInputInjector shortLived(display);
            shortLived.postMouseEvent(MouseEventType::LeftDown, {40, 40}, 0, 1);
            shortLived.postMouseEvent(MouseEventType::LeftUp, {40, 40}, 0, 1);
        }
        // The round trip in take covers only the long-lived injector's connection, not the closed
        // ones. The counts reach 40 only if the short-lived injectors' requests were handled by
        // now.
        ev = x.take(injector);
        EXPECT_EQ(countOf(ev, XCB_BUTTON_PRESS, 1), kClicks);
        EXPECT_EQ(countOf(ev, XCB_BUTTON_RELEASE, 1), kClicks);
    }

    // --- the wheel: pixels add up to steps ----------------------------------------------
    const int step = int(XTestInputInjector::kPixelsPerWheelStep);
    // Two and a half steps give two presses of button 4, and the half is kept for the next call.
    injector.postScrollWheelPixels(2 * step + step / 2, 0);
    ev = x.take(injector);
    EXPECT_EQ(countOf(ev, XCB_BUTTON_PRESS, 4), 2);
    // The kept half and this one make a whole step. That needs an even step, since step / 2 is an
    // integer division.
    injector.postScrollWheelPixels(step / 2, 0);
    ev = x.take(injector);
    EXPECT_EQ(countOf(ev, XCB_BUTTON_PRESS, 4), 1);
    injector.postScrollWheelPixels(step / 2, 0);
    // Had the half step upwards been kept, it would leave only half a step downwards and no press
    // of button 5.
    injector.postScrollWheelPixels(-step, 0);  // a change of direction starts afresh
    ev = x.take(injector);
    EXPECT_EQ(countOf(ev, XCB_BUTTON_PRESS, 4), 0);
    EXPECT_EQ(countOf(ev, XCB_BUTTON_PRESS, 5), 1);
    // Sideways steps are buttons 6 and 7, by sign: 2 steps one way, then 3 the other.
    injector.postScrollWheelPixels(0, 2 * step);
    injector.postScrollWheelPixels(0, -3 * step);
    ev = x.take(injector);
    EXPECT_EQ(countOf(ev, XCB_BUTTON_PRESS, 6), 2);
    EXPECT_EQ(countOf(ev, XCB_BUTTON_PRESS, 7), 3);

    // --- keys and typed characters under two layouts ------------------------------------
    struct LayoutCase {
        const char* layout;
        QString text;
    };
    // The order matters. The German text has swapped Y and Z and characters that need AltGr. The
    // return to us shows whether the injector follows the change: with the German map kept, y
    // would press the key that types z.
    const std::vector<LayoutCase> layouts = {
        {"us", QStringLiteral("aZ1!?/ \r")},
        {"de", QString::fromUtf8("zyäÖß@€/\r")},
        {"us", QStringLiteral("y@")},
    };
    // The layout stays on the server after the test, so it is put back even if an assertion fails
    // while de is set.
    struct RestoreLayout {
        QString display;
        ~RestoreLayout() { setLayout(display, "us"); }
    } restoreLayout{display};
    for (const LayoutCase& lc : layouts) {
        SCOPED_TRACE(lc.layout);
        ASSERT_TRUE(setLayout(display, lc.layout)) << "setxkbmap failed";
        // Typing needs the focus on the observer's window, so it is claimed again. The take that
        // follows also makes sure the server has done so before the injector's connection types.
        xcb_set_input_focus(x.conn, XCB_INPUT_FOCUS_POINTER_ROOT, x.window, XCB_CURRENT_TIME);
        x.take(injector);

        settings::setTouchBackValue("1");
        RemoteControllerOptions o;
        o.injector = &injector;
        o.isApplicationActive = [] { return true; };
        RemoteController controller(std::make_shared<Device>(), o);
        controller.socketDidReadData(nullptr, typingRecords(lc.text), 0);
        ev = x.take(injector);
        EXPECT_EQ(x.typedText(ev), lc.text);
        // Every key that went down came up again, modifiers included.
        int downs = 0, ups = 0;
        for (const Press& p : ev) {
            downs += p.type == XCB_KEY_PRESS;
            ups += p.type == XCB_KEY_RELEASE;
        }
        EXPECT_EQ(downs, ups);
    }

    {
        SCOPED_TRACE("Caps Lock on");
        x.setCapsLock(true);
        struct Unlock {
            Observer& x;
            ~Unlock() { x.setCapsLock(false); }
        } unlock{x};
        // The guard above is already in place, so a failure here unlocks too.
        ASSERT_TRUE(x.capsLocked());
        x.take(injector);
        RemoteControllerOptions o;
        o.injector = &injector;
        o.isApplicationActive = [] { return true; };
        RemoteController controller(std::make_shared<Device>(), o);
        const QString text = QStringLiteral("aZ1!b");
        controller.socketDidReadData(nullptr, typingRecords(text), 0);
        ev = x.take(injector);
        // Each press is read with the lock bit it carried, so an injector that ignored Caps Lock
        // would show up as A instead of a.
        EXPECT_EQ(x.typedText(ev), text);
        // The user's lock is left as it was found.
        EXPECT_TRUE(x.capsLocked());
    }

    // A virtual key code goes to the key at its position: A is keycode 38 under evdev.
    injector.postKeyEvent(0x00, true, 0);
    injector.postKeyEvent(0x00, false, 0);
    ev = x.take(injector);
    // Just the press and the release: no modifier is added for a bare key code.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].type, XCB_KEY_PRESS);
    // An evdev server's keycode is the kernel's key number plus 8: 30 + 8 for A.
    EXPECT_EQ(ev[0].detail, 38);
    EXPECT_EQ(injector.xKeyCodeFor(0x7E), 111);  // up arrow
    // X keycodes start at 8, so 0 can stand for no key.
    EXPECT_EQ(injector.xKeyCodeFor(0x3F), 0);
}
