// The RandR backend against a private Xvfb of its own (the screen is grown, so the shared test
// display is left alone).
#include "platform/QVVirtualDisplayManager.h"
#include "platform/fake/FakeClock.h"
#include "support/PrivateXServer.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QRect>
#include <QSize>
#include <QStandardPaths>
#include <cstdlib>
#include <ostream>
#include <vector>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <gtest/gtest.h>

namespace {

// A connection to the display that asked for RandR 1.5; c is null where the display cannot be
// reached.
struct RandrSession {
    explicit RandrSession(const QString& display) {
        xcb_connection_t* conn = xcb_connect(display.toLocal8Bit().constData(), nullptr);
        if (xcb_connection_has_error(conn)) {
            xcb_disconnect(conn);
            return;
        }
        c = conn;
        screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    }
    ~RandrSession() {
        if (c) xcb_disconnect(c);
    }
    RandrSession(const RandrSession&) = delete;
    RandrSession& operator=(const RandrSession&) = delete;
    xcb_connection_t* c = nullptr;
    const xcb_screen_t* screen = nullptr;
};

// Sets the root's size; the framebuffer Xvfb started with is the most it can grow back to.
bool setScreenSize(const QString& display, int width, int height) {
    const RandrSession session(display);
    if (!session.c) return false;
    xcb_connection_t* c = session.c;
    const xcb_screen_t* screen = session.screen;
    // Xvfb's one output shows the whole framebuffer; it is switched off so the screen may shrink.
    auto* res = xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, screen->root),
                                                             nullptr);
    if (res) {
        const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res);
        for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(res); ++i) {
            std::free(xcb_randr_set_crtc_config_reply(
                c, xcb_randr_set_crtc_config(c, crtcs[i], XCB_CURRENT_TIME, res->config_timestamp, 0, 0, XCB_NONE,
                                             XCB_RANDR_ROTATION_ROTATE_0, 0, nullptr),
                nullptr));
        }
        std::free(res);
    }
    xcb_generic_error_t* err = xcb_request_check(
        c, xcb_randr_set_screen_size_checked(c, screen->root, uint16_t(width), uint16_t(height),
                                             uint32_t(width * 254 / 960), uint32_t(height * 254 / 960)));
    std::free(err);
    return err == nullptr;
}

// Shows the screen's area from (0, 0) at the given size on the server's first output, as a desktop's
// own monitor, marked primary or not.
bool showOutput(const QString& display, int width, int height, bool primary) {
    const RandrSession session(display);
    if (!session.c) return false;
    xcb_connection_t* c = session.c;
    const xcb_screen_t* screen = session.screen;
    bool ok = false;
    auto* res = xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, screen->root),
                                                             nullptr);
    if (res && xcb_randr_get_screen_resources_current_crtcs_length(res) > 0 &&
        xcb_randr_get_screen_resources_current_outputs_length(res) > 0) {
        const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_current_crtcs(res)[0];
        xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(res)[0];
        const QByteArray name = QStringLiteral("%1x%2").arg(width).arg(height).toLatin1();
        xcb_randr_mode_info_t info{};
        info.width = uint16_t(width);
        info.height = uint16_t(height);
        info.dot_clock = uint32_t(width * height * 60);
        info.htotal = uint16_t(width);
        info.vtotal = uint16_t(height);
        info.name_len = uint16_t(name.size());
        auto* mode = xcb_randr_create_mode_reply(c, xcb_randr_create_mode(c, screen->root, info, uint32_t(name.size()), name.constData()),
                                                 nullptr);
        if (mode) {
            std::free(xcb_request_check(c, xcb_randr_add_output_mode_checked(c, output, mode->mode)));
            auto* set = xcb_randr_set_crtc_config_reply(
                c, xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, res->config_timestamp, 0, 0, mode->mode,
                                             XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
                nullptr);
            ok = set && set->status == XCB_RANDR_SET_CONFIG_SUCCESS;
            std::free(set);
            std::free(mode);
        }
        xcb_generic_error_t* err = xcb_request_check(
            c, xcb_randr_set_output_primary_checked(c, screen->root, primary ? output : xcb_randr_output_t(XCB_NONE)));
        ok = ok && !err;
        std::free(err);
    }
    std::free(res);
    return ok;
}

// The monitors as the server lists them to desktops, in its order.
struct ListedMonitor {
    QString name;
    QRect rect;
    bool primary = false;
    bool operator==(const ListedMonitor&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ListedMonitor& m) {
    return out << m.name.toStdString() << " " << m.rect.x() << "," << m.rect.y() << " " << m.rect.width() << "x"
               << m.rect.height() << (m.primary ? " primary" : "");
}

// With active false also the monitors no output shows.
std::vector<ListedMonitor> listedMonitors(const QString& display, bool active = true) {
    std::vector<ListedMonitor> out;
    const RandrSession session(display);
    if (!session.c) return out;
    xcb_connection_t* c = session.c;
    const xcb_screen_t* screen = session.screen;
    auto* reply = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, active), nullptr);
    if (reply) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
            ListedMonitor m;
            m.rect = QRect(it.data->x, it.data->y, it.data->width, it.data->height);
            m.primary = it.data->primary;
            auto* name = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, it.data->name), nullptr);
            if (name) {
                m.name = QString::fromLatin1(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name));
                std::free(name);
            }
            out.push_back(m);
        }
        std::free(reply);
    }
    return out;
}

// The names of the monitors the server lists.
QStringList monitorNames(const QString& display) {
    QStringList out;
    for (const ListedMonitor& m : listedMonitors(display, false)) out << m.name;
    return out;
}

QSize screenSize(const QString& display) {
    xcb_connection_t* c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    QSize size;
    if (!xcb_connection_has_error(c)) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, screen->root), nullptr);
        if (g) size = QSize(g->width, g->height);
        std::free(g);
    }
    xcb_disconnect(c);
    return size;
}

// A private Xvfb whose framebuffer leaves room for a 1920x1080 display right of a 1280x720
// screen (when room is asked for) or none.
class PrivateServer {
public:
    explicit PrivateServer(bool room) {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty()) return;
        // A number of its own: a server of another run on the same number would serve this test.
        display = startXServer(server_, room ? "3200x1080x24" : "1280x720x24", nullptr);
        if (display.isEmpty()) return;
        started = !room || setScreenSize(display, 1280, 720);
    }
    ~PrivateServer() {
        server_.terminate();
        server_.waitForFinished(5000);
    }
    QString display;
    bool started = false;

private:
    QProcess server_;
};

struct Outcome {
    bool done = false, ok = false;
    OptionalError error;
};

Outcome create(QVVirtualDisplayManager& manager) {
    Outcome out;
    manager.createVirtualDisplayAsync(true, 5.0, [&](bool s, const OptionalError& e) {
        out.done = true;
        out.ok = s;
        out.error = e;
    });
    EXPECT_TRUE(waitUntil([&] { return out.done; }));
    return out;
}

TEST(VirtualDisplayX11, TheMonitorIsAddedRightOfTheScreenAndRemovedAgain) {
    if (QStandardPaths::findExecutable("Xvfb").isEmpty()) GTEST_SKIP() << "no Xvfb on this machine";
    PrivateServer server(true);
    ASSERT_TRUE(server.started);
    ASSERT_EQ(screenSize(server.display), QSize(1280, 720));
    FakeClock clock;
    clock.install();
    {
        QVVirtualDisplayManager manager(makeSystemVirtualDisplayBackend(server.display));
        // Room for it is there before, and the display made is no reason against it after.
        EXPECT_TRUE(manager.availability().available());
        const Outcome out = create(manager);
        ASSERT_TRUE(out.ok) << (out.error ? out.error->message.toStdString() : "");
        EXPECT_TRUE(manager.availability().available());
        EXPECT_TRUE(manager.isCreateSucceed());
        EXPECT_NE(manager.getVirtualExtendDisplayId(), 0u);
        EXPECT_EQ(manager.currentVirtualDisplaySize(), QSizeF(1920, 1080));
        EXPECT_TRUE(monitorNames(server.display).contains("Quorvi Virtual Display"));
        EXPECT_EQ(screenSize(server.display), QSize(3200, 1080)) << "the screen grows by the display";
        manager.cleanupVirtualDisplay();
        EXPECT_FALSE(monitorNames(server.display).contains("Quorvi Virtual Display"));
        EXPECT_EQ(screenSize(server.display), QSize(1280, 720)) << "and shrinks back";
    }
}

// Desktops put their panels on the primary monitor, or on the first one listed where none is
// primary: the desktop's own monitor stays primary and first, and a mark that was there is kept.
TEST(VirtualDisplayX11, TheDesktopsOwnMonitorStaysPrimaryWhileTheDisplayIsUp) {
    if (QStandardPaths::findExecutable("Xvfb").isEmpty()) GTEST_SKIP() << "no Xvfb on this machine";
    FakeClock clock;
    clock.install();
    for (const bool markedBefore : {false, true}) {
        SCOPED_TRACE(markedBefore ? "the desktop's output was primary" : "no output was primary");
        PrivateServer server(true);
        ASSERT_TRUE(server.started);
        ASSERT_TRUE(showOutput(server.display, 1280, 720, markedBefore));
        const std::vector<ListedMonitor> before = listedMonitors(server.display);
        ASSERT_EQ(before.size(), 1u);
        ASSERT_EQ(before[0].rect, QRect(0, 0, 1280, 720));
        ASSERT_EQ(before[0].primary, markedBefore);
        ListedMonitor own = before[0];
        own.primary = true;
        {
            QVVirtualDisplayManager manager(makeSystemVirtualDisplayBackend(server.display));
            const Outcome out = create(manager);
            ASSERT_TRUE(out.ok) << (out.error ? out.error->message.toStdString() : "");
            const std::vector<ListedMonitor> up = listedMonitors(server.display);
            const std::vector<ListedMonitor> expected{own, {"Quorvi Virtual Display", QRect(1280, 0, 1920, 1080), false}};
            EXPECT_EQ(up, expected);
            manager.cleanupVirtualDisplay();
            EXPECT_EQ(listedMonitors(server.display), before) << "the mark goes back as it was";
        }
    }
}

TEST(VirtualDisplayX11, AScreenThatCannotGrowRefusesTheSettingsAndLeavesNothing) {
    if (QStandardPaths::findExecutable("Xvfb").isEmpty()) GTEST_SKIP() << "no Xvfb on this machine";
    PrivateServer server(false);
    ASSERT_TRUE(server.started);
    FakeClock clock;
    clock.install();
    {
        QVVirtualDisplayManager manager(makeSystemVirtualDisplayBackend(server.display));
        // Known before anything is tried: the screen is at its largest.
        const VirtualDisplayAvailability before = manager.availability();
        EXPECT_EQ(before.reason, VirtualDisplayAvailability::Reason::ScreenAtMaximum);
        EXPECT_EQ(before.largestScreen, QSize(1280, 720));
        const Outcome out = create(manager);
        EXPECT_FALSE(out.ok);
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->code, -3);
        EXPECT_FALSE(manager.isCreateSucceed());
        EXPECT_FALSE(monitorNames(server.display).contains("Quorvi Virtual Display"));
        EXPECT_EQ(screenSize(server.display), QSize(1280, 720));
        EXPECT_EQ(manager.availability().reason, VirtualDisplayAvailability::Reason::ScreenAtMaximum);
    }
}

TEST(VirtualDisplayX11, NoServerToAddTheDisplayToIsTold) {
    QVVirtualDisplayManager manager(makeSystemVirtualDisplayBackend(QStringLiteral(":999")));
    EXPECT_EQ(manager.availability().reason, VirtualDisplayAvailability::Reason::NoMonitors);
}

}  // namespace
