#include "MinimalWindowManager.h"

#include "AppUnderTest.h"
#include "platform/linux/XcbReply.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

// The next event the server sent, once all asked of it is sent; none when nothing waits. A flush
// may read what the server sent meanwhile into the connection's queue, where the socket no longer
// shows it: that is handled before the manager waits on the socket.
xcb_generic_event_t* nextEvent(xcb_connection_t* c) {
    if (xcb_generic_event_t* event = xcb_poll_for_event(c)) return event;
    xcb_flush(c);
    return xcb_poll_for_queued_event(c);
}

}  // namespace

MinimalWindowManager::~MinimalWindowManager() {
    if (thread_.joinable()) {
        stopping_ = true;
        wake();
        thread_.join();
    }
    for (int fd : wakePipe_)
        if (fd >= 0) ::close(fd);
    if (c_) {
        // Clients on the display no longer find a manager that activates.
        if (netSupported_) xcb_delete_property(c_, root_, netSupported_);
        xcb_flush(c_);
        xcb_disconnect(c_);
    }
}

bool MinimalWindowManager::start(const QString& display) {
    c_ = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(c_)) {
        failure_ = QStringLiteral("cannot reach the X server at ") + display;
        return false;
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    // Only one client may redirect the root's children: that one is the window manager.
    const quint32 mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_generic_error_t* error = xcb_request_check(c_, xcb_change_window_attributes_checked(c_, root_, XCB_CW_EVENT_MASK, &mask));
    if (error) {
        free(error);
        failure_ = QStringLiteral("another window manager runs on ") + display;
        return false;
    }
    wmState_ = appundertest::atom(c_, "WM_STATE");
    wmChangeState_ = appundertest::atom(c_, "WM_CHANGE_STATE");
    netSupported_ = appundertest::atom(c_, "_NET_SUPPORTED");
    netActiveWindow_ = appundertest::atom(c_, "_NET_ACTIVE_WINDOW");
    netUserTime_ = appundertest::atom(c_, "_NET_WM_USER_TIME");
    netUserTimeWindow_ = appundertest::atom(c_, "_NET_WM_USER_TIME_WINDOW");
    // What clients read to learn that activation goes through the manager.
    const quint32 supported[] = {netActiveWindow_, netUserTime_, netUserTimeWindow_};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, netSupported_, XCB_ATOM_ATOM, 32, 3, supported);
    // Windows shown before the manager came are normal ones: they may be iconified.
    XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            XcbReply<xcb_get_window_attributes_reply_t> a(
                xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, children[i]), nullptr));
            if (a && !a->override_redirect && a->map_state == XCB_MAP_STATE_VIEWABLE) {
                setState(children[i], State::Normal);
                manage(children[i]);
            }
        }
    }
    xcb_flush(c_);
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        failure_ = QStringLiteral("no pipe");
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void MinimalWindowManager::setState(quint32 window, State state) {
    const quint32 value[] = {quint32(state), XCB_WINDOW_NONE};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, wmState_, wmState_, 32, 2, value);
    std::lock_guard<std::mutex> lock(mutex_);
    states_[window] = state;
}

MinimalWindowManager::State MinimalWindowManager::state(quint32 window) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = states_.find(window);
    return it == states_.end() ? State::Withdrawn : it->second;
}

std::set<quint32> MinimalWindowManager::iconified() const {
    std::set<quint32> windows;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [window, state] : states_)
        if (state == State::Iconic) windows.insert(window);
    return windows;
}

void MinimalWindowManager::show(quint32 window) {
    manage(window);
    xcb_map_window(c_, window);
    setState(window, State::Normal);
}

void MinimalWindowManager::manage(quint32 window) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!managed_.insert(window).second) return;
    }
    // A synchronous grab: the press waits for the manager, which focuses and then replays it.
    xcb_grab_button(c_, 0, window, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_SYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE,
                    XCB_NONE, XCB_BUTTON_INDEX_ANY, XCB_MOD_MASK_ANY);
}

bool MinimalWindowManager::isManaged(quint32 window) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return managed_.count(window) > 0;
}

void MinimalWindowManager::wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakePipe_[1], &byte, 1);
}

void MinimalWindowManager::hold(bool held) {
    held_ = held;
    wake();
}

void MinimalWindowManager::note(const QString& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.push_back(line);
    if (journal_.size() > 200) journal_.pop_front();
}

QString MinimalWindowManager::journal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    QString all;
    for (const QString& line : journal_) all += line + QLatin1Char('\n');
    return all;
}

quint32 MinimalWindowManager::serverFocus() {
    XcbReply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return r ? r->focus : 0;
}

quint32 MinimalWindowManager::focused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return focused_;
}

void MinimalWindowManager::focus(quint32 window) {
    // At the server's time now: each focus is given as the manager handles what asks for it, and
    // the server ignores a focus change older than its last one. A press's own time may be: the
    // manager may have focused a window it mapped, or one a client asked for, after the press but
    // before it handled the press.
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    const quint32 stack = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, &stack);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, netActiveWindow_, XCB_ATOM_WINDOW, 32, 1, &window);
    std::lock_guard<std::mutex> lock(mutex_);
    focused_ = window;
}

qint64 MinimalWindowManager::userTime(quint32 window) {
    quint32 holder = window;
    XcbReply<xcb_get_property_reply_t> pointer(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, netUserTimeWindow_, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (pointer && pointer->format == 32 && xcb_get_property_value_length(pointer.get()) >= 4)
        holder = *static_cast<const quint32*>(xcb_get_property_value(pointer.get()));
    XcbReply<xcb_get_property_reply_t> time(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, holder, netUserTime_, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!time || time->format != 32 || xcb_get_property_value_length(time.get()) < 4) return -1;
    return *static_cast<const quint32*>(xcb_get_property_value(time.get()));
}

bool MinimalWindowManager::notBeforeLastPress(quint32 time) const {
    // Server times wrap around: compared as a difference.
    return qint32(time - lastPress_) >= 0;
}

void MinimalWindowManager::focusIfWanted(quint32 window) {
    const qint64 time = userTime(window);
    if (time == 0 || (time > 0 && !notBeforeLastPress(quint32(time)))) return;
    // As icewm's defaults have it: a dialog is focused as it maps only when the window it belongs
    // to has the focus (a toolkit's dialog without an owner names a hidden leader window).
    XcbReply<xcb_get_property_reply_t> owner(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (owner && owner->format == 32 && xcb_get_property_value_length(owner.get()) >= 4 &&
        *static_cast<const quint32*>(xcb_get_property_value(owner.get())) != focused())
        return;
    focus(window);
}

void MinimalWindowManager::restore(quint32 window) {
    if (state(window) != State::Iconic) return;
    show(window);
    // The user's click in a task bar.
    focus(window);
    xcb_flush(c_);
    // The flush may have read the manager's news into the queue, past its wait on the socket.
    wake();
}

void MinimalWindowManager::restore() {
    for (quint32 w : iconified()) {
        show(w);
        focus(w);
    }
    xcb_flush(c_);
    wake();
}

bool MinimalWindowManager::asksIconicStart(quint32 window) {
    XcbReply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr));
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 12) return false;
    const auto* hints = static_cast<const quint32*>(xcb_get_property_value(r.get()));
    // flags (StateHint) and initial_state.
    return (hints[0] & 2) && hints[2] == quint32(State::Iconic);
}

void MinimalWindowManager::run() {
    pollfd fds[] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    for (;;) {
        while (xcb_generic_event_t* event = held_ ? nullptr : nextEvent(c_)) {
            switch (event->response_type & 0x7f) {
            case XCB_MAP_REQUEST: {
                const xcb_window_t w = reinterpret_cast<const xcb_map_request_event_t*>(event)->window;
                const State was = state(w);
                if (was == State::Withdrawn && asksIconicStart(w)) {
                    setState(w, State::Iconic);
                    note(QStringLiteral("map request %1: withdrawn, asks to start iconic: iconic").arg(w));
                } else {
                    show(w);
                    focusIfWanted(w);
                    note(QStringLiteral("map request %1: state %2, shown; focus on %3; the server's on %4")
                             .arg(w)
                             .arg(int(was))
                             .arg(focused())
                             .arg(serverFocus()));
                }
                break;
            }
            case XCB_BUTTON_PRESS: {
                // Only the grabs on managed windows report presses to the manager.
                const auto* e = reinterpret_cast<const xcb_button_press_event_t*>(event);
                lastPress_ = e->time;
                focus(e->event);
                note(QStringLiteral("press on %1 at %2: focused; the server's focus on %3")
                         .arg(e->event)
                         .arg(e->time)
                         .arg(serverFocus()));
                xcb_allow_events(c_, XCB_ALLOW_REPLAY_POINTER, e->time);
                break;
            }
            case XCB_CONFIGURE_REQUEST: {
                const auto* e = reinterpret_cast<const xcb_configure_request_event_t*>(event);
                // The values in the order of their mask bits, as asked.
                quint32 values[7];
                int n = 0;
                if (e->value_mask & XCB_CONFIG_WINDOW_X) values[n++] = quint32(e->x);
                if (e->value_mask & XCB_CONFIG_WINDOW_Y) values[n++] = quint32(e->y);
                if (e->value_mask & XCB_CONFIG_WINDOW_WIDTH) values[n++] = e->width;
                if (e->value_mask & XCB_CONFIG_WINDOW_HEIGHT) values[n++] = e->height;
                if (e->value_mask & XCB_CONFIG_WINDOW_BORDER_WIDTH) values[n++] = e->border_width;
                if (e->value_mask & XCB_CONFIG_WINDOW_SIBLING) values[n++] = e->sibling;
                if (e->value_mask & XCB_CONFIG_WINDOW_STACK_MODE) values[n++] = e->stack_mode;
                xcb_configure_window(c_, e->window, e->value_mask, values);
                break;
            }
            case XCB_CLIENT_MESSAGE: {
                const auto* e = reinterpret_cast<const xcb_client_message_event_t*>(event);
                if (e->type == netActiveWindow_ && e->format == 32 && isManaged(e->window)) {
                    const quint32 source = e->data.data32[0], time = e->data.data32[1];
                    // A pager speaks for the user; an application needs a user's time.
                    const bool granted = source == 2 || (time != 0 && notBeforeLastPress(time));
                    if (granted) {
                        if (state(e->window) == State::Iconic) show(e->window);
                        focus(e->window);
                    }
                    note(QStringLiteral("activation of %1 from %2 at %3: %4; the server's focus on %5")
                             .arg(e->window)
                             .arg(source)
                             .arg(time)
                             .arg(granted ? QLatin1String("focused") : QLatin1String("refused"))
                             .arg(serverFocus()));
                    break;
                }
                if (e->type == wmChangeState_ && e->format == 32 && e->data.data32[0] == quint32(State::Iconic) &&
                    state(e->window) == State::Normal) {
                    // The state first: a client learns it before the unmap.
                    setState(e->window, State::Iconic);
                    ++ownUnmaps_[e->window];
                    xcb_unmap_window(c_, e->window);
                    note(QStringLiteral("iconify %1 as asked").arg(e->window));
                }
                break;
            }
            case XCB_UNMAP_NOTIFY: {
                const xcb_window_t w = reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window;
                // The manager's own unmap iconifies; the client's unmap (and its synthetic notice
                // for an iconic window) withdraws.
                const bool synthetic = event->response_type & 0x80;
                if (!synthetic && ownUnmaps_[w] > 0) {
                    --ownUnmaps_[w];
                    break;
                }
                if (state(w) != State::Withdrawn) {
                    setState(w, State::Withdrawn);
                    note(QStringLiteral("%1unmap of %2 by its client: withdrawn").arg(synthetic ? "synthetic " : "").arg(w));
                }
                break;
            }
            default:
                break;
            }
            free(event);
        }
        if (xcb_connection_has_error(c_)) return;
        fds[0].revents = fds[1].revents = 0;
        // Held, the server's news wait in the connection.
        fds[0].events = held_ ? 0 : POLLIN;
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) {
            char bytes[64];
            [[maybe_unused]] const ssize_t read = ::read(wakePipe_[0], bytes, sizeof bytes);
            if (stopping_) return;
        }
    }
}
