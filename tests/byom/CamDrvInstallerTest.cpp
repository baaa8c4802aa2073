// The virtual camera's driver on Linux: the decision by what the system has, the launch that
// never asks for a password, the load through the helper, the notice when the device appears,
// and the approval window's texts.
#include "app/EnglishTexts.h"
#include "byom/ApproveCamTipsWinController.h"
#include "byom/CastCamExInstaller.h"
#include "core/QuorviGlobal.h"
#include "platform/NotificationCenter.h"
#include "platform/fake/FakeClock.h"
#include "support/WidgetEvents.h"
#include "support/fake/FakePrivilegedRunner.h"
#include "ui/FlatButton.h"

#include <QLabel>
#include <gtest/gtest.h>

namespace {

// A person's click: the pointer comes over the button, then presses and releases.
void clickButton(QWidget* button) {
    WidgetEvents::enter(button, button->rect().center());
    WidgetEvents::click(button);
}

// The helper as the system runs it: what it does to the machine happens before it answers.
struct LoadingRunner : FakePrivilegedRunner {
    // Left empty, the run changes nothing on the machine, as when the user cancels the prompt.
    std::function<void()> effect;
    void run(const AdminStep& step, Done done) override {
        // The effect has to come before the base class answers, because the installer looks at the
        // system again once it has the answer and must find the new facts.
        if (effect) effect();
        FakePrivilegedRunner::run(step, std::move(done));
    }
};

// Tests describe the machine in facts, the installer reads them through the probe, and requests
// for administrator rights end up in runner.steps. Changing facts halfway through a test stands
// for something happening on the system.
class CamDrvInstallerTest : public ::testing::Test {
protected:
    CamDrvInstallerTest() {
        clock.install();
        useEnglishTexts();
        // This flag is global to the process, so a value left by an earlier test has to be cleared
        // before each one.
        QuorviGlobal::setIsCamExInstalled(false);
        observers.add(QString::fromLatin1(kCamExApprovedNotify), [this](const Notification&) { ++approved; });
    }

    // The lambda reads facts when it is called, not when the installer is built, so later changes
    // are seen. Each call is counted to show whether the installer is still looking.
    CastCamExInstaller::Probe probe() {
        return [this] {
            ++probes;
            return facts;
        };
    }

    FakeClock clock;
    LoadingRunner runner;
    VirtualCameraDriverFacts facts;
    int probes = 0;
    int approved = 0;
    // Declared last and so destroyed first: the handler it holds writes to approved, which must
    // still exist.
    ObserverScope observers{this};
};

// The device decides first, then whether the module is loaded, then whether it could be loaded.
// For example, {false, true, false} gives LoadedWithoutDevice even though no module is available
// to load.
TEST(CamDrvState, FollowsWhatTheSystemHas) {
    struct Case {
        bool device, loaded, available;
        CamDrvState expected;
    };
    const Case cases[] = {
        {true, true, true, CamDrvState::Installed},
        {true, false, false, CamDrvState::Installed},  // a device published by other means still counts
        {false, true, true, CamDrvState::LoadedWithoutDevice},
        {false, true, false, CamDrvState::LoadedWithoutDevice},
        {false, false, true, CamDrvState::Loadable},
        {false, false, false, CamDrvState::Missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.device << c.loaded << c.available);
        EXPECT_EQ(camDrvStateFor({c.device, c.loaded, c.available}), c.expected);
    }
}

// A device found at launch is announced just like one that appears later, so listeners need no
// separate check at the start.
TEST_F(CamDrvInstallerTest, LaunchWithTheDevicePresentRecordsItAndAsksNothing) {
    facts = {true, true, true};
    CastCamExInstaller installer(probe(), &runner);
    installer.installCamDrv();
    EXPECT_TRUE(installer.isCamDrvInstalled());
    EXPECT_TRUE(QuorviGlobal::getIsCamExInstalled());
    EXPECT_EQ(approved, 1);
    EXPECT_TRUE(runner.steps.empty());
    // Nothing keeps looking once the device is there.
    const int before = probes;
    clock.advance(CastCamExInstaller::kRecheckMs * 3);
    EXPECT_EQ(probes, before);
}

// Covers the three states without a device. Launch may look at the system, but it must not reach
// the privileged runner, even when loading would be possible.
TEST_F(CamDrvInstallerTest, LaunchNeverAsksForAPasswordWhateverIsMissing) {
    for (VirtualCameraDriverFacts f : {VirtualCameraDriverFacts{false, false, true}, VirtualCameraDriverFacts{false, true, true},
                                       VirtualCameraDriverFacts{false, false, false}}) {
        facts = f;
        CastCamExInstaller installer(probe(), &runner);
        installer.installCamDrv();
        EXPECT_FALSE(installer.isCamDrvInstalled());
    }
    EXPECT_TRUE(runner.steps.empty());
    EXPECT_EQ(approved, 0);
    EXPECT_FALSE(QuorviGlobal::getIsCamExInstalled());
}

// The first recheck still finds nothing and stays silent. The second finds the device and posts,
// and the three intervals after it must not post again.
TEST_F(CamDrvInstallerTest, DeviceLoadedByHandIsNoticedOnce) {
    facts = {false, false, false};
    CastCamExInstaller installer(probe(), &runner);
    installer.installCamDrv();
    clock.advance(CastCamExInstaller::kRecheckMs);
    EXPECT_EQ(approved, 0);
    facts = {true, true, true};
    clock.advance(CastCamExInstaller::kRecheckMs);
    EXPECT_TRUE(installer.isCamDrvInstalled());
    EXPECT_EQ(approved, 1);
    clock.advance(CastCamExInstaller::kRecheckMs * 3);
    EXPECT_EQ(approved, 1);
}

TEST_F(CamDrvInstallerTest, LoadRunsTheHelpersFixedVerbAndPostsWhenTheDeviceAppears) {
    facts = {false, false, true};
    CastCamExInstaller installer(probe(), &runner);
    installer.installCamDrv();
    // The helper's modprobe publishes the device.
    runner.outcomes.push_back(FakePrivilegedRunner::outcome(AdminOutcome::Status::Succeeded, 0));
    int doneCalls = 0;
    bool result = false;
    // Set only after the launch check, so that check saw a machine without the device and the
    // notification counted below comes from the load.
    runner.effect = [this] { facts = {true, true, true}; };
    installer.loadCamDrv([&](bool installed) {
        ++doneCalls;
        result = installed;
    });
    // The runner answers inside run, so the step, the callback and the notification can all be
    // checked without waiting.
    ASSERT_EQ(runner.steps.size(), 1u);
    EXPECT_EQ(runner.steps[0].verb, AdminVerb::LoadCameraModule);
    // The verb alone says what to do; no module name or option is passed along with administrator
    // rights.
    EXPECT_TRUE(runner.steps[0].arguments.isEmpty());
    EXPECT_EQ(doneCalls, 1);
    EXPECT_TRUE(result);
    EXPECT_EQ(approved, 1);
    EXPECT_TRUE(QuorviGlobal::getIsCamExInstalled());
}

// After a refusal the periodic check goes on without asking: five more intervals leave the number
// of steps at 1. Only another call to loadCamDrv may prompt again.
TEST_F(CamDrvInstallerTest, CancelledPromptLeavesTheDriverMissingAndDoesNotAskAgainByItself) {
    facts = {false, false, true};
    CastCamExInstaller installer(probe(), &runner);
    installer.installCamDrv();
    runner.outcomes.push_back(FakePrivilegedRunner::outcome(AdminOutcome::Status::Cancelled, 126));
    // Starts as true so that the false expected below can only come from the callback.
    bool result = true;
    installer.loadCamDrv([&](bool installed) { result = installed; });
    EXPECT_FALSE(result);
    EXPECT_FALSE(installer.isLoading());
    EXPECT_EQ(approved, 0);
    clock.advance(CastCamExInstaller::kRecheckMs * 5);
    EXPECT_EQ(runner.steps.size(), 1u);
}

// No launch check is made first, so loadCamDrv has to look at the system itself before it decides
// to ask.
TEST_F(CamDrvInstallerTest, LoadWithTheDeviceAlreadyThereAsksNothing) {
    facts = {true, true, true};
    CastCamExInstaller installer(probe(), &runner);
    bool result = false;
    installer.loadCamDrv([&](bool installed) { result = installed; });
    EXPECT_TRUE(result);
    EXPECT_TRUE(runner.steps.empty());
}

// The tips are compared by their beginning only, so the rest may be reworded. The placeholder
// check makes sure that the texts with a blank in them had it filled in.
TEST_F(CamDrvInstallerTest, ApprovalWindowSaysWhatToDoForEachState) {
    struct Case {
        VirtualCameraDriverFacts facts;
        const char* name;
        const char* tipStart;
        const char* button;
    };
    const Case cases[] = {
        {{false, false, true}, "approve-camera-load", "Quorvi needs its virtual camera", "Load Camera"},
        {{false, true, true}, "approve-camera-reload", "The v4l2loopback module is loaded without the Quorvi camera",
         "Check Again"},
        {{false, false, false}, "approve-camera-install", "Quorvi needs the v4l2loopback kernel module", "Check Again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        facts = c.facts;
        CastCamExInstaller installer(probe(), &runner);
        ApproveCamTipsWinController window;
        window.setInstaller(&installer);
        window.showWindow();
        EXPECT_TRUE(window.tipsLabel->text().startsWith(QString::fromLatin1(c.tipStart)))
            << window.tipsLabel->text().toStdString();
        EXPECT_FALSE(window.tipsLabel->text().contains(QLatin1String("%@")));
        EXPECT_EQ(window.confirmBtn->title(), QString::fromLatin1(c.button));
        EXPECT_EQ(window.cancelBtn->title(), QStringLiteral("Cancel"));
        EXPECT_FALSE(WidgetEvents::savePicture(&window, QString::fromLatin1(c.name)).isEmpty());
        window.close();
    }
}

// The window closes because the device is there after the load, not because the button was
// pressed; the next test shows a press that leaves it open.
TEST_F(CamDrvInstallerTest, ApprovalWindowLoadsAndClosesOnceTheDeviceIsThere) {
    facts = {false, false, true};
    CastCamExInstaller installer(probe(), &runner);
    ApproveCamTipsWinController window;
    window.setInstaller(&installer);
    window.showWindow();
    runner.effect = [this] { facts = {true, true, true}; };
    clickButton(window.confirmBtn);
    EXPECT_EQ(runner.steps.size(), 1u);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(approved, 1);
}

// With nothing to load, the button only looks again. It finds the module available, so the window
// stays and now offers to load it, and asking for rights is left to the next click.
TEST_F(CamDrvInstallerTest, ApprovalWindowChecksAgainWithoutAPrompt) {
    facts = {false, false, false};
    CastCamExInstaller installer(probe(), &runner);
    ApproveCamTipsWinController window;
    window.setInstaller(&installer);
    window.showWindow();
    // The user installed the package meanwhile.
    facts = {false, false, true};
    clickButton(window.confirmBtn);
    EXPECT_TRUE(runner.steps.empty());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.confirmBtn->title(), QStringLiteral("Load Camera"));
}

}  // namespace
