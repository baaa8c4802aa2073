#include "SessionTestSupport.h"
#include "cast/AudioOutputSwitching.h"
#include "cast/AudioStream.h"
#include "cast/CastManager.h"
#include "cast/CastMoreListManager.h"
#include "cast/CastTestSupport.h"
#include "cast/RemoteController.h"
#include "cast/VideoSockListManager.h"
#include "core/ConnectManage.h"
#include "core/DataManage.h"
#include "core/LanguageManager.h"
#include "core/QVGlobalSocket.h"
#include "core/QuorviGlobal.h"
#include "peers/FakeAudioSink.h"
#include "peers/FakeDirectCast.h"
#include "peers/FakeMirrorReceiver.h"
#include "peers/FakeModerator.h"
#include "peers/FakeReceiver.h"
#include "peers/FakeVideoSink.h"
#include "platform/QVVirtualDisplayManager.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "platform/fake/FakeAudioDevices.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeDesktopNotifier.h"
#include "platform/fake/FakeInputInjector.h"
#include "platform/fake/FakeScreenRecordingPermission.h"
#include "platform/fake/FakeSleepMonitor.h"
#include "platform/fake/FakeVirtualDisplay.h"
#include "session/CastMoreWindowController.h"
#include "session/CastViewController.h"
#include "session/MasterControlRequestWindowController.h"
#include "support/LogCapture.h"
#include "support/Settle.h"
#include "support/TestSupport.h"
#include "support/WidgetEvents.h"
#include "ui/FlatButton.h"
#include "ui/GetPermissionWindowController.h"
#include "ui/GetingLogsWindowController.h"
#include "ui/KeyboardReqWindow.h"
#include "ui/MasterControlWarnWindowController.h"
#include "ui/PageSettingsMenu.h"
#include "ui/ReconnectingWindowController.h"
#include "ui/TransientNotice.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QJsonDocument>
#include <QLabel>
#include <QTcpServer>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace sessiontest;

namespace {

const QString kReceiverIp = QStringLiteral("127.0.0.2");

class ConnectSucceedTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.install();
        QuorviGlobal::setOnlyWindow(&window);
        UserDefaults::standard().setString(QStringLiteral("QuorviMacClientName"), QStringLiteral("Test Mac"));
        ASSERT_TRUE(control.start());
        ASSERT_TRUE(direct.isListening());
        ASSERT_TRUE(moderatorPeer.isListening());
        moderatorPeer.closeOnFarewell = false;  // the test watches our own close
    }
    void TearDown() override {
        delete page;
        castSource.reset();
        DataManage::sharedDataManage().curConnectDevice.reset();
    }

    DevicePtr connectedReceiver(bool withModerator) {
        auto d = std::make_shared<Device>();
        d->mHostIp = kReceiverIp;
        d->mDevicename = QStringLiteral("Meeting Room 4");
        d->mServer_features = FeatureBits::kAcceptsMirroring | (withModerator ? FeatureBits::kModeratorChannel : 0);
        d->heart_beatPort = moderatorPeer.port();
        d->isConnect = true;
        d->hardCodeState = 1;
        DataManage::sharedDataManage().curConnectDevice = d;
        return d;
    }

    // The control channel as the connect flow leaves it, then the page as the shell makes it.
    void openSession(bool withModerator) {
        device = connectedReceiver(withModerator);
        const int before = control.connectionCount();
        ASSERT_NE(QVGlobalSocket::sharedInstance().createSocketWithTimerOut(kReceiverIp, control.controlPort(), 3.0),
                  nullptr);
        ASSERT_TRUE(waitUntil([&] { return control.connectionCount() == before + 1; }));
        page = makePage();
        const int moderatorConnections = moderatorPeer.connectionCount();
        const int directConnections = direct.connectionCount();
        window.setContentView(page);
        page->viewDidLoad();
        page->setConnectSucceedDelegate(&shell);
        if (withModerator) {
            ASSERT_TRUE(waitUntil([&] { return moderatorPeer.connectionCount() == moderatorConnections + 1; }));
            ASSERT_TRUE(waitUntil([&] { return moderatorPeer.hasClient(); }));
        }
        ASSERT_TRUE(waitUntil([&] { return direct.connectionCount() == directConnections + 1 && direct.hasClient(); }));
    }

    ConnectSucceedViewController* makePage() {
        ConnectSucceedServices s;
        s.ping = services;
        s.fileServer = services;
        s.camera = services;
        s.sleepMonitor = sleep;
        s.moderator = &moderator;
        s.directCastPort = direct.port();
        s.castOptions = [this] { return castOptions(); };
        s.virtualDisplayManager = &displays;
        s.preview = preview;
        s.castMoreWindow = [this] { return &picker; };
        s.notifier = notifier;
        return new ConnectSucceedViewController(s);
    }

    // A cast whose capture is a test source and whose receiver is the peer below.
    CastManagerOptions castOptions() {
        return TestCast{[this](const DevicePtr&) -> MirrorPeer& { return peer; }, &socks, &more, &injector, &displays,
                        &castSource}
            .options();
    }

    // A cast to the receiver whose main session holds its socket.
    void startMirroring(bool castingPageShown) {
        page->castManager = std::make_unique<CastManager>(device, castOptions());
        ASSERT_TRUE(waitUntil([&] { return peer.mirror.count("SET_PARAMETER") == 1; }));
        ASSERT_TRUE(page->isMirroring());
        page->isCast = true;
        QuorviGlobal::setIsCasting(true);
        if (castingPageShown) {
            page->castingPageView = new QWidget;
            window.setContentView(page->castingPageView);
        }
    }

    FakeClock clock;
    TempHome home;
    Window window;
    FakeReceiver control{kReceiverIp, 0};
    FakeModerator moderatorPeer{kReceiverIp};
    FakeDirectCast direct{kReceiverIp};
    ConnectManage moderator;
    std::shared_ptr<ServiceLog> services = std::make_shared<ServiceLog>();
    std::shared_ptr<FakeSleepMonitor> sleep = std::make_shared<FakeSleepMonitor>();
    std::shared_ptr<PreviewLog> preview = std::make_shared<PreviewLog>();
    std::shared_ptr<FakeDesktopNotifier> notifier = std::make_shared<FakeDesktopNotifier>();
    ShellRecorder shell;
    DevicePtr device;
    ConnectSucceedViewController* page = nullptr;

    // The word on the main window while it is shown; empty when none is.
    QString noticeText() const {
        const TransientNotice* notice = TransientNotice::of(&window);
        return notice && notice->isVisible() ? notice->text() : QString();
    }

    MirrorPeer peer{kReceiverIp};
    VideoSockListManager socks;
    CastMoreListManager more;
    FakeInputInjector injector;
    QVVirtualDisplayManager displays{std::make_unique<FakeVirtualDisplay>()};
    std::shared_ptr<casttest::TestSource> castSource;
    CastMoreWindowController picker{&more, &DataManage::sharedDataManage(), nullptr};
};

bool sentByeBye(const FakeReceiver& control) {
    for (const auto& r : control.requests()) {
        if (r.command == "sayByebye") return true;
    }
    return false;
}

// --- start-up --------------------------------------------------------------------------------------

TEST_F(ConnectSucceedTest, StartUpOpensTheSessionChannelsAndShowsTheReceiver) {
    openSession(true);
    EXPECT_EQ(page->connectSucceed_connectDeviceName->text(), "Meeting Room 4");
    EXPECT_EQ(page->connectSucceed_connectDeviceIp->text(), kReceiverIp);
    EXPECT_TRUE(QuorviGlobal::getIsSupportMasterCon());
    EXPECT_TRUE(moderator.ackTimerActive());
    EXPECT_TRUE(page->directCastRunning());
    EXPECT_EQ(services->calls, (QStringList{"startBYOM " + kReceiverIp, "startPing " + kReceiverIp, "initHttpServer"}));
    EXPECT_EQ(QuorviGlobal::getCastSourceType(), 0);
    EXPECT_EQ(QuorviGlobal::getByomState(), -1);
    EXPECT_FALSE(page->connectSucceed_byomBtn->isEnabled());
    EXPECT_EQ(device->waitStaus, 0);
    EXPECT_EQ(window.contentView(), page);
    // The heartbeat reaches the receiver once a second of the test clock passes.
    clock.advance(1000);
    EXPECT_TRUE(waitUntil([&] { return !direct.requests().isEmpty(); }));
}

TEST_F(ConnectSucceedTest, ReceiverWithoutModeratorGetsNoModeratorSocketAndNoCameraWhenUnsupported) {
    device = connectedReceiver(false);
    device->unSupportBYom = true;
    page = makePage();
    window.setContentView(page);
    page->viewDidLoad();
    EXPECT_FALSE(QuorviGlobal::getIsSupportMasterCon());
    EXPECT_EQ(moderator.tcpSocket(), nullptr);
    EXPECT_FALSE(moderator.ackTimerActive());
    EXPECT_EQ(services->count("startBYOM " + kReceiverIp), 0);
}

TEST_F(ConnectSucceedTest, TypedAddressWithoutNameShowsOnlyTheAddressInItsFrame) {
    struct Case {
        QString name;
        bool byIp;
        bool nameShown;
    };
    const Case cases[] = {
        {QString(), true, false}, {"", true, false}, {" ", true, false},
        {"  ", true, true},  // only the single blank counts as no name
        {"Room", true, true},    {"", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("name '%1' byIp %2").arg(c.name).arg(c.byIp).toStdString());
        connectedReceiver(true)->mDevicename = c.name;
        QuorviGlobal::setIsConnectByIp(c.byIp);
        ConnectSucceedViewController p(ConnectSucceedServices{});
        p.connectSucceed_initViewLabel();
        EXPECT_EQ(p.connectSucceed_connectDeviceName->isHidden(), !c.nameShown);
        if (!c.nameShown) {
            EXPECT_EQ(p.connectSucceed_connectDeviceIp->geometry(), QRect(120, 23, 95, 17));
        }
        EXPECT_EQ(p.connectSucceed_connectDeviceIp->text(), kReceiverIp);
    }
}

TEST_F(ConnectSucceedTest, ServerTypeHidesWhatTheReceiverCannotUse) {
    struct Case {
        qint64 versionFeature;
        qint64 rxType;
        bool fileShareHidden;
        bool cameraHidden;
        bool castMoreHidden;
    };
    const Case cases[] = {
        {2, 0, true, true, false}, {2, 1, false, true, true}, {-1, 1, false, true, true},
        {1, 0, false, false, false}, {-1, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "versionFeature " << c.versionFeature << " rxType " << c.rxType);
        connectedReceiver(true)->rxType = c.rxType;
        QuorviGlobal::setServerType(c.versionFeature);
        QuorviGlobal::setByomState(1);
        ConnectSucceedViewController p(ConnectSucceedServices{});
        p.updateUIForServerType();
        EXPECT_EQ(p.connectSucceed_fileShareButton->isHidden(), c.fileShareHidden);
        EXPECT_EQ(p.connectSucceed_byomBtn->isHidden(), c.cameraHidden);
        EXPECT_EQ(p.connectSucceed_castMoreBtn->isHidden(), c.castMoreHidden);
        EXPECT_EQ(p.connectSucceed_castMoreLabel->isHidden(), c.castMoreHidden);
        EXPECT_EQ(QuorviGlobal::getByomState(), c.cameraHidden ? -1 : 1);
    }
}

// --- teardown ------------------------------------------------------------------------------------------

struct TeardownCase {
    bool moderator;
    bool mirroring;
    bool castingPageShown;
    bool selfInitiated;
    int disconnectOperators;
};

class TeardownTable : public ConnectSucceedTest, public ::testing::WithParamInterface<TeardownCase> {};

TEST_P(TeardownTable, FarewellShellCallsAndDelayedCloses) {
    const TeardownCase c = GetParam();
    openSession(c.moderator);
    if (c.mirroring) startMirroring(c.castingPageShown);
    window.showNormal();

    if (c.selfInitiated) {
        page->connectSucceed_disconnectButtonClickAction();
    } else if (c.moderator) {
        moderatorPeer.pushMessage(QJsonObject{{"disconnectClient", 1}});
        ASSERT_TRUE(waitUntil([&] { return shell.disconnects > 0; }));
    } else {
        NotificationCenter::defaultCenter().post(kDeviceOfflineNotification,
                                                 QVariant::fromValue(Error{kDisconnectByReceiverDomain, 1, {}}));
        ASSERT_TRUE(waitUntil([&] { return shell.disconnects > 0; }));
    }

    EXPECT_EQ(shell.disconnects, c.disconnectOperators);
    // The receiver's disconnect ended the connection, and the cast with it: the window says so.
    const QString word = c.mirroring ? QVLocalized("Cast_ReceiverDisconnected") : QVLocalized("Connect_ReceiverDisconnected");
    EXPECT_EQ(noticeText(), c.selfInitiated ? QString() : word);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(notifier->shown.isEmpty()) << "the window in front says it already";
    EXPECT_FALSE(device->isConnect);
    EXPECT_TRUE(page->deviceAckTimeout);
    EXPECT_TRUE(page->isIniativeDisconnect);  // raised again after a receiver's disconnect
    EXPECT_FALSE(QuorviGlobal::getIsSupportMasterCon());
    EXPECT_FALSE(page->directCastRunning());
    EXPECT_FALSE(moderator.ackTimerActive());
    if (c.mirroring) {
        EXPECT_FALSE(page->isCast);
        EXPECT_FALSE(QuorviGlobal::getIsCasting());
        EXPECT_TRUE(waitUntil([&] { return peer.mirror.count("TEARDOWN") == 1; }));
    }
    // The direct-cast socket closes with the teardown.
    EXPECT_TRUE(waitUntil([&] { return !direct.hasClient(); }));

    // Control and moderator sockets stay for 0.25 s, so the farewells can leave.
    AsyncSocket* controlSocket = QVGlobalSocket::sharedInstance().socket();
    ASSERT_NE(controlSocket, nullptr);
    clock.advance(249);
    EXPECT_EQ(QVGlobalSocket::sharedInstance().socket(), controlSocket);
    EXPECT_EQ(control.openConnectionCount(), 1);
    clock.advance(1);
    EXPECT_EQ(QVGlobalSocket::sharedInstance().socket(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return control.openConnectionCount() == 0; }));
    if (c.moderator) {
        EXPECT_TRUE(waitUntil([&] { return !moderatorPeer.hasClient(); }));
    }

    // Every byte written before the close has arrived now.
    EXPECT_EQ(sentByeBye(control), !c.moderator);
    EXPECT_EQ(moderatorPeer.receivedWithKey("disconnect").size(), c.moderator && c.selfInitiated ? 1 : 0);

    // The camera closes at once and stops 0.3 s later.
    EXPECT_EQ(services->count("closeBYOM 1 1"), 1);
    EXPECT_EQ(services->count("quitBYOM"), 1);
    EXPECT_EQ(services->count("stopBYOM"), 0);
    clock.advance(50);
    EXPECT_EQ(services->count("teardownCam"), 1);
    EXPECT_EQ(services->count("stopBYOM"), 1);
    EXPECT_EQ(shell.disconnects, c.disconnectOperators);
    // The stopped cast lets its session socket go once the TEARDOWN has left.
    clock.advance(RTSP2::kDropSocketDelayMs);
    EXPECT_FALSE(page->isMirroring());
}

INSTANTIATE_TEST_SUITE_P(
    ModeratorMirroringInitiative, TeardownTable,
    ::testing::Values(TeardownCase{true, false, false, true, 1}, TeardownCase{true, false, false, false, 1},
                      TeardownCase{false, false, false, true, 1}, TeardownCase{false, false, false, false, 1},
                      TeardownCase{true, true, true, true, 2}, TeardownCase{true, true, true, false, 2},
                      TeardownCase{false, true, true, true, 2}, TeardownCase{true, true, false, true, 1},
                      TeardownCase{false, true, false, false, 1}));

// The receiver's ends of the connection, connected or casting: the page shown after them says
// which, until the user acts, and the desktop's notification says it too where the window was
// minimised (the teardown brings it up, where the user may not be looking). However often the
// receiver ends it, the connection ends once, with one word and no farewell to a receiver that
// has gone.
enum class ReceiverEnd {
    Disconnect,       // its "disconnectClient" on the moderator channel
    DisconnectBurst,  // three "disconnectClient" in one write
    Silence,          // 36 s without a word on the moderator channel
    // Silent with its packets dropped: each connect attempt times out, the last one just before
    // the tick that finds the 36 s of silence.
    SilenceWithTimedOutConnects,
};

struct ReceiverEndCase {
    ReceiverEnd end;
    bool mirroring;
    bool minimised;
    const char* key;
};

class ReceiverEnds : public ConnectSucceedTest, public ::testing::WithParamInterface<ReceiverEndCase> {};

TEST_P(ReceiverEnds, AreSaidOnTheWindowAndWhileMinimisedByTheDesktop) {
    const ReceiverEndCase c = GetParam();
    openSession(true);
    if (c.mirroring) startMirroring(true);
    window.showNormal();
    if (c.minimised) window.showMinimized();
    int offlinePosts = 0;
    ObserverScope watch(this);
    watch.add(QString::fromLatin1(kDeviceOfflineNotification), [&](const Notification&) { ++offlinePosts; });

    switch (c.end) {
    case ReceiverEnd::Silence:
        // The channel tries again every 7 s; only 36 s of silence end the connection.
        for (int second = 1; second <= 42; ++second) {
            clock.advance(1000);
            ASSERT_TRUE(waitUntil([&] { return !moderator.isReconnecting(); })) << "at " << second << " s";
            QCoreApplication::processEvents();
            if (second >= 36) continue;
            ASSERT_TRUE(device->isConnect) << "at " << second << " s";
            ASSERT_EQ(noticeText(), QString()) << "at " << second << " s";
        }
        break;
    case ReceiverEnd::SilenceWithTimedOutConnects:
        ASSERT_TRUE(waitUntil([&] { return moderatorPeer.hasClient() && !moderator.isReconnecting(); }));
        // Time runs on without a turn of the event loop, so no connect attempt can finish before
        // its 6 s are up. The attempts back off until the one made at 33 s times out at 39 s;
        // the tick at 40 s finds 36 s of silence, and that attempt's delayed check follows at 41 s.
        clock.advance(43000);
        break;
    case ReceiverEnd::Disconnect:
        moderatorPeer.pushMessage(QJsonObject{{"disconnectClient", 1}});
        break;
    case ReceiverEnd::DisconnectBurst:
        moderatorPeer.push(QByteArray("{\"disconnectClient\":1}\n").repeated(3));
        break;
    }
    ASSERT_TRUE(waitUntil([&] { return !device->isConnect; }));
    // Whatever else the ends queued has run.
    settle();
    EXPECT_EQ(offlinePosts, c.end == ReceiverEnd::DisconnectBurst ? 3 : 1);

    EXPECT_EQ(noticeText(), QVLocalized(c.key));
    EXPECT_EQ(TransientNotice::of(&window)->kind(), TransientNotice::Kind::Failed);
    EXPECT_FALSE(page->isCast);
    EXPECT_FALSE(QuorviGlobal::getIsCasting());
    // One teardown: the shell hears of it as for any one end (twice with the casting page shown).
    EXPECT_EQ(shell.disconnects, c.mirroring ? 2 : 1);
    if (c.minimised) {
        ASSERT_EQ(notifier->shown.size(), 1);
        EXPECT_EQ(notifier->shown[0].title, QVLocalized(c.key));
        EXPECT_EQ(notifier->shown[0].body, "Meeting Room 4");
    } else {
        EXPECT_TRUE(notifier->shown.isEmpty()) << "the window in front says it already";
    }
    // The word waits for the user: time alone does not take it away.
    clock.advance(TransientNotice::kShownMs * 3);
    EXPECT_EQ(noticeText(), QVLocalized(c.key));
    WidgetEvents::click(&window);
    EXPECT_EQ(noticeText(), QString());

    // The channels have closed meanwhile; every byte written before has arrived. A receiver
    // with a moderator gets no "sayByebye", and one that ended the connection no farewell.
    ASSERT_TRUE(waitUntil([&] { return control.openConnectionCount() == 0; })) << "the control channel closes";
    ASSERT_TRUE(waitUntil([&] { return !moderatorPeer.hasClient(); })) << "the moderator channel closes";
    EXPECT_FALSE(sentByeBye(control));
    if (c.end == ReceiverEnd::Disconnect || c.end == ReceiverEnd::DisconnectBurst) {
        EXPECT_TRUE(moderatorPeer.receivedWithKey("disconnect").isEmpty());
    }
    // A later end, the quit here, finds the receiver left: nothing more happens.
    NotificationCenter::defaultCenter().post(kStopBeforeAppWillExitNotification);
    settle();
    EXPECT_EQ(shell.disconnects, c.mirroring ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    DisconnectOrSilence, ReceiverEnds,
    ::testing::Values(ReceiverEndCase{ReceiverEnd::Disconnect, false, false, "Connect_ReceiverDisconnected"},
                      ReceiverEndCase{ReceiverEnd::Disconnect, false, true, "Connect_ReceiverDisconnected"},
                      ReceiverEndCase{ReceiverEnd::Disconnect, true, true, "Cast_ReceiverDisconnected"},
                      ReceiverEndCase{ReceiverEnd::DisconnectBurst, false, false, "Connect_ReceiverDisconnected"},
                      ReceiverEndCase{ReceiverEnd::DisconnectBurst, true, true, "Cast_ReceiverDisconnected"},
                      ReceiverEndCase{ReceiverEnd::Silence, false, false, "Connect_ReceiverSilent"},
                      ReceiverEndCase{ReceiverEnd::Silence, false, true, "Connect_ReceiverSilent"},
                      ReceiverEndCase{ReceiverEnd::Silence, true, false, "Cast_ReceiverSilent"},
                      ReceiverEndCase{ReceiverEnd::Silence, true, true, "Cast_ReceiverSilent"},
                      ReceiverEndCase{ReceiverEnd::SilenceWithTimedOutConnects, false, true,
                                      "Connect_ReceiverSilent"}));

// However the last connection's cast ended, the next connection's receiver asks for the keyboard
// and gets one window: nothing of the earlier casting page answers it. So too when the picker's
// Confirm starts a cast while the casting page of the one that stopped is still shown.
enum class EarlierEnd {
    ReceiversSilence,
    ReceiversDisconnect,
    UsersDisconnect,
    StopThenUsersDisconnect,
    PickerConfirmOverTheShownPage
};

class KeyboardRequestAfterAnEarlierCast : public ConnectSucceedTest,
                                          public ::testing::WithParamInterface<EarlierEnd> {
protected:
    // The cast as the page starts it, on a casting page of its own.
    void castFromThePage() {
        page->startMirror(device);
        ASSERT_TRUE(waitUntil([&] { return page->isMirroring(); })) << "the cast's session is up";
        ASSERT_NE(page->castViewController, nullptr);
        ASSERT_EQ(window.contentView(), page->castViewController);
    }
    static QList<KeyboardReqWindow*> shownKeyboardRequests() {
        QList<KeyboardReqWindow*> shown;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* k = qobject_cast<KeyboardReqWindow*>(w); k && k->isVisible()) shown << k;
        }
        return shown;
    }
    FakeAudioDevices audio;
};

TEST_P(KeyboardRequestAfterAnEarlierCast, OpensOneWindow) {
    audio.names = {QStringLiteral("speakers"), QString::fromLatin1(kDoraZivuvDeviceName)};
    audio.defaultName = QStringLiteral("speakers");
    audio.install();
    openSession(true);
    castFromThePage();
    window.showNormal();
    switch (GetParam()) {
    case EarlierEnd::ReceiversSilence:
        for (int second = 1; second <= 42 && device->isConnect; ++second) {
            clock.advance(1000);
            ASSERT_TRUE(waitUntil([&] { return !moderator.isReconnecting(); })) << "at " << second << " s";
            QCoreApplication::processEvents();
        }
        break;
    case EarlierEnd::ReceiversDisconnect:
        moderatorPeer.pushMessage(QJsonObject{{"disconnectClient", 1}});
        break;
    case EarlierEnd::UsersDisconnect:
        page->castViewController->cast_disconnectButton->click();
        break;
    case EarlierEnd::StopThenUsersDisconnect:
        page->castViewController->cast_stopButton->click();
        ASSERT_EQ(window.contentView(), page);
        page->connectSucceed_disconnectButton->click();
        break;
    case EarlierEnd::PickerConfirmOverTheShownPage: {
        FakeScreenRecordingPermission permission;
        permission.install();
        device->sendfileModel = 1;  // the moderator lets anyone cast
        // As a re-cast leaves it between one session's end and the next one's start: no cast,
        // its page still shown.
        QuorviGlobal::setIsRecasting(true);
        page->castManager->stopCastPack(false);
        page->castManager.reset();
        page->isCast = false;
        QuorviGlobal::setIsCasting(false);
        ASSERT_EQ(window.contentView(), page->castViewController);
        page->castMoreConfirmBtnClickAction();
        ASSERT_TRUE(waitUntil([&] { return page->isMirroring(); })) << "the picker's cast is up";
        ASSERT_EQ(window.contentView(), page->castViewController);
        settle();
        break;
    }
    }
    if (GetParam() != EarlierEnd::PickerConfirmOverTheShownPage) {
        ASSERT_TRUE(waitUntil([&] { return !device->isConnect; })) << "the connection ends";
        settle();

        // The next connection: the shell makes its page and lets the last one go.
        delete page;
        page = nullptr;
        openSession(true);
        castFromThePage();
    }
    ASSERT_TRUE(shownKeyboardRequests().isEmpty());
    NotificationCenter::defaultCenter().post(kToggleKeyboardViewerNotification);
    const QList<KeyboardReqWindow*> shown = shownKeyboardRequests();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown.first(), page->castViewController->keybodWindows);
    shown.first()->close();
}

INSTANTIATE_TEST_SUITE_P(EndedBy, KeyboardRequestAfterAnEarlierCast,
                         ::testing::Values(EarlierEnd::ReceiversSilence, EarlierEnd::ReceiversDisconnect,
                                           EarlierEnd::UsersDisconnect, EarlierEnd::StopThenUsersDisconnect,
                                           EarlierEnd::PickerConfirmOverTheShownPage));

TEST_F(ConnectSucceedTest, TeardownClosesTheSessionWindowsWithoutAnsweringThem) {
    // The shared windows outlive this test: the timers their buttons make must not come from
    // this test's clock, so the system clock runs here (only positive events are awaited).
    Clock::setCurrent(nullptr);
    openSession(true);
    auto& warn = MasterControlWarnWindowController::sharedInteractionTipWindow();
    auto& request = MasterControlRequestWindowController::sharedInteractionTipWindow();
    warn.masterConWarn_button->setObjectName(kCastInitiativeRequestId);
    request.masterConReq_confirmButton->setObjectName(kCastServerInviteCastId);
    request.masterConReq_confirmButton->setTitle("Accept the invitation");
    request.masterConReq_cancelButton->setTitle("Decline the invitation");
    QList<QWidget*> windows{&warn, &request, &GetPermissionWindowController::sharedGetPermissionWindow(),
                            &ReconnectingWindowController::sharedReconnectingWindow(),
                            &GetingLogsWindowController::sharedGetingLogsWindow()};
    for (QWidget* w : windows) w->show();
    QStringList answers;
    ObserverScope observers(&answers);
    for (const char* name : {kIniativeCancelRequestCastNotification, kCancelInviteCastNotification}) {
        observers.add(name, [&](const Notification& n) { answers << n.name; });
    }

    page->connectSucceed_disconnectButtonClickAction();
    for (QWidget* w : windows) EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
    EXPECT_TRUE(answers.isEmpty());
    EXPECT_EQ(request.masterConReq_confirmButton->title(), QVLocalized("ConfirmButton"));
    EXPECT_EQ(request.masterConReq_cancelButton->title(), QVLocalized("CancelButton"));
    EXPECT_TRUE(waitUntil([&] { return !moderatorPeer.hasClient(); }));
    EXPECT_TRUE(moderatorPeer.receivedWithKey("replyCastInvite").isEmpty());
    request.masterConReq_confirmButton->setObjectName(QString());
    warn.masterConWarn_button->setObjectName(QString());
}

// What may still wait for the user or the receiver when the session ends.
enum class Pending { MirroringRequest, FileShareRequest, Invitation, Preview, FileChooser, PickerWhileCasting };

class PendingAtTeardown : public ConnectSucceedTest, public ::testing::WithParamInterface<Pending> {};

TEST_P(PendingAtTeardown, NothingOfItIsShownSentOrLeftSetAfterwards) {
    FakeScreenRecordingPermission permission;
    permission.install();
    UserDefaults::standard().setString(QString::fromLatin1(kClientAutoAcceptKey), QStringLiteral("false"));
    QTemporaryDir dir;
    const QString file = dir.filePath("slides.pdf");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("pdf");
    }
    auto& warn = MasterControlWarnWindowController::sharedInteractionTipWindow();
    auto& request = MasterControlRequestWindowController::sharedInteractionTipWindow();
    LogCapture log;
    openSession(true);
    device->sendfileModel = 2;  // every request asks the moderator

    switch (GetParam()) {
    case Pending::MirroringRequest:
    case Pending::FileShareRequest: {
        const char* id = GetParam() == Pending::MirroringRequest ? kCastInitiativeRequestId : kFileShareInitiativeRequestId;
        page->requestModeratorPermission(7, QString::fromLatin1(id));
        ASSERT_TRUE(warn.isVisible());
        ASSERT_TRUE(waitUntil([&] { return moderatorPeer.receivedWithKey("requestCast").size() == 1; }));
        break;
    }
    case Pending::Invitation:
        moderatorPeer.pushMessage(QJsonObject{{"inviteCast", "Room 2"}});
        ASSERT_TRUE(waitUntil([&] { return request.isVisible(); }));
        ASSERT_EQ(request.masterConReq_confirmButton->objectName(), kCastServerInviteCastId);
        break;
    case Pending::Preview:
        page->startIfpOperator(1, Showing::AtUsersAsking);
        ASSERT_EQ(QuorviGlobal::getIsHostPreview(), 1);
        break;
    case Pending::FileChooser:
        page->shareFileItemsPack();
        ASSERT_TRUE(page->shareFilePanel && page->shareFilePanel->isVisible());
        break;
    case Pending::PickerWhileCasting: {
        startMirroring(false);
        // The pointer rests on the button that opened it: a change of focus leaves it open.
        QToolButton* button = page->connectSucceed_castMoreBtn;
        ASSERT_TRUE(button->isVisible());
        button->click();
        ASSERT_TRUE(picker.isVisible());
        QCursor::setPos(button->mapToGlobal(button->rect().center()));
        break;
    }
    }

    page->cast_disConnectOperator();
    // A chooser still open would let the user pick the file now.
    if (QFileDialog* chooser = page->shareFilePanel; chooser && chooser->isVisible()) {
        chooser->setDirectory(dir.path());
        chooser->selectFile(file);
        static_cast<QDialog*>(chooser)->accept();
    }
    // So would a picker: its Confirm would go to the page that has ended.
    EXPECT_FALSE(picker.isVisible());
    if (picker.isVisible()) picker.confirmBtnClickAction();
    // The channels close after what was written before them: all of it has arrived then.
    clock.advance(250);
    ASSERT_TRUE(waitUntil([&] { return control.openConnectionCount() == 0 && !moderatorPeer.hasClient(); }));
    // Once the teardown's own delayed steps (the last: 3 s for the control channel's close) and
    // the 3 s preview guards are done, nothing of the session waits on the clock any more ...
    clock.advance(3250);
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(clock.pendingCount(), 0);
    // ... and when every wait of the session (11 s at most) would have run out, nothing came of it.
    clock.advance(8000);
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();

    EXPECT_FALSE(warn.isVisible()) << warn.masterConWarn_button->objectName().toStdString();
    EXPECT_FALSE(request.isVisible());
    EXPECT_FALSE(log.contains("replyCastInvite"));
    EXPECT_TRUE(moderatorPeer.receivedWithKey("replyCastInvite").isEmpty());
    EXPECT_TRUE(page->pendingModeratorRequest().isEmpty());
    EXPECT_EQ(QuorviGlobal::getIsHostPreview(), 0);
    EXPECT_FALSE(page->shareFilePanel && page->shareFilePanel->isVisible());
    EXPECT_TRUE(QuorviGlobal::getSharedFilePath().isEmpty());
    EXPECT_FALSE(QuorviGlobal::ignoreMouseView() && QuorviGlobal::ignoreMouseView()->isVisible());
    for (const auto& r : control.requests()) EXPECT_NE(r.command, "Openfile");
    EXPECT_FALSE(page->isCast || page->isMirroring() || QuorviGlobal::getIsCasting());
    EXPECT_EQ(shell.disconnects, 1);

    warn.masterConWarn_button->setObjectName(QString());
    request.masterConReq_confirmButton->setObjectName(QString());
}

std::string pendingName(const ::testing::TestParamInfo<Pending>& info) {
    const char* names[] = {"MirroringRequest", "FileShareRequest", "Invitation", "Preview", "FileChooser",
                           "PickerOpenWhileCasting"};
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Waiting, PendingAtTeardown,
                         ::testing::Values(Pending::MirroringRequest, Pending::FileShareRequest, Pending::Invitation,
                                           Pending::Preview, Pending::FileChooser, Pending::PickerWhileCasting),
                         pendingName);

TEST_F(ConnectSucceedTest, ReconnectWithinTheCloseDelaySurvivesTheOldSessionsTimers) {
    openSession(true);
    page->connectSucceed_disconnectButtonClickAction();
    ASSERT_TRUE(waitUntil([&] { return moderatorPeer.receivedWithKey("disconnect").size() == 1; }));
    ASSERT_EQ(shell.disconnects, 1);

    // 0.1 s later the user connects to the receiver again and the shell makes a new page.
    clock.advance(100);
    ConnectSucceedViewController* old = page;
    old->setConnectSucceedDelegate(nullptr);
    openSession(true);
    AsyncSocket* newControl = QVGlobalSocket::sharedInstance().socket();
    AsyncSocket* newModerator = moderator.tcpSocket();

    // The old session's timers fall due: they close the old sockets only.
    clock.advance(400);
    EXPECT_EQ(QVGlobalSocket::sharedInstance().socket(), newControl);
    EXPECT_EQ(moderator.tcpSocket(), newModerator);
    EXPECT_TRUE(waitUntil([&] { return control.openConnectionCount() == 1; }));
    EXPECT_TRUE(moderatorPeer.hasClient());
    EXPECT_TRUE(direct.hasClient());
    EXPECT_EQ(services->count("teardownCam"), 0);  // the new session's camera keeps running
    EXPECT_EQ(services->count("startBYOM " + kReceiverIp), 2);

    // The new session still works: its heartbeat and moderator messages go out.
    const int beats = int(direct.requests().size());
    clock.advance(1000);
    EXPECT_TRUE(waitUntil([&] { return direct.requests().size() > beats; }));
    delete old;
}

// --- notifications and system events ------------------------------------------------------------------

// Records which handler each notification reached.
class RoutingPage : public ConnectSucceedViewController {
public:
    using ConnectSucceedViewController::ConnectSucceedViewController;
    QStringList hits;
    void iniativeCancelRequestCast() override { hits << "iniativeCancelRequestCast"; }
    void iniativeCancelFullScreen() override { hits << "iniativeCancelFullScreen"; }
    void iniativeCancelRequestIfp() override { hits << "iniativeCancelRequestIfp"; }
    void ifpWindowWillClose() override { hits << "ifpWindowWillClose"; }
    void confirmInviteCast() override { hits << "confirmInviteCast"; }
    void cancelInviteCast() override { hits << "cancelInviteCast"; }
    void changeAspectAtCasting() override { hits << "changeAspectAtCasting"; }
    void iniativeCancelRequestFileShare() override { hits << "iniativeCancelRequestFileShare"; }
    void tvMirrorModelChange() override { hits << "tvMirrorModelChange"; }
    void multiScreenChange() override { hits << "multiScreenChange"; }
    void castStatusChange() override { hits << "castStatusChange"; }
    void mirrorControlChange() override { hits << "mirrorControlChange"; }
    void replyClientInfo() override { hits << "replyClientInfo"; }
    void replyCastRequest(const QVariant& o) override { hits << "replyCastRequest " + o.toString(); }
    void inviteCast(const QVariant& o) override { hits << "inviteCast " + o.toString(); }
    void cancelCastInvite() override { hits << "cancelCastInvite"; }
    void reportInfo() override { hits << "reportInfo"; }
    void requestShareFile(const QVariant& o) override { hits << "requestShareFile " + o.toString(); }
    void replySafeModeCastRequest(const QVariant& o) override { hits << "replySafeModeCastRequest " + o.toString(); }
    void judgeIfpReconnect() override { hits << "judgeIfpReconnect"; }
    void startIfpOperator(qint64 type, Showing) override { hits << QStringLiteral("startIfpOperator %1").arg(type); }
};

TEST_F(ConnectSucceedTest, SessionNotificationsReachTheirHandlersAndStopWithThePage) {
    connectedReceiver(false);
    auto* routed = new RoutingPage(ConnectSucceedServices{});
    routed->connectSucceed_initListen();
    const QList<QPair<QString, QString>> table = {
        {"iniativeCancelRequestCast", "iniativeCancelRequestCast"},
        {"iniativeCancelFullScreen", "iniativeCancelFullScreen"},
        {"iniativeCancelRequestIfp", "iniativeCancelRequestIfp"},
        {"ifpWindowWillClose", "ifpWindowWillClose"},
        {"confirmInviteCast", "confirmInviteCast"},
        {"cancelInviteCast", "cancelInviteCast"},
        {"changeAspectAtCasting", "changeAspectAtCasting"},
        {"iniativeCancelRequestFileShare", "iniativeCancelRequestFileShare"},
        {"TVMirrorModeChange", "tvMirrorModelChange"},
        {"MultiScreenModelChange", "multiScreenChange"},
        {"castStatusChange", "castStatusChange"},
        {"mirrorControlChange", "mirrorControlChange"},
        {"replyClientInfo", "replyClientInfo"},
        {"replyCastRequest", "replyCastRequest x"},
        {"inviteCast", "inviteCast x"},
        {"cancelCastInvite", "cancelCastInvite"},
        {"reportInfo", "reportInfo"},
        {"requestShareFile", "requestShareFile x"},
        {"replySafeModeCastRequest", "replySafeModeCastRequest x"},
        {"ConnectManageConnectSuc", "judgeIfpReconnect"},
    };
    for (const auto& [name, handler] : table) {
        routed->hits.clear();
        NotificationCenter::defaultCenter().post(name, QStringLiteral("x"));
        EXPECT_EQ(routed->hits, QStringList{handler}) << name.toStdString();
    }
    delete routed;
    for (const auto& [name, handler] : table) {
        EXPECT_EQ(NotificationCenter::defaultCenter().observerCount(name), 0) << name.toStdString();
    }
}

TEST_F(ConnectSucceedTest, CastModeChangeIsStoredAndLeavesTheWaitingRoomFirst) {
    openSession(true);
    struct Case {
        qint32 stored;
        qint32 waiting;
        QVariant posted;
        qint32 expectedMode;
        bool leavesWaitingRoom;
    };
    const Case cases[] = {
        {1, 0, 2, 2, false}, {4, 1, 1, 1, true}, {4, 0, 0, 0, false}, {2, 1, 4, 4, false},
        {1, 0, QVariant(), 1, false},  // no mode given: nothing stored
    };
    int exits = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stored " << c.stored << " waiting " << c.waiting);
        device->sendfileModel = c.stored;
        device->waitStaus = c.waiting;
        window.setContentView(new QWidget);
        NotificationCenter::defaultCenter().post(kCastModeChangeNotification, c.posted);
        EXPECT_EQ(device->sendfileModel, c.expectedMode);
        if (c.leavesWaitingRoom) {
            ++exits;
            EXPECT_EQ(device->waitStaus, 0);
            EXPECT_EQ(window.contentView(), page);
        }
    }
    EXPECT_TRUE(waitUntil([&] { return moderatorPeer.receivedWithKey("exitWait").size() == exits; }));
}

TEST_F(ConnectSucceedTest, ChangedClientNameIsReportedAgain) {
    openSession(true);
    ASSERT_TRUE(waitUntil([&] { return moderatorPeer.receivedWithKey("reportClientInfo").size() == 1; }));
    UserDefaults::standard().setString(QStringLiteral("QuorviMacClientName"), QStringLiteral("Renamed Mac"));
    NotificationCenter::defaultCenter().post(kSendClientInformationNotification);
    ASSERT_TRUE(waitUntil([&] { return moderatorPeer.receivedWithKey("reportClientInfo").size() == 2; }));
    EXPECT_TRUE(QJsonDocument(moderatorPeer.receivedWithKey("reportClientInfo").last()).toJson().contains("Renamed Mac"));
}

TEST_F(ConnectSucceedTest, QuitTearsTheSessionDown) {
    openSession(true);
    NotificationCenter::defaultCenter().post(kStopBeforeAppWillExitNotification);
    EXPECT_EQ(shell.disconnects, 1);
    EXPECT_TRUE(waitUntil([&] { return moderatorPeer.receivedWithKey("disconnect").size() == 1; }));
}

TEST_F(ConnectSucceedTest, SleepStopsMirroringButKeepsTheConnection) {
    openSession(true);
    startMirroring(true);
    sleep->sleep();
    EXPECT_FALSE(page->isCast);
    EXPECT_FALSE(QuorviGlobal::getIsCasting());
    EXPECT_EQ(window.contentView(), page);
    EXPECT_TRUE(waitUntil([&] { return peer.mirror.count("TEARDOWN") == 1; }));
    clock.advance(RTSP2::kDropSocketDelayMs);
    EXPECT_FALSE(page->isMirroring());
    sleep->wake();
    EXPECT_EQ(shell.disconnects, 0);
    EXPECT_TRUE(device->isConnect);
    EXPECT_TRUE(moderatorPeer.hasClient());
    EXPECT_NE(QVGlobalSocket::sharedInstance().socket(), nullptr);
    EXPECT_TRUE(page->directCastRunning());
}

TEST_F(ConnectSucceedTest, PreviewOrderedByTheModeratorStartsHalfASecondAfterTheWindowBecomesActive) {
    connectedReceiver(false);
    RoutingPage routed{ConnectSucceedServices{}};
    routed.connectSucceed_initListen();
    routed.windowDidShow(&window);
    clock.advance(1000);
    EXPECT_TRUE(routed.hits.isEmpty());  // nothing waits for the window

    routed.isNeedEnterPreview = true;
    QWidget other;
    routed.windowDidShow(&other);
    clock.advance(1000);
    EXPECT_TRUE(routed.hits.isEmpty());  // another window becoming active does not count

    routed.windowDidShow(&window);
    clock.advance(499);
    EXPECT_TRUE(routed.hits.isEmpty());
    clock.advance(1);
    EXPECT_EQ(routed.hits, QStringList{"startIfpOperator 2"});
    EXPECT_FALSE(routed.isNeedEnterPreview);
}

TEST_F(ConnectSucceedTest, QuittingWithTheMainWindowTakesThePageWhileTheWindowIsWhole) {
    connectedReceiver(false);
    auto* main = new Window;
    QuorviGlobal::setOnlyWindow(main);
    QPointer<ConnectSucceedViewController> connected = new ConnectSucceedViewController(ConnectSucceedServices{});
    main->setContentView(connected);
    connected->connectSucceed_initListen();  // watches the main window
    // At quit the main window goes with its pages; the page lets go of the window as it goes.
    delete main;
    EXPECT_TRUE(connected.isNull());
    QuorviGlobal::setOnlyWindow(&window);
}

// --- the receiver's direct-cast commands ----------------------------------------------------------------------

struct DirectCastCase {
    qint64 command;
    bool mirroringBefore;
    bool mirroringAfter;
};

class DirectCastCommandTable : public ConnectSucceedTest, public ::testing::WithParamInterface<DirectCastCase> {};

TEST_P(DirectCastCommandTable, ReceiverStartsAndStopsMirroring) {
    const DirectCastCase c = GetParam();
    FakeAudioDevices audio;
    audio.names = {QStringLiteral("Speakers"), QString::fromLatin1(kDoraZivuvDeviceName)};
    audio.defaultName = QStringLiteral("Speakers");
    audio.install();
    openSession(true);
    window.show();
    if (c.mirroringBefore) {
        startMirroring(false);
        window.showMinimized();
    }
    const int setups = peer.mirror.count("SET_PARAMETER");
    // The connection's first data is never read for commands: the answers to two heartbeats
    // go first, so the command lands in a heartbeat's read. The page must have read the first
    // answer on its own before the command goes: a busy reader would take the answers and the
    // command as one first chunk.
    LogCapture log;
    direct.answerHeartbeats = true;
    for (int n = 1; n <= 2; ++n) {
        clock.advance(1000);
        ASSERT_TRUE(waitUntil([&] { return direct.requests().size() == n; }));
    }
    ASSERT_TRUE(waitUntil([&] { return log.contains("first data of the connection"); }));
    direct.push(QStringLiteral("{\"command\":%1}").arg(c.command).toUtf8());
    if (c.mirroringAfter) {
        ASSERT_TRUE(waitUntil([&] { return page->isMirroring() && peer.mirror.count("SET_PARAMETER") > setups; }));
        EXPECT_TRUE(page->isCast);
        ASSERT_NE(page->castViewController, nullptr);
        EXPECT_EQ(window.contentView(), page->castViewController);
        EXPECT_EQ(audio.defaultName, kDoraZivuvDeviceName);
    } else if (c.mirroringBefore) {
        ASSERT_TRUE(waitUntil([&] { return !page->isCast; }));
        EXPECT_TRUE(waitUntil([&] { return peer.mirror.count("TEARDOWN") == 1; }));
        EXPECT_FALSE(QuorviGlobal::getIsCasting());
        EXPECT_EQ(window.contentView(), page);
        // The receiver ended it: the window stays minimised, the page and the desktop say so.
        EXPECT_TRUE(window.isMinimized());
        EXPECT_EQ(noticeText(), QVLocalized("Cast_ReceiverEnded"));
        ASSERT_EQ(notifier->shown.size(), 1);
        EXPECT_EQ(notifier->shown.first().title, QVLocalized("Cast_ReceiverEnded"));
        EXPECT_EQ(notifier->shown.first().body, "Meeting Room 4");
    } else {
        ASSERT_TRUE(waitUntil([&] { return log.contains("nothing to stop"); }));
        EXPECT_FALSE(page->isCast);
        EXPECT_EQ(page->castManager, nullptr);
    }
    if (!c.mirroringBefore || c.mirroringAfter) {
        EXPECT_EQ(noticeText(), QString()) << "nothing ended";
        EXPECT_TRUE(notifier->shown.isEmpty());
    }
    audio.uninstall();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DirectCastCommandTable,
    ::testing::Values(DirectCastCase{768, false, true}, DirectCastCase{768, true, false},
                      DirectCastCase{769, true, false}, DirectCastCase{769, false, false}),
    [](const ::testing::TestParamInfo<DirectCastCase>& info) {
        return QStringLiteral("Command%1%2").arg(info.param.command)
            .arg(info.param.mirroringBefore ? "WhileMirroring" : "WhileIdle").toStdString();
    });

TEST_F(ConnectSucceedTest, DirectCastCommandAfterTheTeardownIsIgnored) {
    openSession(true);
    page->cast_disConnectOperator();
    LogCapture log;
    page->directCastCommand(kDirectCastStartCommand);
    EXPECT_TRUE(log.contains("after the session ended"));
    EXPECT_FALSE(page->isCast);
    EXPECT_EQ(page->castManager, nullptr);
}

TEST_F(ConnectSucceedTest, SignalImageReachesTheCastingPageEvenWhenHidden) {
    openSession(false);
    page->setSignalImage(QStringLiteral("ic_signal_yellow"));
    EXPECT_EQ(page->signalImageName(), "ic_signal_yellow");
    page->castViewController = new CastViewController;
    page->castViewController->hide();
    const qint64 before = page->castViewController->cast_signalImage->pixmap().cacheKey();
    page->setSignalImage(QStringLiteral("ic_signal_red"));
    EXPECT_NE(page->castViewController->cast_signalImage->pixmap().cacheKey(), before);
    EXPECT_FALSE(page->castViewController->cast_signalImage->pixmap().isNull());
    delete page->castViewController.data();
}

// Replies come about once a second, mostly with the picture already shown: a label drawn anew
// each time would be a change of the screen for a cast to capture and encode every second.
TEST_F(ConnectSucceedTest, TheSameSignalImageAgainLeavesTheLabelsAlone) {
    openSession(false);
    page->setSignalImage(QStringLiteral("ic_signal_yellow"));
    const qint64 shown = page->connectSucceed_signalImage->pixmap().cacheKey();
    page->setSignalImage(QStringLiteral("ic_signal_yellow"));
    EXPECT_EQ(page->connectSucceed_signalImage->pixmap().cacheKey(), shown);

    // A casting page made since gets the picture with the next reply, though its name is the same.
    page->castViewController = new CastViewController;
    page->castViewController->hide();
    page->setSignalImage(QStringLiteral("ic_signal_yellow"));
    QLabel* casting = page->castViewController->cast_signalImage;
    EXPECT_FALSE(casting->pixmap().isNull());
    const qint64 castingShown = casting->pixmap().cacheKey();
    page->setSignalImage(QStringLiteral("ic_signal_yellow"));
    EXPECT_EQ(casting->pixmap().cacheKey(), castingShown);
    EXPECT_EQ(page->connectSucceed_signalImage->pixmap().cacheKey(), shown);

    // Another picture reaches both.
    page->setSignalImage(QStringLiteral("ic_signal_red"));
    EXPECT_NE(page->connectSucceed_signalImage->pixmap().cacheKey(), shown);
    EXPECT_NE(casting->pixmap().cacheKey(), castingShown);
    EXPECT_EQ(page->signalImageName(), "ic_signal_red");
    delete page->castViewController.data();
}

TEST_F(ConnectSucceedTest, SavesThePageForALook) {
    LanguageManager::sharedManager().setLanguage("en");
    device = connectedReceiver(true);
    window.resize(720, 520);
    ConnectSucceedViewController* shown = makePage();
    window.setContentView(shown);
    shown->connectSucceed_initViewLabel();
    EXPECT_FALSE(WidgetEvents::savePicture(&window, "connected_page").isEmpty());

    device->mDevicename = QString();
    QuorviGlobal::setIsConnectByIp(true);
    ConnectSucceedViewController* byIp = makePage();
    window.setContentView(byIp);
    byIp->connectSucceed_initViewLabel();
    EXPECT_FALSE(WidgetEvents::savePicture(&window, "connected_page_address_only").isEmpty());
    // Texts come from the string table, not the keys.
    EXPECT_NE(shown->connectSucceed_castButton->text(), "ConnectSucceed_CastButton");
    EXPECT_FALSE(shown->connectSucceed_castButton->text().isEmpty());
}

// In a right-to-left language (mirrored) and in two with long words, for a person to look at.
TEST_F(ConnectSucceedTest, SavesThePageInOtherLanguagesForALook) {
    device = connectedReceiver(true);
    window.resize(720, 520);
    for (const QString code : {"ar", "de", "ru"}) {
        LanguageManager::sharedManager().setLanguage(code);
        ConnectSucceedViewController* shown = makePage();
        window.setContentView(shown);
        shown->connectSucceed_initViewLabel();
        EXPECT_EQ(shown->layoutDirection(), code == "ar" ? Qt::RightToLeft : Qt::LeftToRight) << code.toStdString();
        EXPECT_FALSE(WidgetEvents::savePicture(&window, "connected_page_" + code).isEmpty());
        // The header is placed by hand: mirrored, the caption stands before the name on the right and
        // the disconnect button on the left.
        const bool rtl = code == "ar";
        const int mid = shown->connectSucceed_disconnectButton->parentWidget()->width() / 2;
        EXPECT_EQ(shown->connectSucceed_connectToLable->x() > shown->connectSucceed_connectDeviceName->x(), rtl);
        EXPECT_EQ(shown->connectSucceed_disconnectButton->x() < mid, rtl);
        // The signal image follows the address's text, on its left when mirrored.
        const QLabel* ip = shown->connectSucceed_connectDeviceIp;
        const QRect signal = shown->connectSucceed_signalImage->geometry();
        const int textWidth = ip->fontMetrics().horizontalAdvance(ip->text());
        if (rtl) EXPECT_LT(signal.right(), ip->geometry().right() - textWidth);
        else EXPECT_GT(signal.left(), ip->geometry().left() + textWidth);
        // A Latin receiver name starts at the leading edge, as the caption does.
        EXPECT_EQ(shown->connectSucceed_connectDeviceName->alignment() & Qt::AlignHorizontal_Mask,
                  (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute);
        // Long titles keep a margin inside their buttons.
        for (FlatButton* b : {shown->connectSucceed_castButton, shown->connectSucceed_ifpButton})
            EXPECT_LE(b->fontMetrics().horizontalAdvance(b->title()) + 32, b->width()) << b->title().toStdString();
    }
    LanguageManager::sharedManager().setLanguage("en");
}

}  // namespace
