// The main window under a window manager, on an X server of the test's own: a small manager
// follows the ICCCM rules a desktop's does for mapping, iconifying and withdrawing. A
// cast minimises the window, the user restores it from the task bar and closes it with its
// close button; the tray's one "Show" brings it up again. The keyboard's hand-over from a closing
// window to the main window is forgotten by a fresh start.

#include "platform/FreshStart.h"
#include "platform/Window.h"
#include "platform/WindowShowing.h"
#include "platform/fake/FakeClock.h"
#include "platform/linux/X11Focus.h"
#include "platform/linux/XcbReply.h"
#include "support/MinimalWindowManager.h"
#include "support/PrivateXServer.h"
#include "support/TestSupport.h"

#include <QProcess>
#include <QWidget>
#include <QWindow>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

namespace {

using WmState = MinimalWindowManager::State;

// Whether window is mapped and shown on the display.
bool isViewable(const QByteArray& display, quint32 window) {
    xcb_connection_t* conn = xcb_connect(display.constData(), nullptr);
    XcbReply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr));
    const bool shown = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    xcb_disconnect(conn);
    return shown;
}

// Runs in a child on the test's own X server, with the xcb platform (see the next test).
TEST(MainWindowShowX11, Child) {
    if (!qEnvironmentVariableIsSet("QUORVI_WINDOW_MANAGER_CHILD")) GTEST_SKIP() << "runs inside the next test";
    const QByteArray display = qgetenv("DISPLAY");
    MinimalWindowManager wm;
    ASSERT_TRUE(wm.start(QString::fromLocal8Bit(display))) << wm.failure().toStdString();
    Window window;
    window.setHasStatusItem(true);
    window.resize(400, 300);
    window.showAs(Showing::AtUsersAsking);
    const quint32 id = quint32(window.winId());
    ASSERT_TRUE(waitUntil(
        [&] { return wm.state(id) == WmState::Normal && isViewable(display, id) && window.windowHandle()->isExposed(); },
        10000));

    // A cast minimises it; the user restores it from the task bar and closes it.
    window.showMinimized();
    // Qt learns of the unmap after the iconic state the manager set before it: a restore sooner
    // would leave Qt reading the normal state twice and the window minimised for it.
    ASSERT_TRUE(waitUntil([&] { return wm.state(id) == WmState::Iconic && !window.windowHandle()->isExposed(); }, 10000));
    ASSERT_TRUE(window.isMinimized());
    wm.restore(id);
    ASSERT_TRUE(waitUntil([&] { return !window.isMinimized() && isViewable(display, id); }, 10000));
    window.close();
    ASSERT_TRUE(waitUntil([&] { return wm.state(id) == WmState::Withdrawn && !window.isVisible(); }, 10000));

    // One "Show" of the tray.
    window.showAs(Showing::AtUsersAsking);
    EXPECT_TRUE(waitUntil([&] { return isViewable(display, id); }, 10000))
        << "the window came back as an icon (state " << int(wm.state(id)) << ")";
    EXPECT_EQ(wm.state(id), WmState::Normal);
    EXPECT_FALSE(window.isMinimized());
}

TEST(MainWindowShowX11, OneShowBringsUpAWindowClosedAfterTheUserRestoredIt) {
    expectChildPassesOnItsOwnXServer("MainWindowShowX11.Child", "QUORVI_WINDOW_MANAGER_CHILD");
}

// Runs in a child on an X server of its own without a manager (see the next test).
TEST(KeyboardHandOverX11, Child) {
    if (!qEnvironmentVariableIsSet("QUORVI_HAND_OVER_CHILD")) GTEST_SKIP() << "runs inside the next test";
    // The hand-over does not run out of time meanwhile.
    FakeClock clock;
    clock.install();
    QWidget main, closing;
    main.setGeometry(0, 0, 300, 200);
    closing.setGeometry(40, 40, 120, 80);
    presentWindow(&main, Showing::AtUsersAsking, [&] { main.show(); });
    presentWindow(&closing, Showing::AtUsersAsking, [&] { closing.show(); });
    ASSERT_TRUE(waitUntil([&] { return x11FocusIsOn(&closing).value_or(false); }, 10000)) << "the closing window never had the keyboard";

    handKeyboardOnClose(&closing, &main);
    closing.hide();
    ASSERT_TRUE(waitUntil([&] { return x11FocusIsOn(&main).value_or(false); }, 10000)) << "the main window was not given the keyboard";
    // The keyboard then goes to no window, as while a manager has yet to hand it over.
    const QByteArray display = qgetenv("DISPLAY");
    xcb_connection_t* conn = xcb_connect(display.constData(), nullptr);
    xcb_set_input_focus(conn, XCB_INPUT_FOCUS_NONE, XCB_NONE, XCB_CURRENT_TIME);
    xcb_flush(conn);
    ASSERT_TRUE(waitUntil([&] { return x11InputFocus() == quint32(XCB_NONE); }, 10000));
    xcb_disconnect(conn);
    ASSERT_TRUE(applicationHoldsKeyboard()) << "the hand-over was not pending";

    FreshStart::resetAll();
    // The fresh start put the system's clock back, by which the hand-over has long run out.
    clock.install();
    EXPECT_FALSE(applicationHoldsKeyboard()) << "a fresh start left the hand-over pending";
}

TEST(KeyboardHandOverX11, AFreshStartFindsNoHandOverPending) {
    expectChildPassesOnItsOwnXServer("KeyboardHandOverX11.Child", "QUORVI_HAND_OVER_CHILD");
}

}  // namespace
