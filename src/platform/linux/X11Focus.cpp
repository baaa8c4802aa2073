#include "platform/linux/X11Focus.h"

#include "platform/linux/XcbReply.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>
#include <xcb/xcb.h>

namespace {

// ICCCM's WM_HINTS: nine 32-bit fields, the flags first, the initial state third.
constexpr quint32 kStateHint = 1u << 1;
constexpr quint32 kNormalState = 1;
constexpr quint32 kIconicState = 3;
constexpr int kHintFields = 9;

xcb_atom_t atomNamed(xcb_connection_t* conn, const char* name) {
    XcbReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, quint16(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

xcb_connection_t* x11Connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// The window the toolkit keeps window's user time on, XCB_NONE when it keeps it on window itself.
xcb_window_t userTimeWindow(xcb_connection_t* conn, xcb_window_t window) {
    const xcb_atom_t named = atomNamed(conn, "_NET_WM_USER_TIME_WINDOW");
    XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, window, named, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return XCB_NONE;
    const xcb_window_t holder = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    return holder == window ? xcb_window_t(XCB_NONE) : holder;
}

// A user time of 0 on window and on the user-time window it names.
void zeroUserTime(xcb_connection_t* conn, QWidget* window) {
    if (!window->testAttribute(Qt::WA_WState_Created)) return;
    const xcb_atom_t userTime = atomNamed(conn, "_NET_WM_USER_TIME");
    if (userTime == xcb_atom_t(XCB_ATOM_NONE)) return;
    const xcb_window_t own = xcb_window_t(window->winId());
    const quint32 zero = 0;
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, own, userTime, XCB_ATOM_CARDINAL, 32, 1, &zero);
    if (const xcb_window_t holder = userTimeWindow(conn, own))
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, holder, userTime, XCB_ATOM_CARDINAL, 32, 1, &zero);
}

// A client message about window to the window manager, sent to the root as EWMH asks.
void askManager(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t type, const std::array<quint32, 5>& data) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    std::copy(data.begin(), data.end(), event.data.data32);
    xcb_send_event(conn, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

// Asks the window manager (EWMH) to take window out of the iconic state, before the toolkit maps it
// for that: a manager that focuses a window mapped again from an icon (openbox) then finds it
// shown already.
void leaveIconicState(xcb_connection_t* conn, QWidget* window) {
    const xcb_atom_t state = atomNamed(conn, "_NET_WM_STATE");
    const xcb_atom_t hidden = atomNamed(conn, "_NET_WM_STATE_HIDDEN");
    if (state == xcb_atom_t(XCB_ATOM_NONE) || hidden == xcb_atom_t(XCB_ATOM_NONE)) return;
    // Remove hidden, asked by an application.
    askManager(conn, xcb_window_t(window->winId()), state, {0, hidden, 0, 1, 0});
}

// The state the window manager gave window (ICCCM's WM_STATE), 0 (withdrawn) without one.
quint32 wmStateOnServer(xcb_connection_t* conn, xcb_window_t window) {
    const xcb_atom_t wmState = atomNamed(conn, "WM_STATE");
    XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, window, wmState, wmState, 0, 2), nullptr));
    const bool told = reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4;
    return told ? *static_cast<const quint32*>(xcb_get_property_value(reply.get())) : 0;
}

// Whether the window manager holds window as an icon now: the server's word, which the toolkit
// hears of only when it next handles its events.
bool iconicOnServer(xcb_connection_t* conn, xcb_window_t window) { return wmStateOnServer(conn, window) == kIconicState; }

}  // namespace

MappingWithoutFocus::MappingWithoutFocus(QWidget* window) : window_(window), conn_(window ? x11Connection() : nullptr) {
    if (!conn_) return;
    xcb_grab_server(conn_);
    // Before the mapping as well: a manager that keeps the time it was last told (xfwm4) learns
    // the 0 before it learns of the mapping.
    zeroUserTime(conn_, window_);
    if (window_->testAttribute(Qt::WA_WState_Created)) {
        const bool knownIcon = window_->isMinimized();
        if (knownIcon || iconicOnServer(conn_, xcb_window_t(window_->winId()))) {
            leaveIconicState(conn_, window_);
            // Made an icon by the manager (the user's minimise button) before the toolkit heard of
            // it: the toolkit's showing does nothing for a window it believes up, so it is mapped
            // again here, which brings an icon back (ICCCM).
            if (!knownIcon && window_->isVisible()) xcb_map_window(conn_, xcb_window_t(window_->winId()));
        }
    }
    xcb_flush(conn_);
}

MappingWithoutFocus::~MappingWithoutFocus() {
    if (!conn_) return;
    // The toolkit's first showing takes the time off the window itself.
    zeroUserTime(conn_, window_);
    xcb_ungrab_server(conn_);
    xcb_flush(conn_);
}

bool x11Iconic(const QWidget* window) {
    if (!window || !window->testAttribute(Qt::WA_WState_Created)) return false;
    xcb_connection_t* conn = x11Connection();
    return conn && iconicOnServer(conn, xcb_window_t(window->winId()));
}

bool raiseWithoutFocus(QWidget* window) {
    if (!window || !window->testAttribute(Qt::WA_WState_Created)) return false;
    xcb_connection_t* conn = x11Connection();
    if (!conn) return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    const xcb_atom_t stacking = atomNamed(conn, "_NET_CLIENT_LIST_STACKING");
    if (stacking == xcb_atom_t(XCB_ATOM_NONE)) return false;
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, root, stacking, XCB_ATOM_WINDOW, 0, 4096), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return false;
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    const xcb_window_t own = xcb_window_t(window->winId());
    // Above the topmost other window: where a manager lists an icon (at the top, for icewm once
    // it was minimised again) says nothing of where it will be shown.
    xcb_window_t top = XCB_NONE;
    for (int i = xcb_get_property_value_length(reply.get()) / 4 - 1; i >= 0 && !top; --i)
        if (windows[i] != own) top = windows[i];
    if (!top) return true;
    xcb_configure_request_event_t request{};
    request.response_type = XCB_CONFIGURE_REQUEST;
    request.stack_mode = XCB_STACK_MODE_ABOVE;
    request.parent = root;
    request.window = own;
    request.sibling = top;
    request.value_mask = XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE;
    xcb_send_event(conn, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&request));
    xcb_flush(conn);
    return true;
}

void allowFocusOnShow(QWidget* window) {
    if (!window || !window->testAttribute(Qt::WA_WState_Created)) return;
    xcb_connection_t* conn = x11Connection();
    if (!conn) return;
    const xcb_window_t own = xcb_window_t(window->winId());
    // Without a window of its own for the time, the toolkit writes the new one on the window.
    if (!userTimeWindow(conn, own)) return;
    xcb_delete_property(conn, own, atomNamed(conn, "_NET_WM_USER_TIME"));
    xcb_flush(conn);
}

void x11SkipTaskbar(QWidget* window, bool skip) {
    if (!window || !window->testAttribute(Qt::WA_WState_Created)) return;
    xcb_connection_t* conn = x11Connection();
    if (!conn) return;
    const xcb_window_t own = xcb_window_t(window->winId());
    const xcb_atom_t state = atomNamed(conn, "_NET_WM_STATE");
    const xcb_atom_t skipTaskbar = atomNamed(conn, "_NET_WM_STATE_SKIP_TASKBAR");
    if (state == xcb_atom_t(XCB_ATOM_NONE) || skipTaskbar == xcb_atom_t(XCB_ATOM_NONE)) return;
    XcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, own), nullptr));
    const bool mapped = attributes && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
    // A manager may leave the normal state on a window it withdrew, and forget what was asked of
    // it: only a mapped window or an icon is the manager's.
    if (mapped || wmStateOnServer(conn, own) == kIconicState) {
        // Kept by the manager (shown or an icon): the manager owns the property, and is asked.
        askManager(conn, own, state, {skip ? 1u : 0u, skipTaskbar, 0, 1, 0});
        xcb_flush(conn);
        return;
    }
    // Withdrawn: the property, which the manager reads as it maps the window, keeps the other
    // states asked (the toolkit adds its own as it maps it).
    XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, own, state, XCB_ATOM_ATOM, 0, 1024), nullptr));
    std::vector<xcb_atom_t> atoms;
    if (reply && reply->format == 32) {
        const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        atoms.assign(values, values + xcb_get_property_value_length(reply.get()) / 4);
    }
    const bool had = std::find(atoms.begin(), atoms.end(), skipTaskbar) != atoms.end();
    if (had == skip) return;
    if (skip) atoms.push_back(skipTaskbar);
    else atoms.erase(std::remove(atoms.begin(), atoms.end(), skipTaskbar), atoms.end());
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, own, state, XCB_ATOM_ATOM, 32, quint32(atoms.size()), atoms.data());
    xcb_flush(conn);
}

void askForNormalStart(QWidget* window) {
    if (!window || !window->testAttribute(Qt::WA_WState_Created)) return;
    if (xcb_connection_t* conn = x11Connection()) askForNormalStart(conn, quint32(window->winId()));
}

void askForNormalStart(xcb_connection_t* conn, quint32 window) {
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, kHintFields), nullptr));
    std::array<quint32, kHintFields> hints{};
    if (reply && reply->format == 32) {
        const int have = std::min(kHintFields, int(xcb_get_property_value_length(reply.get()) / 4));
        std::memcpy(hints.data(), xcb_get_property_value(reply.get()), size_t(have) * 4);
    }
    if ((hints[0] & kStateHint) && hints[2] == kNormalState) return;
    hints[0] |= kStateHint;
    hints[2] = kNormalState;
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, kHintFields, hints.data());
    xcb_flush(conn);
}

bool x11ActivateAt(QWidget* window, quint32 time) {
    if (!window || !window->testAttribute(Qt::WA_WState_Created)) return false;
    xcb_connection_t* conn = x11Connection();
    if (!conn) return false;
    const xcb_window_t own = xcb_window_t(window->winId());
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    const xcb_atom_t active = atomNamed(conn, "_NET_ACTIVE_WINDOW");
    XcbReply<xcb_get_property_reply_t> supported(xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, root, atomNamed(conn, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 0, 1024), nullptr));
    const auto* atoms = supported && supported->format == 32
                            ? static_cast<const xcb_atom_t*>(xcb_get_property_value(supported.get()))
                            : nullptr;
    const int count = atoms ? xcb_get_property_value_length(supported.get()) / 4 : 0;
    if (active == xcb_atom_t(XCB_ATOM_NONE) || std::find(atoms, atoms + count, active) == atoms + count) {
        // No manager that activates: the server itself refuses a time older than the last focus change.
        xcb_set_input_focus(conn, XCB_INPUT_FOCUS_PARENT, own, time);
    } else {
        const QWindow* focus = QGuiApplication::focusWindow();
        // From an application, at time; the application's window active now, if any.
        askManager(conn, own, active, {1, time, focus && focus->handle() ? quint32(focus->winId()) : quint32(XCB_NONE), 0, 0});
    }
    xcb_flush(conn);
    return true;
}

namespace {

// Nothing reads it: its changes only carry the server's time back.
constexpr const char* kFreshTimeProperty = "_QUORVI_FRESH_TIME";

}  // namespace

std::optional<quint32> x11AskForFreshTime(QWidget* window) {
    if (!window || !window->testAttribute(Qt::WA_WState_Created)) return std::nullopt;
    xcb_connection_t* conn = x11Connection();
    if (!conn) return std::nullopt;
    const xcb_atom_t fresh = atomNamed(conn, kFreshTimeProperty);
    if (fresh == xcb_atom_t(XCB_ATOM_NONE)) return std::nullopt;
    // Appending nothing still changes the property, and the server stamps the notice.
    xcb_change_property(conn, XCB_PROP_MODE_APPEND, xcb_window_t(window->winId()), fresh, XCB_ATOM_CARDINAL, 32, 0, nullptr);
    xcb_flush(conn);
    return quint32(fresh);
}

bool x11IsFreshTime(const void* event, const QWidget* window, quint32 property) {
    const auto* e = static_cast<const xcb_generic_event_t*>(event);
    if (!e || (e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY || !window || !window->testAttribute(Qt::WA_WState_Created))
        return false;
    const auto* notify = static_cast<const xcb_property_notify_event_t*>(event);
    return notify->window == xcb_window_t(window->winId()) && notify->atom == property;
}

std::optional<quint32> x11InputFocus() {
    xcb_connection_t* conn = x11Connection();
    if (!conn) return std::nullopt;
    XcbReply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    return focus ? quint32(focus->focus) : quint32(XCB_NONE);
}

std::optional<bool> x11FocusIsOn(const QWidget* window) {
    const std::optional<quint32> focus = x11InputFocus();
    if (!focus) return std::nullopt;
    return window && window->testAttribute(Qt::WA_WState_Created) && *focus == quint32(window->winId());
}

bool x11WindowIsOwn(quint32 window) {
    if (window <= XCB_INPUT_FOCUS_POINTER_ROOT) return false;
    const QWindowList windows = QGuiApplication::allWindows();
    return std::any_of(windows.begin(), windows.end(),
                       [&](const QWindow* w) { return w->handle() && quint32(w->winId()) == window; });
}

bool x11WindowIsClient(quint32 window) {
    xcb_connection_t* conn = x11Connection();
    if (!conn || window <= XCB_INPUT_FOCUS_POINTER_ROOT) return false;
    const xcb_atom_t wmState = atomNamed(conn, "WM_STATE");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    // A toolkit may give the focus to a window inside its top-level: up to the root.
    for (xcb_window_t w = window; w != XCB_NONE && w != root;) {
        XcbReply<xcb_get_property_reply_t> state(
            xcb_get_property_reply(conn, xcb_get_property(conn, 0, w, wmState, wmState, 0, 0), nullptr));
        if (state && state->type == wmState) return true;
        XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn, xcb_query_tree(conn, w), nullptr));
        if (!tree) return false;
        w = tree->parent;
    }
    return false;
}
