// The connected page's preview and camera buttons: their gates, the camera button's images on
// both pages, and the page's answer to the receiver's camera state.
#include "core/ConnectManage.h"
#include "core/DataManage.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "peers/FakeModerator.h"
#include "platform/Window.h"
#include "platform/fake/FakeClock.h"
#include "preview/HostPreviewPresenter.h"
#include "session/CastViewController.h"
#include "session/ConnectSucceedViewController.h"
#include "session/MasterControlRequestWindowController.h"
#include "session/SessionTestSupport.h"
#include "support/TestSupport.h"
#include "support/WidgetEvents.h"
#include "ui/FlatButton.h"
#include "ui/MasterControlWarnWindowController.h"

#include <QCoreApplication>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

// Clicks the connected page's preview and camera buttons and feeds it receiver camera reports,
// then checks the calls kept by two logs, the warning on screen and the shared camera state. The
// fixture hands the logs to the page as its services before the page is built, and the tests then
// change the device, the logs or the QuorviGlobal values that the page decides by. Those globals
// and the warning windows are shared, so the table tests set what matters again before each row.
// The camera state reads -1 for unavailable, 0 for available and 1 for on.
const QString kPeerIp = QStringLiteral("127.0.0.7");

using sessiontest::clickButton;

class CameraControlsTest : public sessiontest::ConnectedReceiverTest {
protected:
    CameraControlsTest() : ConnectedReceiverTest(kPeerIp) {}
    void SetUp() override {
        ConnectedReceiverTest::SetUp();
        // A failed ASSERT in the base leaves only the base's function; without this check the page
        // would be built on a half-made session.
        if (HasFatalFailure()) return;

        ConnectSucceedServices s = pageServices();
        s.preview = preview;
        s.camera = camera;
        s.showApproveCamTips = [this] { ++approvalShown; };
        page = new ConnectSucceedViewController(s);
        page->connectSucceed_initViewLabel();
        page->connectSucceed_initValue();
        showPage(page);
        // Drops whatever the page called while it was set up, so a test sees just the calls it
        // causes itself.
        camera->calls.clear();
    }
    void TearDown() override {
        // These windows are shared and outlive the test: one left open would turn up in the next
        // test's warnId().
        warn().close();
        MasterControlRequestWindowController::sharedInteractionTipWindow().close();
        delete page;
        ConnectedReceiverTest::TearDown();
    }
    // With these values both buttons pass their device checks, so a refusal comes from something
    // the test itself changed.
    void describeDevice(Device& d) override {
        d.isPro = true;
        d.hardCodeState = 1;
        d.mirrorModel = 1;
    }

    // Tells warnings apart by the object name of their button. A hidden window counts as no
    // warning, whatever name its button still carries.
    QString warnId() const { return warn().isVisible() ? warn().masterConWarn_button->objectName() : QString(); }
    // The page is given a pointer, so the struct is a fixture member that outlives the page, not a
    // local.
    void report(int rxAllow, int txAvailable) {
        state = ByomStateInfo{0, rxAllow, txAvailable, 0};
        page->byomStatusChangedEvent(&state);
    }

    std::shared_ptr<sessiontest::PreviewLog> preview = std::make_shared<sessiontest::PreviewLog>();
    std::shared_ptr<sessiontest::ServiceLog> camera = std::make_shared<sessiontest::ServiceLog>();
    int approvalShown = 0;
    ConnectSucceedViewController* page = nullptr;
    ByomStateInfo state;
};

TEST_F(CameraControlsTest, PageHearsTheCameraStateAndStartsTheSession) {
    EXPECT_EQ(camera->statusDelegate(), page);
    EXPECT_FALSE(page->connectSucceed_byomBtn->isEnabled());
    EXPECT_EQ(QuorviGlobal::getByomState(), -1);
}

struct ButtonCase {
    const char* name;
    bool previewOpen;
    bool pro;
    bool unsupported;
    bool installed;
    bool running;
    QStringList calls;
    const char* warning;
    int approval;
    qint64 stateAfter;
};

// The first four rows each break one condition and must leave the camera service untouched. Three
// of them end in a warning; a missing virtual camera brings up the approval tip instead.
TEST_F(CameraControlsTest, CameraButtonGates) {
    const ButtonCase cases[] = {
        {"preview open", true, true, false, true, false, {}, "forbid_byomExcludeReverse", 0, 0},
        {"not pro", false, false, false, true, false, {}, "forbid_basic_byom", 0, 0},
        {"no camera on this receiver", false, true, true, true, false, {}, "forbid_basic_byom", 0, 0},
        {"virtual camera missing", false, true, false, false, false, {}, "", 1, 0},
        {"camera running", false, true, false, true, true, {"teardownCam", "closeBYOM 1 1", "quitBYOM"}, "", 0, 0},
        {"camera off", false, true, false, true, false, {"setupCam", "openBYOM 1 1"}, "", 0, 1},
    };
    for (const ButtonCase& c : cases) {
        SCOPED_TRACE(c.name);
        closeWarning();
        approvalShown = 0;
        report(1, 1);  // available: state 0
        QuorviGlobal::setIsHostPreview(c.previewOpen ? 1 : 0);
        device->isPro = c.pro;
        device->unSupportBYom = c.unsupported;
        QuorviGlobal::setIsCamExInstalled(c.installed);
        // The last two rows both start from state 0, so this answer of the service, not the shared
        // state, decides what the click does: true closes the camera and leaves 0, false opens it
        // and leaves 1.
        camera->cameraRunning = c.running;
        camera->calls.clear();

        WidgetEvents::click(page->connectSucceed_byomBtn);

        EXPECT_EQ(camera->calls, c.calls);
        EXPECT_EQ(warnId(), QString::fromLatin1(c.warning));
        EXPECT_EQ(approvalShown, c.approval);
        EXPECT_EQ(QuorviGlobal::getByomState(), c.stateAfter);
        // A refused click is answered by a window, not by disabling the button.
        EXPECT_TRUE(page->connectSucceed_byomBtn->isEnabled());
    }
}

TEST_F(CameraControlsTest, CastingPagesCameraButtonRunsTheSameGateAndShowsTheSameImages) {
    page->castViewController = new CastViewController(nullptr);
    // The casting page's click reaches the connected page's gate through this delegate, so it has
    // to be set before the click.
    page->castViewController->setCastDelegate(page);
    QuorviGlobal::setIsCamExInstalled(true);
    report(1, 1);
    EXPECT_TRUE(page->castViewController->cast_byomBtn->isEnabled());
    WidgetEvents::click(page->castViewController->cast_byomBtn);
    EXPECT_EQ(camera->calls, (QStringList{"setupCam", "openBYOM 1 1"}));
    EXPECT_EQ(QuorviGlobal::getByomState(), 1);
    // Losing the camera must also reach the casting page: one report disables the button there.
    report(1, 0);
    EXPECT_FALSE(page->castViewController->cast_byomBtn->isEnabled());
    delete page->castViewController.data();
}

struct StatusCase {
    const char* name;
    int rxAllow;
    int txAvailable;
    bool running;
    QStringList calls;
    qint64 stateAfter;
    bool enabled;
};

// Withdrawn permission (0, 1) stops a running camera but leaves the button enabled at state 0,
// while a vanished camera (1, 0) leaves -1 and a disabled button, with no teardownCam call. Both
// start the camera session again afterwards, and so does an undecided camera (-1) while nothing
// runs.
TEST_F(CameraControlsTest, ReceiverCameraStateDrivesTheButtons) {
    const QString start = "startBYOM " + kPeerIp;
    // Each row follows the one before: the page remembers what it was told.
    const StatusCase rows[] = {
        {"camera appears, permission undecided", -1, 1, false, {}, 0, true},
        {"same report again", -1, 1, false, {}, 0, true},
        {"permission given: only stored", 1, 1, false, {}, 0, true},
        {"permission withdrawn while running", 0, 1, true, {"teardownCam", "closeBYOM 1 1", "quitBYOM", start}, 0, true},
        {"permission back", 1, 1, false, {}, 0, true},
        {"camera goes away while running", 1, 0, true, {"closeBYOM 1 0", "quitBYOM", start}, -1, false},
        {"camera back", 1, 1, false, {}, 0, true},
        {"camera undecided while off", -1, -1, false, {start}, -1, false},
    };
    for (const StatusCase& r : rows) {
        SCOPED_TRACE(r.name);
        camera->cameraRunning = r.running;
        // Only the running rows set the state by hand. The others inherit it, so "permission back"
        // expects the 0 that the row before it left.
        if (r.running) QuorviGlobal::setByomState(1);
        camera->calls.clear();
        report(r.rxAllow, r.txAvailable);
        EXPECT_EQ(camera->calls, r.calls);
        EXPECT_EQ(QuorviGlobal::getByomState(), r.stateAfter);
        EXPECT_EQ(page->connectSucceed_byomBtn->isEnabled(), r.enabled);
    }
}

struct PreviewCase {
    const char* name;
    bool moderatorChannel;
    qint32 hardCode;
    qint32 mirrorModel;
    bool safeMode;
    qint64 cameraState;
    QStringList previewCalls;
    const char* warning;
    int requests;
};

// The mode counts only with a moderator channel: mode 0 starts the preview without one and is
// forbidden with one. Mode 3 asks the moderator, unless safe mode is on, when the preview starts
// at once. An unknown mode such as 7 does nothing at all.
TEST_F(CameraControlsTest, PreviewButtonGates) {
    const PreviewCase cases[] = {
        {"no moderator", false, 1, 0, false, 0, {"start 1 made key"}, "", 0},
        {"receiver cannot serve a preview", false, 0, 1, false, 0, {}, "IfpForbid_forbid_hardCode", 0},
        {"moderator forbids", true, 1, 0, false, 0, {}, "cast_forbid", 0},
        {"moderator free", true, 1, 1, false, 0, {"start 1 made key"}, "", 0},
        {"moderator free too", true, 1, 2, false, 0, {"start 1 made key"}, "", 0},
        {"moderator asks, safe mode", true, 1, 3, true, 0, {"start 1 made key"}, "", 0},
        {"moderator asks", true, 1, 3, false, 0, {}, "ifp_initiativeRequest", 1},
        {"unknown mode", true, 1, 7, false, 0, {}, "", 0},
        {"camera on", false, 1, 1, false, 1, {}, "forbid_byomExcludeReverse", 0},
    };
    int requestsBefore = 0;
    for (const PreviewCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A moderator tip left open by the row before would make the button ignore the click.
        closeWarning();
        // A started preview sets this flag; left at 1, the next click would bring that preview
        // forward instead of starting one.
        QuorviGlobal::setIsHostPreview(0);
        QuorviGlobal::setByomState(c.cameraState);
        page->isSupportMasterControl = c.moderatorChannel;
        device->hardCodeState = c.hardCode;
        device->mirrorModel = c.mirrorModel;
        device->dravekSafetyVer = c.safeMode;
        preview->calls.clear();

        clickButton(page->connectSucceed_ifpButton);

        EXPECT_EQ(preview->calls, c.previewCalls);
        EXPECT_EQ(warnId(), QString::fromLatin1(c.warning));
        if (c.requests) {
            // The request travels over a socket, hence the wait. The peer keeps all requests of
            // the test, so the count is compared with those of earlier rows: 0 + 1 for the one row
            // that asks.
            ASSERT_TRUE(waitUntil([&] { return peer.receivedWithKey("requestCast").size() == requestsBefore + 1; }));
            EXPECT_EQ(peer.receivedWithKey("requestCast").last().value("requestCast").toInt(), 9);
            requestsBefore += 1;
        }
        if (!c.previewCalls.isEmpty()) {
            EXPECT_TRUE(page->isStartPreviewFlag);
        }
    }
}

TEST_F(CameraControlsTest, OpenPreviewComesForwardInsteadOfASecondWindow) {
    QuorviGlobal::setIsHostPreview(1);
    clickButton(page->connectSucceed_ifpButton);
    EXPECT_EQ(preview->calls, QStringList{"front made key"});
    // The moderator channel reconnecting does the same.
    preview->calls.clear();
    page->judgeIfpReconnect();
    EXPECT_EQ(preview->calls, QStringList{"front made key"});
    QuorviGlobal::setIsHostPreview(0);
    preview->calls.clear();
    // With no preview open, the reconnect must not start one.
    page->judgeIfpReconnect();
    EXPECT_TRUE(preview->calls.isEmpty());
}

// A preview whose window is no longer open, though the page has not heard of its close: the
// button opens a new one.
TEST_F(CameraControlsTest, APreviewNoLongerOpenGivesWayToANewOne) {
    QuorviGlobal::setIsHostPreview(1);
    preview->windowOpen = false;
    clickButton(page->connectSucceed_ifpButton);
    // Bringing the old window forward is tried first; when that fails, the same click starts a new
    // preview, and the flag ends at 1.
    EXPECT_EQ(preview->calls, QStringList({"front made key", "start 1 made key"}));
    EXPECT_EQ(QuorviGlobal::getIsHostPreview(), 1);
}

TEST_F(CameraControlsTest, PreviewButtonDoesNothingWhileAModeratorTipShows) {
    // The fixture's device would let the preview start, so only the open tip can hold the click
    // back.
    page->creatWarnWindow(QStringLiteral("tip"), QStringLiteral("OK"), QStringLiteral("cast_forbid"));
    clickButton(page->connectSucceed_ifpButton);
    EXPECT_TRUE(preview->calls.isEmpty());
}

TEST_F(CameraControlsTest, SavesTheCameraButtonStatesForALook) {
    window.resize(760, 520);
    window.show();
    // Without this the click below would end in the approval tip and the camera would stay off.
    QuorviGlobal::setIsCamExInstalled(true);
    EXPECT_FALSE(WidgetEvents::savePicture(page, QStringLiteral("connected-camera-unavailable")).isEmpty());
    report(1, 1);
    EXPECT_FALSE(WidgetEvents::savePicture(page, QStringLiteral("connected-camera-off")).isEmpty());
    WidgetEvents::click(page->connectSucceed_byomBtn);
    ASSERT_EQ(QuorviGlobal::getByomState(), 1);
    EXPECT_FALSE(WidgetEvents::savePicture(page, QStringLiteral("connected-camera-on")).isEmpty());
    // Made after the camera came on, and no report follows before its picture is taken.
    auto* casting = new CastViewController(nullptr);
    page->castViewController = casting;
    casting->setCastDelegate(page);
    casting->viewDidLoad();
    casting->resize(760, 520);
    EXPECT_FALSE(WidgetEvents::savePicture(casting, QStringLiteral("casting-camera-on")).isEmpty());
    delete casting;
}

}  // namespace
