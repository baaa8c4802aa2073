/*
 * Puts a second X client beside the application under test and lets a test question or drive the
 * display from outside it. Key presses sent to the window made here queue on its connection until
 * keyPresses() drains and counts them. The functions from inputFocus() to serverTime() open a
 * connection for one task and close it again, so they share nothing with that window. Clicks and
 * typed keys go through XTestInputInjector instead, so the server decides which window receives
 * them.
 */
#include "OtherApplication.h"

#include "platform/linux/XTestInputInjector.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <xcb/xcb.h>

OtherApplication::OtherApplication(const QString& display, QRect where) {
    c_ = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    // xcb_connect() returns an object even when it fails, so the destructor can disconnect in
    // either case; window_ then stays 0.
    if (xcb_connection_has_error(c_)) return;
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    // The values must follow the order of their mask bits, lowest first: back pixel, then event
    // mask.
    const quint32 values[] = {0x4060A0, XCB_EVENT_MASK_KEY_PRESS};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, s->root, qint16(where.x()), qint16(where.y()),
                      quint16(where.width()), quint16(where.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    // What a window manager reads of an ordinary application's window: it takes keyboard input
    // (WM_HINTS: flags InputHint, input 1), its place is its own (WM_NORMAL_HINTS: USPosition),
    // and a name.
    const quint32 hints[9] = {1, 1, 0, 0, 0, 0, 0, 0, 0};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
    quint32 sizeHints[18] = {1};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        sizeHints);
    const char name[] = "Other application";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof name - 1, name);
    xcb_map_window(c_, window_);
    // xcb only buffers requests, and polling for events does not send them: without this flush the
    // window might not appear.
    xcb_flush(c_);
}

OtherApplication::~OtherApplication() { xcb_disconnect(c_); }

// Never blocks: a key still on its way is missed now and counted by a later call, as presses_
// keeps the running total.
int OtherApplication::keyPresses() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        if ((e->response_type & 0x7f) == XCB_KEY_PRESS) ++presses_;
        free(e);
    }
    return presses_;
}

quint32 inputFocus(const QString& display) {
    xcb_connection_t* c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    // Focus 0 (none) and 1 (pointer root) are modes, not windows, so both give 0, as does a
    // missing reply.
    const quint32 window = r && r->focus > XCB_INPUT_FOCUS_POINTER_ROOT ? r->focus : 0;
    free(r);
    xcb_disconnect(c);
    return window;
}

void touchWindow(const QString& display, quint32 window) {
    xcb_connection_t* c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    const char mark = 'x';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_COMMAND, XCB_ATOM_STRING, 8, 1, &mark);
    // The server handles one client's requests in order, so this unused reply shows that the
    // property change has been made before the function returns.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

quint32 serverTime(const QString& display) {
    xcb_connection_t* c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    const quint32 mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, s->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_EVENT_MASK, &mask);
    const char mark = 'x';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 1, &mark);
    xcb_flush(c);
    quint32 time = 0;
    // A broken connection makes the wait return null, which ends the loop with time still 0.
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
        const bool told = (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
        if (told) time = reinterpret_cast<const xcb_property_notify_event_t*>(e)->time;
        free(e);
        if (told) break;
    }
    xcb_disconnect(c);
    return time;
}

bool clickOnScreen(const QString& display, QPoint at) {
    XTestInputInjector pointer(display);
    if (!pointer.isConnected()) return false;
    pointer.postMouseEvent(MouseEventType::Moved, at, 0, 0);
    pointer.postMouseEvent(MouseEventType::LeftDown, at, 0, 1);
    pointer.postMouseEvent(MouseEventType::LeftUp, at, 0, 1);
    return true;
}

void typeKey(XTestInputInjector& keys, quint16 key) {
    keys.postKeyEvent(key, true, 0);
    keys.postKeyEvent(key, false, 0);
}

namespace {

// The key that types c unshifted on the display's keyboard; none when no key does.
std::optional<quint16> keyTyping(XTestInputInjector& keys, QChar c) {
    const std::shared_ptr<const KeyboardLayout> layout = keys.currentKeyboardLayout();
    // Goes through codes 0 to 0x7f and takes the lowest match; without a layout the loop does not
    // run.
    for (quint16 code = 0; layout && code < 0x80; ++code)
        if (layout->translate(code, 0) == QString(c)) return code;
    return std::nullopt;
}

}  // namespace

// Stops at the first character without an unshifted key; the characters before it have been typed
// by then.
bool typeText(XTestInputInjector& keys, const QString& text) {
    for (const QChar c : text) {
        const std::optional<quint16> code = keyTyping(keys, c);
        if (!code) return false;
        typeKey(keys, *code);
    }
    return true;
}
