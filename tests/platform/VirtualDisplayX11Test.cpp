// The RandR backend against a private Xvfb of its own (the screen is grown, so the shared test
// display is left alone).
#include "platform/QVVirtualDisplayManager.h"
#include "platform/fake/FakeClock.h"
#include "support/PrivateXServer.h"
#include "support/TestSupport.h"
#include "support/XScreenLayout.h"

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

// The names of the monitors the server lists.
QStringList monitorNames(const QString& display) {
    QStringList out;
    for (const ListedMonitor& m : listedMonitors(display, false)) out << m.name;
    return out;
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

// Another instance's extended display, in a process of its own: up until the process is killed
// as a crash kills it, or quits.
class OtherInstance {
public:
    explicit OtherInstance(const QString& display) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(QUORVI_VIRTUAL_DISPLAY_HOLDER), {display});
    }
    ~OtherInstance() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.closeWriteChannel();
        if (!process_.waitForFinished(10000)) process_.kill();
        process_.waitForFinished(5000);
    }
    // What it said once its display was up or refused.
    QString said() {
        waitUntil([&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; }, 20000);
        return QString::fromUtf8(process_.readLine()).trimmed();
    }
    void crash() {
        process_.kill();
        process_.waitForFinished(5000);
    }

private:
    QProcess process_;
};

// What the next start of the application does about leftovers, waited for.
void startAgain(const QString& display) {
    QVVirtualDisplayManager manager(makeSystemVirtualDisplayBackend(display));
    manager.removeLeftovers();
    manager.syncQueue().sync([] {});
}

// A run killed with its display up leaves the monitor, the grown screen and the primary mark it
// set; the next start gives them back. While that run lives, another start leaves its display
// alone and cannot put one up over it.
TEST(VirtualDisplayX11, WhatACrashedRunLeftIsGivenBackAtTheNextStartAndALiveOnesDisplayIsNot) {
    if (QStandardPaths::findExecutable("Xvfb").isEmpty()) GTEST_SKIP() << "no Xvfb on this machine";
    FakeClock clock;
    clock.install();
    struct Case {
        const char* name;
        bool outputShown, markedBefore;
    };
    const Case cases[] = {
        {"an output shows the screen, none is primary", true, false},
        {"an output shows the screen and is primary", true, true},
        {"no output shows the screen", false, false},
    };
    const QString ours = QString::fromUtf8(kQVVirtualDisplayName);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateServer server(true);
        ASSERT_TRUE(server.started);
        if (c.outputShown) {
            ASSERT_TRUE(showOutput(server.display, 1280, 720, c.markedBefore));
        }
        const std::vector<ListedMonitor> before = listedMonitors(server.display);
        ASSERT_EQ(screenSize(server.display), QSize(1280, 720));

        OtherInstance other(server.display);
        ASSERT_EQ(other.said(), "up");
        ASSERT_TRUE(monitorNames(server.display).contains(ours));
        ASSERT_EQ(screenSize(server.display), QSize(3200, 1080));
        startAgain(server.display);
        EXPECT_TRUE(monitorNames(server.display).contains(ours)) << "a live instance's display was removed";
        EXPECT_EQ(screenSize(server.display), QSize(3200, 1080));
        {
            QVVirtualDisplayManager second(makeSystemVirtualDisplayBackend(server.display));
            const Outcome out = create(second);
            EXPECT_FALSE(out.ok);
            EXPECT_EQ(out.error ? out.error->code : 0, -3);
        }
        EXPECT_TRUE(monitorNames(server.display).contains(ours)) << "a live instance's display was taken over";
        EXPECT_EQ(screenSize(server.display), QSize(3200, 1080));

        other.crash();
        // The server keeps what the dead run changed.
        const std::vector<ListedMonitor> left = listedMonitors(server.display);
        ASSERT_FALSE(left.empty());
        EXPECT_EQ(left.back(), (ListedMonitor{ours, QRect(1280, 0, 1920, 1080), false}));
        EXPECT_EQ(left.front().primary, c.outputShown);
        EXPECT_EQ(screenSize(server.display), QSize(3200, 1080));

        startAgain(server.display);
        EXPECT_EQ(listedMonitors(server.display), before) << "the monitor goes and the primary mark is as it was";
        EXPECT_EQ(screenSize(server.display), QSize(1280, 720));

        // The screen is free again for the next cast's display.
        QVVirtualDisplayManager next(makeSystemVirtualDisplayBackend(server.display));
        const Outcome out = create(next);
        EXPECT_TRUE(out.ok) << (out.error ? out.error->message.toStdString() : "");
        EXPECT_EQ(screenSize(server.display), QSize(3200, 1080));
        next.cleanupVirtualDisplay();
        EXPECT_EQ(listedMonitors(server.display), before);
        EXPECT_EQ(screenSize(server.display), QSize(1280, 720));
    }
}

// An instance that quits takes its display down itself and leaves nothing for the next start to
// undo: a primary mark the user sets afterwards, where the run had set one, stays.
TEST(VirtualDisplayX11, AnInstanceThatQuitsLeavesNothingForTheNextStartToUndo) {
    if (QStandardPaths::findExecutable("Xvfb").isEmpty()) GTEST_SKIP() << "no Xvfb on this machine";
    FakeClock clock;
    clock.install();
    PrivateServer server(true);
    ASSERT_TRUE(server.started);
    ASSERT_TRUE(showOutput(server.display, 1280, 720, false));
    {
        OtherInstance other(server.display);
        ASSERT_EQ(other.said(), "up");
        ASSERT_TRUE(listedMonitors(server.display).front().primary);
    }
    std::vector<ListedMonitor> now = listedMonitors(server.display);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_FALSE(now.front().primary);
    EXPECT_EQ(screenSize(server.display), QSize(1280, 720));

    ASSERT_TRUE(markPrimary(server.display, true));
    now = listedMonitors(server.display);
    startAgain(server.display);
    EXPECT_EQ(listedMonitors(server.display), now);
    EXPECT_TRUE(listedMonitors(server.display).front().primary);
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
    // Above the numbers the tests' own X servers take (the user's roads hold 400 to 999).
    QVVirtualDisplayManager manager(makeSystemVirtualDisplayBackend(QStringLiteral(":1999")));
    EXPECT_EQ(manager.availability().reason, VirtualDisplayAvailability::Reason::NoMonitors);
}

}  // namespace
