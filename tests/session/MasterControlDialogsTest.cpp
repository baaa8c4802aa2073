/*
 * Drives two dialogs, a warning and an invitation request, as a user would and checks what each
 * answer causes. An identifier stored as a button's object name selects the outcome, so the tests
 * set it, show the window, answer, and then compare the posted notifications with the expected
 * ones. The request dialog is also checked at the far end of a socket, where a fake moderator
 * records the replies. Modal runs are answered from zero timers queued beforehand, because the
 * running call blocks the test. The last test covers the shared instances, the localized button
 * texts and saved pictures.
 */
#include "core/ConnectManage.h"
#include "core/DataManage.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "peers/FakeModerator.h"
#include "platform/NotificationCenter.h"
#include "platform/fake/FakeClock.h"
#include "session/MasterControlRequestWindowController.h"
#include "session/SessionTestSupport.h"
#include "support/TestSupport.h"
#include "support/WidgetEvents.h"
#include "ui/FlatButton.h"
#include "ui/MasterControlWarnWindowController.h"
#include "ui/WarnWindowPresenter.h"

#include <QCoreApplication>
#include <QLabel>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>

namespace {

// Only these six names are observed, so an empty log means none of them was posted, not that
// nothing at all was. The spelling has to match the posted strings exactly.
const QStringList kAnswerNotifications = {"iniativeCancelRequestCast", "iniativeCancelRequestIfp",
                                          "iniativeCancelFullScreen", "iniativeCancelRequestFileShare",
                                          "confirmInviteCast",        "cancelInviteCast"};

// Every answer notification posted while it lives, in order.
struct AnswerLog {
    AnswerLog() {
        for (const QString& name : kAnswerNotifications) {
            // The observer appends through the captured this, so a log has to stay at the address
            // where it was built.
            scope.add(name, [this](const Notification& n) { posted << n.name; });
        }
    }
    QStringList posted;
    // Declared after posted, so it is destroyed first and the list outlives the scope whose
    // observers write to it.
    ObserverScope scope{this};
};

enum class Answer { Button, ReturnKey, TitleBar };

using sessiontest::clickButton;

// The window must be shown first: the title bar case goes through windowHandle(), which is null
// until a native window exists.
void answerWarn(MasterControlWarnWindowController& w, Answer how) {
    switch (how) {
    case Answer::Button:
        clickButton(w.masterConWarn_button);
        break;
    case Answer::ReturnKey:
        WidgetEvents::keyPress(&w, Qt::Key_Return);
        WidgetEvents::keyRelease(&w, Qt::Key_Return);
        break;
    case Answer::TitleBar:
        // Closes the native window instead of calling w.close(), which the tests use for a close
        // made by the program.
        w.windowHandle()->close();
        break;
    }
}

// The button and Return withdraw the request the tip names; the title bar's close only closes it.
TEST(MasterControlWarnWindow, ItsButtonAndReturnWithdrawTheRequestItNamesItsTitleBarNothing) {
    struct Case {
        QString identifier;
        QString posted;  // empty: nothing
    };
    const Case cases[] = {
        {"cast_initiativeRequest", "iniativeCancelRequestCast"},
        {"ifp_initiativeRequest", "iniativeCancelRequestIfp"},
        {"cast_initiativeFullScreen", "iniativeCancelFullScreen"},
        {"fileShare_initiativeRequest", "iniativeCancelRequestFileShare"},
        {"cast_timeout", ""},
        {"cast_rejected", ""},
        {"fileShare_forbid", ""},
        {"pwd_forbidEnter", ""},
        {"", ""},
    };
    // One window serves all 27 rounds, nine identifiers by three answers, so state left over from
    // one answer would show up in the next.
    MasterControlWarnWindowController warn;
    for (const Case& c : cases) {
        for (Answer how : {Answer::Button, Answer::ReturnKey, Answer::TitleBar}) {
            SCOPED_TRACE(c.identifier.toStdString() + " by " + std::to_string(int(how)));
            // A fresh log for each round, so that it holds only this answer's notifications.
            AnswerLog log;
            warn.masterConWarn_multiText->setText("A tip");
            warn.masterConWarn_button->setObjectName(c.identifier);
            warn.showWindow();
            ASSERT_TRUE(warn.isVisible());
            answerWarn(warn, how);
            EXPECT_FALSE(warn.isVisible());
            // The whole || expression is the condition: "cast_initiativeRequest" by the title bar
            // expects an empty list, by the button a list of one. Comparing lists also catches a
            // Return that posts twice, once on press and once on release.
            EXPECT_EQ(log.posted, c.posted.isEmpty() || how == Answer::TitleBar ? QStringList{} : QStringList{c.posted});
            // The identifier outlives the window: it is read later as the pending request.
            EXPECT_EQ(warn.masterConWarn_button->objectName(), c.identifier);
        }
    }
}

// A Return pressed for another window (one that closed on its press) comes up here: no answer.
TEST(MasterControlWarnWindow, AReturnThatWentDownElsewhereAnswersNothing) {
    MasterControlWarnWindowController warn;
    AnswerLog log;
    warn.masterConWarn_button->setObjectName("cast_initiativeRequest");
    warn.showWindow();
    // Only the release is sent. The identifier is one that Return would otherwise answer, so the
    // empty log is due to the absent press.
    WidgetEvents::keyRelease(&warn, Qt::Key_Return);
    EXPECT_TRUE(warn.isVisible());
    EXPECT_TRUE(log.posted.isEmpty());
    warn.close();
}

TEST(MasterControlWarnWindow, OtherKeysAndProgramClosesAnswerNothing) {
    MasterControlWarnWindowController warn;
    AnswerLog log;
    warn.masterConWarn_button->setObjectName("cast_initiativeRequest");
    warn.showWindow();
    // Space normally presses a focused Qt button and Escape normally rejects a QDialog; neither
    // may answer or close this window.
    for (int key : {int(Qt::Key_Escape), int(Qt::Key_Space), int(Qt::Key_A)}) {
        WidgetEvents::keyPress(&warn, key);
        WidgetEvents::keyRelease(&warn, key);
    }
    EXPECT_TRUE(warn.isVisible());
    warn.close();  // the teardown's close
    EXPECT_FALSE(warn.isVisible());
    EXPECT_TRUE(log.posted.isEmpty());
}

TEST(MasterControlWarnWindow, ModalRunEndsWhenAnyWindowCloses) {
    MasterControlWarnWindowController warn;
    warn.masterConWarn_button->setObjectName("pwd_forbidEnter");
    WindowController other(QStringLiteral("OtherWindow"));
    other.show();
    // Posted into the modal loop: another window of the application closes.
    QTimer::singleShot(0, &other, [&] {
        EXPECT_TRUE(warn.isRunningModal());
        other.close();
    });
    // The window was never shown before this call, so its being visible afterwards also proves
    // that the modal run shows it.
    warn.runModal();
    EXPECT_FALSE(warn.isRunningModal());
    EXPECT_TRUE(warn.isVisible());  // only the modal session ended
    warn.close();

    // The window's own button ends it too.
    QTimer::singleShot(0, &warn, [&] { clickButton(warn.masterConWarn_button); });
    warn.runModal();
    EXPECT_FALSE(warn.isRunningModal());
    EXPECT_FALSE(warn.isVisible());
}

TEST(MasterControlWarnWindow, ServesTheApplicationsWarnings) {
    // The presenter stays installed beyond this window's use, which is why the test ends by
    // setting an empty one.
    MasterControlWarnWindowController::installAsWarnWindowPresenter();
    auto& warn = MasterControlWarnWindowController::sharedInteractionTipWindow();
    WindowController over(QStringLiteral("Over"));
    over.setGeometry(300, 200, 600, 400);
    over.show();
    WarnWindowRequest request{"Too many attempts", "OK", "pwd_forbidEnter", &over, true};
    // The checks have to run inside the modal loop: by the time presentWarnWindow returns, the
    // window is already closed.
    QTimer::singleShot(0, &warn, [&] {
        EXPECT_TRUE(warn.isVisible());
        EXPECT_EQ(warn.masterConWarn_multiText->text(), "Too many attempts");
        EXPECT_EQ(warn.masterConWarn_button->title(), "OK");
        EXPECT_EQ(warn.level(), kFloatingWindowLevel);
        // Horizontal and vertical offsets are added: 2 and 2 pass, 3 and 2 fail.
        EXPECT_LE((warn.frameGeometry().center() - over.frameGeometry().center()).manhattanLength(), 4);
        clickButton(warn.masterConWarn_button);
    });
    presentWarnWindow(request);  // modal: returns once the button closed it
    EXPECT_FALSE(warn.isVisible());
    EXPECT_EQ(warn.masterConWarn_button->objectName(), "pwd_forbidEnter");
    setWarnWindowPresenter({});
}

class MasterControlRequestWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.install();
        ASSERT_TRUE(peer.isListening());
        auto device = std::make_shared<Device>();
        device->mHostIp = peer.address();
        device->isConnect = true;
        // The current device is shared by the whole process, so TearDown clears it before another
        // test can find it.
        DataManage::sharedDataManage().curConnectDevice = device;
        ASSERT_NE(moderator.CreateSocket(peer.address(), peer.port()), nullptr);
        // A socket returned by CreateSocket does not show that the peer has accepted it yet, so
        // the fixture waits for the peer's side.
        ASSERT_TRUE(waitUntil([&] { return peer.hasClient(); }));
    }
    void TearDown() override {
        DataManage::sharedDataManage().curConnectDevice.reset();
    }

    FakeClock clock;
    TempHome home;
    FakeModerator peer{QStringLiteral("127.0.0.4")};
    // Declared after peer, so the client side is destroyed while the fake server still exists.
    ConnectManage moderator;
};

TEST_F(MasterControlRequestWindowTest, InvitationAnswersReachTheReceiverAndThePage) {
    enum class Press { Confirm, Cancel, TitleBar };
    struct Case {
        QString identifier;
        Press how;
        int reply;  // -1: nothing sent
        QString posted;
    };
    const Case cases[] = {
        {"cast_serverInviteCast", Press::Confirm, 1, "confirmInviteCast"},
        {"cast_serverInviteCast", Press::Cancel, 0, "cancelInviteCast"},
        {"cast_serverInviteCast", Press::TitleBar, -1, ""},
        {"something_else", Press::Confirm, -1, ""},
        {"something_else", Press::Cancel, -1, ""},
        {"something_else", Press::TitleBar, -1, ""},
    };
    MasterControlRequestWindowController request(&moderator);
    // The peer keeps every reply it received, so the expected count runs on across the cases: 1
    // after the confirm, 2 after the cancel, and still 2 at the end.
    int sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier.toStdString() + " by " + std::to_string(int(c.how)));
        AnswerLog log;
        // The confirm button carries the identifier for both buttons; the cancel case depends on
        // it too.
        request.masterConReq_confirmButton->setObjectName(c.identifier);
        request.showWindow();
        switch (c.how) {
        case Press::Confirm:
            clickButton(request.masterConReq_confirmButton);
            break;
        case Press::Cancel:
            clickButton(request.masterConReq_cancelButton);
            break;
        case Press::TitleBar:
            request.windowHandle()->close();
            break;
        }
        EXPECT_FALSE(request.isVisible());
        EXPECT_EQ(log.posted, c.posted.isEmpty() ? QStringList{} : QStringList{c.posted});
        if (c.reply >= 0) {
            ++sent;
            // Fatal on failure, because last() on the next line needs at least one recorded reply.
            ASSERT_TRUE(waitUntil([&] { return peer.receivedWithKey("replyCastInvite").size() == sent; }));
            EXPECT_EQ(peer.receivedWithKey("replyCastInvite").last().value("replyCastInvite").toInt(), c.reply);
        }
    }
    // A program close answers nothing; the socket's close flushes what was written.
    AnswerLog log;
    request.masterConReq_confirmButton->setObjectName("cast_serverInviteCast");
    request.showWindow();
    request.close();
    EXPECT_TRUE(log.posted.isEmpty());
    moderator.disconnectTcp();
    // Once the peer has seen the connection end, no reply can still be on its way, so the final
    // count also exposes one sent by a case that expected none.
    ASSERT_TRUE(waitUntil([&] { return !peer.hasClient(); }));
    EXPECT_EQ(peer.receivedWithKey("replyCastInvite").size(), sent);
}

TEST(MasterControlDialogs, SharedInstancesAndTheirPictures) {
    EXPECT_EQ(&MasterControlWarnWindowController::sharedInteractionTipWindow(),
              &MasterControlWarnWindowController::sharedInteractionTipWindow());
    EXPECT_EQ(&MasterControlRequestWindowController::sharedInteractionTipWindow(),
              &MasterControlRequestWindowController::sharedInteractionTipWindow());

    // Texts are read when a window is made, as at launch after the language is set.
    LanguageManager::sharedManager().setLanguage("en");
    // Local windows are used because the shared ones may have been built earlier under another
    // language.
    MasterControlWarnWindowController warn;
    MasterControlRequestWindowController request;
    EXPECT_EQ(request.masterConReq_confirmButton->text(), QVLocalized("ConfirmButton"));
    EXPECT_EQ(request.masterConReq_cancelButton->text(), QVLocalized("CancelButton"));
    // If the lookup merely returned its key, the two comparisons above would still pass; this one
    // would not.
    EXPECT_NE(request.masterConReq_confirmButton->text(), "ConfirmButton");

    warn.masterConWarn_multiText->setText(
        "Your request to mirror has been sent to the moderator. Please wait for the answer.");
    warn.masterConWarn_button->setTitle(QVLocalized("CancelButton"));
    // Checks only that a picture was saved; its look is not compared with anything.
    EXPECT_FALSE(WidgetEvents::savePicture(&warn, "moderator_warn_window").isEmpty());
    warn.close();

    request.masterConReq_multiText->setText("The receiver invites you to mirror your screen. Start mirroring now?");
    EXPECT_FALSE(WidgetEvents::savePicture(&request, "moderator_request_window").isEmpty());
    request.close();
}

}  // namespace
