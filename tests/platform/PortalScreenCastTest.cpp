#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/fake/FakeClock.h"
#include "platform/linux/PortalScreenCapture.h"
#include "platform/linux/PortalSession.h"
#include "support/FakeDesktopPortal.h"
#include "support/LogCapture.h"
#include "support/PrivateBus.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QList>
#include <vector>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

struct CastResult {
    bool done = false;
    OptionalError error;
    std::shared_ptr<PortalSession> session;
    PortalStream stream;
};

// The portal on a private bus (one that starts no service of the machine's), the client on its
// own connection to it.
class PortalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(bus_.address().isEmpty()) << "dbus-daemon did not start";
        portal_ = std::make_unique<FakeDesktopPortal>(bus_.address());
        ASSERT_TRUE(portal_->isServing());
        client_ = QDBusConnection::connectToBus(bus_.address(), "portal-client");
        ASSERT_TRUE(client_.isConnected());
    }
    void TearDown() override {
        portal_.reset();
        QDBusConnection::disconnectFromBus("portal-client");
    }

    CastResult cast(const CaptureDisplay& display, bool showsCursor = true, bool withInput = true) {
        auto result = std::make_shared<CastResult>();
        openPortalCast(client_, display, showsCursor, withInput,
                       [result](const OptionalError& e, std::shared_ptr<PortalSession> s, const PortalStream& stream) {
            EXPECT_FALSE(result->done) << "completed twice";
            result->done = true;
            result->error = e;
            result->session = std::move(s);
            result->stream = stream;
        });
        EXPECT_TRUE(waitUntil([&] { return result->done; }));
        return *result;
    }

    static CaptureDisplay monitor(const QString& name, QRect frame) {
        CaptureDisplay d;
        d.displayId = 7;
        d.frame = frame;
        d.isMain = true;
        d.name = name;
        return d;
    }

    TempHome home_;
    PrivateBus bus_{QStringList{}};
    std::unique_ptr<FakeDesktopPortal> portal_;
    QDBusConnection client_{QString()};
};

TEST_F(PortalTest, ScreenCastSessionSelectsOneMonitorAndOpensPipeWire) {
    portal_->remoteDesktop = false;
    const CastResult r = cast(monitor("HEADLESS-1", {0, 0, 1280, 720}));
    ASSERT_FALSE(r.error) << describe(r.error).toStdString();
    ASSERT_TRUE(r.session);
    EXPECT_EQ(r.stream.nodeId, 42u);
    EXPECT_EQ(r.stream.size(), QSize(1280, 720));
    EXPECT_FALSE(r.session->hasInput());

    // Without RemoteDesktop the session is the screen cast's own, and it persists itself.
    ASSERT_EQ(portal_->count("CreateSession"), 1);
    EXPECT_EQ(portal_->callsTo("CreateSession")[0].interface, kPortalScreenCastInterface);
    EXPECT_EQ(portal_->count("SelectDevices"), 0);
    ASSERT_EQ(portal_->count("SelectSources"), 1);
    const QVariantMap sources = portal_->callsTo("SelectSources")[0].options();
    EXPECT_EQ(sources.value("types").toUInt(), quint32(PortalSourceMonitor));
    EXPECT_FALSE(sources.value("multiple").toBool());
    EXPECT_EQ(sources.value("cursor_mode").toUInt(), quint32(PortalCursorEmbedded));
    EXPECT_EQ(sources.value("persist_mode").toUInt(), 2u);
    EXPECT_FALSE(sources.contains("restore_token"));
    // Each call names the session the portal made.
    const QString session = r.session->handle();
    EXPECT_TRUE(session.startsWith("/org/freedesktop/portal/desktop/session/"));
    EXPECT_EQ(portal_->callsTo("SelectSources")[0].arguments.value(0).toString(), session);
    EXPECT_EQ(portal_->callsTo("Start")[0].arguments.value(0).toString(), session);

    int fd = -1;
    bool opened = false;
    r.session->openPipeWireRemote([&](int f, const OptionalError& e) {
        EXPECT_FALSE(e);
        fd = f;
        opened = true;
    });
    ASSERT_TRUE(waitUntil([&] { return opened; }));
    ASSERT_GE(fd, 0);
    ::close(fd);

    r.session->close();
    ASSERT_TRUE(waitUntil([&] { return portal_->count("Close") == 1; }));
    EXPECT_EQ(portal_->callsTo("Close")[0].path, session);
    EXPECT_EQ(portal_->callsTo("Close")[0].interface, kPortalSessionInterface);
}

TEST_F(PortalTest, CursorModeFollowsWhatThePortalOffers) {
    struct Case {
        quint32 offered;
        bool showsCursor;
        quint32 chosen;
    };
    const Case cases[] = {
        {PortalCursorHidden | PortalCursorEmbedded | PortalCursorMetadata, true, PortalCursorEmbedded},
        {PortalCursorHidden | PortalCursorMetadata, true, PortalCursorMetadata},
        {PortalCursorHidden, true, PortalCursorHidden},
        {PortalCursorHidden | PortalCursorEmbedded, false, PortalCursorHidden},
        // A portal that cannot hide it: embedded is still better than nothing.
        {PortalCursorEmbedded, false, PortalCursorEmbedded},
    };
    portal_->remoteDesktop = false;
    for (const Case& c : cases) {
        portal_->calls.clear();
        portal_->cursorModes = c.offered;
        const CastResult r = cast(monitor("HEADLESS-1", {0, 0, 1280, 720}), c.showsCursor, false);
        ASSERT_FALSE(r.error);
        EXPECT_EQ(portal_->callsTo("SelectSources").value(0).options().value("cursor_mode").toUInt(), c.chosen)
            << "offered " << c.offered << " cursor " << c.showsCursor;
        r.session->close();
    }
}

TEST_F(PortalTest, RemoteDesktopSessionCarriesTheScreenAndTheConsent) {
    const CastResult r = cast(monitor("HEADLESS-1", {0, 0, 1280, 720}));
    ASSERT_FALSE(r.error);
    EXPECT_TRUE(r.session->hasInput());
    EXPECT_EQ(portal_->callsTo("CreateSession").value(0).interface, kPortalRemoteDesktopInterface);
    ASSERT_EQ(portal_->count("SelectDevices"), 1);
    const QVariantMap devices = portal_->callsTo("SelectDevices")[0].options();
    EXPECT_EQ(devices.value("types").toUInt(), quint32(PortalDeviceKeyboard | PortalDevicePointer));
    EXPECT_EQ(devices.value("persist_mode").toUInt(), 2u);
    // The screen cast on a remote desktop session leaves persistence to the device selection.
    ASSERT_EQ(portal_->count("SelectSources"), 1);
    EXPECT_FALSE(portal_->callsTo("SelectSources")[0].options().contains("persist_mode"));
    EXPECT_EQ(portal_->callsTo("Start").value(0).interface, kPortalRemoteDesktopInterface);
}

TEST_F(PortalTest, RestoreTokenIsKeptAndOfferedAgain) {
    const CaptureDisplay display = monitor("HEADLESS-1", {0, 0, 1280, 720});
    CastResult r = cast(display);
    ASSERT_FALSE(r.error);
    r.session->close();
    PortalGrant grant = PortalGrant::load();
    EXPECT_EQ(grant.restoreToken, "token-1");
    EXPECT_EQ(grant.displayName, "HEADLESS-1");
    EXPECT_EQ(grant.frame, QRect(0, 0, 1280, 720));

    // The next cast offers it; the portal's fresh token replaces it.
    portal_->calls.clear();
    portal_->restoreTokenToHand = "token-2";
    r = cast(display);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(portal_->callsTo("SelectDevices").value(0).options().value("restore_token").toString(), "token-1");
    EXPECT_EQ(portal_->count("Start"), 1);
    EXPECT_EQ(PortalGrant::load().restoreToken, "token-2");
    r.session->close();

    // A cast of another monitor does not offer it: the portal would restore the kept one.
    portal_->calls.clear();
    portal_->position = {1280, 0};
    r = cast(monitor("HEADLESS-2", {1280, 0, 1280, 720}));
    ASSERT_FALSE(r.error);
    EXPECT_FALSE(portal_->callsTo("SelectDevices").value(0).options().contains("restore_token"));
    EXPECT_EQ(PortalGrant::load().displayName, "HEADLESS-2");
}

TEST_F(PortalTest, RestoreShowingAnotherMonitorIsClosedBeforeAnyFrameAndAskedAgain) {
    PortalGrant{"old-token", "HEADLESS-1", QRect(0, 0, 1280, 720)}.save();
    // The portal restores a monitor of another size (the kept one was replaced).
    portal_->size = QSize(1920, 1080);
    LogCapture log;
    const CastResult r = cast(monitor("HEADLESS-1", {0, 0, 1280, 720}));
    // The restored session was ended and the dialog asked once more, without the token.
    ASSERT_EQ(portal_->count("Start"), 2);
    ASSERT_EQ(portal_->count("SelectDevices"), 2);
    EXPECT_EQ(portal_->callsTo("SelectDevices")[0].options().value("restore_token").toString(), "old-token");
    EXPECT_FALSE(portal_->callsTo("SelectDevices")[1].options().contains("restore_token"));
    ASSERT_GE(portal_->count("Close"), 1);
    EXPECT_EQ(portal_->callsTo("Close")[0].path, portal_->callsTo("Start")[0].arguments.value(0).toString());
    EXPECT_TRUE(log.contains("the restored session shows 1920x1080"));
    // What the user picked in the dialog this time stands, and is kept.
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.stream.size(), QSize(1920, 1080));
    EXPECT_EQ(PortalGrant::load().restoreToken, "token-1");
    EXPECT_EQ(portal_->count("OpenPipeWireRemote"), 0);
}

TEST_F(PortalTest, RefusalIsPermissionDeniedAndForgetsTheToken) {
    PortalGrant{"revoked", "HEADLESS-1", QRect(0, 0, 1280, 720)}.save();
    portal_->startResponse = 1;
    const CastResult r = cast(monitor("HEADLESS-1", {0, 0, 1280, 720}));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->domain, kScreenCaptureErrorDomain);
    EXPECT_EQ(r.error->code, ScreenCapturePermissionDeniedError);
    EXPECT_FALSE(r.session);
    EXPECT_TRUE(PortalGrant::load().restoreToken.isEmpty());
    // The half-made session does not stay with the portal.
    EXPECT_TRUE(waitUntil([&] { return portal_->count("Close") == 1; }));
}

TEST_F(PortalTest, MissingPortalIsAConnectionError) {
    portal_.reset();
    const CastResult r = cast(monitor("HEADLESS-1", {0, 0, 1280, 720}));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, ScreenCaptureConnectionError);
}

TEST_F(PortalTest, GateAsksThroughThePortalOnceAndKeepsTheGrant) {
    FakeClock clock;
    clock.install();
    auto capture = makePortalScreenCapture(client_, nullptr);
    auto permission = makePortalScreenRecordingPermission(client_, capture);
    EXPECT_FALSE(permission->canRecordScreen());

    // Refused: still not granted, nothing kept.
    portal_->startResponse = 1;
    permission->showScreenRecordingPrompt();
    ASSERT_TRUE(waitUntil([&] { return portal_->count("Start") == 1 && portal_->count("Close") == 1; }));
    EXPECT_FALSE(permission->canRecordScreen());

    // Accepted: granted, the token kept. The asking session is kept for a cast that follows
    // and ended when none comes.
    portal_->startResponse = 0;
    permission->showScreenRecordingPrompt();
    ASSERT_TRUE(waitUntil([&] { return permission->canRecordScreen(); }));
    EXPECT_EQ(PortalGrant::load().restoreToken, "token-1");
    clock.advance(120 * 1000);
    ASSERT_TRUE(waitUntil([&] { return portal_->count("Close") == 2; }));
    EXPECT_EQ(portal_->callsTo("Close")[1].path, portal_->callsTo("Start")[1].arguments.value(0).toString());
    // A later run (a new gate) is granted by the kept token alone.
    EXPECT_TRUE(makePortalScreenRecordingPermission(client_, capture)->canRecordScreen());
}

// What the portal offers, and what the notice before its dialog must say of it.
struct NoticeCase {
    bool remoteDesktop;
    quint32 version;
    bool asksForInput;
    bool inputRemembered;
};

TEST_F(PortalTest, NoticeBeforeTheDialogSaysWhatItAsks) {
    const NoticeCase cases[] = {
        {true, 2, true, true},
        {false, 0, false, false},  // wlroots: no input asked
        {true, 1, true, false},    // Debian 12's portal forgets the input consent
    };
    auto capture = makePortalScreenCapture(client_, nullptr);
    for (const NoticeCase& c : cases) {
        portal_->remoteDesktop = c.remoteDesktop;
        portal_->remoteDesktopVersion = c.version;
        auto permission = makePortalScreenRecordingPermission(client_, capture);
        const int asked = portal_->count("Get");
        // Before the portal answered: the dialog may come again next time.
        const ScreenRecordingPermission::PromptNotice early = permission->promptNotice();
        EXPECT_TRUE(early.beforePrompt);
        EXPECT_TRUE(early.asksForInput);
        EXPECT_FALSE(early.inputRemembered);
        ASSERT_TRUE(waitUntil([&] { return portal_->count("Get") == asked + 1; }));
        ASSERT_TRUE(waitUntil([&] {
            const ScreenRecordingPermission::PromptNotice n = permission->promptNotice();
            return n.asksForInput == c.asksForInput && n.inputRemembered == c.inputRemembered;
        })) << c.version;
        EXPECT_TRUE(permission->promptNotice().beforePrompt);
        // The portal is asked once; asking for the notice starts no session.
        EXPECT_EQ(portal_->count("Get"), asked + 1);
        EXPECT_EQ(portal_->count("CreateSession"), 0);
    }
}

// A caller that asks for the notice before the portal answered gets it once the portal did, so it
// never speaks of a remote-control question the portal does not ask.
TEST_F(PortalTest, NoticeAskedEarlyComesOnceThePortalSaidWhatItAsks) {
    const NoticeCase cases[] = {
        {false, 0, false, false},  // wlroots
        {true, 1, true, false},
        {true, 2, true, true},
    };
    auto capture = makePortalScreenCapture(client_, nullptr);
    for (const NoticeCase& c : cases) {
        SCOPED_TRACE(c.version);
        portal_->remoteDesktop = c.remoteDesktop;
        portal_->remoteDesktopVersion = c.version;
        auto permission = makePortalScreenRecordingPermission(client_, capture);
        std::vector<ScreenRecordingPermission::PromptNotice> told;
        const auto tell = [&](const ScreenRecordingPermission::PromptNotice& n) { told.push_back(n); };
        permission->whenPromptNoticeKnown(tell);
        permission->whenPromptNoticeKnown(tell);
        EXPECT_TRUE(told.empty()) << "told before the portal answered";
        ASSERT_TRUE(waitUntil([&] { return told.size() == 2; }));
        for (const auto& n : told) {
            EXPECT_TRUE(n.beforePrompt);
            EXPECT_EQ(n.asksForInput, c.asksForInput);
            EXPECT_EQ(n.inputRemembered, c.inputRemembered);
        }
        // Known from then on: told at once.
        permission->whenPromptNoticeKnown(tell);
        ASSERT_EQ(told.size(), 3u);
        EXPECT_EQ(told[2].asksForInput, c.asksForInput);
    }
}

// The user's answer in the portal's dialog is announced, so the cast waiting for it can begin.
TEST_F(PortalTest, TheAnswerInTheDialogIsAnnounced) {
    FakeClock clock;
    clock.install();
    QList<bool> answers;
    int observer = 0;
    NotificationCenter::defaultCenter().addObserver(&observer, QString::fromLatin1(kScreenRecordingAnsweredNotification),
                                                    [&](const Notification& n) {
        answers << n.userInfo.value(QString::fromLatin1(kScreenRecordingGrantedKey)).toBool();
    });
    auto capture = makePortalScreenCapture(client_, nullptr);
    auto permission = makePortalScreenRecordingPermission(client_, capture);
    portal_->startResponse = 1;
    permission->showScreenRecordingPrompt();
    ASSERT_TRUE(waitUntil([&] { return !answers.isEmpty(); }));
    EXPECT_EQ(answers, QList<bool>{false});
    portal_->startResponse = 0;
    permission->showScreenRecordingPrompt();
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers, (QList<bool>{false, true}));
    EXPECT_TRUE(permission->canRecordScreen());
    NotificationCenter::defaultCenter().removeObserver(&observer);
    clock.advance(120 * 1000);
    ASSERT_TRUE(waitUntil([&] { return portal_->count("Close") == 2; }));
}

}  // namespace
