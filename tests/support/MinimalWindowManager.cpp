#include "MinimalWindowManager.h"

#include "AppUnderTest.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

constexpr quint32 kNormalState = 1;
constexpr quint32 kIconicState = 3;

}  // namespace

MinimalWindowManager::~MinimalWindowManager() {
    if (thread_.joinable()) {
        const char stop = 1;
        [[maybe_unused]] const ssize_t written = ::write(stopPipe_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : stopPipe_)
        if (fd >= 0) ::close(fd);
    if (c_) xcb_disconnect(c_);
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
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        failure_ = QStringLiteral("no pipe");
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void MinimalWindowManager::setState(quint32 window, quint32 state) {
    const quint32 value[] = {state, XCB_WINDOW_NONE};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, wmState_, wmState_, 32, 2, value);
}

std::set<quint32> MinimalWindowManager::iconified() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return iconified_;
}

void MinimalWindowManager::restore() {
    std::set<quint32> windows;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        windows.swap(iconified_);
    }
    for (quint32 w : windows) {
        setState(w, kNormalState);
        xcb_map_window(c_, w);
    }
    xcb_flush(c_);
}

void MinimalWindowManager::run() {
    pollfd fds[] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    for (;;) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            switch (event->response_type & 0x7f) {
            case XCB_MAP_REQUEST: {
                const auto* e = reinterpret_cast<const xcb_map_request_event_t*>(event);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    iconified_.erase(e->window);
                }
                setState(e->window, kNormalState);
                xcb_map_window(c_, e->window);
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
                if (e->type == wmChangeState_ && e->format == 32 && e->data.data32[0] == kIconicState) {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        iconified_.insert(e->window);
                    }
                    setState(e->window, kIconicState);
                    xcb_unmap_window(c_, e->window);
                }
                break;
            }
            default:
                break;
            }
            free(event);
        }
        xcb_flush(c_);
        if (xcb_connection_has_error(c_)) return;
        fds[0].revents = fds[1].revents = 0;
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
    }
}
