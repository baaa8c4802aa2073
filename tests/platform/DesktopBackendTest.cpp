/*
 * Checks how session variables and a portal on the bus decide the desktop backend, and how a
 * Wayland session answers a request for a virtual display. chooseDesktopBackend() gets a built
 * environment and so touches no process state, while desktopBackend() reads the real variables and
 * keeps its result until setDesktopBackend(std::nullopt) drops it. Portal lookups go to a private
 * bus, so the outcome does not depend on the desktop the tests run on.
 */
#include "platform/DesktopBackend.h"
#include "platform/QVVirtualDisplayManager.h"
#include "support/LogCapture.h"
#include "support/PrivateBus.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// A null argument leaves its variable out, while an empty string inserts it with an empty value.
// The table below needs both, since a variable set to nothing must count as unset.
QProcessEnvironment environment(const char* waylandDisplay, const char* sessionType, const char* x11Display) {
    QProcessEnvironment env;
    if (waylandDisplay) env.insert("WAYLAND_DISPLAY", waylandDisplay);
    if (sessionType) env.insert("XDG_SESSION_TYPE", sessionType);
    if (x11Display) env.insert("DISPLAY", x11Display);
    return env;
}

TEST(DesktopBackendTest, SessionVariablesAndPortalChooseTheBackend) {
    struct Case {
        const char* waylandDisplay;
        const char* sessionType;
        const char* x11Display;
        bool portal;
        DesktopBackendKind kind;
        const char* logged;
    };
    const Case cases[] = {
        // A plain X11 session, portal or not.
        {nullptr, "x11", ":0", false, DesktopBackendKind::X11, "desktop backend: X11"},
        {nullptr, "x11", ":0", true, DesktopBackendKind::X11, "desktop backend: X11"},
        // No session type at all (a bare X server, Xvfb).
        {nullptr, nullptr, ":97", true, DesktopBackendKind::X11, "desktop backend: X11"},
        // Wayland by its display socket; XWayland's DISPLAY does not make it an X11 session.
        {"wayland-0", nullptr, ":0", true, DesktopBackendKind::Portal, "desktop portal (ScreenCast"},
        {"wayland-0", "x11", nullptr, true, DesktopBackendKind::Portal, "desktop portal (ScreenCast"},
        // Wayland by the session type alone (the socket variable not passed on).
        {nullptr, "wayland", ":0", true, DesktopBackendKind::Portal, "desktop portal (ScreenCast"},
        {nullptr, "Wayland", nullptr, true, DesktopBackendKind::Portal, "desktop portal (ScreenCast"},
        // Without a portal a Wayland session still never falls back to XWayland (it would show
        // only X11 windows): capture reports the missing portal instead.
        {"wayland-1", "wayland", ":0", false, DesktopBackendKind::Portal, "no portal on the session bus"},
        // An empty socket variable is not set.
        {"", "tty", ":0", true, DesktopBackendKind::X11, "desktop backend: X11"},
    };
    // The kind alone cannot tell a Wayland session with a portal from one without, as both give
    // Portal. portalPresent and the text of description() separate them.
    for (const Case& c : cases) {
        const DesktopBackendChoice choice =
            chooseDesktopBackend(environment(c.waylandDisplay, c.sessionType, c.x11Display), c.portal);
        SCOPED_TRACE(std::string(c.waylandDisplay ? c.waylandDisplay : "-") + " / " + (c.sessionType ? c.sessionType : "-") +
                     " / portal " + (c.portal ? "yes" : "no"));
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.portalPresent, c.portal);
        EXPECT_TRUE(choice.description().contains(QLatin1String(c.logged))) << choice.description().toStdString();
    }
}

TEST(DesktopBackendTest, ChoiceIsMadeOnceAndLogged) {
    // The variables belong to the whole process, so they are saved here and put back at the end
    // for the tests that follow.
    const QByteArray savedWayland = qgetenv("WAYLAND_DISPLAY");
    const QByteArray savedType = qgetenv("XDG_SESSION_TYPE");
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("XDG_SESSION_TYPE", "x11");
    // Drops a choice that an earlier test may have caused, so that the first call below really
    // chooses and logs.
    setDesktopBackend(std::nullopt);
    {
        LogCapture log;
        EXPECT_EQ(desktopBackend().kind, DesktopBackendKind::X11);
        // The environment changing later does not change the choice.
        qputenv("WAYLAND_DISPLAY", "wayland-9");
        EXPECT_EQ(desktopBackend().kind, DesktopBackendKind::X11);
        // Two calls and one line: the second call returned the kept choice without choosing again.
        EXPECT_EQ(log.count("desktop backend: X11"), 1);
    }
    // Forgets the choice made under the altered variables, so later callers choose afresh.
    setDesktopBackend(std::nullopt);
    for (auto [name, saved] : {std::pair{"WAYLAND_DISPLAY", savedWayland}, std::pair{"XDG_SESSION_TYPE", savedType}}) {
        // qgetenv() gives a null array for an unset variable and an empty, non-null one for a
        // variable set to nothing. Testing isNull() rather than isEmpty() restores each to exactly
        // what it was.
        if (saved.isNull()) {
            qunsetenv(name);
        } else {
            qputenv(name, saved);
        }
    }
}

TEST(DesktopBackendTest, PortalIsPresentWhenItsNameIsOnTheBus) {
    // A bus that cannot start the machine's own portal.
    PrivateBus bus(QStringList{});
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
    // Two connections, so that the name is owned by someone other than the one asking, as with a
    // real portal. They are registered under these names in the process and are removed by the
    // same names at the end.
    QDBusConnection client = QDBusConnection::connectToBus(bus.address(), "backend-client");
    QDBusConnection service = QDBusConnection::connectToBus(bus.address(), "backend-service");
    EXPECT_FALSE(desktopPortalPresent(client));
    ASSERT_TRUE(service.registerService(kDesktopPortalService));
    EXPECT_TRUE(desktopPortalPresent(client));
    // A connection that was never made must give a plain no.
    EXPECT_FALSE(desktopPortalPresent(QDBusConnection(QStringLiteral("not-connected"))));
    QDBusConnection::disconnectFromBus("backend-client");
    QDBusConnection::disconnectFromBus("backend-service");
}

TEST(DesktopBackendTest, PortalThatTheBusCanStartIsPresent) {
    QTemporaryDir services;
    // The bus learns of a startable service from a file like this in its service directory, so the
    // file must be complete before the bus starts. Nobody owns the name in this test, so presence
    // can only come from the bus's list of startable names. The program exits at once, so an
    // answer that relied on a running portal would fail.
    QFile file(services.filePath("org.freedesktop.portal.Desktop.service"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/bin/false\n");
    file.close();
    PrivateBus bus(QStringList{services.path()});
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
    QDBusConnection client = QDBusConnection::connectToBus(bus.address(), "backend-activating-client");
    EXPECT_TRUE(desktopPortalPresent(client));
    QDBusConnection::disconnectFromBus("backend-activating-client");
}

TEST(DesktopBackendTest, WaylandVirtualDisplayTakesTheCreationFailure) {
    LogCapture log;
    QVVirtualDisplayManager manager(makeWaylandVirtualDisplayBackend());
    // Told before the user asks.
    EXPECT_EQ(manager.availability().reason, VirtualDisplayAvailability::Reason::Wayland);
    for (bool applyAndWait : {true, false}) {
        bool done = false;
        // Starts as true so that the expectation below holds only if the callback really reported
        // a failure.
        bool success = true;
        OptionalError error;
        manager.createVirtualDisplayAsync(applyAndWait, 1.0, [&](bool ok, const OptionalError& e) {
            done = true;
            success = ok;
            error = e;
        });
        // The callback writes to locals of this loop pass through references, so the pass has to
        // wait for it before they go out of scope.
        ASSERT_TRUE(waitUntil([&] { return done; }));
        EXPECT_FALSE(success);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->domain, kQVVirtualDisplayErrorDomain);
        EXPECT_EQ(error->code, -1);
        EXPECT_EQ(manager.getVirtualExtendDisplayId(), 0u);
    }
    // One line for each of the two attempts, which also shows that asking for availability logged
    // none of these.
    EXPECT_EQ(log.count("a Wayland session cannot add a display"), 2);
}

}  // namespace
