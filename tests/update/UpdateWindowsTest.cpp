// The update dialog, the About window and the waiting tip: what they post, store and show, and
// their pictures in <build>/tests/pictures/.

#include "update/AboutWindowController.h"
#include "update/QVBasicUpdateDriver.h"
#include "update/UpdateController.h"
#include "update/UpdateDetailDialog.h"
#include "update/UpdatingTipsWindowController.h"

#include "app/AppDelegate.h"
#include "app/EnglishTexts.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "peers/LoopbackUpdateServer.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "platform/fake/FakeClock.h"
#include "support/TestSupport.h"
#include "support/WidgetEvents.h"
#include "ui/FlatButton.h"
#include "ui/KRCustomBtn.h"
#include "ui/OtherTipWindowController.h"
#include "ui/ProgressIndicator.h"

#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <gtest/gtest.h>

namespace {

// The pointer enters the button before the click, so the button gets its hover events first, as
// with a real mouse.
void press(FlatButton* button) {
    WidgetEvents::enter(button, {5, 5});
    WidgetEvents::click(button);
}

// Reads the saved picture back from disk, so a file that can't be decoded fails too: its null
// image has width 0. The ASSERT leaves this helper only; the calling test runs on and can still
// save its next pictures.
void expectPicture(QWidget* w, const QString& name) {
    const QString path = WidgetEvents::savePicture(w, name);
    ASSERT_FALSE(path.isEmpty()) << name.toStdString();
    const QImage img(path);
    EXPECT_GT(img.width(), 100) << name.toStdString();
    EXPECT_GT(img.height(), 60) << name.toStdString();
}

// Records the update notifications that the windows post, in order, together with whether a chosen
// dialog was on screen at that moment. A test sets dialogOpenAtPost_ to its dialog, presses
// buttons and compares posts_ with the expected list.
class UpdateWindows : public ::testing::Test {
protected:
    void SetUp() override {
        useEnglishTexts();
        for (const char* name : {kAppQuorviStartUpdateNotification, kQuorviStartUpdateNotification,
                                 kStopMirrorToHostNotification}) {
            observers_.add(name, [this](const Notification& n) {
                // The visibility is read while the post is being delivered, which is what lets a
                // test tell "posted, then closed" from "closed, then posted". For example, a start
                // posted by a dialog still on screen is stored as "QuorviStartUpdate:open". With
                // no dialog set, the suffix is ":closed".
                posts_ << n.name + (dialogOpenAtPost_ && dialogOpenAtPost_->isVisible() ? ":open" : ":closed");
            });
        }
    }
    // The three windows are shared objects that outlive a test, so they are closed here, and the
    // language is reset, to keep one test's state from reaching the next.
    void TearDown() override {
        UpdatingTipsWindowController::sharedUpdatingTipsWindow().close();
        OtherTipWindowController::sharedOtherTipWindow().close();
        AboutWindowController::sharedInteractionTipWindow().close();
        QuorviGlobal::setLanguage(QString());
    }

    TempHome home_;
    ObserverScope observers_{this};
    QStringList posts_;
    // Turns null by itself when the dialog is destroyed, so a post that arrives after a test's
    // local dialog is gone doesn't touch freed memory.
    QPointer<QWidget> dialogOpenAtPost_;
};

// The type given to showWindow picks who is told to start the update: 0 posts the app_
// notification, 1 the one without the prefix, and 5, a type with no owner, posts no start at all.
// In all three cases the dialog is hidden before the stop of mirroring is posted, which the
// suffixes show: ":open" for the start, ":closed" for the stop.
TEST_F(UpdateWindows, UpdateNowPostsTheStartOfItsOwnerThenStopsMirroring) {
    struct Case {
        qint64 fromType;
        QStringList posts;
    };
    const QList<Case> cases = {
        {0, {"app_QuorviStartUpdate:open", "stopMirrorToHost:closed"}},
        {1, {"QuorviStartUpdate:open", "stopMirrorToHost:closed"}},
        {5, {"stopMirrorToHost:closed"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.fromType);
        // The cases share one fixture, so without this the second case would also see the first
        // one's posts.
        posts_.clear();
        UpdateDetailDialog dialog;
        // Must be set before the button is pressed, since the observer looks at it during the
        // post.
        dialogOpenAtPost_ = &dialog;
        dialog.showWindow(k.fromType);
        EXPECT_EQ(dialog.fromType, k.fromType);
        press(dialog.updateBtn);
        EXPECT_EQ(posts_, k.posts);
        EXPECT_FALSE(dialog.isVisible());
    }
}

// A refusal is stored under the remaining-time key when the dialog has type 0, and not when it has
// type 1. The type 1 dialog goes first, while the key is still unset; in the other order the value
// stored for type 0 would hide the difference.
TEST_F(UpdateWindows, CancelRemembersOnlyStartUpsRefusal) {
    FakeClock clock;
    clock.install();
    UpdateDetailDialog dialog;
    dialog.showWindow(qint64(1));
    press(dialog.cancelBtn);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_FALSE(UserDefaults::standard().objectForKey(kReqUpdateTimeRemainKey).isValid());

    clock.advance(5000);
    dialog.showReleaseNotes("Fixes");
    // The same dialog was last shown with type 1, so showReleaseNotes has to set the type back to
    // 0 for the refusal to be remembered.
    EXPECT_EQ(dialog.fromType, 0);
    press(dialog.cancelBtn);
    // The stored value is in seconds with its fraction kept: 1500 ms would be 1.5. Dividing by
    // 1000.0 rather than 1000 keeps the expected value from being cut to whole seconds. The fake
    // clock makes the moment of the press known to the test.
    EXPECT_DOUBLE_EQ(UserDefaults::standard().doubleForKey(kReqUpdateTimeRemainKey), double(clock.epochMs()) / 1000.0);
    // Neither refusal may start an update or stop mirroring.
    EXPECT_TRUE(posts_.isEmpty());
}

TEST_F(UpdateWindows, DialogShowsItsTextsAndTheNotesAsPlainText) {
    UpdateDetailDialog dialog;
    EXPECT_EQ(dialog.level(), kFloatingWindowLevel);
    EXPECT_EQ(dialog.windowTitle(), BundleInfo::bundleName());
    EXPECT_EQ(dialog.updateTitle->text(), QVLocalized("Update_Available"));
    EXPECT_EQ(dialog.updateBtn->title(), QVLocalized("Update_Now"));
    // The notes hold tags and a bare ampersand on purpose. If they were read as rich text,
    // toPlainText would give "Bold & link"; getting the input back unchanged shows that the markup
    // was not interpreted.
    dialog.showReleaseNotes("<b>Bold</b> & <a href=\"x\">link</a>");
    EXPECT_EQ(dialog.updateDetails->toPlainText(), "<b>Bold</b> & <a href=\"x\">link</a>");
    EXPECT_EQ(dialog.updateTitle->textFormat(), Qt::PlainText);
}

TEST_F(UpdateWindows, AboutShowsNameVersionAndItsTexts) {
    AboutWindowController& about = AboutWindowController::sharedInteractionTipWindow();
    // Compares addresses: the accessor must hand out the same window each time, because the tests
    // and the menus reach it separately.
    EXPECT_EQ(&about, &AboutWindowController::sharedInteractionTipWindow());
    EXPECT_EQ(about.about_appName->text(), BundleInfo::bundleName());
    EXPECT_EQ(about.about_appVersion->text(), "v" + BundleInfo::shortVersion());
    EXPECT_EQ(about.about_windowTipTittle->text(), QVLocalized("About_WindowTipTittle"));
    EXPECT_EQ(about.about_versionUpdateButton->title(), QVLocalized("About_VersionUpdateButton"));
    EXPECT_EQ(about.about_privacyPolicyButton->defaultTitle(), QVLocalized("About_PrivacyPolicyButton"));
    EXPECT_EQ(about.about_serviceAgreementButton->defaultTitle(), QVLocalized("About_ServiceAgreementButton"));
    EXPECT_EQ(about.about_versionUpdateButton->focusPolicy(), Qt::NoFocus);
    // The two documents have no address here: no links that lead nowhere.
    EXPECT_TRUE(about.about_privacyPolicyButton->isHidden());
    EXPECT_TRUE(about.about_serviceAgreementButton->isHidden());
    EXPECT_TRUE(about.about_separateLabel->isHidden());

    // The legal lines are in the interface language.
    struct Case {
        const char* code;
        const char* first;
        const char* second;
    };
    const Case cases[] = {
        {"de", "Copyright © 2026 Quorvi.", "Alle Rechte vorbehalten."},
        {"zh-Hans", "版权所有 © 2026 Quorvi。", "保留所有权利。"},
        {"en", "Copyright © 2026 Quorvi.", "All rights reserved."},
    };
    // The window already exists when the language changes, so its labels have to follow the
    // change; texts set just once at construction would fail from the second language on, at the
    // latest.
    for (const Case& c : cases) {
        LanguageManager::sharedManager().setLanguage(c.code);
        EXPECT_EQ(about.about_copyRightOne->text(), QString::fromUtf8(c.first)) << c.code;
        EXPECT_EQ(about.about_copyRightTwo->text(), QString::fromUtf8(c.second)) << c.code;
    }

    // The second legal line turns light at 12 px in Brazilian Portuguese, and back.
    QuorviGlobal::setLanguage("pt-BR");
    // Here the language is set through QuorviGlobal and the change is announced by hand, whereas
    // the loop above goes through LanguageManager. The window restyles its label on this
    // notification.
    NotificationCenter::defaultCenter().post(kLanguageChangedNoti);
    EXPECT_EQ(about.about_copyRightTwo->font().pixelSize(), 12);
    EXPECT_EQ(about.about_copyRightTwo->font().weight(), QFont::Light);
    QuorviGlobal::setLanguage("en");
    NotificationCenter::defaultCenter().post(kLanguageChangedNoti);
    // Going back to English must undo the light weight, not just leave it from the previous
    // language.
    EXPECT_NE(about.about_copyRightTwo->font().weight(), QFont::Light);
}

TEST_F(UpdateWindows, MenusOpenTheSharedAboutWindowOverTheirWindow) {
    QWidget page;
    page.setGeometry(200, 150, 700, 500);
    page.show();
    AboutWindowController::openOver(&page);
    AboutWindowController& about = AboutWindowController::sharedInteractionTipWindow();
    ASSERT_TRUE(about.isVisible());
    // Two pixels of slack cover the rounding of centres when widths are odd or even. Just the
    // horizontal position is checked.
    EXPECT_LE(std::abs(about.frameGeometry().center().x() - page.frameGeometry().center().x()), 2);
    about.close();
    // The window was closed just before, so being visible again proves that a null parent still
    // opens it.
    AboutWindowController::openOver(nullptr);
    EXPECT_TRUE(about.isVisible());
}

// Runs both outcomes of a check that brings no update. The waiting tip shows first, with its
// indicator turning and its progress bar hidden; the outcome's notification then replaces it with
// the one-button tip. The notifications are posted by hand, so no server is needed.
TEST_F(UpdateWindows, AboutWaitsForTheCheckThenShowsItsOutcome) {
    AboutWindowController& about = AboutWindowController::sharedInteractionTipWindow();
    about.showWindow();
    auto& tips = UpdatingTipsWindowController::sharedUpdatingTipsWindow();
    auto& tip = OtherTipWindowController::sharedOtherTipWindow();
    struct Case {
        const char* notification;
        QString text;
        QString identifier;
    };
    const QList<Case> cases = {
        {kNoNeedUpdateNotification, QVLocalized("Master_Update"), "about_update_noNeed"},
        {kUpdateRequestFailNotification, QVLocalized("Update_ConnectFail"), "about_update_requestFail"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.notification);
        about.showUpdatingTipsWindow();
        ASSERT_TRUE(tips.isVisible());
        EXPECT_EQ(tips.level(), kFloatingWindowLevel);
        EXPECT_TRUE(tips.updatingTips_tipsCircularIndicator->isAnimating());
        EXPECT_FALSE(tips.updatingTips_progressBar->isVisible());
        EXPECT_EQ(tips.updatingTips_tipsLabel->text(), QVLocalized("Update_UpdatingTips"));
        // The checks below follow at once, with no waiting, so the swap of the two tips has to
        // happen during the post itself.
        NotificationCenter::defaultCenter().post(k.notification);
        EXPECT_FALSE(tips.isVisible());
        ASSERT_TRUE(tip.isVisible());
        EXPECT_EQ(tip.otherTipWindow_textLabel->text(), k.text);
        EXPECT_EQ(tip.otherTipWindow_button->title(), QVLocalized("ConfirmButton"));
        // The object name tells the two outcomes apart even if their texts were alike.
        EXPECT_EQ(tip.otherTipWindow_button->objectName(), k.identifier);
        EXPECT_EQ(tip.level(), kFloatingWindowLevel);
        // Closed so that the next round's visibility check can't be met by this round's tip.
        tip.close();
    }

    // Closing the About window closes the waiting tip and the one-button tip with it.
    about.showUpdatingTipsWindow();
    // Both tips are put on screen together, so that one close has to take down the two of them.
    about.creatOtherTipWindow("x", "OK", "id");
    about.close();
    EXPECT_FALSE(tips.isVisible());
    EXPECT_FALSE(tip.isVisible());
}

TEST_F(UpdateWindows, TheVersionButtonOfAFailingServerEndsOnTheFailureTip) {
    // Not an HTTPS address: the check fails without touching the network.
    UserDefaults::standard().setString(kUpdateServerAddressKey, "http://127.0.0.1:9");
    AboutWindowController& about = AboutWindowController::sharedInteractionTipWindow();
    about.showWindow();
    press(about.about_versionUpdateButton);
    auto& tips = UpdatingTipsWindowController::sharedUpdatingTipsWindow();
    auto& tip = OtherTipWindowController::sharedOtherTipWindow();
    // Still visible right after the press: the failure is reported later, from the event loop,
    // which is why the outcome is waited for below.
    EXPECT_TRUE(tips.isVisible());
    ASSERT_TRUE(waitUntil([&] { return tip.isVisible(); }));
    EXPECT_FALSE(tips.isVisible());
    EXPECT_EQ(tip.otherTipWindow_button->objectName(), "about_update_requestFail");
}

TEST_F(UpdateWindows, AboutsOfferShowsItsOwnDialog) {
    AboutWindowController& about = AboutWindowController::sharedInteractionTipWindow();
    about.showWindow();
    about.showUpdatingTipsWindow();
    // The notes travel as the notification's object, and the line break in them must reach the
    // dialog intact.
    NotificationCenter::defaultCenter().post(kPopUpdateDialogNotification, QString("Line one\nLine two"));
    EXPECT_FALSE(UpdatingTipsWindowController::sharedUpdatingTipsWindow().isVisible());
    // An ASSERT, because the lines below use the pointer.
    ASSERT_TRUE(about.updateDialog);
    EXPECT_TRUE(about.updateDialog->isVisible());
    EXPECT_EQ(about.updateDialog->fromType, 1);
    EXPECT_EQ(about.updateDialog->updateDetails->toPlainText(), "Line one\nLine two");
    press(about.updateDialog->cancelBtn);
    // The About window's dialog has type 1, so cancelling it stores no refusal, in line with the
    // dialog's own test above.
    EXPECT_FALSE(UserDefaults::standard().objectForKey(kReqUpdateTimeRemainKey).isValid());
}

// The About window's road through the real poster and observers: its version button's check
// offers an update, the window shows its own dialog, and the dialog's Update-now button makes
// the About window install the offered package.
TEST_F(UpdateWindows, AboutsCheckOfferReachesItsDialogAndItsInstall) {
    LoopbackUpdateServer server;
    ASSERT_TRUE(server.start()) << "the loopback update server could not be made";
    server.offer("https://downloads.example.test/Quorvi-2.5.sqfs", "Fixes");

    AboutWindowController& about = AboutWindowController::sharedInteractionTipWindow();
    about.showWindow();
    press(about.about_versionUpdateButton);
    // The dialog may not exist until the offer arrives, so the pointer is tested before its
    // visibility. The limit is a generous 60 seconds, as a real exchange with the loopback server
    // lies in between.
    ASSERT_TRUE(waitUntil([&] { return about.updateDialog && about.updateDialog->isVisible(); }, 60000));
    EXPECT_EQ(about.updateDialog->fromType, 1);
    EXPECT_EQ(about.updateDialog->updateDetails->toPlainText(), "Fixes");
    // An offer alone must install nothing; the run is expected after the button press below.
    EXPECT_TRUE(server.installRuns().isEmpty());
    press(about.updateDialog->updateBtn);
    EXPECT_FALSE(about.updateDialog->isVisible());
    // Comparing the whole list checks two things: the package address is the one offered, and it
    // was installed once, not twice.
    EXPECT_EQ(server.installRuns(), QStringList{"https://downloads.example.test/Quorvi-2.5.sqfs"});
    // The ":closed" on the start says nothing about this dialog: the test leaves dialogOpenAtPost_
    // unset, and the observer then records ":closed" for every post. What counts here is the order
    // and that the start is the one for type 1.
    EXPECT_EQ(posts_, QStringList({"QuorviStartUpdate:closed", "stopMirrorToHost:closed"}));
}

// The same road with no key to check packages: the version button's check ends on the tip that
// updates are turned off, with no dialog that offers the update and nothing installed.
TEST_F(UpdateWindows, AboutsCheckWithoutASigningKeyOffersNothing) {
    LoopbackUpdateServer server;
    ASSERT_TRUE(server.start()) << "the loopback update server could not be made";
    server.offer("https://downloads.example.test/Quorvi-2.5.sqfs", "Fixes");
    // Removed before the button is pressed, so the check runs without a key although the server
    // still offers a package.
    UserDefaults::standard().removeObject(kUpdatePublicKeyKey);

    AboutWindowController& about = AboutWindowController::sharedInteractionTipWindow();
    about.showWindow();
    press(about.about_versionUpdateButton);
    auto& tip = OtherTipWindowController::sharedOtherTipWindow();
    ASSERT_TRUE(waitUntil([&] { return tip.isVisible(); }, 60000)) << "the check's outcome never showed";
    EXPECT_EQ(tip.otherTipWindow_textLabel->text(), QVLocalized("UpdateFail_NoKey"));
    EXPECT_FALSE(UpdatingTipsWindowController::sharedUpdatingTipsWindow().isVisible());
    // The About window is shared between tests, so it may have no dialog yet or keep a hidden one;
    // both are fine here.
    EXPECT_TRUE(!about.updateDialog || !about.updateDialog->isVisible());
    // One request shows that the server really was asked. The tip is thus the outcome of a check
    // that found an offer, not of one that was skipped.
    EXPECT_EQ(server.https().requests().size(), 1);
    EXPECT_TRUE(server.installRuns().isEmpty());
    tip.close();
}

// Saves a picture of each window in its main states for a person to look at. The test itself
// checks just that the files can be read and are not tiny, so a wrong layout doesn't fail it.
TEST_F(UpdateWindows, Pictures) {
    UpdateDetailDialog dialog;
    dialog.setReleaseNotes("• Casting starts faster on busy networks.\n• The receiver's preview keeps its aspect ratio.\n"
                           "• Fixes a crash when a receiver leaves during a file transfer.");
    expectPicture(&dialog, "update_dialog");

    AboutWindowController& about = AboutWindowController::sharedInteractionTipWindow();
    expectPicture(&about, "about_window");
    // Arabic is written from right to left and Japanese needs other glyphs, so these two show
    // mirroring and font problems that English would hide.
    for (const char* code : {"ar", "ja"}) {
        LanguageManager::sharedManager().setLanguage(code);
        expectPicture(&about, QStringLiteral("about_window_%1").arg(QLatin1String(code)));
    }
    // Back to English, so the tips below are pictured in the same language as the first two
    // windows.
    LanguageManager::sharedManager().setLanguage("en");

    auto& tips = UpdatingTipsWindowController::sharedUpdatingTipsWindow();
    tips.showCheckingTips();
    tips.updatingTips_tipsCircularIndicator->startAnimation();
    expectPicture(&tips, "update_checking_tip");
    // The tip is driven directly, with no download running: first a fraction of 0.42, then, for
    // the installing picture, false and -1, a value outside the range of a fraction.
    tips.showInstallProgress(true, 0.42);
    expectPicture(&tips, "update_download_progress");
    tips.showInstallProgress(false, -1);
    expectPicture(&tips, "update_installing");

    auto& tip = OtherTipWindowController::sharedOtherTipWindow();
    // The texts are set by hand because no check has run to fill them in; they are the same two
    // that a failed request shows.
    tip.otherTipWindow_textLabel->setText(QVLocalized("Update_ConnectFail"));
    tip.otherTipWindow_button->setTitle(QVLocalized("ConfirmButton"));
    expectPicture(&tip, "update_connect_fail_tip");
}

}  // namespace
