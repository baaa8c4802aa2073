// Mirroring from the connected page: the gates in front of a start, the start and every way a
// cast ends, pause, full screen, the session's status codes with the automatic re-cast, and the
// casting page.
#include "SessionTestSupport.h"
#include "cast/AudioOutputSwitching.h"
#include "cast/AudioStream.h"
#include "cast/CastManager.h"
#include "cast/CastMoreListManager.h"
#include "cast/CastTestSupport.h"
#include "cast/RTSP2.h"
#include "cast/RemoteController.h"
#include "cast/VideoSockListManager.h"
#include "cast/VirtualOutputLifetime.h"
#include "core/CastSource.h"
#include "core/ConnectManage.h"
#include "core/DataManage.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "peers/FakeAudioSink.h"
#include "peers/FakeMirrorReceiver.h"
#include "peers/FakeModerator.h"
#include "peers/FakeVideoSink.h"
#include "platform/Paths.h"
#include "platform/QVVirtualDisplayManager.h"
#include "platform/StatusItem.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualAudioDevice.h"
#include "platform/Window.h"
#include "platform/fake/FakeAudioDevices.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeDesktopNotifier.h"
#include "platform/fake/FakeDisplaySleepInhibitor.h"
#include "platform/fake/FakeInputInjector.h"
#include "platform/fake/FakeKeyboardViewer.h"
#include "platform/fake/FakeScreenRecordingPermission.h"
#include "platform/fake/FakeVirtualDisplay.h"
#include "platform/linux/PortalScreenCapture.h"
#include "platform/linux/PulseAudioDevices.h"
#include "session/CastMoreWindowController.h"
#include "session/CastStatusItem.h"
#include "session/CastViewController.h"
#include "session/MasterControlRequestWindowController.h"
#include "support/HeadlessWaylandStack.h"
#include "support/LoopStalls.h"
#include "support/PrivatePulseServer.h"
#include "support/Settle.h"
#include "support/TestSupport.h"
#include "support/WidgetEvents.h"
#include "ui/FlatButton.h"
#include "ui/GetPermissionWindowController.h"
#include "ui/KeyboardReqWindow.h"
#include "ui/MasterControlWarnWindowController.h"
#include "ui/PageSettingsMenu.h"
#include "ui/ReconnectingWindowController.h"
#include "ui/TransientNotice.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QNetworkDatagram>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QTcpServer>
#include <QTextDocumentFragment>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QToolButton>
#include <QToolTip>
#include <QUdpSocket>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <gtest/gtest.h>

using namespace sessiontest;

namespace {

const QString kMirroringReceiverIp = QStringLiteral("127.0.0.2");
const QString kSpeakers = QStringLiteral("alsa_output.speakers");

// The connected page with the moderator's side recorded instead of shown.
class RecordingPage : public ConnectSucceedViewController {
public:
    using ConnectSucceedViewController::ConnectSucceedViewController;
    QStringList warnings;
    int waitingRoomEntries = 0;
    int tipTimeouts = 0;
    int fileShares = 0;
    void creatWarnWindow(const QString&, const QString&, const QString& identifier, Showing) override { warnings << identifier; }
    void enterWaitingRoomStatePack() override { ++waitingRoomEntries; }
    void closeInteractionTipWindow() override { ++tipTimeouts; }
    void stopInteractionTipWindowTimer() override {
        if (interactionTipWindowTimer) interactionTipWindowTimer->stop();
    }
    void fileShareButtonClickPack() override { ++fileShares; }
};

class MirroringTest : public ::testing::Test {
public:
    void SetUp() override {
        clock.install();
        QuorviGlobal::setOnlyWindow(&window);
        LanguageManager::sharedManager().setLanguage("en");
        audio.names = {kSpeakers, QString::fromLatin1(kDoraZivuvDeviceName)};
        audio.defaultName = kSpeakers;
        audio.install();
        permission.install();
        display->addOnApplyId = 8;
        window.resize(720, 520);
        window.show();

        device = std::make_shared<Device>();
        device->mHostIp = kMirroringReceiverIp;
        device->mDevicename = QStringLiteral("Meeting Room 4");
        device->mServer_features = FeatureBits::kAcceptsMirroring | FeatureBits::kModeratorChannel;
        device->isConnect = true;
        device->sendfileModel = 1;
        device->castStatus = 1;
        DataManage::sharedDataManage().curConnectDevice = device;

        ASSERT_TRUE(moderatorPeer.isListening());
        moderator.CreateSocket(kMirroringReceiverIp, moderatorPeer.port());
        ASSERT_TRUE(waitUntil([&] { return moderatorPeer.hasClient(); }));

        ConnectSucceedServices s;
        s.moderator = &moderator;
        s.displayHold = hold;
        s.keyboardViewer = keyboard;
        s.notifier = notifier;
        s.virtualDisplayManager = &displays;
        s.castOptions = [this] { return castOptions(); };
        s.castMoreWindow = [this] { return &picker; };
        page = new RecordingPage(s);
        page->isSupportMasterControl = true;
        QuorviGlobal::setIsSupportMasterCon(true);
        window.setContentView(page);
    }
    void TearDown() override {
        ReconnectingWindowController::sharedReconnectingWindow().close();
        GetPermissionWindowController::sharedGetPermissionWindow().close();
        delete page;
        settle();
        DataManage::sharedDataManage().curConnectDevice.reset();
    }

    CastManagerOptions castOptions() {
        const auto peerFor = [this](const DevicePtr& d) -> MirrorPeer& {
            return secondPeer && d->mHostIp == secondPeer->mirror.address().toString() ? *secondPeer : peer;
        };
        CastManagerOptions o = TestCast{peerFor, &socks, &more, &injector, &displays}.options();
        o.facts.atLeast10_14 = true;
        o.facts.atLeast12_3 = true;
        o.facts.cpuBrand = QStringLiteral("Intel");
        o.sourceFactory = [this](qint64, QVVirtualDisplayManager*, bool isVirtual) {
            CastCaptureSource s;
            virtualSources += isVirtual ? 1 : 0;
            // Without a source a cast opens no session, so no report comes but the test's own.
            if (!withSessions) return s;
            auto source = std::make_shared<casttest::TestSource>(ScreenSourceKind::Sck, QSize(320, 240), &socks, &more);
            sources << source;
            s.sck = source;
            return s;
        };
        ++casts;
        return o;
    }

    // The cast button, through the virtual display when the source is the extended display.
    void startCast() {
        page->connectSucceed_castButtonClickAction();
        ASSERT_TRUE(waitUntil([&] { return page->isCast; }));
        if (withSessions) {
            ASSERT_TRUE(waitUntil([&] { return page->isMirroring(); }));
        }
    }

    QString reconnectText() const {
        return ReconnectingWindowController::sharedReconnectingWindow().reconnecting_tipContext->text();
    }
    bool reconnectShown() const { return ReconnectingWindowController::sharedReconnectingWindow().isVisible(); }

    // The word on the main window while it is shown; empty when none is.
    QString noticeText() const {
        const TransientNotice* notice = TransientNotice::of(&window);
        return notice && notice->isVisible() ? notice->text() : QString();
    }
    // A second room, Room 5 at 127.0.0.3, listed in the picker beside the connected one.
    void listSecondRoom() {
        auto second = std::make_shared<Device>();
        second->mHostIp = QStringLiteral("127.0.0.3");
        second->mDevicename = QStringLiteral("Room 5");
        picker.receiveDeviceList({device, second}, 0);
    }
    // Ticks (or unticks) the second room in the picker and confirms the choice.
    void tickSecondRoom() {
        picker.selectBtnClickAction("127.0.0.3");
        page->castMoreConfirmBtnClickAction();
    }
    // The status item, on a menu of the test's, following the cast.
    void installStatusItem() {
        trayMenu = std::make_unique<QMenu>();
        QuorviGlobal::initStatusItem(trayMenu.get());
        CastStatusItem::install();
    }
    // The status item's text once the main thread has caught up with the state.
    QString trayTip() const {
        settle();
        return QuorviGlobal::statusItem()->toolTip();
    }

    FakeClock clock;
    TempHome home;
    Window window;
    FakeAudioDevices audio;
    FakeScreenRecordingPermission permission;
    std::shared_ptr<FakeDisplaySleepInhibitor> hold = std::make_shared<FakeDisplaySleepInhibitor>();
    std::shared_ptr<FakeKeyboardViewer> keyboard = std::make_shared<FakeKeyboardViewer>();
    std::shared_ptr<FakeDesktopNotifier> notifier = std::make_shared<FakeDesktopNotifier>();
    FakeVirtualDisplay* display = new FakeVirtualDisplay;
    QVVirtualDisplayManager displays{std::unique_ptr<QVVirtualDisplayBackend>(display)};
    FakeModerator moderatorPeer{kMirroringReceiverIp};
    ConnectManage moderator;
    MirrorPeer peer{kMirroringReceiverIp};
    // A second receiver for cast-more, when a test makes one.
    std::unique_ptr<MirrorPeer> secondPeer;
    VideoSockListManager socks;
    CastMoreListManager more;
    FakeInputInjector injector;
    CastMoreWindowController picker{&more, &DataManage::sharedDataManage(), nullptr};
    QList<std::shared_ptr<casttest::TestSource>> sources;
    int virtualSources = 0;
    // Off: casts open no session to the receiver and every status is the test's.
    bool withSessions = true;
    int casts = 0;
    DevicePtr device;
    RecordingPage* page = nullptr;
    std::unique_ptr<QMenu> trayMenu;
};

// --- the start ---------------------------------------------------------------------------------------------

TEST_F(MirroringTest, CastButtonStartsTheCastAndShowsTheCastingPage) {
    startCast();
    EXPECT_EQ(casts, 1);
    EXPECT_TRUE(QuorviGlobal::getIsCasting());
    EXPECT_EQ(audio.defaultName, kDoraZivuvDeviceName);
    EXPECT_EQ(QuorviGlobal::getDefaultAudioId(), kSpeakers);
    EXPECT_TRUE(hold->isHeld());
    EXPECT_EQ(hold->lastReason, "Yonterra is casting");
    EXPECT_TRUE(window.isMinimized());
    ASSERT_NE(page->castViewController, nullptr);
    EXPECT_EQ(window.contentView(), page->castViewController);
    EXPECT_EQ(page->castViewController->cast_connectDeviceName->text(), "Meeting Room 4");
    EXPECT_EQ(page->castViewController->cast_connectDeviceIp->text(), kMirroringReceiverIp);
    ASSERT_TRUE(waitUntil([&] { return peer.mirror.count("SET_PARAMETER") >= 1; }));
}

TEST_F(MirroringTest, ExtendedDisplaySourceMakesTheVirtualDisplayFirstAndFailureStartsNothing) {
    QuorviGlobal::setCastSourceType(kCastSourceExtendedDisplay);
    startCast();
    EXPECT_EQ(display->created.load(), 1);
    EXPECT_EQ(virtualSources, 1);
    page->cast_stopCastOperator();
    EXPECT_EQ(display->destroyed.load(), 1);

    // A display the system refuses: a log line, no cast, the user may press again.
    display->createSucceeds = false;
    page->connectSucceed_castButtonClickAction();
    clock.advance(5000);
    settle();
    EXPECT_FALSE(page->isCast);
    EXPECT_EQ(casts, 1);
    EXPECT_EQ(window.contentView(), page);
}

using Reason = VirtualDisplayAvailability::Reason;

// What a person reads of a tip.
QString plainText(const QString& tip) { return QTextDocumentFragment::fromHtml(tip).toPlainText().trimmed(); }

// Before the click: where no display can be added, the item cannot be chosen and its tip says why;
// where it can, the tip says that the pointer cannot reach the display.
TEST_F(MirroringTest, ExtendedDisplayItemIsDisabledWithItsReasonWhereNoDisplayCanBeAdded) {
    struct Case {
        VirtualDisplayAvailability answer;
        const char* key;  // the tip's text
        QString size;
    };
    const Case cases[] = {
        {{Reason::ScreenAtMaximum, QSize(1600, 900)}, "ExtendDisplay_ScreenAtMaximum", QString::fromUtf8("1600 \u00d7 900")},
        {{Reason::Wayland, {}}, "ExtendDisplay_Wayland", {}},
        {{Reason::NoMonitors, {}}, "ExtendDisplay_NoMonitors", {}},
        {{}, "ExtendDisplay_PointerCannotReach", {}},
    };
    QAction* item = page->connectSucceed_castFromExpandScreen;
    QMenu* menu = page->connectSucceed_castSourceMenu;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        display->availabilityAnswer = c.answer;
        // Asked as the menu opens, about the display the cast would add.
        page->connectSucceed_castSourceButton->click();
        ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
        EXPECT_EQ(display->lastAskedMode.width, 1920);
        EXPECT_EQ(display->lastAskedMode.height, 1080);
        EXPECT_EQ(item->isEnabled(), c.answer.available());
        const QString tip = QVLocalized(c.key).replace("%@", c.size);
        // The pointer resting on the item shows the tip.
        const QPoint at = menu->actionGeometry(item).center();
        QHelpEvent hover(QEvent::ToolTip, at, menu->mapToGlobal(at));
        QCoreApplication::sendEvent(menu, &hover);
        const auto shown = [] { return QToolTip::isVisible() ? plainText(QToolTip::text()) : QString(); };
        EXPECT_TRUE(waitUntil([&] { return shown() == tip; })) << shown().toStdString();
        menu->close();
    }

    // The tip follows a language switch.
    display->availabilityAnswer = {Reason::Wayland, {}};
    page->connectSucceed_castSourceButton->click();
    menu->close();
    LanguageManager::sharedManager().setLanguage("de");
    page->resetUIText();  // what the page's observer of the switch runs
    EXPECT_EQ(plainText(item->toolTip()), QVLocalized("ExtendDisplay_Wayland"));
    EXPECT_NE(plainText(item->toolTip()), LanguageManager::sharedManager().localizedStringForKeyLanguage("ExtendDisplay_Wayland", "en"));
    LanguageManager::sharedManager().setLanguage("en");
}

// After the click: the extended display could not be made, nothing is cast, the word says why,
// and the user may press again.
TEST_F(MirroringTest, ExtendedDisplayThatCannotBeAddedSaysWhyAndLetsTheUserPressAgain) {
    struct Case {
        const char* name;
        bool created, applied;
        VirtualDisplayAvailability answer;
        const char* reason;  // the second line's key; none when the system does not tell
    };
    const Case cases[] = {
        {"wayland", false, true, {Reason::Wayland, {}}, "ExtendDisplay_Wayland"},
        {"screen at its maximum", true, false, {Reason::ScreenAtMaximum, QSize(1600, 900)}, "ExtendDisplay_ScreenAtMaximum"},
        {"never added", true, true, {}, nullptr},
    };
    QuorviGlobal::setCastSourceType(kCastSourceExtendedDisplay);
    display->addOnApplyId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        display->createSucceeds = c.created;
        display->applySucceeds = c.applied;
        display->availabilityAnswer = c.answer;
        const int timersBefore = clock.pendingCount();
        page->connectSucceed_castButtonClickAction();
        // A display the system never reports is given up after 5 s.
        if (c.created && c.applied) {
            ASSERT_TRUE(waitUntil([&] { return clock.pendingCount() > timersBefore; }));
            clock.advance(4999);
            settle();
            EXPECT_EQ(noticeText(), QString());
            clock.advance(1);
        }
        ASSERT_TRUE(waitUntil([&] { return !noticeText().isEmpty(); }));
        QString want = QVLocalized("ExtendDisplay_NotAdded");
        if (c.reason) want += "\n" + QVLocalized(c.reason).replace("%@", QString::fromUtf8("1600 \u00d7 900"));
        EXPECT_EQ(noticeText(), want);
        EXPECT_EQ(TransientNotice::of(&window)->kind(), TransientNotice::Kind::Failed);
        EXPECT_FALSE(page->isCast);
        EXPECT_EQ(casts, 0);
        EXPECT_EQ(window.contentView(), page);
        EXPECT_EQ(page->connectSucceed_castFromExpandScreen->isEnabled(), c.reason == nullptr);
        clock.advance(TransientNotice::kShownMs);
        EXPECT_EQ(noticeText(), QString());
    }

    // Once the display can be made, the same button casts.
    display->createSucceeds = true;
    display->applySucceeds = true;
    display->addOnApplyId = 8;
    display->availabilityAnswer = {};
    startCast();
    EXPECT_EQ(virtualSources, 1);
    EXPECT_EQ(noticeText(), QString());
}

TEST_F(MirroringTest, ScreenRecordingRefusedShowsOnlyTheSystemPromptTheFirstTime) {
    permission.granted = false;
    page->isRsFirstTime = true;
    UserDefaults::standard().setInteger(QStringLiteral("rsAskFirstTime"), 1);
    page->connectSucceed_castButtonClickAction();
    EXPECT_EQ(permission.prompts, 1);
    EXPECT_EQ(UserDefaults::standard().integerForKey(QStringLiteral("rsAskFirstTime")), 0);
    auto& prompt = GetPermissionWindowController::sharedGetPermissionWindow();
    EXPECT_FALSE(prompt.isVisible());

    page->connectSucceed_castButtonClickAction();
    EXPECT_EQ(permission.prompts, 2);
    EXPECT_TRUE(prompt.isVisible());
    EXPECT_EQ(prompt.getPermission_openButton->objectName(), kGetPermissionCaptureScreen);
    EXPECT_FALSE(prompt.getPermission_title->text().contains("%@"));
    EXPECT_FALSE(page->isCast);
    EXPECT_EQ(casts, 0);
}

TEST_F(MirroringTest, PortalDesktopShowsOurNoticeBeforeItsDialog) {
    struct Case {
        bool asksForInput;
        bool inputRemembered;
        const char* closing;  // the notice's last sentence
        bool mentionsInput;
    };
    const Case cases[] = {
        {true, true, "GetPermission_Text_PortalRemembered", true},
        {true, false, "GetPermission_Text_PortalAsksAgain", true},
        {false, false, "GetPermission_Text_PortalRemembered", false},
    };
    auto& prompt = GetPermissionWindowController::sharedGetPermissionWindow();
    for (const Case& c : cases) {
        permission.granted = false;
        permission.prompts = 0;
        permission.notice = {true, c.asksForInput, c.inputRemembered};
        page->isRsFirstTime = true;
        UserDefaults::standard().setInteger(QStringLiteral("rsAskFirstTime"), 1);
        page->connectSucceed_castButtonClickAction();

        // Our notice first, even the first time; the portal's dialog waits for the user.
        EXPECT_EQ(permission.prompts, 0);
        ASSERT_TRUE(prompt.isVisible());
        EXPECT_EQ(UserDefaults::standard().integerForKey(QStringLiteral("rsAskFirstTime")), 0);
        EXPECT_EQ(prompt.getPermission_title->text(),
                  QVLocalized("GetPermission_Title_PortalScreenCast").replace("%@", BundleInfo::bundleName()));
        const QString text = prompt.getPermission_text->text();
        EXPECT_TRUE(text.startsWith(QVLocalized("GetPermission_Text_PortalScreenCast")));
        EXPECT_EQ(text.contains(QVLocalized("GetPermission_Text_PortalInput")), c.mentionsInput);
        EXPECT_TRUE(text.endsWith(QVLocalized(c.closing))) << text.toStdString();
        EXPECT_TRUE(prompt.getPermission_openButton->isVisibleTo(&prompt));
        EXPECT_EQ(prompt.getPermission_openButton->title(), QVLocalized("GetPermission_Button_Continue"));
        EXPECT_FALSE(WidgetEvents::savePicture(&prompt, QStringLiteral("portal_notice_%1").arg(&c - cases)).isEmpty());

        // Continue brings up the portal's dialog and closes the notice; nothing is cast yet.
        prompt.getPermission_openButton->click();
        EXPECT_EQ(permission.prompts, 1);
        EXPECT_FALSE(prompt.isVisible());
        EXPECT_FALSE(page->isCast);
        EXPECT_EQ(casts, 0);
    }

    // Cancel leaves the dialog unasked.
    permission.prompts = 0;
    page->connectSucceed_castButtonClickAction();
    ASSERT_TRUE(prompt.isVisible());
    prompt.getPermission_closeButton->click();
    EXPECT_FALSE(prompt.isVisible());
    EXPECT_EQ(permission.prompts, 0);

    // Granted: the cast starts with no notice.
    permission.granted = true;
    startCast();
    EXPECT_EQ(casts, 1);
    EXPECT_FALSE(prompt.isVisible());
}

// The user pressed Start and allowed the screen in the portal's dialog: that cast begins with no
// second press. A refusal starts nothing, nor does an answer nobody pressed Start for.
TEST_F(MirroringTest, PortalGrantStartsTheCastPressedForAndARefusalNothing) {
    auto& prompt = GetPermissionWindowController::sharedGetPermissionWindow();
    const auto pressStartAndContinue = [&] {
        permission.granted = false;
        page->connectSucceed_castButtonClickAction();
        ASSERT_TRUE(prompt.isVisible());
        prompt.getPermission_openButton->click();
        EXPECT_FALSE(page->isCast);
    };
    permission.notice = {true, false, true};
    pressStartAndContinue();
    permission.answer(false);
    settle();
    EXPECT_FALSE(page->isCast);
    permission.answer(true);
    settle();
    EXPECT_FALSE(page->isCast);
    EXPECT_EQ(casts, 0);

    pressStartAndContinue();
    EXPECT_EQ(permission.prompts, 2);
    permission.answer(true);
    ASSERT_TRUE(waitUntil([&] { return page->isCast && page->isMirroring(); }));
    EXPECT_EQ(casts, 1);
    EXPECT_EQ(window.contentView(), page->castViewController);
    ASSERT_TRUE(waitUntil([&] { return peer.mirror.count("SET_PARAMETER") >= 1; }));
    // A later answer leaves the running cast alone.
    permission.answer(true);
    settle();
    EXPECT_EQ(casts, 1);
    EXPECT_TRUE(page->isCast);
}

// Cancel on our notice turns the cast down: a grant the portal gives later (its dialog opened
// some other way) starts nothing.
TEST_F(MirroringTest, CancelOnThePortalNoticeForgetsTheCastPressedFor) {
    auto& prompt = GetPermissionWindowController::sharedGetPermissionWindow();
    permission.granted = false;
    permission.notice = {true, false, true};
    page->connectSucceed_castButtonClickAction();
    ASSERT_TRUE(prompt.isVisible());
    prompt.getPermission_closeButton->click();
    EXPECT_FALSE(prompt.isVisible());
    EXPECT_EQ(permission.prompts, 0);
    permission.answer(true);
    settle();
    EXPECT_FALSE(page->isCast);
    EXPECT_EQ(casts, 0);
}

// A receiver's invitation on a portal desktop whose screen is not allowed yet: refused at once
// with nothing shown, whether invitations are accepted as they come or asked; a grant the user
// gives later (the dialog opened some other way) casts nothing for it.
TEST_F(MirroringTest, AnInvitationThePortalCannotCastIsRefusedAndCastsNothingLater) {
    page->connectSucceed_initListen();
    auto& prompt = GetPermissionWindowController::sharedGetPermissionWindow();
    auto& invitation = MasterControlRequestWindowController::sharedInteractionTipWindow();
    permission.granted = false;
    permission.notice = {true, false, true};
    for (const char* autoAccept : {"true", "false"}) {
        SCOPED_TRACE(autoAccept);
        const qsizetype refusals = moderatorPeer.receivedWithKey("replyCastInvite").size();
        UserDefaults::standard().setString(QString::fromLatin1(kClientAutoAcceptKey), QString::fromLatin1(autoAccept));
        NotificationCenter::defaultCenter().post(kInviteCastNotification, QStringLiteral("Room 2"));
        ASSERT_TRUE(waitUntil([&] { return moderatorPeer.receivedWithKey("replyCastInvite").size() > refusals; }));
        EXPECT_EQ(moderatorPeer.receivedWithKey("replyCastInvite").last().value("replyCastInvite").toInt(), 0);
        EXPECT_FALSE(prompt.isVisible());
        EXPECT_FALSE(invitation.isVisible());
        EXPECT_EQ(permission.prompts, 0);
        permission.answer(true);
        settle();
        EXPECT_FALSE(page->isCast);
        EXPECT_EQ(casts, 0);
        permission.granted = false;
    }
    EXPECT_EQ(moderatorPeer.receivedWithKey("replyCastInvite").size(), 2);
}

// The portal tells first whether its dialog asks for remote control too: the notice waits for
// that, and then speaks only of what the dialog asks.
TEST_F(MirroringTest, PortalNoticeWaitsForWhatTheDialogAsks) {
    auto& prompt = GetPermissionWindowController::sharedGetPermissionWindow();
    permission.granted = false;
    permission.noticeKnown = false;
    permission.notice = {true, false, true};  // wlroots' portal: the screen only
    page->connectSucceed_castButtonClickAction();
    settle();
    EXPECT_FALSE(prompt.isVisible());
    permission.tellNotice();
    ASSERT_TRUE(prompt.isVisible());
    const QString text = prompt.getPermission_text->text();
    EXPECT_EQ(text, QVLocalized("GetPermission_Text_PortalScreenCast") + " " + QVLocalized("GetPermission_Text_PortalRemembered"));
    EXPECT_EQ(permission.prompts, 0);
}

TEST_F(MirroringTest, PreviewAndModeratorGatesInFrontOfTheStart) {
    struct Case {
        qint64 preview;
        qint32 castMode;
        QString warning;
        bool starts;
        int waitingRoom;
        int requests;
    };
    const Case cases[] = {
        {1, 1, "forbid_ifpWithCast", false, 0, 0},
        {0, 0, "cast_forbid", false, 0, 0},
        {0, 1, "", true, 0, 0},
        {0, 2, "cast_initiativeRequest", false, 0, 1},
        {0, 4, "", false, 1, 0},
        {0, 3, "", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "preview " << c.preview << " castMode " << c.castMode);
        page->warnings.clear();
        page->waitingRoomEntries = 0;
        page->tipTimeouts = 0;
        const int requestsBefore = moderatorPeer.receivedWithKey("requestCast").size();
        QuorviGlobal::setIsHostPreview(c.preview);
        device->sendfileModel = c.castMode;
        page->connectSucceed_castButtonClickAction();
        settle();
        EXPECT_EQ(page->warnings, c.warning.isEmpty() ? QStringList{} : QStringList{c.warning});
        EXPECT_EQ(page->isCast, c.starts);
        EXPECT_EQ(page->waitingRoomEntries, c.waitingRoom);
        if (c.requests) {
            ASSERT_TRUE(waitUntil([&] { return moderatorPeer.receivedWithKey("requestCast").size() > requestsBefore; }));
            EXPECT_EQ(moderatorPeer.receivedWithKey("requestCast").last().value("requestCast").toInt(), 7);
            // The request's tip closes itself after 11 s without an answer.
            clock.advance(10999);
            EXPECT_EQ(page->tipTimeouts, 0);
            clock.advance(1);
            EXPECT_EQ(page->tipTimeouts, 1);
        }
        if (page->isCast) page->cast_stopCastOperator();
    }
}

TEST_F(MirroringTest, AStartWhileCastingStopsTheCastWithoutLeavingTheWaitingRoom) {
    startCast();
    device->waitStaus = 1;
    const int exitsBefore = moderatorPeer.receivedWithKey("exitWait").size();
    page->startCastOperator(768);
    EXPECT_FALSE(page->isCast);
    EXPECT_FALSE(QuorviGlobal::getIsCasting());
    EXPECT_EQ(audio.defaultName, kSpeakers);
    EXPECT_EQ(window.contentView(), page);
    EXPECT_EQ(device->waitStaus, 1);
    settle();
    EXPECT_EQ(moderatorPeer.receivedWithKey("exitWait").size(), exitsBefore);
}

TEST_F(MirroringTest, AStartRightAfterAStopStartsTheNextCast) {
    startCast();
    ASSERT_TRUE(waitUntil([&] { return peer.mirror.count("SETUP") > 0; }));
    page->cast_stopCastOperator();
    ASSERT_FALSE(page->isCast);
    // The stopped session still lets its socket go.
    ASSERT_TRUE(page->isMirroring());
    const int setups = peer.mirror.count("SETUP");
    // The receiver's command toggles as it always did: while the session winds down, it stops.
    page->startCastOperator(768);
    EXPECT_FALSE(page->isCast);
    page->connectSucceed_castButtonClickAction();
    EXPECT_TRUE(page->isCast) << "the press went nowhere";
    EXPECT_TRUE(waitUntil([&] { return peer.mirror.count("SETUP") > setups; })) << "no session was set up";
    EXPECT_TRUE(QuorviGlobal::getIsCasting());
    page->cast_stopCastOperator();
}

// --- every way a cast ends ----------------------------------------------------------------------------------

struct EndCase {
    const char* name;
    std::function<void(MirroringTest&, RecordingPage&)> end;
    int starts;  // casts started before the end (a re-cast starts one more)
    bool sessions = true;
    // The word the user gets when the receiver, not the user, ended it (key; none otherwise).
    const char* notice = nullptr;
    bool disconnects = false;
};

class CastEndTable : public MirroringTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(CastEndTable, RestoresTheOutputReleasesTheHoldAndRemovesTheDisplayOnce) {
    const EndCase& c = GetParam();
    withSessions = c.sessions;
    QuorviGlobal::setCastSourceType(kCastSourceExtendedDisplay);
    startCast();
    // The session stands and the receiver took the picture before it ends.
    if (c.sessions) {
        ASSERT_TRUE(waitUntil([&] { return page->castManager->showingReceivers().size() == 1; }));
    }
    const bool minimisedAtTheEnd = window.isMinimized() || !window.isVisible();
    c.end(*this, *page);
    settle();
    ASSERT_FALSE(page->isCast);
    EXPECT_FALSE(QuorviGlobal::getIsCasting());
    EXPECT_EQ(casts, c.starts);
    EXPECT_EQ(noticeText(), c.notice ? QVLocalized(c.notice) : QString());
    // Behind a minimised window the desktop's notification says it too (an end that disconnects
    // brings the window up: it was out of sight when the end came).
    const bool outOfSight = window.isMinimized() || !window.isVisible() || (c.disconnects && minimisedAtTheEnd);
    EXPECT_EQ(notifier->shown.size(), c.notice && outOfSight ? 1 : 0);
    if (!notifier->shown.isEmpty()) {
        EXPECT_EQ(notifier->shown.first().title, QVLocalized(c.notice));
        EXPECT_EQ(notifier->shown.first().body, "Meeting Room 4");
    }

    // Whatever else arrives afterwards finds nothing left to give back.
    page->cast_stopCastOperator();
    page->monitorCallBack(device, -1);
    page->cast_disConnectOperator();
    settle();

    EXPECT_EQ(audio.defaultName, kSpeakers);
    EXPECT_EQ(audio.setCalls, 2 * c.starts);  // one switch to the cast's device and one back per start
    EXPECT_EQ(hold->holds, c.starts);
    EXPECT_EQ(hold->releases, c.starts);
    EXPECT_FALSE(hold->isHeld());
    EXPECT_EQ(display->created.load(), 1);
    EXPECT_EQ(display->destroyed.load(), 1);
    EXPECT_FALSE(display->exists.load());
    for (const auto& s : sources) EXPECT_GE(s->stops, 1);
}

INSTANTIATE_TEST_SUITE_P(
    EveryEnd, CastEndTable,
    ::testing::Values(
        EndCase{"StopButton", [](MirroringTest&, RecordingPage& p) { p.castViewController->cast_stopButton->click(); }, 1},
        EndCase{"SessionClosed", [](MirroringTest& t, RecordingPage& p) { p.monitorCallBack(t.device, -1); }, 1, true,
                "Cast_ReceiverEnded"},
        EndCase{"ReceiverEndedTheSession", [](MirroringTest& t, RecordingPage& p) { p.monitorCallBack(t.device, -7); },
                1, true, "Cast_ReceiverEnded"},
        EndCase{"RecastCancelled",
                [](MirroringTest& t, RecordingPage& p) {
                    p.monitorCallBack(t.device, -6);
                    ReconnectingWindowController::sharedReconnectingWindow().reconnecting_cancelButton->click();
                },
                2, false},
        EndCase{"RecastGaveUp",
                [](MirroringTest& t, RecordingPage& p) {
                    for (int i = 0; i < 6; ++i) {
                        p.monitorCallBack(t.device, -8);
                        settle();
                    }
                },
                6, false, "Cast_ReceiverUnreachable"},
        EndCase{"Teardown", [](MirroringTest&, RecordingPage& p) { p.cast_disConnectOperator(); }, 1},
        EndCase{"Sleep", [](MirroringTest&, RecordingPage& p) { p.receiveSleepNote("PrepareForSleep"); }, 1},
        EndCase{"Quit", [](MirroringTest&, RecordingPage& p) { p.stopBeforeAppWillExit(); }, 1},
        EndCase{"ReceiverGone",
                [](MirroringTest& t, RecordingPage& p) {
                    p.disconnectByRx(QVariant::fromValue(Error{"device offline", 2, {}}));
                    ASSERT_TRUE(waitUntil([&] { return !p.isCast; }));
                    Q_UNUSED(t)
                },
                1, true, "Cast_ReceiverSilent", true}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(MirroringTest, QuitAfterTheShellGaveTheSoundBackLeavesTheOutputAlone) {
    startCast();
    // The shell's quit path gives the sound back first; the user then picks another device.
    ASSERT_EQ(SetDefaultOutputDevice(kSpeakers), 0);
    audio.names << "headset";
    ASSERT_EQ(SetDefaultOutputDevice("headset"), 0);
    const int calls = audio.setCalls;
    page->stopBeforeAppWillExit();
    EXPECT_EQ(audio.defaultName, "headset");
    EXPECT_EQ(audio.setCalls, calls);
}

// --- a restart of the sound server during a cast ------------------------------------------------------------

// The page on a sound server of the test's own, with the virtual output device the application
// keeps for its run sending to a loopback intake.
class SoundServerRestartTest : public MirroringTest {
public:
    void SetUp() override {
        MirroringTest::SetUp();
        if (!pulse.start()) GTEST_SKIP() << "PulseAudio cannot run here: " << pulse.failure().toStdString();
        audio.uninstall();
        ASSERT_TRUE(intake.bind(QHostAddress::LocalHost, 0));
        QObject::connect(&intake, &QUdpSocket::readyRead, [this] {
            while (intake.hasPendingDatagrams()) {
                const QByteArray d = intake.receiveDatagram().data();
                const auto* f = reinterpret_cast<const float*>(d.constData());
                for (qsizetype i = 0; i < d.size() / 4; ++i) loudSamples += std::fabs(f[i]) > 0.3f ? 1 : 0;
            }
        });
        sound = std::make_unique<VirtualOutputLifetime>(intake.localPort());
        sound->begin();
        withSessions = false;
    }
    void TearDown() override {
        MirroringTest::TearDown();
        sound.reset();
    }

    static QString defaultSink() {
        QString name;
        PulseAudioDevices().defaultOutput(name);
        return name;
    }
    // A cast, once the server has switched the sound to it and its forwarder runs.
    void startCastWithTheSound() {
        startCast();
        ASSERT_TRUE(waitUntil([&] { return sound->device().isForwarding(); }));
        ASSERT_EQ(defaultSink(), kDoraZivuvDeviceName);
    }
    // Streams the server records; the forwarder's is one.
    static int recordings() {
        QProcess pactl;
        pactl.start("pactl", {"list", "short", "source-outputs"});
        if (!pactl.waitForFinished(5000)) return -1;
        return int(QString::fromUtf8(pactl.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).size());
    }
    // Half a second of a loud 440 Hz tone, 16-bit stereo.
    static QByteArray tone() {
        QByteArray out(22050 * 4, Qt::Uninitialized);
        auto* s = reinterpret_cast<qint16*>(out.data());
        for (int i = 0; i < 22050; ++i)
            s[2 * i] = s[2 * i + 1] = qint16(16000 * std::sin(2 * M_PI * 440.0 * i / 44100.0));
        return out;
    }

    PrivatePulseServer pulse;
    QUdpSocket intake;
    qint64 loudSamples = 0;
    std::unique_ptr<VirtualOutputLifetime> sound;
};

// How the sound server comes back during a cast, and where Stop then gives the sound.
struct ServerRestartCase {
    const char* name;
    // The new server's own output: the device of the cast's start again, or another one.
    bool formerDeviceBack;
    // The device of the cast's start comes back a moment after the new server (as a USB or
    // Bluetooth output does).
    bool formerDeviceBackLater;
    QString soundAfterStop;
};

class SoundServerRestartTable : public SoundServerRestartTest,
                                public ::testing::WithParamInterface<ServerRestartCase> {};

TEST_P(SoundServerRestartTable, TheCastTakesTheSoundBackAndStopGivesItBack) {
    const ServerRestartCase& c = GetParam();
    const QString headset = QStringLiteral("QuorviTestHeadset");
    startCastWithTheSound();

    pulse.kill();
    ASSERT_TRUE(waitUntil([&] { return sound->device().isRecovering(); }));
    // The new server comes up with a default of its own.
    if (c.formerDeviceBack) {
        ASSERT_TRUE(pulse.start()) << pulse.failure().toStdString();
        ASSERT_FALSE(PulseAudioDevices().addVirtualOutput(headset, 44100, 2));
        ASSERT_FALSE(PulseAudioDevices().setDefaultOutput(headset));
    } else {
        ASSERT_TRUE(pulse.start(headset)) << pulse.failure().toStdString();
    }
    clock.advance(VirtualAudioDevice::kFirstRecoveryDelayMs);
    // Once the server has answered the recovery and then the retake of the sound.
    ASSERT_TRUE(waitUntil([&] { return sound->device().isForwarding(); }));
    ASSERT_TRUE(
        waitUntil([] { return !UserDefaults::standard().stringForKey(kAudioDeviceOfRestartedServerKey).isEmpty(); }));
    EXPECT_EQ(defaultSink(), kDoraZivuvDeviceName);
    // The device of the start stays the one to give the sound back to, for Stop, the quit path
    // and the next start after a crash alike: which device gets it is decided then.
    EXPECT_EQ(QuorviGlobal::getDefaultAudioId(), PrivatePulseServer::kSpeakers);
    EXPECT_EQ(UserDefaults::standard().stringForKey(kAudioDeviceToRestoreKey), PrivatePulseServer::kSpeakers);
    // What the desktop plays reaches the cast again.
    ASSERT_TRUE(pulse.play("@DEFAULT_SINK@", tone()));
    EXPECT_TRUE(waitUntil([&] { return loudSamples > 11025; })) << loudSamples << " loud samples";
    if (c.formerDeviceBackLater) {
        ASSERT_FALSE(PulseAudioDevices().addVirtualOutput(PrivatePulseServer::kSpeakers, 44100, 2));
    }

    page->cast_stopCastOperator();
    EXPECT_TRUE(waitUntil([&] { return defaultSink() == c.soundAfterStop; })) << defaultSink().toStdString();
    EXPECT_FALSE(sound->device().isForwarding());
    EXPECT_EQ(recordings(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, SoundServerRestartTable,
    ::testing::Values(ServerRestartCase{"FormerDeviceBack", true, false, PrivatePulseServer::kSpeakers},
                      ServerRestartCase{"FormerDeviceBackLater", false, true, PrivatePulseServer::kSpeakers},
                      ServerRestartCase{"FormerDeviceGone", false, false, QStringLiteral("QuorviTestHeadset")}),
    [](const ::testing::TestParamInfo<ServerRestartCase>& info) { return std::string(info.param.name); });

TEST_F(SoundServerRestartTest, AStopWhileTheServerIsAwayEndsTheRecoveryAndLeavesTheSoundAlone) {
    startCastWithTheSound();
    pulse.kill();
    ASSERT_TRUE(waitUntil([&] { return sound->device().isRecovering(); }));
    page->cast_stopCastOperator();
    EXPECT_FALSE(sound->device().isRecovering());

    ASSERT_TRUE(pulse.start()) << pulse.failure().toStdString();
    clock.advance(4 * VirtualAudioDevice::kMaxRecoveryDelayMs);
    EXPECT_EQ(defaultSink(), PrivatePulseServer::kSpeakers);
    EXPECT_FALSE(sound->device().isForwarding());
    EXPECT_EQ(recordings(), 0);
}

// --- a sound server held up at Stop ---------------------------------------------------------------------------

// libpulse gives up on a request after 30 s: the server is held longer than that, so the Stop's
// give-back and its next try both meet it held.
constexpr int kHeldLongerThanLibpulseWaitsMs = 33000;
// The longest the loop may stall while the server is held: a request that waited on it would take
// its deadline (2 s). What the main thread waited for a CPU is left out (a loaded machine held it
// for over 800 ms at times), and so is the page's own work as a cast starts (painting the casting
// page, the preferences' sync): the stalls are counted from the hold, or from after the Stop.
constexpr qint64 kLongestStallMs = 500;

TEST_F(SoundServerRestartTest, AStopWhileTheServerIsHeldChangesThePageAtOnceAndTheSoundComesBackAfter) {
    startCastWithTheSound();
    pulse.hold();
    QElapsedTimer stop;
    stop.start();
    page->cast_stopCastOperator();
    const qint64 stopMs = stop.elapsed();
    // From here on the main thread has nothing to do but wait for the server's answers.
    LoopStalls stalls(5);
    EXPECT_FALSE(page->isCast);
    EXPECT_EQ(window.contentView(), page);
    EXPECT_LT(stopMs, 500) << "the Stop waited for the sound server";
    EXPECT_FALSE(sound->device().isForwarding());

    // Nothing the test waits for comes while the server is held: the loop turns meanwhile. A
    // request that waited on the server would hold it for the request's deadline (2 s); the
    // bound leaves room for what a loaded machine and the program's other work cost it.
    EXPECT_FALSE(waitUntil([] { return false; }, kHeldLongerThanLibpulseWaitsMs));
    EXPECT_LT(stalls.longestHeldNs() / 1000000, kLongestStallMs) << "the main thread waited on the held sound server";
    pulse.release();
    EXPECT_TRUE(waitUntil([&] { return defaultSink() == PrivatePulseServer::kSpeakers; }, 10000))
        << "the sound stays on " << defaultSink().toStdString();
    EXPECT_EQ(recordings(), 0);
}

// The private server's devices, each request waiting half a second for its answer; the test can
// have something done just before a chosen request or just after its answer (the server held up,
// or let go on). Conversations run at once on the caller's thread, or, once conversing on the
// server's thread, where the application's run.
class DevicesWithAStepAtARequest final : public AudioDevices {
public:
    ~DevicesWithAStepAtARequest() override { real_.converseAndWait([](AudioDevices&) {}); }
    // step runs just before the request after this many more; it replaces an earlier one.
    void atRequest(int fromNow, std::function<void()> step) { setStep(fromNow, std::move(step), false); }
    // The same, just after that request's answer.
    void afterRequest(int fromNow, std::function<void()> step) { setStep(fromNow, std::move(step), true); }
    bool stepTaken() const { return stepTaken_; }
    void converseOnTheServersThread() { onItsThread_ = true; }

    OptionalError deviceNames(QStringList& names) override {
        return request([&] { return real_.deviceNames(names); });
    }
    OptionalError defaultOutput(QString& name) override {
        return request([&] { return real_.defaultOutput(name); });
    }
    OptionalError setDefaultOutput(const QString& name) override {
        return request([&] { return real_.setDefaultOutput(name); });
    }
    OptionalError addVirtualOutput(const QString& name, int rate, int channels) override {
        return request([&] { return real_.addVirtualOutput(name, rate, channels); });
    }
    OptionalError removeVirtualOutput(const QString& name) override {
        return request([&] { return real_.removeVirtualOutput(name); });
    }
    bool isNoAnswer(const Error& error) const override { return real_.isNoAnswer(error); }
    std::unique_ptr<AudioServerWait> waitForAnswer(std::function<void()> answered) override {
        return real_.waitForAnswer(std::move(answered));
    }
    void converse(std::function<void(AudioDevices&)> work, std::function<void()> answered) override {
        if (!onItsThread_) return AudioDevices::converse(std::move(work), std::move(answered));
        real_.converse([this, work = std::move(work)](AudioDevices&) { work(*this); }, std::move(answered));
    }
    void converseAndWait(const std::function<void(AudioDevices&)>& work) override {
        if (!onItsThread_) return AudioDevices::converseAndWait(work);
        real_.converseAndWait([this, &work](AudioDevices&) { work(*this); });
    }

private:
    void setStep(int fromNow, std::function<void()> step, bool afterTheAnswer) {
        step_ = std::move(step);
        afterTheAnswer_ = afterTheAnswer;
        stepTaken_ = false;
        untilStep_ = fromNow;
    }
    OptionalError request(const std::function<OptionalError()>& ask) {
        const bool stepNow = untilStep_ >= 0 && untilStep_-- == 0;
        if (stepNow && !afterTheAnswer_) takeStep();
        OptionalError err = ask();
        if (stepNow && afterTheAnswer_) takeStep();
        return err;
    }
    void takeStep() {
        step_();
        stepTaken_ = true;
    }
    PulseAudioDevices real_{500};
    bool onItsThread_ = false;
    std::atomic<int> untilStep_{-1};
    std::atomic<bool> stepTaken_{false};
    bool afterTheAnswer_ = false;
    std::function<void()> step_;
};

// Where a Stop finds the sound server held up (as SIGSTOP holds it), and when it answers again.
struct HeldServerCase {
    const char* name;
    // The Stop's requests that are answered before the server is held: it gives the sound back
    // by reading the default, then the device list, then switching.
    int answeredBeforeTheHold;
    // The server goes on only as the next cast starts (its first request), before anything of
    // the application has heard it answer; else a moment after the Stop.
    bool answersAsTheNextCastStarts;
};

// The page on the private server's devices with a step at a request.
class SoundServerWithAStepTest : public SoundServerRestartTest {
public:
    void SetUp() override {
        SoundServerRestartTest::SetUp();
        if (IsSkipped()) return;
        // What the run's begin() asked of the server is done, so the steps count the cast's requests.
        AudioDevices::current().converseAndWait([](AudioDevices&) {});
        AudioDevices::setCurrent(&devices);
    }
    void TearDown() override {
        SoundServerRestartTest::TearDown();
        AudioDevices::setCurrent(nullptr);
    }

    DevicesWithAStepAtARequest devices;
};

class SoundServerHeldAtStopTable : public SoundServerWithAStepTest,
                                   public ::testing::WithParamInterface<HeldServerCase> {};

TEST_P(SoundServerHeldAtStopTable, TheSoundComesBackOnceTheServerAnswersAndTheNextCastGivesItBackToo) {
    const HeldServerCase& c = GetParam();
    startCast();
    ASSERT_EQ(defaultSink(), kDoraZivuvDeviceName);
    devices.atRequest(c.answeredBeforeTheHold, [this] { pulse.hold(); });
    page->cast_stopCastOperator();
    ASSERT_TRUE(devices.stepTaken()) << "the Stop made fewer requests than the row holds the server after";
    ASSERT_FALSE(page->isCast);

    if (c.answersAsTheNextCastStarts) {
        devices.atRequest(0, [this] { pulse.release(); });
    } else {
        pulse.release();
        // No timer is advanced: the server's answer alone brings the sound back.
        EXPECT_TRUE(waitUntil([&] { return defaultSink() == PrivatePulseServer::kSpeakers; }, 2000))
            << "the sound stays on " << defaultSink().toStdString();
    }

    startCast();
    ASSERT_TRUE(devices.stepTaken());
    EXPECT_EQ(QuorviGlobal::getDefaultAudioId(), PrivatePulseServer::kSpeakers);
    EXPECT_EQ(defaultSink(), kDoraZivuvDeviceName);
    // The give-back the held server kept waiting does not take the sound from the new cast.
    EXPECT_FALSE(waitUntil([&] { return defaultSink() != kDoraZivuvDeviceName; }, 500));
    page->cast_stopCastOperator();
    EXPECT_EQ(defaultSink(), PrivatePulseServer::kSpeakers);
}

INSTANTIATE_TEST_SUITE_P(
    HeldAtStop, SoundServerHeldAtStopTable,
    ::testing::Values(HeldServerCase{"HeldFromTheReadOfTheDefault", 0, false},
                      HeldServerCase{"HeldFromTheDeviceList", 1, false},
                      HeldServerCase{"HeldFromTheSwitchBack", 2, false},
                      HeldServerCase{"AnswersAsTheNextCastStarts", 0, true}),
    [](const ::testing::TestParamInfo<HeldServerCase>& info) { return std::string(info.param.name); });

// Where the sound server is held up (as SIGSTOP holds it) while the sound is taken for a cast.
struct HeldWhileTakingCase {
    const char* name;
    // Held as the recovery after a restart of the server makes its try; else as soon as the
    // server has answered the cast's switch to the virtual device, before its recording starts.
    bool duringRecovery;
    // How long it is held; held longer than the recording's start waits (3 s), the start is asked
    // again once the server answers.
    int heldMs;
    bool stopWhileHeld;
    // Held as Start is clicked, from the take's first request (the read of the default) on.
    bool atTheRead = false;
};

class SoundServerHeldWhileTakingTable : public SoundServerWithAStepTest,
                                        public ::testing::WithParamInterface<HeldWhileTakingCase> {
public:
    void SetUp() override {
        devices.converseOnTheServersThread();
        SoundServerWithAStepTest::SetUp();
    }
};

TEST_P(SoundServerHeldWhileTakingTable, TheMainLoopTurnsAndTheSoundIsTakenOnceTheServerAnswers) {
    const HeldWhileTakingCase& c = GetParam();
    LoopStalls stalls(5);
    std::atomic<qint64> heldAtNs{-1};
    if (c.duringRecovery) {
        startCastWithTheSound();
        pulse.kill();
        ASSERT_TRUE(waitUntil([&] { return sound->device().isRecovering(); }));
        ASSERT_TRUE(pulse.start()) << pulse.failure().toStdString();
        pulse.hold();
        heldAtNs = LoopStalls::nowNs();
        clock.advance(VirtualAudioDevice::kFirstRecoveryDelayMs);
    } else {
        const auto hold = [&] {
            pulse.hold();
            heldAtNs = LoopStalls::nowNs();
        };
        // The switch is the take's third request, after the default and the device list.
        if (c.atTheRead) devices.atRequest(0, hold);
        else devices.afterRequest(2, hold);
        startCast();
        ASSERT_TRUE(waitUntil([&] { return devices.stepTaken(); }));
    }
    if (c.stopWhileHeld) page->cast_stopCastOperator();
    EXPECT_FALSE(waitUntil([] { return false; }, c.heldMs));
    EXPECT_LT(stalls.longestHeldNs(heldAtNs) / 1000000, kLongestStallMs) << "the main thread waited on the held sound server";
    EXPECT_FALSE(sound->device().isForwarding());
    pulse.release();

    if (c.stopWhileHeld) {
        // The restarted server came back with the speakers as its default.
        EXPECT_TRUE(waitUntil([&] { return defaultSink() == PrivatePulseServer::kSpeakers; }, 10000))
            << defaultSink().toStdString();
        // What the held server answers later leaves nothing recording.
        EXPECT_FALSE(waitUntil([&] { return sound->device().isForwarding(); }, 2000));
        EXPECT_EQ(recordings(), 0);
        return;
    }
    EXPECT_TRUE(waitUntil([&] { return sound->device().isForwarding(); }, 10000)) << "the recording did not start";
    EXPECT_TRUE(waitUntil([&] { return defaultSink() == kDoraZivuvDeviceName; }, 10000)) << defaultSink().toStdString();
    EXPECT_EQ(recordings(), 1);
    ASSERT_TRUE(pulse.play("@DEFAULT_SINK@", tone()));
    EXPECT_TRUE(waitUntil([&] { return loudSamples > 11025; })) << loudSamples << " loud samples";
    // The user's output is the default again after Stop.
    page->cast_stopCastOperator();
    EXPECT_TRUE(waitUntil([&] { return defaultSink() == PrivatePulseServer::kSpeakers; }, 10000))
        << defaultSink().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    HeldWhileTaking, SoundServerHeldWhileTakingTable,
    ::testing::Values(HeldWhileTakingCase{"AtTheSwitchReleasedWhileTheRecordingStarts", false, 1000, false},
                      HeldWhileTakingCase{"AtTheSwitchLongerThanTheRecordingsStartWaits", false, 4000, false},
                      HeldWhileTakingCase{"AtTheSwitchThenStopped", false, 1000, true},
                      HeldWhileTakingCase{"AtTheRecoveryReleasedWhileItsTryWaits", true, 1000, false},
                      HeldWhileTakingCase{"AtTheRecoveryThenStopped", true, 1000, true},
                      // Past the read's deadline (the devices here wait half a second), and
                      // past the recording's start's too.
                      HeldWhileTakingCase{"AtTheReadForTwoSeconds", false, 2000, false, true},
                      HeldWhileTakingCase{"AtTheReadForSixSeconds", false, 6000, false, true},
                      HeldWhileTakingCase{"AtTheReadThenStopped", false, 2000, true, true}),
    [](const ::testing::TestParamInfo<HeldWhileTakingCase>& info) { return std::string(info.param.name); });

// --- the session's status and the re-cast --------------------------------------------------------------------

// Not a status: the receiver answered the video setup and its video connection came up (it took
// the picture).
constexpr qint32 kVideoUp = 100;

struct StatusStep {
    qint32 code;  // a session status, or kVideoUp
    bool fromOtherReceiver;
    bool casting;
    bool recastShown;
    QString attemptText;  // the re-cast window's attempt, when shown
    qint32 counter;
    qint64 thenMs = 0;  // time that passes after the status
    // The word on the page afterwards (key; none when null).
    const char* notice = nullptr;
};

struct CastStatusCase {
    const char* name;
    QList<StatusStep> steps;
    int casts;
};

class StatusTable : public MirroringTest, public ::testing::WithParamInterface<CastStatusCase> {};

TEST_P(StatusTable, StatusSequence) {
    const CastStatusCase& c = GetParam();
    withSessions = false;
    startCast();
    int step = 0;
    bool recasting = false;
    for (const StatusStep& s : c.steps) {
        SCOPED_TRACE(testing::Message() << "step " << step++ << " code " << s.code);
        DevicePtr reporter = device;
        if (s.fromOtherReceiver) {
            reporter = std::make_shared<Device>(*device);
            reporter->mHostIp = QStringLiteral("127.0.0.3");
        }
        if (s.code == kVideoUp) {
            ASSERT_NE(page->castManager, nullptr);
            // The casts of this table open no session: the step gives the cast the one that
            // asked for the picture and had its answer.
            std::shared_ptr<RTSP2>& session = page->castManager->rtsp2;
            if (!session) session = std::make_shared<RTSP2>(reporter, nullptr, nullptr);
            session->videoSetupAnswered_ = true;
            page->castManager->videoConnectiongChanged(reporter, 1);
        } else {
            page->monitorCallBack(reporter, s.code);
        }
        settle();
        if (s.thenMs) {
            clock.advance(s.thenMs);
            settle();
        }
        EXPECT_EQ(page->isCast, s.casting);
        EXPECT_EQ(QuorviGlobal::getIsCasting(), s.casting);
        EXPECT_EQ(reconnectShown(), s.recastShown);
        if (s.recastShown) {
            EXPECT_TRUE(reconnectText().contains(s.attemptText)) << reconnectText().toStdString();
        }
        EXPECT_EQ(ConnectSucceedViewController::recastCount(), s.counter);
        EXPECT_EQ(QuorviGlobal::getIsRecasting(), s.recastShown);
        // A re-cast keeps the casting page and does not minimise the window.
        if (s.recastShown) {
            EXPECT_EQ(window.contentView(), page->castViewController);
            EXPECT_FALSE(window.isMinimized());
        }
        if (!s.casting) {
            EXPECT_EQ(window.contentView(), page);
        }
        // A re-cast that ends leaves the window in front, where the re-cast put it.
        if (recasting && !s.casting) {
            EXPECT_FALSE(window.isMinimized());
        }
        recasting = s.recastShown;
        EXPECT_EQ(noticeText(), s.notice ? QVLocalized(s.notice) : QString());
    }
    EXPECT_EQ(casts, c.casts);

    // The word of an ended or lost cast waits for the user, however long that takes.
    if (noticeText().isEmpty()) return;
    clock.advance(10 * 60 * 1000);
    settle();
    EXPECT_FALSE(noticeText().isEmpty()) << "the word went before the user saw it";
    WidgetEvents::click(page);
    EXPECT_EQ(noticeText(), QString()) << "the user's click leaves the word in the way";
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, StatusTable,
    ::testing::Values(
        CastStatusCase{"TimeoutSixTimes",
                   {{-6, false, true, true, "attempt 1 of 5", 1},
                    {-6, false, true, true, "attempt 2 of 5", 2},
                    {-6, false, true, true, "attempt 3 of 5", 3},
                    {-6, false, true, true, "attempt 4 of 5", 4},
                    {-6, false, true, true, "attempt 5 of 5", 5},
                    {-6, false, false, false, "", 0, 0, "Cast_ReceiverUnreachable"}},
                   6},
        // Inside a re-cast an attempt that closes before it connected (no route to the
        // receiver, or closed by it) is one failed attempt: the next follows, and the give-up
        // says it could not be reached.
        CastStatusCase{"ErrorsBeforeAnAttemptConnectedAreFailedAttempts",
                   {{0, false, true, false, "", 0},
                    {-8, false, true, true, "attempt 1 of 5", 1},
                    {-1, false, true, true, "attempt 2 of 5", 2},
                    {-7, false, true, true, "attempt 3 of 5", 3},
                    {-6, false, true, true, "attempt 4 of 5", 4},
                    {-1, false, true, true, "attempt 5 of 5", 5},
                    {-7, false, false, false, "", 0, 0, "Cast_ReceiverUnreachable"}},
                   6},
        // Once an attempt connected, the receiver is there: its close ends the cast as any
        // other, and the settle time passing brings no further attempt.
        CastStatusCase{"ReceiverEndsTheCastJustAfterARecast",
                   {{-8, false, true, true, "attempt 1 of 5", 1},
                    {0, false, true, true, "attempt 1 of 5", 1, 1000},
                    {kVideoUp, false, true, true, "attempt 1 of 5", 1},
                    {-1, false, false, false, "", 0, 7000, "Cast_ReceiverEnded"}},
                   2},
        CastStatusCase{"ReceiverClosesARecastItConnectedBeforeTakingIt",
                   {{-8, false, true, true, "attempt 1 of 5", 1},
                    {0, false, true, true, "attempt 1 of 5", 1},
                    {-7, false, false, false, "", 0, 7000, "Cast_ReceiverRefused"}},
                   2},
        // The receiver would not take the cast: nothing had begun that it could end.
        CastStatusCase{"RefusedBeforeTheSessionConnected", {{-1, false, false, false, "", 0, 0, "Cast_ReceiverRefused"}}, 1},
        CastStatusCase{"ClosedBeforeTheSessionConnected", {{-7, false, false, false, "", 0, 0, "Cast_ReceiverRefused"}}, 1},
        // It took the connection and closed it before it asked for the picture.
        CastStatusCase{"ClosedAfterConnectingBeforeTheCastWasTaken",
                   {{0, false, true, false, "", 0}, {-1, false, false, false, "", 0, 0, "Cast_ReceiverRefused"}},
                   1},
        CastStatusCase{"ReceiverClosedTheSessionItHadTaken",
                   {{0, false, true, false, "", 0},
                    {kVideoUp, false, true, false, "", 0},
                    {-1, false, false, false, "", 0, 0, "Cast_ReceiverEnded"}},
                   1},
        // A re-cast that came back is an ordinary cast again.
        CastStatusCase{"ReceiverEndedTheCastAfterARecast",
                   {{-8, false, true, true, "attempt 1 of 5", 1},
                    {0, false, true, false, "", 0, 7000},
                    {kVideoUp, false, true, false, "", 0},
                    {-7, false, false, false, "", 0, 0, "Cast_ReceiverEnded"}},
                   2},
        CastStatusCase{"SuccessInBetweenStartsTheCountAgain",
                   {{-6, false, true, true, "attempt 1 of 5", 1},
                    {0, false, true, true, "attempt 1 of 5", 1, 6999},
                    {0, false, true, false, "", 0, 7000},
                    {-8, false, true, true, "attempt 1 of 5", 1}},
                   3},
        // A receiver that takes the connection and then no longer answers: each re-cast connects
        // and times out again, so the attempts count on and the page gives up after the fifth.
        CastStatusCase{"ConnectedButSilentReceiverCountsOnToTheGiveUp",
                   {{-8, false, true, true, "attempt 1 of 5", 1},
                    {0, false, true, true, "attempt 1 of 5", 1, 6000},
                    {-8, false, true, true, "attempt 2 of 5", 2},
                    {0, false, true, true, "attempt 2 of 5", 2, 6000},
                    {-8, false, true, true, "attempt 3 of 5", 3},
                    {-8, false, true, true, "attempt 4 of 5", 4},
                    {-8, false, true, true, "attempt 5 of 5", 5},
                    {0, false, true, true, "attempt 5 of 5", 5, 6000},
                    {-8, false, false, false, "", 0, 0, "Cast_ReceiverUnreachable"}},
                   6},
        CastStatusCase{"ReceiverEndedTheSession",
                   {{0, false, true, false, "", 0},
                    {kVideoUp, false, true, false, "", 0},
                    {-7, false, false, false, "", 0, 0, "Cast_ReceiverEnded"}},
                   1},
        CastStatusCase{"AnotherReceiversStatusIsIgnored",
                   {{-6, true, true, false, "", 0}, {-7, true, true, false, "", 0}, {-1, true, true, false, "", 0}},
                   1},
        CastStatusCase{"FirstConnectOfAnOrdinaryStart", {{0, false, true, false, "", 0}}, 1}),
    [](const ::testing::TestParamInfo<CastStatusCase>& info) { return std::string(info.param.name); });

// A receiver that stops answering during a cast (gone from the network): the session's heartbeat
// runs out, the page re-casts and says so with the attempt, and the casting page does not stay up
// as if nothing had happened.
TEST_F(MirroringTest, ReceiverThatStopsAnsweringShowsTheReconnectingNotice) {
    startCast();
    ASSERT_TRUE(waitUntil([&] { return peer.mirror.hasConnection(); }));
    peer.mirror.setSilent(true);
    for (int second = 0; second < 10 && !reconnectShown(); ++second) {
        clock.advance(1000);
        settle();
    }
    ASSERT_TRUE(reconnectShown());
    EXPECT_TRUE(reconnectText().contains("attempt 1 of 5")) << reconnectText().toStdString();
    EXPECT_TRUE(QuorviGlobal::getIsRecasting());
    // Each re-cast connects and times out again: the notice stays and counts on, then the page
    // gives up and shows the connected page.
    QStringList attempts{reconnectText()};
    for (int second = 0; second < 60 && reconnectShown(); ++second) {
        clock.advance(1000);
        settle();
        if (reconnectShown() && attempts.last() != reconnectText()) attempts << reconnectText();
    }
    EXPECT_EQ(attempts.size(), 5) << attempts.join(" | ").toStdString();
    EXPECT_TRUE(attempts.last().contains("attempt 5 of 5")) << attempts.last().toStdString();
    EXPECT_FALSE(reconnectShown());
    EXPECT_FALSE(QuorviGlobal::getIsRecasting());
    EXPECT_FALSE(page->isCast);
    EXPECT_EQ(window.contentView(), page);
}

TEST_F(MirroringTest, SuccessAfterARecastMinimisesTheWindowAgain) {
    withSessions = false;
    startCast();
    page->monitorCallBack(device, -8);
    settle();
    EXPECT_FALSE(window.isMinimized());
    EXPECT_EQ(ReconnectingWindowController::sharedReconnectingWindow().reconnecting_cancelButton->objectName(),
              "1_reconnect");
    page->monitorCallBack(device, 0);
    EXPECT_TRUE(reconnectShown()) << "connected is not yet back";
    clock.advance(ConnectSucceedViewController::kRecastSettleMs);
    EXPECT_TRUE(window.isMinimized());
    EXPECT_FALSE(reconnectShown());
}

// A receiver that takes the connection and closes it before it asked for the picture did not
// take the cast: the page says it did not accept it, not that it ended it.
TEST_F(MirroringTest, ReceiverThatClosesBeforeItTookThePictureDidNotAcceptTheCast) {
    peer.mirror.setSilent(true);
    startCast();
    ASSERT_TRUE(waitUntil([&] { return peer.mirror.count("SETUP") > 0; }));
    peer.mirror.closeConnection();
    ASSERT_TRUE(waitUntil([&] { return !page->isCast; }));
    EXPECT_EQ(window.contentView(), page);
    EXPECT_EQ(noticeText(), QVLocalized("Cast_ReceiverRefused"));
    EXPECT_FALSE(reconnectShown());
    EXPECT_EQ(casts, 1);
}

// The receiver closes the session while the window is minimised: the cast ends at once, and both
// the page's word and the desktop's notification say who ended it.
TEST_F(MirroringTest, ReceiverThatClosesTheSessionEndsTheCastAndSaysSo) {
    startCast();
    ASSERT_TRUE(waitUntil([&] { return peer.mirror.hasConnection(); }));
    ASSERT_TRUE(waitUntil([&] { return page->castManager->showingReceivers().size() == 1; }))
        << "the receiver never took the picture";
    ASSERT_TRUE(window.isMinimized());
    peer.mirror.closeConnection();
    ASSERT_TRUE(waitUntil([&] { return !page->isCast; }));
    EXPECT_EQ(window.contentView(), page);
    EXPECT_EQ(noticeText(), QVLocalized("Cast_ReceiverEnded"));
    ASSERT_EQ(notifier->shown.size(), 1);
    EXPECT_EQ(notifier->shown.first().title, QVLocalized("Cast_ReceiverEnded"));
    EXPECT_EQ(notifier->shown.first().body, "Meeting Room 4");
    // It waits for the user, who may be looking elsewhere; a key in the window puts it away.
    clock.advance(TransientNotice::kShownMs);
    EXPECT_EQ(noticeText(), QVLocalized("Cast_ReceiverEnded"));
    WidgetEvents::keyPress(page, Qt::Key_Space, " ");
    EXPECT_EQ(noticeText(), QString());
}

// After Cast to more, the status item and the casting page name every receiver that shows the
// screen; one that stops showing it is no longer named.
TEST_F(MirroringTest, CastToMoreNamesEveryReceiverThatShowsTheScreen) {
    secondPeer = std::make_unique<MirrorPeer>(QStringLiteral("127.0.0.3"));
    installStatusItem();
    const QString one = QString::fromUtf8("Casting to \u201cMeeting Room 4\u201d");
    const QString two = one + "\nAlso shown on: Room 5";
    startCast();
    ASSERT_TRUE(waitUntil([&] { return page->castManager->showingReceivers().size() == 1; }));
    CastViewController* cast = page->castViewController;
    EXPECT_EQ(trayTip(), one);
    EXPECT_FALSE(cast->cast_alsoShownOnLabel->isVisibleTo(cast));

    listSecondRoom();
    tickSecondRoom();
    ASSERT_TRUE(waitUntil([&] { return page->castManager->showingReceivers().size() == 2; }));
    EXPECT_EQ(trayTip(), two);
    EXPECT_TRUE(cast->cast_alsoShownOnLabel->isVisibleTo(cast));
    EXPECT_EQ(cast->cast_alsoShownOnLabel->text(), "Also shown on: Room 5");
    // The Part's own texts stay as they are.
    EXPECT_EQ(cast->cast_connectDeviceName->text(), "Meeting Room 4");
    EXPECT_EQ(cast->cast_imageViewLabel->text(), QVLocalized("Cast_ImageViewLabel"));

    // Unticked: no longer named.
    tickSecondRoom();
    EXPECT_EQ(trayTip(), one);
    EXPECT_FALSE(cast->cast_alsoShownOnLabel->isVisibleTo(cast));

    // Ticked again, then the second receiver drops out by itself.
    tickSecondRoom();
    ASSERT_TRUE(waitUntil([&] { return page->castManager->showingReceivers().size() == 2; }));
    EXPECT_EQ(trayTip(), two);
    secondPeer->video.closeConnection();
    ASSERT_TRUE(waitUntil([&] { return page->castManager->showingReceivers().size() == 1; }));
    EXPECT_EQ(trayTip(), one);
    EXPECT_FALSE(cast->cast_alsoShownOnLabel->isVisibleTo(cast));

    // Stopped: the item names nobody.
    page->cast_stopCastOperator();
    EXPECT_EQ(trayTip(), BundleInfo::bundleName());
    EXPECT_TRUE(CastStatusItem::receiverNames().isEmpty());
}

// The status item follows the cast: paused, the receiver's waiting room, and a language switch.
TEST_F(MirroringTest, StatusItemFollowsPauseWaitingRoomAndTheLanguage) {
    installStatusItem();
    StatusItem* item = QuorviGlobal::statusItem();
    const auto icon = [&] {
        settle();
        return item->image().cacheKey();
    };
    const auto filled = [](const char* key) { return QVLocalized(key).replace("%@", "Meeting Room 4"); };
    const qint64 idleIcon = icon();
    EXPECT_EQ(trayTip(), BundleInfo::bundleName());

    startCast();
    const qint64 castingIcon = icon();
    EXPECT_EQ(trayTip(), QString::fromUtf8("Casting to \u201cMeeting Room 4\u201d"));
    // A live switch: the tip is German at once, and English again after the switch back.
    LanguageManager::sharedManager().setLanguage("de");
    EXPECT_EQ(trayTip(), QString::fromUtf8("\u00dcbertragung an \u201eMeeting Room 4\u201c"));
    LanguageManager::sharedManager().setLanguage("en");
    EXPECT_EQ(trayTip(), QString::fromUtf8("Casting to \u201cMeeting Room 4\u201d"));

    CastViewController* cast = page->castViewController;
    cast->cast_pauseButton->click();
    EXPECT_EQ(trayTip(), QString::fromUtf8("Casting to \u201cMeeting Room 4\u201d is paused"));
    const qint64 pausedIcon = icon();
    LanguageManager::sharedManager().setLanguage("de");
    EXPECT_EQ(trayTip(), QString::fromUtf8("\u00dcbertragung an \u201eMeeting Room 4\u201c pausiert"));
    LanguageManager::sharedManager().setLanguage("en");

    cast->cast_pauseButton->click();
    EXPECT_EQ(trayTip(), filled("StatusItem_CastingTo"));
    EXPECT_EQ(icon(), castingIcon);
    page->cast_stopCastOperator();
    EXPECT_EQ(trayTip(), BundleInfo::bundleName());
    EXPECT_EQ(icon(), idleIcon);

    // Held in the receiver's waiting room, and let out again.
    page->ConnectSucceedViewController::enterWaitingRoomStatePack();
    EXPECT_EQ(trayTip(), QString::fromUtf8("Waiting to cast to \u201cMeeting Room 4\u201d"));
    const qint64 waitingIcon = icon();
    page->exitWaitingRoomStatePack(false);
    EXPECT_EQ(trayTip(), BundleInfo::bundleName());
    EXPECT_EQ(icon(), idleIcon);

    // Four looks, each its own.
    EXPECT_EQ(QSet<qint64>({idleIcon, castingIcon, pausedIcon, waitingIcon}).size(), 4);

    // Leaving the receiver while waiting leaves the item idle.
    page->ConnectSucceedViewController::enterWaitingRoomStatePack();
    EXPECT_EQ(icon(), waitingIcon);
    page->cast_disConnectOperator();
    EXPECT_EQ(trayTip(), BundleInfo::bundleName());
    EXPECT_EQ(icon(), idleIcon);
}

// The new words and names as a person sees them, in a left-to-right and two right-to-left
// scripts and one without spaces: each fits its window.
TEST_F(MirroringTest, SavesTheNewWordsAndReceiverNamesInFourLanguagesForALook) {
    window.resize(720, 520);
    window.showNormal();
    page->connectSucceed_initViewLabel();
    for (const QString code : {"en", "ar", "ja", "ur"}) {
        SCOPED_TRACE(code.toStdString());
        LanguageManager::sharedManager().setLanguage(code);
        page->resetUIText();
        window.setContentView(page);
        settle();
        const auto fits = [&](const QLabel* word) {
            const QRect inside = QRect(QPoint(0, 0), window.size());
            EXPECT_TRUE(inside.contains(QRect(word->mapTo(&window, QPoint(0, 0)), word->size())));
            EXPECT_GE(word->height(), word->heightForWidth(word->width())) << "a line is cut";
        };

        // Nothing cast: the display could not be added, and why.
        display->availabilityAnswer = {Reason::ScreenAtMaximum, QSize(1600, 900)};
        page->updateCastFromExpandScreenItem();
        page->tellCastStopped("ExtendDisplay_NotAdded", QVLocalized("ExtendDisplay_ScreenAtMaximum").replace("%@", "1600 × 900"));
        fits(TransientNotice::of(&window));
        EXPECT_FALSE(WidgetEvents::savePicture(&window, "extended_display_not_added_" + code).isEmpty());
        page->connectSucceed_castSourceButton->click();
        QMenu* menu = page->connectSucceed_castSourceMenu;
        ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
        EXPECT_FALSE(WidgetEvents::savePicture(menu, "cast_source_menu_extended_unavailable_" + code).isEmpty());
        menu->close();

        // The receiver ended the cast.
        page->tellCastStopped("Cast_ReceiverEnded");
        fits(TransientNotice::of(&window));
        EXPECT_FALSE(WidgetEvents::savePicture(&window, "receiver_ended_the_cast_" + code).isEmpty());
        clock.advance(TransientNotice::kShownMs);

        // Cast to more: the casting page names the other receivers.
        CastViewController cast;
        cast.viewDidLoad();
        cast.setAlsoShownOn({QStringLiteral("Room 5"), QStringLiteral("Board Room (2nd floor)")});
        window.setContentView(&cast);
        settle();
        ASSERT_TRUE(cast.cast_alsoShownOnLabel->isVisible());
        fits(cast.cast_alsoShownOnLabel);
        EXPECT_FALSE(WidgetEvents::savePicture(&window, "casting_page_also_shown_on_" + code).isEmpty());
        window.setContentView(page);
    }
    LanguageManager::sharedManager().setLanguage("en");
}

// The casting page paused through a re-cast, and the words of a cast that ended, could not be
// taken or was lost, as a person sees them in four languages: each fits its window.
TEST_F(MirroringTest, SavesThePausedPageAfterARecastAndTheEndNoticesForALook) {
    withSessions = false;
    startCast();
    window.showNormal();
    CastViewController* cast = page->castViewController;
    cast->cast_pauseButton->click();
    clock.advance(CastViewController::kPauseAfterMiniaturizeMs);
    page->monitorCallBack(device, -8);
    settle();
    page->monitorCallBack(device, 0);
    clock.advance(ConnectSucceedViewController::kRecastSettleMs);
    ASSERT_FALSE(reconnectShown());
    ASSERT_EQ(window.contentView(), cast);
    const auto fits = [&](const QLabel* word) {
        const QRect inside = QRect(QPoint(0, 0), window.size());
        EXPECT_TRUE(inside.contains(QRect(word->mapTo(&window, QPoint(0, 0)), word->size())));
        EXPECT_GE(word->height(), word->heightForWidth(word->width())) << "a line is cut";
    };
    for (const QString code : {"en", "de", "ar", "ja", "th"}) {
        SCOPED_TRACE(code.toStdString());
        LanguageManager::sharedManager().setLanguage(code);
        window.setContentView(cast);
        window.showNormal();
        settle();
        EXPECT_EQ(cast->cast_imageViewLabel->text(), QVLocalized("PauseCast_ImageViewLabel"));
        fits(cast->cast_imageViewLabel);
        EXPECT_FALSE(WidgetEvents::savePicture(&window, "casting_page_paused_after_recast_" + code).isEmpty());

        page->resetUIText();
        window.setContentView(page);
        settle();
        for (const char* key :
             {"Cast_ReceiverEnded", "Cast_ReceiverRefused", "Cast_ReceiverUnreachable", "Cast_ReceiverDisconnected",
              "Cast_ReceiverSilent", "Connect_ReceiverDisconnected", "Connect_ReceiverSilent"}) {
            page->tellCastStopped(key, QString(), true);
            settle();
            EXPECT_EQ(noticeText(), QVLocalized(key));
            fits(TransientNotice::of(&window));
            EXPECT_FALSE(WidgetEvents::savePicture(&window, QString::fromLatin1(key).toLower() + "_" + code).isEmpty());
        }
        WidgetEvents::click(page);
    }
    LanguageManager::sharedManager().setLanguage("en");
}

// --- pause, full screen, file share --------------------------------------------------------------------------

TEST_F(MirroringTest, PauseReachesTheCastAfterTheWindowIsMinimisedAndResumeAtOnce) {
    startCast();
    window.showNormal();
    CastViewController* cast = page->castViewController;
    cast->cast_pauseButton->click();
    EXPECT_TRUE(window.isMinimized());
    EXPECT_TRUE(QuorviGlobal::getIsPauseCast());
    EXPECT_EQ(cast->cast_imageViewLabel->text(), QVLocalized("PauseCast_ImageViewLabel"));
    EXPECT_FALSE(page->castManager->getPauseMark());
    clock.advance(199);
    EXPECT_FALSE(page->castManager->getPauseMark());
    clock.advance(1);
    EXPECT_TRUE(page->castManager->getPauseMark());
    // The fallback for a window manager that never reports does not pause a second time.
    clock.advance(CastViewController::kMiniaturizeFallbackMs);
    EXPECT_TRUE(page->castManager->getPauseMark());

    cast->cast_pauseButton->click();
    EXPECT_FALSE(page->castManager->getPauseMark());
    EXPECT_FALSE(QuorviGlobal::getIsPauseCast());
    EXPECT_EQ(cast->cast_imageViewLabel->text(), QVLocalized("Cast_ImageViewLabel"));
}

TEST_F(MirroringTest, PauseGoesToTheCastWhenTheMinimisedWindowIsNeverReported) {
    startCast();
    CastViewController* cast = page->castViewController;
    QuorviGlobal::setOnlyWindow(nullptr);  // nothing to minimise, so nothing is reported
    cast->cast_pauseButton->click();
    clock.advance(CastViewController::kMiniaturizeFallbackMs - 1);
    EXPECT_FALSE(page->castManager->getPauseMark());
    clock.advance(1 + CastViewController::kPauseAfterMiniaturizeMs);
    EXPECT_TRUE(page->castManager->getPauseMark());
    QuorviGlobal::setOnlyWindow(&window);
}

// A cast rebuilt after the link dropped goes on as the page shows it: paused stays paused (no
// picture reaches the receiver, the tray and the touch gate say paused), and the page's next
// press turns it the way the page says.
struct PauseThroughRecastCase {
    const char* name;
    bool paused;
};

class PauseThroughRecast : public MirroringTest, public ::testing::WithParamInterface<PauseThroughRecastCase> {};

TEST_P(PauseThroughRecast, TheRebuiltCastKeepsThePagesPause) {
    const bool paused = GetParam().paused;
    installStatusItem();
    const QString castingTip = QString::fromUtf8("Casting to \u201cMeeting Room 4\u201d");
    const QString pausedTip = castingTip + " is paused";
    startCast();
    window.showNormal();
    CastViewController* cast = page->castViewController;
    if (paused) {
        cast->cast_pauseButton->click();
        clock.advance(CastViewController::kPauseAfterMiniaturizeMs);
        ASSERT_TRUE(page->castManager->getPauseMark());
    }

    // The link drops; the cast is rebuilt and the new session connects.
    const int setups = peer.mirror.count("SETUP");
    page->monitorCallBack(device, -8);
    settle();
    ASSERT_TRUE(reconnectShown());
    ASSERT_TRUE(waitUntil([&] { return peer.mirror.count("SETUP") > setups; })) << "the rebuilt cast set up no session";
    for (int second = 0; second < 10 && reconnectShown(); ++second) {
        const int heartbeats = peer.mirror.count("OPTIONS");
        clock.advance(1000);
        waitUntil([&] { return peer.mirror.count("OPTIONS") > heartbeats; }, 2000);
        settle();
    }
    ASSERT_FALSE(reconnectShown()) << "the re-cast did not come back";
    ASSERT_TRUE(page->isCast);
    ASSERT_EQ(page->castViewController, cast) << "a re-cast keeps the page the user sees";
    ASSERT_TRUE(waitUntil([&] { return sources.last()->starts > 0; })) << "the rebuilt cast never captured";

    // Page, tray, touch gate and stream agree.
    EXPECT_EQ(cast->isPauseCast, paused);
    EXPECT_EQ(cast->cast_imageViewLabel->text(), QVLocalized(paused ? "PauseCast_ImageViewLabel" : "Cast_ImageViewLabel"));
    EXPECT_EQ(trayTip(), paused ? pausedTip : castingTip);
    EXPECT_EQ(QuorviGlobal::getIsPauseCast(), paused);
    EXPECT_EQ(page->castManager->getPauseMark(), paused);
    EXPECT_EQ(sources.last()->feed(1), !paused) << "the receiver gets the screen while the page says paused";

    // The next press does what the page shows.
    window.showNormal();
    cast->cast_pauseButton->click();
    clock.advance(CastViewController::kPauseAfterMiniaturizeMs);
    EXPECT_EQ(cast->isPauseCast, !paused);
    EXPECT_EQ(trayTip(), paused ? castingTip : pausedTip);
    EXPECT_EQ(page->castManager->getPauseMark(), !paused);
    EXPECT_EQ(sources.last()->feed(2), paused);
}

INSTANTIATE_TEST_SUITE_P(ThroughARecast, PauseThroughRecast,
                         ::testing::Values(PauseThroughRecastCase{"Paused", true}, PauseThroughRecastCase{"Live", false}),
                         [](const ::testing::TestParamInfo<PauseThroughRecastCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(MirroringTest, WaitingRoomRefusesPauseAndFileShareWithoutChangingThePage) {
    startCast();
    device->waitStaus = 1;
    CastViewController* cast = page->castViewController;
    cast->cast_pauseButton->click();
    cast->cast_fileShareButton->click();
    EXPECT_EQ(page->warnings, (QStringList{"pauseCast_waitingRoom_forbid", "fileShare_waitingRoom_forbid"}));
    EXPECT_FALSE(cast->isPauseCast);
    EXPECT_EQ(cast->cast_imageViewLabel->text(), QVLocalized("Cast_ImageViewLabel"));
    EXPECT_FALSE(page->castManager->getPauseMark());
    EXPECT_EQ(page->fileShares, 0);
    device->waitStaus = 0;
    cast->cast_fileShareButton->click();
    EXPECT_EQ(page->fileShares, 1);
}

TEST_F(MirroringTest, FullScreenByCastModeAndReceiverState) {
    struct Case {
        qint32 mode;
        qint64 state;
        QString warning;
        int requests;
        int exits;
    };
    const Case cases[] = {
        {0, 1, "fullScreen_forbid", 0, 0}, {0, 0, "fullScreen_forbid", 0, 0},
        {1, 1, "", 1, 0},                  {1, 2, "", 0, 1},
        {4, 1, "", 1, 0},                  {1, 0, "", 0, 0},
        {2, 1, "cast_initiativeFullScreen", 1, 0}, {2, 2, "", 0, 1},
        {3, 1, "", 0, 0},
    };
    startCast();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " state " << c.state);
        page->warnings.clear();
        device->sendfileModel = c.mode;
        device->castStatus = c.state;
        const int requestsBefore = moderatorPeer.receivedWithKey("requestCast").size();
        const int exitsBefore = moderatorPeer.receivedWithKey("exitFullscreen").size();
        page->cast_fullScreenOperator();
        EXPECT_EQ(page->warnings, c.warning.isEmpty() ? QStringList{} : QStringList{c.warning});
        if (c.requests) {
            ASSERT_TRUE(waitUntil([&] { return moderatorPeer.receivedWithKey("requestCast").size() > requestsBefore; }));
            EXPECT_EQ(moderatorPeer.receivedWithKey("requestCast").last().value("requestCast").toInt(), 8);
        }
        if (c.exits) {
            ASSERT_TRUE(waitUntil([&] { return moderatorPeer.receivedWithKey("exitFullscreen").size() > exitsBefore; }));
        }
    }
    // Nothing was sent beyond what the cases asked for.
    settle();
    EXPECT_EQ(moderatorPeer.receivedWithKey("requestCast").size(), 3);
    EXPECT_EQ(moderatorPeer.receivedWithKey("exitFullscreen").size(), 2);
}

TEST_F(MirroringTest, CastSourceMenuChoosesTheSourceOfTheNextStart) {
    page->connectSucceed_castFromExpandScreen->trigger();
    EXPECT_EQ(QuorviGlobal::getCastSourceType(), 1);
    EXPECT_TRUE(page->connectSucceed_castFromExpandScreen->isChecked());
    EXPECT_FALSE(page->connectSucceed_castFromMainScreen->isChecked());
    EXPECT_EQ(page->connectSucceed_castSourceButton->text(), QVLocalized("ConnectSucceed_CastFromExpandScreen"));
    page->connectSucceed_castFromMainScreen->trigger();
    EXPECT_EQ(QuorviGlobal::getCastSourceType(), 0);
    EXPECT_TRUE(page->connectSucceed_castFromMainScreen->isChecked());
    // The menu offers only the sources that take.
    EXPECT_FALSE(page->connectSucceed_castFromAppWindow->isVisible());
    EXPECT_TRUE(page->connectSucceed_castFromMainScreen->isVisible());
    EXPECT_TRUE(page->connectSucceed_castFromExpandScreen->isVisible());
}

// The casting page says which display the receiver shows, paused or not and in the language
// chosen.
TEST_F(MirroringTest, TheCastingPageNamesTheDisplayThatIsCast) {
    struct Case {
        qint64 source;
        const char* key;
    };
    for (const Case& c : {Case{kCastSourceMainDisplay, "Cast_ImageViewLabel"}, Case{kCastSourceExtendedDisplay, "Cast_ExtendedImageViewLabel"}}) {
        SCOPED_TRACE(c.key);
        QuorviGlobal::setCastSourceType(c.source);
        startCast();
        CastViewController* cast = page->castViewController;
        EXPECT_EQ(cast->cast_imageViewLabel->text(), QVLocalized(c.key));
        cast->cast_pauseButton->click();
        EXPECT_EQ(cast->cast_imageViewLabel->text(), QVLocalized("PauseCast_ImageViewLabel"));
        cast->cast_pauseButton->click();
        EXPECT_EQ(cast->cast_imageViewLabel->text(), QVLocalized(c.key));
        LanguageManager::sharedManager().setLanguage("de");
        EXPECT_EQ(cast->cast_imageViewLabel->text(), QVLocalized(c.key));
        EXPECT_NE(cast->cast_imageViewLabel->text(),
                  LanguageManager::sharedManager().localizedStringForKeyLanguage(c.key, "en"));
        LanguageManager::sharedManager().setLanguage("en");
        page->cast_stopCastOperator();
    }
    EXPECT_NE(QVLocalized("Cast_ExtendedImageViewLabel"), QVLocalized("Cast_ImageViewLabel"));
}

// The casting page of the extended display, and the extended display's tip in the menu, as a
// person sees them in a left-to-right, a right-to-left and a CJK script.
TEST_F(MirroringTest, SavesTheExtendedDisplaysCastingPageAndTipForALook) {
    window.resize(720, 520);
    QuorviGlobal::setCastSourceType(kCastSourceExtendedDisplay);
    startCast();
    CastViewController* cast = page->castViewController;
    for (const QString code : {"en", "ja", "ar"}) {
        SCOPED_TRACE(code.toStdString());
        LanguageManager::sharedManager().setLanguage(code);
        window.setContentView(cast);
        window.showNormal();
        settle();
        const QLabel* status = cast->cast_imageViewLabel;
        EXPECT_EQ(status->text(), QVLocalized("Cast_ExtendedImageViewLabel"));
        EXPECT_TRUE(QRect(QPoint(0, 0), window.size()).contains(QRect(status->mapTo(&window, QPoint(0, 0)), status->size())));
        EXPECT_GE(status->height(), status->heightForWidth(status->width())) << "a line is cut";
        EXPECT_FALSE(WidgetEvents::savePicture(&window, "casting_page_extended_display_" + code).isEmpty());

        page->resetUIText();
        window.setContentView(page);
        settle();
        QMenu* menu = page->connectSucceed_castSourceMenu;
        page->connectSucceed_castSourceButton->click();
        ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
        const QPoint at = menu->actionGeometry(page->connectSucceed_castFromExpandScreen).center();
        QHelpEvent hover(QEvent::ToolTip, at, menu->mapToGlobal(at));
        QCoreApplication::sendEvent(menu, &hover);
        QWidget* tip = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == QLatin1String("qtooltip_label") && w->isVisible()) tip = w;
            return tip != nullptr;
        }));
        EXPECT_EQ(QToolTip::text(), page->connectSucceed_castFromExpandScreen->toolTip());
        EXPECT_LE(tip->width(), 640) << "the tip runs off in one line";
        EXPECT_FALSE(WidgetEvents::savePicture(tip, "extended_display_tip_" + code).isEmpty());
        EXPECT_FALSE(WidgetEvents::savePicture(menu, "cast_source_menu_extended_available_" + code).isEmpty());
        QToolTip::hideText();
        menu->close();
        window.setContentView(cast);
    }
    LanguageManager::sharedManager().setLanguage("en");
    page->cast_stopCastOperator();
}

TEST_F(MirroringTest, CastMorePickerOpensBesideTheWindowAndItsConfirmationReachesTheCast) {
    page->connectSucceed_castMoreBtn->click();
    ASSERT_TRUE(picker.isVisible());
    EXPECT_TRUE(picker.needReloadUi());
    // Its lower-left corner 608 right of and 280 above the main window's.
    EXPECT_EQ(picker.frameGeometry().left(), window.frameGeometry().left() + 608);
    EXPECT_EQ(picker.frameGeometry().bottom(), window.frameGeometry().bottom() - 280);
    page->connectSucceed_castMoreBtn->click();
    EXPECT_FALSE(picker.isVisible());
    EXPECT_FALSE(picker.needReloadUi());

    // Confirming while not casting is a full cast request.
    listSecondRoom();
    page->castMoreConfirmBtnClickAction();
    ASSERT_TRUE(waitUntil([&] { return page->isMirroring(); }));
    EXPECT_FALSE(page->castManager->rtspDict.contains("127.0.0.3"));

    // While casting the ticked receivers are cast to as well, and unticked ones dropped.
    tickSecondRoom();
    EXPECT_TRUE(page->castManager->rtspDict.contains("127.0.0.3"));
    EXPECT_EQ(page->castManager->rtspDict.size(), 2);
    tickSecondRoom();
    EXPECT_FALSE(page->castManager->rtspDict.contains("127.0.0.3"));
    EXPECT_EQ(casts, 1);

    // The casting page's own button places the picker a little further left.
    page->castViewController->cast_castMoreBtn->click();
    ASSERT_TRUE(picker.isVisible());
    EXPECT_EQ(picker.frameGeometry().left(), window.frameGeometry().left() + 520);
    EXPECT_EQ(picker.frameGeometry().bottom(), window.frameGeometry().bottom() - 280);
    page->cast_stopCastOperator();
    EXPECT_FALSE(picker.isVisible());
}

// A second room ticked for one cast is not cast to again after that cast ended: the ticks follow
// the cast-more list the end emptied, so the next start goes to the connected receiver only.
struct TicksAfterTheEndCase {
    const char* name;
    std::function<void(MirroringTest&, RecordingPage&)> end;
    bool startsAgain = true;  // the page still stands for another start
};

class CastMoreTicksAfterTheEnd : public MirroringTest, public ::testing::WithParamInterface<TicksAfterTheEndCase> {};

TEST_P(CastMoreTicksAfterTheEnd, TheNextCastGoesToTheConnectedReceiverOnly) {
    const TicksAfterTheEndCase& c = GetParam();
    secondPeer = std::make_unique<MirrorPeer>(QStringLiteral("127.0.0.3"));
    startCast();
    listSecondRoom();
    tickSecondRoom();
    ASSERT_TRUE(waitUntil([&] { return page->castManager->showingReceivers().size() == 2; }));

    c.end(*this, *page);
    settle();
    ASSERT_FALSE(page->isCast);
    EXPECT_TRUE(more.castMoreDevListArray().isEmpty());
    EXPECT_EQ(picker.tempSelectedIpArray(), QStringList()) << "the ended cast's room is still ticked";
    if (!c.startsAgain) return;

    const int setups = peer.mirror.count("SETUP");
    const int secondSetups = secondPeer->mirror.count("SETUP");
    page->connectSucceed_castButtonClickAction();
    ASSERT_TRUE(page->isCast);
    EXPECT_EQ(page->castManager->rtspDict.keys(), QStringList{kMirroringReceiverIp});
    ASSERT_TRUE(waitUntil([&] { return page->castManager->showingReceivers().size() == 1; }));
    EXPECT_GT(peer.mirror.count("SETUP"), setups);
    EXPECT_EQ(secondPeer->mirror.count("SETUP"), secondSetups) << "the second room was cast to again";
    page->cast_stopCastOperator();
}

INSTANTIATE_TEST_SUITE_P(
    EveryEnd, CastMoreTicksAfterTheEnd,
    ::testing::Values(
        TicksAfterTheEndCase{"StopButton", [](MirroringTest&, RecordingPage& p) { p.castViewController->cast_stopButton->click(); }},
        TicksAfterTheEndCase{"ReceiverEndedTheCast", [](MirroringTest& t, RecordingPage& p) { p.monitorCallBack(t.device, -7); }},
        TicksAfterTheEndCase{"RecastCancelled",
                             [](MirroringTest& t, RecordingPage& p) {
                                 p.monitorCallBack(t.device, -8);
                                 settle();
                                 ReconnectingWindowController::sharedReconnectingWindow().reconnecting_cancelButton->click();
                             }},
        TicksAfterTheEndCase{"Disconnect", [](MirroringTest&, RecordingPage& p) { p.cast_disConnectOperator(); }, false}),
    [](const ::testing::TestParamInfo<TicksAfterTheEndCase>& info) { return std::string(info.param.name); });

// A re-cast goes on to the rooms picked for the cast; a room that drops out loses its tick.
TEST_F(MirroringTest, CastMoreTicksFollowTheReceiversOfTheRunningCast) {
    secondPeer = std::make_unique<MirrorPeer>(QStringLiteral("127.0.0.3"));
    startCast();
    listSecondRoom();
    tickSecondRoom();
    ASSERT_TRUE(waitUntil([&] { return page->castManager->showingReceivers().size() == 2; }));

    page->monitorCallBack(device, -8);
    settle();
    ASSERT_TRUE(reconnectShown());
    EXPECT_TRUE(page->castManager->rtspDict.contains("127.0.0.3")) << "the rebuilt cast left the second room out";
    ASSERT_TRUE(waitUntil([&] { return page->castManager->showingReceivers().size() == 2; }));

    secondPeer->video.closeConnection();
    ASSERT_TRUE(waitUntil([&] { return page->castManager->showingReceivers().size() == 1; }));
    EXPECT_EQ(picker.tempSelectedIpArray(), QStringList()) << "the room that dropped out is still ticked";
    page->cast_stopCastOperator();
}

// Opened from the casting page, the picker shows the receivers discovery found meanwhile.
TEST_F(MirroringTest, CastMorePickerOpenedFromTheCastingPageListsTheOtherReceivers) {
    startCast();
    listSecondRoom();
    ASSERT_FALSE(picker.needReloadUi());
    page->castViewController->cast_castMoreBtn->click();
    ASSERT_TRUE(picker.isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QStringList rows;
    for (auto* b : picker.devTableView->findChildren<QPushButton*>()) rows << b->objectName();
    EXPECT_EQ(rows, QStringList{"127.0.0.3"});
    page->cast_stopCastOperator();
}

TEST_F(MirroringTest, FocusBackWithThePointerOnACastMoreButtonLeavesThePickerToTheButton) {
    const auto focusTo = [](QWidget* w) {
        w->activateWindow();
        return waitUntil([w] { return QGuiApplication::focusWindow() == w->windowHandle(); });
    };
    const auto centreOf = [](QWidget* w) { return w->mapToGlobal(w->rect().center()); };
    // Opens the picker with the button, then gives the window the focus back with the pointer
    // on pointerOn: whether the picker is still open.
    const auto openThenFocusBack = [&](QToolButton* opener, QWidget* pointerOn) {
        opener->click();
        EXPECT_TRUE(focusTo(&picker));
        QCursor::setPos(centreOf(pointerOn));
        EXPECT_TRUE(focusTo(&window));
        return picker.isVisible();
    };
    QToolButton* button = page->connectSucceed_castMoreBtn;
    ASSERT_TRUE(button->isVisible());
    ASSERT_TRUE(focusTo(&window));

    // The click that gives the window the focus back closes the picker through the button.
    EXPECT_TRUE(openThenFocusBack(button, button));
    button->click();
    EXPECT_FALSE(picker.isVisible());

    // Anywhere else it closes, and the button opens it again.
    EXPECT_FALSE(openThenFocusBack(button, page->connectSucceed_castButton));
    button->click();
    EXPECT_TRUE(picker.isVisible());
    picker.close();

    // The casting page's button counts too.
    page->castMoreConfirmBtnClickAction();
    ASSERT_TRUE(waitUntil([&] { return page->isMirroring(); }));
    QToolButton* castingButton = page->castViewController->cast_castMoreBtn;
    ASSERT_TRUE(castingButton->isVisible());
    EXPECT_TRUE(openThenFocusBack(castingButton, castingButton));
    castingButton->click();
    EXPECT_FALSE(picker.isVisible());
}

// --- the casting page ----------------------------------------------------------------------------------------

TEST_F(MirroringTest, CastingPageBuildsItsControlsFromTheReceiver) {
    struct Case {
        qint64 multiScreen;
        bool moderator;
        qint64 versionFeature;
        qint64 rxType;
        qint64 camera;
        bool fullScreenHidden, fileShareHidden, cameraHidden, castMoreHidden, cameraEnabled;
    };
    const Case cases[] = {
        {0, true, 1, 0, 0, false, false, false, false, true},
        {1, true, 1, 0, 1, true, false, false, false, true},
        {0, false, 1, 0, -1, true, false, false, false, false},
        {0, true, 2, 0, 0, false, true, true, false, true},
        {0, true, 1, 1, 0, false, false, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "multiScreen " << c.multiScreen << " rxType " << c.rxType
                                        << " versionFeature " << c.versionFeature);
        device->multiScreenModel = c.multiScreen;
        device->rxType = c.rxType;
        QuorviGlobal::setIsSupportMasterCon(c.moderator);
        QuorviGlobal::setServerType(c.versionFeature);
        QuorviGlobal::setByomState(c.camera);
        CastViewController cast;
        cast.viewDidLoad();
        EXPECT_EQ(cast.cast_fullScreenButton->isHidden(), c.fullScreenHidden);
        EXPECT_EQ(cast.cast_fullScreenLabel->isHidden(), c.fullScreenHidden);
        EXPECT_EQ(cast.cast_fileShareButton->isHidden(), c.fileShareHidden);
        EXPECT_EQ(cast.cast_byomBtn->isHidden(), c.cameraHidden);
        EXPECT_EQ(cast.cast_castMoreBtn->isHidden(), c.castMoreHidden);
        EXPECT_EQ(cast.cast_byomBtn->isEnabled(), c.cameraEnabled);
        EXPECT_TRUE(cast.cast_volumeAdjustSlider->isHidden());
    }
}

TEST_F(MirroringTest, CastingPageSettingsMenuTellsTheRunningCastOfTheAspectChoice) {
    startCast();
    QStringList posted;
    int owner = 0;
    ObserverScope observers(&owner);
    for (const char* name : {"maintainAspectRatioSetChange", "changeAspectAtCasting"}) {
        observers.add(QLatin1String(name), [&posted, name](const Notification&) { posted << QLatin1String(name); });
    }
    ASSERT_TRUE(page->castViewController->showSettingsMenu);
    page->castViewController->showSettingsMenu();
    ASSERT_NE(page->setButtonMenu, nullptr);
    QAction* keepAspect = nullptr;
    for (QAction* a : page->setButtonMenu->actions()) {
        if (a->text() == QVLocalized("QuorviMenuItem_MaintainAspectRatio")) keepAspect = a;
    }
    ASSERT_NE(keepAspect, nullptr);
    keepAspect->trigger();
    EXPECT_EQ(posted, (QStringList{"maintainAspectRatioSetChange", "changeAspectAtCasting"}));
    page->setButtonMenu->close();
}

TEST_F(MirroringTest, LanguageChangeKeepsThePausedAndFullScreenTexts) {
    startCast();
    CastViewController* cast = page->castViewController;
    device->castStatus = 2;
    cast->cast_pauseButton->click();
    LanguageManager::sharedManager().setLanguage("de");
    LanguageManager::sharedManager().setLanguage("en");
    EXPECT_EQ(cast->cast_imageViewLabel->text(), QVLocalized("PauseCast_ImageViewLabel"));
    EXPECT_EQ(cast->cast_fullScreenLabel->text(), QVLocalized("ConnectSucceed_CancelFullScreenLabel"));
    EXPECT_NE(cast->cast_fullScreenLabel->text(), "ConnectSucceed_CancelFullScreenLabel");
}

TEST_F(MirroringTest, ReceiversKeyboardKeyTogglesTheOnScreenKeyboardOrExplainsHowToGetOne) {
    startCast();
    CastViewController* cast = page->castViewController;
    NotificationCenter::defaultCenter().post(kToggleKeyboardViewerNotification);
    EXPECT_TRUE(keyboard->visible);
    NotificationCenter::defaultCenter().post(kToggleKeyboardViewerNotification);
    EXPECT_FALSE(keyboard->visible);
    EXPECT_EQ(cast->keybodWindows, nullptr);

    keyboard->available = false;
    NotificationCenter::defaultCenter().post(kToggleKeyboardViewerNotification);
    ASSERT_NE(cast->keybodWindows, nullptr);
    QPointer<KeyboardReqWindow> first = cast->keybodWindows;
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->tvContent->text(), QVLocalized("KeyboardViewer_NotInstalled"));
    // Each key press replaces the tip with a fresh one.
    NotificationCenter::defaultCenter().post(kToggleKeyboardViewerNotification);
    ASSERT_NE(cast->keybodWindows, nullptr);
    EXPECT_NE(cast->keybodWindows, first);
    EXPECT_TRUE(first.isNull() || !first->isVisible());
    EXPECT_TRUE(cast->keybodWindows->isVisible());
    cast->keybodWindows->close();
}

// Where a control stands in the main window.
QRect inWindow(const QWidget* w, const QWidget* window) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

TEST_F(MirroringTest, CastingPageKeepsTheHeaderWhereTheConnectedPageHasItAndCaptionsEveryRoundButton) {
    page->connectSucceed_initViewLabel();
    settle();
    const std::vector<QRect> connectedHeader = {
        inWindow(page->connectSucceed_connectToLable, &window), inWindow(page->connectSucceed_connectDeviceName, &window),
        inWindow(page->connectSucceed_connectDeviceIp, &window), inWindow(page->connectSucceed_signalImage, &window),
        inWindow(page->connectSucceed_disconnectButton, &window), inWindow(page->connectSucceed_disconnectLabel, &window)};

    startCast();
    window.showNormal();
    settle();
    CastViewController* cast = page->castViewController;
    ASSERT_NE(cast, nullptr);
    const std::vector<QRect> castingHeader = {
        inWindow(cast->cast_connectToLable, &window), inWindow(cast->cast_connectDeviceName, &window),
        inWindow(cast->cast_connectDeviceIp, &window), inWindow(cast->cast_signalImage, &window),
        inWindow(cast->cast_disconnectButton, &window), inWindow(cast->cast_disconnectLabel, &window)};
    EXPECT_EQ(castingHeader, connectedHeader);

    struct Round {
        QToolButton* button;
        QLabel* caption;
        const char* key;
    };
    const auto check = [&](const std::vector<Round>& rounds) {
        for (const Round& r : rounds) {
            SCOPED_TRACE(r.key);
            ASSERT_TRUE(r.button->isVisible());
            ASSERT_TRUE(r.caption->isVisible());
            EXPECT_EQ(r.caption->text(), QVLocalized(QString::fromLatin1(r.key)));
            EXPECT_NE(r.caption->text(), QString::fromLatin1(r.key));
            const QRect b = inWindow(r.button, &window), c = inWindow(r.caption, &window);
            EXPECT_LE(std::abs(c.center().x() - b.center().x()), 1) << "caption centred below its button";
            EXPECT_GT(c.top(), b.bottom());
            EXPECT_GE(c.width(), r.caption->fontMetrics().horizontalAdvance(r.caption->text())) << "caption clipped";
            // All in one row: the buttons level, the captions level.
            EXPECT_EQ(b.top(), inWindow(rounds.front().button, &window).top());
            EXPECT_EQ(c.top(), inWindow(rounds.front().caption, &window).top());
        }
    };
    check({{cast->cast_pauseButton, cast->cast_pauseLabel, "Cast_PauseLabel"},
           {cast->cast_stopButton, cast->cast_stopLabel, "Cast_StopLabel"},
           {cast->cast_fullScreenButton, cast->cast_fullScreenLabel, "ConnectSucceed_FullScreenLabel"}});
    const QRect pauseAt = inWindow(cast->cast_pauseButton, &window);

    // Paused, the caption says what the button does now, and nothing moves.
    cast->cast_pauseButton->click();
    window.showNormal();
    settle();
    check({{cast->cast_pauseButton, cast->cast_pauseLabel, "Cast_ResumeLabel"},
           {cast->cast_stopButton, cast->cast_stopLabel, "Cast_StopLabel"},
           {cast->cast_fullScreenButton, cast->cast_fullScreenLabel, "ConnectSucceed_FullScreenLabel"}});
    EXPECT_EQ(inWindow(cast->cast_pauseButton, &window), pauseAt);

    // Without full screen the other two stay centred in the panel.
    cast->setWaitingRoomLook(true);
    settle();
    EXPECT_TRUE(cast->cast_fullScreenButton->isHidden());
    const QRect panel = inWindow(cast->cast_boxView, &window);
    const QRect pair = inWindow(cast->cast_pauseButton, &window) | inWindow(cast->cast_stopButton, &window);
    EXPECT_LE(std::abs(pair.center().x() - panel.center().x()), 1);
}

TEST_F(MirroringTest, SavesTheCastingPageAndTheAttemptsWindowForALook) {
    startCast();
    window.showNormal();
    CastViewController* cast = page->castViewController;
    EXPECT_FALSE(WidgetEvents::savePicture(&window, "casting_page").isEmpty());
    cast->cast_pauseButton->click();
    window.showNormal();
    EXPECT_FALSE(WidgetEvents::savePicture(&window, "casting_page_paused").isEmpty());
    cast->cast_pauseButton->click();
    cast->setWaitingRoomLook(true);
    EXPECT_FALSE(WidgetEvents::savePicture(&window, "casting_page_waiting_room").isEmpty());
    cast->setWaitingRoomLook(false);
    device->castStatus = 2;
    cast->resetUIText();
    settle();
    EXPECT_FALSE(WidgetEvents::savePicture(&window, "casting_page_full_screen").isEmpty());

    page->monitorCallBack(device, -6);
    settle();
    auto& attempts = ReconnectingWindowController::sharedReconnectingWindow();
    EXPECT_FALSE(WidgetEvents::savePicture(&attempts, "recast_attempts_window").isEmpty());

    keyboard->available = false;
    NotificationCenter::defaultCenter().post(kToggleKeyboardViewerNotification);
    ASSERT_NE(page->castViewController->keybodWindows, nullptr);
    EXPECT_FALSE(WidgetEvents::savePicture(page->castViewController->keybodWindows, "keyboard_not_installed").isEmpty());
    page->castViewController->keybodWindows->close();
}

// --- on a portal desktop -------------------------------------------------------------------------------------

using PortalDesktopMirroringTest = MirroringTest;

// Under sway with xdg-desktop-portal-wlr (no remote control there): the notice speaks of the
// screen only, in the interface language, and once the portal allowed the screen the cast the
// user pressed Start for begins.
TEST_F(PortalDesktopMirroringTest, AfterThePortalAllowedTheScreenThePressedCastBegins) {
    HeadlessWaylandStack stack({QSize(640, 480), 0});
    if (!stack.unavailable().isEmpty()) GTEST_SKIP() << stack.unavailable().toStdString();
    {
        QDBusConnection bus = QDBusConnection::connectToBus(stack.busAddress(), QStringLiteral("mirroring-stack"));
        ASSERT_TRUE(bus.isConnected());
        PortalGrant::forget();
        auto capture = std::make_shared<StackOutputCapture>(makePortalScreenCapture(bus, pipeWireFrameSourceFactory()), QSize(640, 480));
        std::unique_ptr<ScreenRecordingPermission> portal = makePortalScreenRecordingPermission(bus, capture);
        ScreenRecordingPermission::setCurrent(portal.get());
        ASSERT_FALSE(portal->canRecordScreen());
        auto& prompt = GetPermissionWindowController::sharedGetPermissionWindow();

        // Asked in four languages and closed; the last time the user goes on.
        const char* const codes[] = {"de", "ar", "ja", "en"};
        for (const char* code : codes) {
            SCOPED_TRACE(code);
            LanguageManager::sharedManager().setLanguage(QString::fromLatin1(code));
            page->connectSucceed_castButtonClickAction();
            ASSERT_TRUE(waitUntil([&] { return prompt.isVisible(); }));
            const QString text = prompt.getPermission_text->text();
            EXPECT_EQ(text, QVLocalized("GetPermission_Text_PortalScreenCast") + " " + QVLocalized("GetPermission_Text_PortalRemembered"));
            EXPECT_EQ(prompt.getPermission_openButton->title(), QVLocalized("GetPermission_Button_Continue"));
            EXPECT_FALSE(WidgetEvents::savePicture(&prompt, QStringLiteral("portal_notice_wlroots_%1").arg(QLatin1String(code))).isEmpty());
            if (code != codes[3]) {
                prompt.getPermission_closeButton->click();
                EXPECT_FALSE(page->isCast);
                continue;
            }
            // Continue: the portal allows the screen (its chooser picks the one output).
            prompt.getPermission_openButton->click();
        }
        EXPECT_FALSE(prompt.isVisible());
        const bool began = waitUntil([&] { return page->isCast && page->isMirroring(); }, 30000);
        EXPECT_TRUE(began) << stack.diagnostics().toStdString();
        EXPECT_TRUE(portal->canRecordScreen());
        EXPECT_EQ(casts, 1);
        if (began) {
            EXPECT_TRUE(waitUntil([&] { return peer.mirror.count("SET_PARAMETER") >= 1; }));
            page->cast_stopCastOperator();
        }
        settle();
        // The session the portal started for the answer is held for a cast of its own screen; this
        // cast's source is the test's, so the hold runs out.
        clock.advance(120 * 1000);
        settle();
        ScreenRecordingPermission::setCurrent(nullptr);
        permission.install();
        portal.reset();
        capture.reset();
        settle();
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("mirroring-stack"));
}

}  // namespace
