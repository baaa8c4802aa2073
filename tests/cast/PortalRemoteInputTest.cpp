/*
 * Sends encoded remote input records through a controller and a portal injector to a fake desktop
 * portal on a private D-Bus daemon, then compares the calls that arrived there as short strings.
 * startCast opens a portal session, gives the injector a callback that returns the current cast,
 * and gives the controller a plain pointer to the injector. Records go straight into the
 * controller's socket callback, with no network between. inputCalls makes a round trip on the
 * cast's session before it reads the portal's log, so a comparison covers what was sent since the
 * previous one. Pointer position and log position carry over within a test, so the order of cases
 * matters.
 */
#include "RemoteTestSupport.h"

#include "platform/linux/PortalInputInjector.h"
#include "platform/linux/PortalScreenCapture.h"
#include "support/FakeDesktopPortal.h"
#include "support/PrivateBus.h"

#include <QDBusConnection>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace {

// The receiver's input records through the controller and the portal injector, as the fake
// portal records the calls on the cast's session.
class PortalRemoteInput : public ::testing::Test {
protected:
    void SetUp() override {
        clock.install();
        settings::setTouchBackValue("1");
        // The text and key cases expect keysyms of the us layout. Setting libxkbcommon's default
        // layout before an injector exists keeps the host's own keyboard settings out of the
        // result.
        qputenv("XKB_DEFAULT_LAYOUT", "us");
        ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
        portal = std::make_unique<FakeDesktopPortal>(bus.address());
        ASSERT_TRUE(portal->isServing());
        client = QDBusConnection::connectToBus(bus.address(), "input-client");
    }
    // The order follows the references: the controller holds a plain pointer to the injector, and
    // the injector's callback reads cast. The session is closed while the portal is still there to
    // receive it, and the bus name goes last. The null check covers a test that ended before a
    // cast was opened.
    void TearDown() override {
        controller.reset();
        injector.reset();
        if (cast.session) cast.session->close();
        cast = {};
        portal.reset();
        QDBusConnection::disconnectFromBus("input-client");
        qunsetenv("XKB_DEFAULT_LAYOUT");
    }

    // Returns once the portal has answered, because the injector and controller built below depend
    // on the session and stream stored by the callback. A test that changes what the portal offers
    // must do so before this call.
    void startCast() {
        CaptureDisplay display;
        display.displayId = 1;
        display.frame = QRect(0, 0, 1280, 720);
        display.isMain = true;
        display.name = "HEADLESS-1";
        bool done = false;
        openPortalCast(client, display, true, true,
                       [&](const OptionalError& e, std::shared_ptr<PortalSession> s, const PortalStream& stream) {
            EXPECT_FALSE(e);
            cast = {s, stream, QPoint(0, 0)};
            done = true;
        });
        ASSERT_TRUE(waitUntil([&] { return done; }));
        // The injector asks for the cast through this callback, so it sees the fixture's current
        // value and not one fixed at construction.
        injector = std::make_unique<PortalInputInjector>([this] { return cast; });
        RemoteControllerOptions o;
        o.injector = injector.get();
        o.isApplicationActive = [] { return false; };
        o.permissionPresenter = [this](const QString&, const QString&, const QString& id) { windows << id; };
        auto device = std::make_shared<Device>();
        device->mHostIp = "127.0.0.1";
        controller = std::make_unique<RemoteController>(device, std::move(o));
    }

    // The input calls the portal received since the last look, once every call sent before is in.
    QStringList inputCalls() {
        // Input calls are followed by a property read on the same session, which the portal logs
        // as Get. D-Bus keeps the order of messages from one connection, so once that Get is
        // logged the earlier Notify calls are too. The count is taken before the query so that an
        // older Get cannot satisfy the wait.
        const int before = portal->count("Get");
        bool answered = false;
        cast.session->queryInterface(kPortalScreenCastInterface, [&](bool, quint32) { answered = true; });
        EXPECT_TRUE(waitUntil([&] { return answered && portal->count("Get") > before; }));
        QStringList out;
        for (int i = seen; i < portal->calls.size(); ++i) {
            const FakeDesktopPortal::Call& c = portal->calls[i];
            if (!c.member.startsWith("Notify")) continue;
            EXPECT_EQ(c.interface, kPortalRemoteDesktopInterface);
            EXPECT_EQ(c.arguments.value(0).toString(), cast.session->handle());
            const QList<QVariant>& a = c.arguments;
            // Argument 0 is the session handle and 1 the options map, so the values specific to a
            // call start at 2: the stream and two coordinates for a move, a code and a state for a
            // button or keysym.
            if (c.member == "NotifyPointerMotionAbsolute") {
                out << QStringLiteral("move %1 %2,%3").arg(a.value(2).toUInt()).arg(a.value(3).toDouble()).arg(a.value(4).toDouble());
            } else if (c.member == "NotifyPointerButton") {
                out << QStringLiteral("button %1 %2").arg(a.value(2).toInt(), 0, 16).arg(a.value(3).toUInt() ? "down" : "up");
            } else if (c.member == "NotifyPointerAxis") {
                out << QStringLiteral("axis %1,%2%3")
                           .arg(a.value(2).toDouble())
                           .arg(a.value(3).toDouble())
                           .arg(a.value(1).toMap().value("finish").toBool() ? " finish" : "");
            } else if (c.member == "NotifyKeyboardKeysym") {
                out << QStringLiteral("keysym %1 %2").arg(a.value(2).toInt(), 0, 16).arg(a.value(3).toUInt() ? "down" : "up");
            } else {
                // Other Notify calls go in by name, so input of an unexpected kind breaks the
                // comparison instead of passing unnoticed.
                out << c.member;
            }
        }
        // Marks the log as read up to here; without it the next case would see this case's calls
        // again.
        seen = int(portal->calls.size());
        return out;
    }

    TempHome home;
    FakeClock clock;
    PrivateBus bus{QStringList{}};
    std::unique_ptr<FakeDesktopPortal> portal;
    QDBusConnection client{QString()};
    ActivePortalCast cast;
    std::unique_ptr<PortalInputInjector> injector;
    std::unique_ptr<RemoteController> controller;
    QStringList windows;
    int seen = 0;
};

TEST_F(PortalRemoteInput, ReceiverRecordsBecomePortalCallsOnTheCastStream) {
    startCast();
    ASSERT_TRUE(injector->isTrusted());
    EXPECT_TRUE(injector->offersRemoteControl());
    const QRectF main = injector->mainDisplayBounds();
    // With an empty rectangle the centre and the tenth would both read "move 42 0,0", and the
    // cases could not tell one position from the other.
    ASSERT_FALSE(main.isEmpty());
    const QString centre = QStringLiteral("move 42 %1,%2").arg(main.width() / 2).arg(main.height() / 2);
    const QString tenth = QStringLiteral("move 42 %1,%2").arg(main.width() / 10).arg(main.height() / 10);
    struct Case {
        const char* name;
        std::vector<RemoteInputRecord> records;
        QStringList expected;
    };
    // Record coordinates run on a scale of 11000 across the display: 5500 gives 5500/11000, half
    // the width, and 1100 gives a tenth. Button codes and keysyms are written in hex. The newline
    // sent as text arrives as KP_Enter, while the return key record arrives as Return.
    const Case cases[] = {
        {"click", {rec(120, 5500, 5500, 0)}, {centre, "button 110 down", centre, "button 110 up"}},
        {"right click", {rec(120, 5500, 5500, 1)}, {centre, "button 111 down", centre, "button 111 up"}},
        // Pressed where the pointer is (the centre, from the click before), moved, released
        // where it then is.
        {"drag",
         {rec(5, 0x100), rec(8, 1100), rec(9, 1100), rec(4, 0x100)},
         {centre, "button 110 down", tenth, tenth, "button 110 up"}},
        {"scroll down", {rec(10, 5)}, {"axis 0,5 finish"}},
        // Wheels -3, 4 as the controller posts them: the portal's axes are their negation.
        {"scroll on both axes", {rec(14, -4), rec(10, 3)}, {"axis -4,3 finish"}},
        {"text", {rec(13, 'a'), rec(13, 'A'), rec(13, '\n')},
         {QStringLiteral("keysym %1 down").arg(XKB_KEY_a, 0, 16), QStringLiteral("keysym %1 up").arg(XKB_KEY_a, 0, 16),
          QStringLiteral("keysym %1 down").arg(XKB_KEY_A, 0, 16), QStringLiteral("keysym %1 up").arg(XKB_KEY_A, 0, 16),
          QStringLiteral("keysym %1 down").arg(XKB_KEY_KP_Enter, 0, 16), QStringLiteral("keysym %1 up").arg(XKB_KEY_KP_Enter, 0, 16)}},
        {"return key", {rec(2, 0x24), rec(1, 0x24)},
         {QStringLiteral("keysym %1 down").arg(XKB_KEY_Return, 0, 16), QStringLiteral("keysym %1 up").arg(XKB_KEY_Return, 0, 16)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const RemoteInputRecord& r : c.records) controller->socketDidReadData(nullptr, r.encode(), 0);
        EXPECT_EQ(inputCalls(), c.expected);
    }
    EXPECT_TRUE(windows.isEmpty());
}

// The flag is cleared before the cast opens, since the session is negotiated at that point. Three
// records of different kinds then yield a single notice and no portal call.
TEST_F(PortalRemoteInput, WithoutRemoteDesktopInputIsUnavailable) {
    // wlroots' portal: the screen cast alone.
    portal->remoteDesktop = false;
    startCast();
    EXPECT_FALSE(injector->isTrusted());
    EXPECT_FALSE(injector->offersRemoteControl());
    EXPECT_EQ(portal->count("SelectDevices"), 0);
    for (const RemoteInputRecord& r : {rec(120, 5500, 5500, 0), rec(10, 5), rec(13, 'a')})
        controller->socketDidReadData(nullptr, r.encode(), 0);
    // The round trip inside inputCalls asks about the screen cast interface, so it still completes
    // when the portal has no remote desktop.
    EXPECT_TRUE(inputCalls().isEmpty());
    // The user is told so, with nothing to answer.
    EXPECT_EQ(windows, QStringList{kRemoteControlUnavailableNotice});
    // Nor is there input without a cast.
    PortalInputInjector idle([] { return ActivePortalCast{}; });
    EXPECT_FALSE(idle.isTrusted());
}

}  // namespace
