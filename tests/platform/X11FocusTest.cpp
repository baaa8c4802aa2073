// The start state a window asks the window manager for, on a real X server (Xvfb, started by
// the test script): a window the program once minimised asks to start normal again before it is
// shown, whatever else its hints say.

#include "platform/linux/X11Focus.h"
#include "platform/linux/XcbReply.h"

#include <QList>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

namespace {

// ICCCM's WM_HINTS fields: flags, input, initial state, icon pixmap, icon window, icon x and y,
// icon mask, window group.
using Hints = QList<quint32>;
constexpr quint32 kInputHint = 1, kStateHint = 2, kWindowGroupHint = 64;
constexpr quint32 kNormal = 1, kIconic = 3;

Hints hintsOf(xcb_connection_t* conn, xcb_window_t window) {
    XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr));
    Hints out;
    if (!reply || reply->format != 32) return out;
    const auto* v = static_cast<const quint32*>(xcb_get_property_value(reply.get()));
    for (int i = 0; i < xcb_get_property_value_length(reply.get()) / 4; ++i) out << v[i];
    return out;
}

TEST(X11Focus, AWindowAsksToStartNormalKeepingItsOtherHints) {
    const QByteArray display = qgetenv("QUORVI_TEST_DISPLAY");
    if (display.isEmpty()) GTEST_SKIP() << "QUORVI_TEST_DISPLAY is not set: no X display (the test script starts Xvfb)";
    xcb_connection_t* conn = xcb_connect(display.constData(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(conn));
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    struct Case {
        const char* name;
        Hints before;  // empty: the window has no hints at all
        Hints after;
    };
    const Case cases[] = {
        // As a toolkit leaves a window it minimised: input, iconic start and its group.
        {"minimised once", {kInputHint | kStateHint | kWindowGroupHint, 1, kIconic, 0, 0, 0, 0, 0, 77},
         {kInputHint | kStateHint | kWindowGroupHint, 1, kNormal, 0, 0, 0, 0, 0, 77}},
        {"no start state asked", {kInputHint, 1, 0, 0, 0, 0, 0, 0, 0}, {kInputHint | kStateHint, 1, kNormal, 0, 0, 0, 0, 0, 0}},
        {"already normal", {kStateHint, 0, kNormal, 0, 0, 0, 0, 0, 0}, {kStateHint, 0, kNormal, 0, 0, 0, 0, 0, 0}},
        {"no hints", {}, {kStateHint, 0, kNormal, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const xcb_window_t window = xcb_generate_id(conn);
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        if (!c.before.isEmpty())
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, c.before.size(),
                                c.before.constData());
        askForNormalStart(conn, window);
        EXPECT_EQ(hintsOf(conn, window), c.after);
        xcb_destroy_window(conn, window);
    }
    xcb_disconnect(conn);
}

}  // namespace
