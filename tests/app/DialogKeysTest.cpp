// The keys of every window with two buttons: Return presses the button drawn as the default
// (filled), Escape the way out, Space the button with the focus; only a button the focus ring
// was moved to with Tab takes Return for itself.

#include "EnglishTexts.h"
#include "app/AlertWindowController.h"
#include "app/EnterPinWindowController.h"
#include "app/LocationTipsWinController.h"
#include "byom/ApproveCamTipsWinController.h"
#include "platform/ScreenRecordingPermission.h"
#include "session/MasterControlRequestWindowController.h"
#include "session/ModifyDeviceNameWindowController.h"
#include "session/ReceiveFileWindowController.h"
#include "ui/FlatButton.h"
#include "ui/GetPermissionWindowController.h"
#include "ui/KeyboardReqWindow.h"
#include "update/UpdateDetailDialog.h"

#include "support/TestSupport.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

struct Made {
    std::unique_ptr<WindowController> window;
    FlatButton* answer = nullptr;  // drawn filled
    FlatButton* wayOut = nullptr;
};

struct WindowRow {
    const char* name;
    std::function<Made()> make;
    // The window opens with the focus in a text field, which answers Return on its own.
    bool fieldFirst = false;
};

// A Wayland desktop's screen-recording gate: the portal's dialog follows the permission window.
struct PortalDialogFollows : ScreenRecordingPermission {
    bool canRecordScreen() override { return false; }
    void showScreenRecordingPrompt() override {}
    PromptNotice promptNotice() override { return {.beforePrompt = true}; }
};

// A window of type W as made, with its answer and its way out.
template <class W, FlatButton* W::*Answer, FlatButton* W::*WayOut>
Made made() {
    auto* w = new W;
    return {std::unique_ptr<WindowController>(w), w->*Answer, w->*WayOut};
}

using Offer = ReceiveFileWindowController;
using Invitation = MasterControlRequestWindowController;
using Password = EnterPinWindowController;
using DeviceName = ModifyDeviceNameWindowController;

const WindowRow kWindows[] = {
    {"incoming file", made<Offer, &Offer::saveBtn, &Offer::cancelBtn>},
    {"moderator's invitation", made<Invitation, &Invitation::masterConReq_confirmButton, &Invitation::masterConReq_cancelButton>},
    {"update offer", made<UpdateDetailDialog, &UpdateDetailDialog::updateBtn, &UpdateDetailDialog::cancelBtn>},
    {"camera driver", made<ApproveCamTipsWinController, &ApproveCamTipsWinController::confirmBtn, &ApproveCamTipsWinController::cancelBtn>},
    {"location", made<LocationTipsWinController, &LocationTipsWinController::confirmBtn, &LocationTipsWinController::cancelBtn>},
    {"driver alert",
     made<AlertWindowController, &AlertWindowController::alert_openPreferenceButton, &AlertWindowController::alert_closeButton>},
    {"keyboard request", made<KeyboardReqWindow, &KeyboardReqWindow::btnOpen, &KeyboardReqWindow::btnClose>},
    {"permission with a dialog to go on to", [] {
         static PortalDialogFollows portal;
         ScreenRecordingPermission::setCurrent(&portal);
         Made m = made<GetPermissionWindowController, &GetPermissionWindowController::getPermission_openButton,
                       &GetPermissionWindowController::getPermission_closeButton>();
         m.answer->setObjectName(kGetPermissionCaptureScreen);
         return m;
     }},
    {"password", made<Password, &Password::enterPin_confirmButton, &Password::enterPin_cancelButton>, true},
    {"device name", made<DeviceName, &DeviceName::modifyDeviceName_confirmButton, &DeviceName::modifyDeviceName_cancelButton>, true},
};

// How the focus stands when the key comes.
enum class Focus { AsOpened, LeftOnWayOutByPointer, RingOnWayOut, RingOnAnswer };

struct KeyCase {
    const char* name;
    Focus focus;
    int key;
    // Which button the key presses: 'a' the answer, 'w' the way out, 0 none.
    char pressed;
    // What a window that opens in its text field does instead; the field answers Return itself.
    char pressedFromField;
};

const KeyCase kKeys[] = {
    {"Return as opened", Focus::AsOpened, Qt::Key_Return, 'a', 0},
    {"Enter as opened", Focus::AsOpened, Qt::Key_Enter, 'a', 0},
    {"Escape as opened", Focus::AsOpened, Qt::Key_Escape, 'w', 'w'},
    {"Space as opened", Focus::AsOpened, Qt::Key_Space, 'a', 0},
    // A press on the way out that was dragged off leaves the focus there, without a ring.
    {"Return after the pointer left the focus on the way out", Focus::LeftOnWayOutByPointer, Qt::Key_Return, 'a', 'a'},
    {"Escape after the pointer left the focus on the way out", Focus::LeftOnWayOutByPointer, Qt::Key_Escape, 'w', 'w'},
    {"Return with the ring on the way out", Focus::RingOnWayOut, Qt::Key_Return, 'w', 'w'},
    {"Escape with the ring on the answer", Focus::RingOnAnswer, Qt::Key_Escape, 'w', 'w'},
    {"Return with the ring on the answer", Focus::RingOnAnswer, Qt::Key_Return, 'a', 'a'},
};

class DialogKeys : public ::testing::Test {
protected:
    void SetUp() override { useEnglishTexts(); }
    TempHome home;
};

TEST_F(DialogKeys, ReturnPressesTheDefaultAndEscapeTheWayOutInEveryTwoButtonWindow) {
    for (const WindowRow& row : kWindows) {
        for (const KeyCase& k : kKeys) {
            SCOPED_TRACE(std::string(row.name) + ": " + k.name);
            Made m = row.make();
            ASSERT_TRUE(m.answer && m.wayOut);
            QString pressed;
            QObject::connect(m.answer, &FlatButton::clicked, [&] { pressed += 'a'; });
            QObject::connect(m.wayOut, &FlatButton::clicked, [&] { pressed += 'w'; });
            m.window->WindowController::showWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(m.window.get()));
            ASSERT_TRUE(m.answer->isVisible() && m.wayOut->isVisible());
            switch (k.focus) {
            case Focus::AsOpened: break;
            case Focus::LeftOnWayOutByPointer: m.wayOut->setFocus(Qt::MouseFocusReason); break;
            case Focus::RingOnWayOut: m.wayOut->setFocus(Qt::TabFocusReason); break;
            case Focus::RingOnAnswer: m.answer->setFocus(Qt::TabFocusReason); break;
            }
            QWidget* focus = m.window->focusWidget();
            ASSERT_NE(focus, nullptr) << "nothing in the window has the focus";
            if (k.focus == Focus::AsOpened) {
                if (row.fieldFirst) EXPECT_TRUE(qobject_cast<QLineEdit*>(focus));
                else EXPECT_EQ(focus, m.answer) << "the window opens with the focus on its default button";
            }
            // As the window system hands a key to the window: to its focus widget first.
            QTest::keyClick(focus, Qt::Key(k.key));
            const char expected = row.fieldFirst && k.focus == Focus::AsOpened ? k.pressedFromField : k.pressed;
            EXPECT_EQ(pressed, expected ? QString(QChar(expected)) : QString());
            if (auto* offer = qobject_cast<ReceiveFileWindowController*>(m.window.get()); offer && offer->saveDialog)
                delete offer->saveDialog.data();
        }
    }
}

// A window whose default button is not offered (the permission window without anything to open)
// takes Return for its one way out; a disabled default presses nothing.
TEST_F(DialogKeys, WithoutAnOfferedDefaultReturnTakesTheWayOutAndADisabledDefaultNothing) {
    {
        GetPermissionWindowController w;
        w.getPermission_openButton->setObjectName(kGetPermissionRemoteControl);
        w.showWindow();
        ASSERT_TRUE(w.getPermission_openButton->isHidden());
        int closes = 0;
        QObject::connect(w.getPermission_closeButton, &FlatButton::clicked, [&] { ++closes; });
        QTest::keyClick(w.focusWidget() ? w.focusWidget() : &w, Qt::Key_Return);
        EXPECT_EQ(closes, 1);
        EXPECT_FALSE(w.isVisible());
    }
    {
        ApproveCamTipsWinController w;
        w.WindowController::showWindow();
        w.confirmBtn->setEnabled(false);
        int presses = 0;
        QObject::connect(w.confirmBtn, &FlatButton::clicked, [&] { ++presses; });
        QObject::connect(w.cancelBtn, &FlatButton::clicked, [&] { ++presses; });
        QTest::keyClick(w.focusWidget() ? w.focusWidget() : &w, Qt::Key_Return);
        EXPECT_EQ(presses, 0);
        EXPECT_TRUE(w.isVisible());
    }
}

// The incoming file: Return saves, which asks where; Escape declines at once.
TEST_F(DialogKeys, ReturnOnTheOfferAsksWhereToSaveAndEscapeDeclines) {
    struct Answers : ReceiveFileWinOperator {
        QList<qint64> given;
        void buttonClickEvent(qint64 value) override { given << value; }
    } answers;
    ReceiveFileWindowController w;
    w.setDelegate(&answers);
    w.updateUI("Room", "report.pdf", "http://127.0.0.1/report.pdf");
    w.showWindow();
    QTest::keyClick(w.focusWidget(), Qt::Key_Return);
    EXPECT_FALSE(w.isVisible());
    ASSERT_TRUE(w.saveDialog) << "Return did not save";
    EXPECT_EQ(w.saveDialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_TRUE(answers.given.isEmpty()) << "nothing is answered until the place is chosen";
    w.setDelegate(nullptr);
    delete w.saveDialog.data();
    w.setDelegate(&answers);

    w.showWindow();
    QTest::keyClick(w.focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(w.isAnswerTimerRunning());
    EXPECT_EQ(answers.given, QList<qint64>{0});
    w.setDelegate(nullptr);
}

}  // namespace
