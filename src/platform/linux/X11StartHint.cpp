/*
 * Rewrites properties of an existing native window so that the window manager treats its next
 * showing differently. The widget functions take Qt's own xcb connection and the native window id,
 * and do nothing when either is lacking. Each first reads what the window holds, then replaces the
 * property and flushes, so the call belongs before the showing it is meant for.
 */
#include "platform/linux/X11StartHint.h"

#include "platform/linux/XcbReply.h"

#include <QGuiApplication>
#include <QWidget>
#include <algorithm>
#include <array>
#include <cstring>
#include <xcb/xcb.h>

namespace {

// ICCCM's WM_HINTS: nine 32-bit fields, the flags first, the initial state third.
constexpr quint32 kStateHint = 1u << 1;
constexpr quint32 kNormalState = 1;
constexpr int kHintFields = 9;

}  // namespace

void askForNormalStart(QWidget* window) {
    // winId() would create a native window for a widget that has none, so the attribute is tested
    // first.
    if (!window || !window->testAttribute(Qt::WA_WState_Created)) return;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (xcb_connection_t* conn = x11 ? x11->connection() : nullptr) askForNormalStart(conn, quint32(window->winId()));
}

namespace {

// The 0 lets the server create an unknown atom, so NONE comes back only when no reply does.
xcb_atom_t atomNamed(xcb_connection_t* conn, const char* name) {
    XcbReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, quint16(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

}  // namespace

void askToShowWithoutFocus(QWidget* window) {
    if (!window || !window->testAttribute(Qt::WA_WState_Created)) return;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* conn = x11 ? x11->connection() : nullptr;
    if (!conn) return;
    const xcb_atom_t userTime = atomNamed(conn, "_NET_WM_USER_TIME");
    const xcb_atom_t userTimeWindow = atomNamed(conn, "_NET_WM_USER_TIME_WINDOW");
    if (userTime == xcb_atom_t(XCB_ATOM_NONE)) return;
    // The time may live on a window of its own that the window names.
    xcb_window_t holder = xcb_window_t(window->winId());
    XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, holder, userTimeWindow, XCB_ATOM_WINDOW, 0, 1), nullptr));
    // Without a usable 32-bit value the holder stays the window itself.
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4)
        holder = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    const quint32 zero = 0;
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, holder, userTime, XCB_ATOM_CARDINAL, 32, 1, &zero);
    xcb_flush(conn);
}

void askForNormalStart(xcb_connection_t* conn, quint32 window) {
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, kHintFields), nullptr));
    // Zeros stand in for fields the property lacks: a 32-byte property gives have = 8, and the
    // ninth field stays 0.
    std::array<quint32, kHintFields> hints{};
    if (reply && reply->format == 32) {
        const int have = std::min(kHintFields, int(xcb_get_property_value_length(reply.get()) / 4));
        std::memcpy(hints.data(), xcb_get_property_value(reply.get()), size_t(have) * 4);
    }
    // The state counts only with its flag set: flags 1 with state 1 are still rewritten, as flags
    // 3.
    if ((hints[0] & kStateHint) && hints[2] == kNormalState) return;
    hints[0] |= kStateHint;
    hints[2] = kNormalState;
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, kHintFields, hints.data());
    xcb_flush(conn);
}
