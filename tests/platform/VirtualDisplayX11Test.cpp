// The RandR backend against a private Xvfb of its own (the screen is grown, so the shared test
// display is left alone).
#include "platform/QVVirtualDisplayManager.h"
#include "platform/fake/FakeClock.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <cstdlib>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <gtest/gtest.h>

namespace {

// The names of the monitors the server lists.
QStringList monitorNames(const QString& display) {
    QStringList out;
    xcb_connection_t* c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return out;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    auto* reply = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 0), nullptr);
    if (reply) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
            auto* name = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, it.data->name), nullptr);
            if (name) {
                out << QString::fromLatin1(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name));
                std::free(name);
            }
        }
        std::free(reply);
    }
    xcb_disconnect(c);
    return out;
}

bool canConnect(const QString& display) {
    xcb_connection_t* c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    const bool ok = !xcb_connection_has_error(c);
    xcb_disconnect(c);
    return ok;
}

TEST(VirtualDisplayX11, MonitorIsAddedAndRemovedOrCreationFails) {
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    if (xvfb.isEmpty()) GTEST_SKIP() << "no Xvfb on this machine";
    const int number = 140 + int(getpid() % 50);
    const QString display = QStringLiteral(":%1").arg(number);
    QProcess server;
    server.start(xvfb, {display, "-screen", "0", "1280x720x24", "-nolisten", "tcp"});
    ASSERT_TRUE(server.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)); }, 10000));

    ASSERT_TRUE(waitUntil([&] { return canConnect(display); }, 10000));

    FakeClock clock;
    clock.install();
    {
        QVVirtualDisplayManager manager(makeSystemVirtualDisplayBackend(display));
        bool done = false, ok = false;
        OptionalError error;
        manager.createVirtualDisplayAsync(true, 5.0, [&](bool s, const OptionalError& e) {
            done = true;
            ok = s;
            error = e;
        });
        ASSERT_TRUE(waitUntil([&] { return done; }));
        if (ok) {
            EXPECT_NE(manager.getVirtualExtendDisplayId(), 0u);
            EXPECT_EQ(manager.currentVirtualDisplaySize(), QSizeF(1920, 1080));
            EXPECT_TRUE(monitorNames(display).contains("Quorvi Virtual Display"));
            manager.cleanupVirtualDisplay();
            EXPECT_FALSE(monitorNames(display).contains("Quorvi Virtual Display"));
        } else {
            // Xvfb cannot grow its screen beyond the framebuffer it started with: the settings are
            // refused and nothing is left behind.
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, -3);
            EXPECT_FALSE(manager.isCreateSucceed());
            EXPECT_FALSE(monitorNames(display).contains("Quorvi Virtual Display"));
        }
    }
    Clock::setCurrent(nullptr);
    server.terminate();
    server.waitForFinished(5000);
}

}  // namespace
