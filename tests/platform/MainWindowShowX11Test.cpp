// The main window under a window manager, on an X server of the test's own: a small manager in
// the test follows the ICCCM rules a desktop's does for mapping, iconifying and withdrawing. A
// cast minimises the window, the user restores it from the task bar and closes it with its
// close button; the tray's one "Show" brings it up again.

#include "platform/Window.h"
#include "platform/linux/XcbReply.h"
#include "support/PrivateXServer.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QProcess>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

namespace {

enum class WmState : quint32 { Withdrawn = 0, Normal = 1, Iconic = 3 };

// Manages the top-level windows of one display on a thread of its own: no frames, no focus, only
// the states. A window mapped from the withdrawn state starts as its WM_HINTS ask (an iconic
// one stays unmapped); a map request of an iconic window restores it; a WM_CHANGE_STATE asking for
// iconic unmaps it; the client's own unmap withdraws it.
class StateOnlyWindowManager {
public:
    explicit StateOnlyWindowManager(const QByteArray& display) {
        conn_ = xcb_connect(display.constData(), nullptr);
        if (xcb_connection_has_error(conn_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        wmState_ = atom("WM_STATE");
        changeState_ = atom("WM_CHANGE_STATE");
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        XcbReply<xcb_generic_error_t> error(xcb_request_check(conn_, xcb_change_window_attributes_checked(conn_, root_, XCB_CW_EVENT_MASK, &mask)));
        if (error) return;
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    ~StateOnlyWindowManager() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        xcb_disconnect(conn_);
    }
    bool isRunning() const { return running_; }

    // The state the manager gave window (withdrawn before it was ever mapped).
    WmState state(quint32 window) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = states_.find(window);
        return it == states_.end() ? WmState::Withdrawn : it->second;
    }
    // The user restores window from the task bar.
    void restore(quint32 window) {
        std::lock_guard<std::mutex> lock(mutex_);
        restores_.push_back(window);
    }

private:
    xcb_atom_t atom(const char* name) {
        XcbReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, uint16_t(strlen(name)), name), nullptr));
        return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    void setState(xcb_window_t window, WmState state) {
        const uint32_t value[] = {uint32_t(state), XCB_NONE};
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window, wmState_, wmState_, 32, 2, value);
        std::lock_guard<std::mutex> lock(mutex_);
        states_[window] = state;
    }
    bool asksIconicStart(xcb_window_t window) {
        XcbReply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr));
        if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 12) return false;
        const auto* hints = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
        return (hints[0] & 2) && hints[2] == uint32_t(WmState::Iconic);
    }
    void show(xcb_window_t window) {
        xcb_map_window(conn_, window);
        setState(window, WmState::Normal);
    }
    void iconify(xcb_window_t window) {
        ++ownUnmaps_[window];
        xcb_unmap_window(conn_, window);
        setState(window, WmState::Iconic);
    }

    void run() {
        pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
        while (running_) {
            std::vector<xcb_window_t> restores;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                restores.swap(restores_);
            }
            for (xcb_window_t w : restores) show(w);
            xcb_flush(conn_);
            while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
                handle(e);
                std::free(e);
            }
            xcb_flush(conn_);
            ::poll(&fd, 1, 20);
        }
    }

    void handle(xcb_generic_event_t* e) {
        const bool synthetic = e->response_type & 0x80;
        switch (e->response_type & 0x7f) {
        case XCB_MAP_REQUEST: {
            const xcb_window_t w = reinterpret_cast<xcb_map_request_event_t*>(e)->window;
            if (state(w) == WmState::Withdrawn && asksIconicStart(w)) setState(w, WmState::Iconic);
            else show(w);
            break;
        }
        case XCB_CONFIGURE_REQUEST: {
            const auto* c = reinterpret_cast<xcb_configure_request_event_t*>(e);
            std::vector<uint32_t> values;
            const uint16_t mask = c->value_mask & (XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                                   XCB_CONFIG_WINDOW_HEIGHT);
            if (mask & XCB_CONFIG_WINDOW_X) values.push_back(uint32_t(c->x));
            if (mask & XCB_CONFIG_WINDOW_Y) values.push_back(uint32_t(c->y));
            if (mask & XCB_CONFIG_WINDOW_WIDTH) values.push_back(c->width);
            if (mask & XCB_CONFIG_WINDOW_HEIGHT) values.push_back(c->height);
            xcb_configure_window(conn_, c->window, mask, values.data());
            break;
        }
        case XCB_CLIENT_MESSAGE: {
            const auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
            if (m->type == changeState_ && m->data.data32[0] == uint32_t(WmState::Iconic) && state(m->window) == WmState::Normal) iconify(m->window);
            break;
        }
        case XCB_UNMAP_NOTIFY: {
            const xcb_window_t w = reinterpret_cast<xcb_unmap_notify_event_t*>(e)->window;
            // The manager's own unmap iconifies; the client's unmap (and its synthetic notice for
            // an iconic window) withdraws.
            if (!synthetic && ownUnmaps_[w] > 0) {
                --ownUnmaps_[w];
                break;
            }
            if (state(w) != WmState::Withdrawn) setState(w, WmState::Withdrawn);
            break;
        }
        default:
            break;
        }
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t wmState_ = XCB_ATOM_NONE;
    xcb_atom_t changeState_ = XCB_ATOM_NONE;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<xcb_window_t, WmState> states_;
    std::vector<xcb_window_t> restores_;
    std::map<xcb_window_t, int> ownUnmaps_;  // the manager's thread only
};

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
    StateOnlyWindowManager wm(display);
    ASSERT_TRUE(wm.isRunning()) << "another window manager holds the display";
    Window window;
    window.setHasStatusItem(true);
    window.resize(400, 300);
    window.makeKeyAndOrderFront();
    const quint32 id = quint32(window.winId());
    ASSERT_TRUE(waitUntil([&] { return wm.state(id) == WmState::Normal && isViewable(display, id); }, 10000));

    // A cast minimises it; the user restores it from the task bar and closes it.
    window.showMinimized();
    ASSERT_TRUE(waitUntil([&] { return wm.state(id) == WmState::Iconic && window.isMinimized(); }, 10000));
    wm.restore(id);
    ASSERT_TRUE(waitUntil([&] { return !window.isMinimized() && isViewable(display, id); }, 10000));
    window.close();
    ASSERT_TRUE(waitUntil([&] { return wm.state(id) == WmState::Withdrawn && !window.isVisible(); }, 10000));

    // One "Show" of the tray.
    window.makeKeyAndOrderFront();
    EXPECT_TRUE(waitUntil([&] { return isViewable(display, id); }, 10000))
        << "the window came back as an icon (state " << int(wm.state(id)) << ")";
    EXPECT_EQ(wm.state(id), WmState::Normal);
    EXPECT_FALSE(window.isMinimized());
}

TEST(MainWindowShowX11, OneShowBringsUpAWindowClosedAfterTheUserRestoredIt) {
    QProcess xvfb;
    QString failure;
    const QString display = startXServer(xvfb, QStringLiteral("1024x768x24"), &failure);
    if (display.isEmpty()) GTEST_SKIP() << "no X server of the test's own: " << failure.toStdString();
    QProcessEnvironment env;
    env.insert("QUORVI_WINDOW_MANAGER_CHILD", "1");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", display);
    const ChildTestRun child = runTestInChild("MainWindowShowX11.Child", env);
    xvfb.terminate();
    xvfb.waitForFinished(5000);
    ASSERT_TRUE(child.ended) << "the child hung:\n" << child.output.toStdString();
    EXPECT_EQ(child.exitCode, 0) << child.output.toStdString();
    EXPECT_TRUE(child.output.contains("[  PASSED  ] 1 test")) << child.output.toStdString();
}

}  // namespace
