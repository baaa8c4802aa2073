// Draws every window and control state into <build>/tests/pictures/ for a person to look at.
// Nothing is compared by pixels; a picture that cannot be drawn or saved fails.

#include "EnglishTexts.h"
#include "app/AlertWindowController.h"
#include "app/ConnectTipWindowController.h"
#include "app/EnterPinWindowController.h"
#include "app/LocationTipsWinController.h"
#include "app/PinOrIpFailWindowController.h"
#include "app/PinOrIpTimeoutWindowController.h"
#include "app/SearchHintWin.h"
#include "core/PasswordProtector.h"
#include "platform/Paths.h"
#include "ui/AppStyle.h"
#include "ui/ButtonExpand.h"
#include "ui/CustomTextFieldCell.h"
#include "ui/DeviceInformationCellView.h"
#include "ui/FlatButton.h"
#include "ui/GetPermissionWindowController.h"
#include "ui/GetingLogsWindowController.h"
#include "ui/KRCustomBtn.h"
#include "ui/KeyboardReqWindow.h"
#include "ui/OtherTipWindowController.h"
#include "ui/ProgressIndicator.h"
#include "ui/ReconnectingWindowController.h"
#include "ui/TableRowView.h"
#include "ui/TextFieldExpand.h"
#include "ui/VerticalTextFieldCell.h"
#include "ui/WarnWindowPresenter.h"
#include "cast/RemoteController.h"
#include "platform/Window.h"
#include "session/CastViewController.h"
#include "session/MasterControlRequestWindowController.h"
#include "session/ModifyDeviceNameWindowController.h"
#include "session/ReceiveFileWindowController.h"
#include "ui/MasterControlWarnWindowController.h"
#include "update/UpdatingTipsWindowController.h"

#include "core/LanguageManager.h"
#include "support/Settle.h"
#include "support/WidgetEvents.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

// The picture is written to disk and then read back, so what is checked is the file a person will
// open, not the image in memory. The ASSERT returns from this helper only: a picture that could
// not be saved is marked as a failure and the calling test goes on to its next window.
void expectPicture(QWidget* w, const QString& name) {
    const QString path = WidgetEvents::savePicture(w, name);
    ASSERT_FALSE(path.isEmpty()) << name.toStdString();
    const QImage img(path);
    EXPECT_FALSE(img.isNull()) << name.toStdString();
    // The limits are strict, so the smallest picture that passes is 41 by 21 pixels; a window that
    // collapsed to almost nothing fails even though its file is a valid image.
    EXPECT_GT(img.width(), 40) << name.toStdString();
    EXPECT_GT(img.height(), 20) << name.toStdString();
}

// The language is one setting shared by the whole process, so it is set before each test here. A
// test that stopped at a failed ASSERT while in another language therefore does not pass that
// language on to the next one.
class WindowPictures : public ::testing::Test {
protected:
    void SetUp() override { useEnglishTexts(); }
};

// The texts are filled in by hand, as no session runs behind these windows. None of them is shown
// with showWindow; each is handed to expectPicture as it was built.
TEST_F(WindowPictures, TipAndPermissionWindows) {
    LocationTipsWinController location;
    expectPicture(&location, "location_tip");

    GetPermissionWindowController permission;
    // The localized title holds the mark %@ where the name goes; without the replacement the mark
    // itself would stand in the picture.
    permission.getPermission_title->setText(QVLocalized("GetPermission_Title_RemoteControl").replace("%@", "Quorvi"));
    permission.getPermission_text->setText(QVLocalized("GetPermission_Text"));
    permission.getPermission_openButton->setObjectName(kGetPermissionRemoteControl);
    expectPicture(&permission, "permission_remote_control");

    AlertWindowController alert;
    alert.alert_tittle->setText("Approve the audio driver");
    alert.alert_tipText->setText("The sound of a cast needs the audio driver of this application. Approve it in the security settings.");
    alert.alert_openPreferenceButton->setTitle(QVLocalized("GetPermission_Button_Setting"));
    alert.alert_closeButton->setTitle(QVLocalized("CancelButton"));
    expectPicture(&alert, "driver_alert");

    OtherTipWindowController other;
    other.otherTipWindow_textLabel->setText(QVLocalized("PinOrIpTimeout_MultiText"));
    other.otherTipWindow_button->setTitle(QVLocalized("ConfirmButton"));
    expectPicture(&other, "one_text_tip");

    GetingLogsWindowController logs;
    // The indicator is started before the picture and stopped after it, so that the window is
    // drawn as it looks while work is going on.
    logs.getingLogs_tipsCircularIndicator->startAnimation();
    expectPicture(&logs, "collecting_logs");
    logs.getingLogs_tipsCircularIndicator->stopAnimation();

    ConnectTipWindowController connecting;
    connecting.connectTip_tipLabel->setText("Connecting to Meeting Room 4…");
    connecting.connectTip_cancelButton->setTitle(QVLocalized("CancelButton"));
    connecting.connectTip_tipCircularIndicator->startAnimation();
    expectPicture(&connecting, "connecting");
    connecting.connectTip_tipCircularIndicator->stopAnimation();

    ReconnectingWindowController reconnecting;
    reconnecting.reconnecting_tipContext->setText("The cast was interrupted. Reconnecting to Meeting Room 4…");
    reconnecting.reconnecting_cancelButton->setTitle(QVLocalized("CancelButton"));
    expectPicture(&reconnecting, "reconnecting");

    SearchHintWin hint;
    expectPicture(&hint, "search_hint");

    KeyboardReqWindow keyboard;
    expectPicture(&keyboard, "keyboard_request");
}

// Every text of window is shown whole: a wrapped label has the height its lines need at its
// width, any other label the width of its one line, and each lies inside the window.
void expectWholeTexts(QWidget* window, const std::string& name) {
    // The search goes through all levels of children, so labels inside nested views are measured
    // as well.
    for (QLabel* label : window->findChildren<QLabel*>()) {
        // isVisibleTo asks whether the label would show if the window did, so the check also works
        // on a window that is not on screen. Labels without text, and those that hold an image,
        // have no lines to measure.
        if (!label->isVisibleTo(window) || label->text().isEmpty() || !label->pixmap().isNull()) continue;
        const std::string what = name + ": " + label->text().left(40).toStdString();
        // heightForWidth counts the label's margins too, so it compares directly with the whole
        // height. For example, a text that needs 54 pixels at the label's width fails in a label
        // 36 high, its last lines being cut, and passes in one 54 high or more.
        if (label->wordWrap()) EXPECT_LE(label->heightForWidth(label->width()), label->height()) << what;
        else EXPECT_LE(label->sizeHint().width(), label->width()) << what;
        // The label's corner is carried up through its parents into window coordinates, since its
        // own position counts from its direct parent only. The whole rectangle has to fit;
        // touching the window's edge is allowed.
        EXPECT_TRUE(window->rect().contains(QRect(label->mapTo(window, QPoint(0, 0)), label->size()))) << what;
    }
}

// The marks over a label's first line (É, Ü, Vietnamese stacked marks) lie inside the label: the
// ink of its text, laid out as the label places it, starts at or below the label's top edge.
void expectRaisedMarksInside(QWidget* window, const std::string& name) {
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty() || !label->pixmap().isNull()) continue;
        // The label's drawing is worked out again here from font metrics: where the block of lines
        // starts, then the baseline of the first line, then how far the ink rises above that
        // baseline. The alignment and margins used must be the label's own, or the result says
        // nothing of what is drawn.
        const QFontMetrics metrics(label->font());
        const QRect inside = label->contentsRect();
        // heightForWidth includes the margins, while the lines lie inside them, so the margins'
        // share is taken off. With a label 60 high whose contents are 56 high, and a
        // heightForWidth of 40, the lines take 40 - (60 - 56) = 36 pixels.
        const int lines = label->wordWrap() ? label->heightForWidth(label->width()) - (label->height() - inside.height())
                                            : metrics.height();
        // The room left over by the lines, 56 - 36 = 20 in that example. It goes negative when the
        // lines are higher than the contents, and a centred or bottom-aligned text then starts
        // above the contents, which is one way a mark gets cut.
        const int slack = inside.height() - lines;
        const Qt::Alignment a = label->alignment();
        // Top-aligned text starts at the contents' top, bottom-aligned text below all the slack,
        // and any other text is taken as vertically centred, below half of it: 10 of the 20
        // pixels.
        const int lineTop = inside.top() + ((a & Qt::AlignTop) ? 0 : (a & Qt::AlignBottom) ? slack : slack / 2);
        // The tight rectangle is measured from the baseline, so its top is negative for ink above
        // it. A line at 10 with an ascent of 15 and a tight top of -17 has its ink at 8; the same
        // line at 0 has it at -2, outside the label. The whole text is measured as one line, so
        // the highest mark anywhere in it counts.
        const int inkTop = lineTop + metrics.ascent() + metrics.tightBoundingRect(label->text()).top();
        // The bound is the label's own edge and not that of its contents, so a mark may rise into
        // the top margin; that margin is room for it.
        EXPECT_GE(inkTop, 0) << name << ": " << label->text().left(40).toStdString();
    }
}

// The longest of the texts a window shows, in the language now chosen.
QString longestOf(const QStringList& keys) {
    // Length is counted in QString's UTF-16 units, not in drawn width. Of texts equally long the
    // first in the list is kept, and an empty list gives an empty text.
    QString longest;
    for (const QString& key : keys)
        if (QVLocalized(key).size() > longest.size()) longest = QVLocalized(key);
    return longest;
}

// Every text of the one-text tip: the update's failures and the connection notice.
const QStringList kOneTextTipKeys = {"UpdateFail_Download", "UpdateFail_Extract", "UpdateFail_InsecureAddress",
                                     "UpdateFail_Install", "UpdateFail_NoKey", "UpdateFail_Signature",
                                     "Update_ConnectFail", "PinOrIpTimeout_MultiText"};

// The moderator's warning with its longest text and the lock's remaining time below it.
QString longestModeratorWarning() {
    // The texts are looked up at each call, so this has to be called after the language is set.
    // The remaining time goes on a line of its own, with 60 in place of %d.
    return longestOf({"Master_Forbid", "Master_ForbidEnter", "Master_ForbidTv", "Master_Reject", "Master_Request",
                      "Master_Timeout", "WaitingRoom_Admitted"}) +
           "\n" + QVLocalized("PwdLock_RemainingTime").replace("%d", "60");
}

// The message windows with the longest text each shows, in scripts that break lines differently:
// none between Japanese or Chinese words, right to left in Arabic, long words in German. The
// shared windows show a short text first, then the long one, as two messages in a row do.
TEST_F(WindowPictures, LongestTextsOfTheMessageWindowsInFiveLanguages) {
    // The language is set before the windows are built, and they are built anew on each pass, so
    // the texts they take in their constructors are in that language too.
    for (const QString code : {"en", "ja", "zh-Hans", "ar", "de"}) {
        SCOPED_TRACE(code.toStdString());
        LanguageManager::sharedManager().setLanguage(code);

        OtherTipWindowController tip;
        tip.otherTipWindow_textLabel->setText(QVLocalized("UpdateFail_Extract"));
        tip.otherTipWindow_button->setTitle(QVLocalized("ConfirmButton"));
        tip.showWindow();
        // The text changes while the window is already up and laid out for the short one, so the
        // window has to make room for the longer text by itself.
        tip.otherTipWindow_textLabel->setText(longestOf(kOneTextTipKeys));
        expectPicture(&tip, "longest_one_text_tip_" + code);
        expectWholeTexts(&tip, "one-text tip");

        UpdatingTipsWindowController progress;
        progress.showInstallProgress(true, 0.4);
        progress.showWindow();
        expectPicture(&progress, "update_progress_" + code);
        expectWholeTexts(&progress, "update progress");
        // The title is expected to be the application's bundle name whichever language is set.
        EXPECT_EQ(progress.windowTitle(), BundleInfo::bundleName());

        GetPermissionWindowController notice;
        notice.getPermission_title->setText(QVLocalized("RemoteControl_Unavailable_Title"));
        notice.getPermission_text->setText(QVLocalized("RemoteControl_Unavailable_Text"));
        notice.getPermission_openButton->setObjectName(kRemoteControlUnavailableNotice);
        notice.showWindow();
        expectPicture(&notice, "remote_control_unavailable_" + code);
        expectWholeTexts(&notice, "remote control notice");

        ReceiveFileWindowController offer;
        offer.updateUI("Meeting Room 4", "Quarterly report 2026.pdf", "http://127.0.0.1/f");
        offer.showWindow();
        expectPicture(&offer, "incoming_file_" + code);
        expectWholeTexts(&offer, "incoming file");
        // The offer lives until the end of this pass, so its timer is stopped here rather than
        // left running beside the windows that follow.
        offer.stopShowTimer();

        MasterControlWarnWindowController warn;
        warn.masterConWarn_multiText->setText(QVLocalized("Master_Reject"));
        warn.masterConWarn_button->setTitle(QVLocalized("ConfirmButton"));
        warn.showWindow();
        warn.masterConWarn_multiText->setText(longestModeratorWarning());
        expectPicture(&warn, "longest_moderator_warning_" + code);
        expectWholeTexts(&warn, "moderator warning");

        MasterControlRequestWindowController invitation;
        // The name has Latin letters, a digit and brackets, so in Arabic it is a left-to-right run
        // within right-to-left text, where brackets are easily misplaced.
        invitation.masterConReq_multiText->setText(QVLocalizedWithName("Master_InviteCastText", "Meeting Room 4 (east wing)"));
        invitation.showWindow();
        expectPicture(&invitation, "moderator_invitation_" + code);
        expectWholeTexts(&invitation, "moderator invitation");
    }
    // The tests of this fixture set English for themselves; this puts it back for whatever else
    // runs later in the same process.
    useEnglishTexts();
}

// A long offered name, cut in its middle with its extension kept, and the permission window of a
// portal whose input the user refused, in scripts of their own (Thai marks, Arabic right to left,
// Finnish long words).
TEST_F(WindowPictures, LongOfferedNameAndRefusedPortalInputInFiveLanguages) {
    // At 63 characters the name is meant to be wider than its label, so that the cut in the middle
    // takes place.
    const QString name = "Arbeitsblatt_mit_einem_sehr_langen_Namen_fuer_die_Klasse_7b.pdf";
    for (const QString code : {"en", "ja", "th", "ar", "fi"}) {
        SCOPED_TRACE(code.toStdString());
        LanguageManager::sharedManager().setLanguage(code);

        ReceiveFileWindowController offer;
        offer.updateUI("Meeting Room 4", name, "http://127.0.0.1/f");
        offer.showWindow();
        // The checks below read the sizes and the text of the labels, so they come only after the
        // shown window has settled.
        settle();
        expectPicture(&offer, "incoming_file_long_name_" + code);
        expectWholeTexts(&offer, "incoming file, long name");
        EXPECT_TRUE(offer.receiveFileNameLabel->text().endsWith(".pdf"));
        // The tooltip holds the name uncut, so the user can still read what the label leaves out.
        EXPECT_EQ(offer.receiveFileNameLabel->toolTip(), name);
        offer.stopShowTimer();

        GetPermissionWindowController permission;
        permission.getPermission_title->setText(QVFilled(QVLocalized("GetPermission_Title_RemoteControl"), "Quorvi"));
        permission.getPermission_text->setText(QVLocalized("GetPermission_Text_PortalInputRefused"));
        permission.getPermission_openButton->setObjectName(kGetPermissionRemoteControl);
        permission.showWindow();
        settle();
        expectPicture(&permission, "permission_portal_input_refused_" + code);
        expectWholeTexts(&permission, "portal input refused");
    }
    useEnglishTexts();
}

// Every message window shows its longest text whole in every language, the plain message box
// (the lock warning until the session's warning window is installed) too.
TEST_F(WindowPictures, MessageWindowsShowTheirLongestTextsWholeInEveryLanguage) {
    const QStringList codes = QDir(QStringLiteral(":/i18n")).entryList({QStringLiteral("*.json")}, QDir::Files);
    // The languages come from the files found, so a missing resource folder would give an empty
    // list and a loop that checks nothing; the lower bound turns that into a failure.
    ASSERT_GE(codes.size(), 38);
    // These three windows are built once and serve all the languages, and nothing closes them
    // between passes. Each has to fit its new texts while still up, after a longer or a shorter
    // one, which windows built anew would not show.
    OtherTipWindowController tip;
    GetPermissionWindowController notice;
    notice.getPermission_openButton->setObjectName(kRemoteControlUnavailableNotice);
    MasterControlWarnWindowController warn;
    for (const QString& file : codes) {
        // The five characters of ".json" are taken off, so "zh-Hans.json" gives "zh-Hans".
        const QString code = file.chopped(5);
        SCOPED_TRACE(code.toStdString());
        LanguageManager::sharedManager().setLanguage(code == "Base" ? QString("") : code);
        tip.otherTipWindow_textLabel->setText(longestOf(kOneTextTipKeys));
        tip.showWindow();
        settle();
        expectWholeTexts(&tip, "one-text tip");
        notice.getPermission_title->setText(QVLocalized("RemoteControl_Unavailable_Title"));
        notice.getPermission_text->setText(QVLocalized("RemoteControl_Unavailable_Text"));
        notice.showWindow();
        settle();
        expectWholeTexts(&notice, "remote control notice");
        warn.masterConWarn_multiText->setText(longestModeratorWarning());
        warn.showWindow();
        settle();
        expectWholeTexts(&warn, "moderator warning");

        WarnWindowRequest request{QVLocalized("Master_ForbidEnter") + "\n" + QVLocalized("PwdLock_RemainingTime").replace("%d", "60"),
                                  QVLocalized("ConfirmButton"), kPwdForbidEnterIdentifier};
        presentWarnWindow(request);
        // presentWarnWindow does not hand back the box it opens, so the box is looked for among
        // the application's top-level windows.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            // The three windows above are top-level too and are passed over by their type; a box
            // closed on an earlier pass may still be listed, and is passed over as not visible.
            if (!box || !box->isVisible()) continue;
            settle();
            expectWholeTexts(box, "message box");
            // Closed so that the next language's pass finds its own box and not this one.
            box->close();
        }
    }
    useEnglishTexts();
}

// Windows whose first lines begin with a raised mark in languages that write them: an accent on
// a capital (French, German, Hungarian) and Vietnamese stacked marks, in the dialogs' and the
// pages' labels. The French password prompt keeps a short receiver name on one line.
TEST_F(WindowPictures, RaisedMarksAreShownWhole) {
    for (const QString code : {"fr", "de", "hu", "vi"}) {
        SCOPED_TRACE(code.toStdString());
        LanguageManager::sharedManager().setLanguage(code);

        EnterPinWindowController password;
        password.enterPin_tipTittle->setText(QVLocalizedWithName("EnterPin_TipTittle", "Meeting room 2"));
        expectPicture(&password, "raised_marks_password_" + code);
        expectRaisedMarksInside(&password, "password");
        if (code == "fr") {
            const QLabel* prompt = password.enterPin_tipTittle;
            // With the top margin taken off, the label has to be exactly one line high. With a
            // line of 20 and a margin of 4, a height of 24 passes, while 44, which is two lines,
            // fails.
            EXPECT_EQ(prompt->height() - prompt->contentsMargins().top(), prompt->fontMetrics().height()) << "the prompt breaks";
        }

        ModifyDeviceNameWindowController deviceName;
        expectPicture(&deviceName, "raised_marks_device_name_" + code);
        expectRaisedMarksInside(&deviceName, "device name");

        ReconnectingWindowController reconnecting;
        reconnecting.reconnecting_tipContext->setText(QVLocalized("Reconnect_tipContext"));
        expectPicture(&reconnecting, "raised_marks_reconnecting_" + code);
        expectRaisedMarksInside(&reconnecting, "reconnecting");

        // The window is declared before the page so that the page is destroyed first. A Qt parent
        // deletes its remaining children, and the page is on the stack, so it must not still be a
        // child when the window goes.
        Window window;
        window.resize(720, 520);
        CastViewController cast;
        // The page is set up by calling this directly, before it is given its data and placed in
        // the window.
        cast.viewDidLoad();
        cast.setAlsoShownOn({QStringLiteral("Room 5"), QStringLiteral("Board Room (2nd floor)")});
        window.setContentView(&cast);
        expectPicture(&window, "raised_marks_casting_page_" + code);
        expectRaisedMarksInside(&window, "casting page");
        // The look is switched on the same page in the same window, so its labels are checked
        // again after the change and not only in a page that started that way.
        cast.setWaitingRoomLook(true);
        expectPicture(&window, "raised_marks_casting_page_waiting_room_" + code);
        expectRaisedMarksInside(&window, "casting page, waiting room");
    }
    useEnglishTexts();
}

// Each window is taken through its states in turn, and the pictures follow that order: a state is
// left over from the previous step unless it is undone here.
TEST_F(WindowPictures, EntryWindows) {
    EnterPinWindowController password;
    password.enterPin_tipTittle->setText(QVLocalized("EnterPin_TipTittle").replace("%@", "Meeting Room 4"));
    expectPicture(&password, "password_empty");
    password.enterPin_pinTextField->insert("abc123");
    expectPicture(&password, "password_typed");
    password.enterPin_pinTextField->setText(QString());
    // The window keeps an edit value apart from the field, so both are emptied; otherwise the
    // confirmation below could still find the password typed for the previous picture.
    password.tmpEditVal.clear();
    // The button's action is called directly, with nothing entered, to bring up the window's
    // answer to an empty password.
    password.enterPin_confirmButtonClickAction();
    expectPicture(&password, "password_nothing_entered");
    password.close();

    PinOrIpFailWindowController failure;
    expectPicture(&failure, "failure");
    // The pressed look is set directly, without a mouse event, so the button's action does not run
    // and the window stays up for the picture.
    failure.pinOripFail_reEnterButton->setMouseDown(true);
    expectPicture(&failure, "failure_reenter_pressed");
    failure.close();

    PinOrIpTimeoutWindowController notice;
    expectPicture(&notice, "connection_notice");

    // The lock warning as shown until the session's warning window replaces it.
    WarnWindowRequest request{QVLocalized("Master_ForbidEnter"), QVLocalized("ConfirmButton"), kPwdForbidEnterIdentifier};
    presentWarnWindow(request);
    QMessageBox* box = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
    }
    // Stops the test before a null box is drawn or closed below.
    ASSERT_NE(box, nullptr);
    expectPicture(box, "lock_warning");
    box->close();
}

// The failure window after a refused password, the failure that starts the lock, in a left-to-right,
// a right-to-left and a CJK language.
TEST_F(WindowPictures, RefusedPasswordWindowInThreeLanguages) {
    // The count of failed attempts belongs to one shared object, so it carries over from one
    // window to the next and out of this test.
    PasswordProtector& protector = PasswordProtector::sharedProtector();
    for (const QString code : {"en", "ar", "ja"}) {
        LanguageManager::sharedManager().setLanguage(code);
        // The count is cleared and then put at 4 before the window is built, so that each language
        // starts from the same state whatever the previous pass left.
        protector.resetFailedAttempts();
        protector.setFailedAttempts(4);
        PinOrIpFailWindowController failure;
        // The button's object name says what kind of failure the window is for, and it is given
        // before the window is shown.
        failure.pinOripFail_reEnterButton->setObjectName(kPinCheckFail);
        failure.showWindow();
        expectPicture(&failure, "failure_password_locked_" + code);
        failure.close();

        // The lock warning of the next attempt, as the fallback message box shows it.
        WarnWindowRequest warning;
        // This presenter only keeps the request, so the warning's real text, with its remaining
        // time, can be shown further down in the fallback box.
        setWarnWindowPresenter([&warning](const WarnWindowRequest& r) { warning = r; });
        showPwdProtectTipsWin();
        // The presenter is taken out at once, for two reasons: it holds a reference to a local of
        // this pass, and while it is installed presentWarnWindow would hand the request to it
        // instead of opening the message box.
        setWarnWindowPresenter({});
        // An empty text means that no warning reached the presenter, which has to be called before
        // showPwdProtectTipsWin returns.
        ASSERT_FALSE(warning.text.isEmpty()) << code.toStdString();
        // The box must not wait for an answer: nobody is there to press its button, and the lines
        // below have to run while it is open.
        warning.modal = false;
        presentWarnWindow(warning);
        QMessageBox* box = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
        }
        ASSERT_NE(box, nullptr) << code.toStdString();
        expectPicture(box, "lock_warning_remaining_" + code);
        box->close();
    }
    // Otherwise a later test in this process would begin with failed attempts already counted.
    protector.resetFailedAttempts();
    useEnglishTexts();
}

// All the controls go on one panel and into one picture. They are children of the panel, directly
// or through the rows, so they are deleted with it at the end of the test.
TEST_F(WindowPictures, ControlStates) {
    QWidget panel;
    // The panel paints its own white ground, so the picture does not depend on the desktop's
    // palette.
    panel.setAutoFillBackground(true);
    QPalette pal = panel.palette();
    pal.setColor(QPalette::Window, Qt::white);
    panel.setPalette(pal);
    auto* grid = new QGridLayout(&panel);
    grid->setContentsMargins(20, 20, 20, 20);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(14);
    int row = 0;
    // row is captured by reference and moves on with each call, so the order of the calls is the
    // order in the picture. The alignment keeps a control at its own size instead of stretching it
    // to fill the cell.
    auto addRow = [&](const QString& caption, QWidget* w) {
        auto* label = new QLabel(caption, &panel);
        label->setFont(AppStyle::font(12));
        grid->addWidget(label, row, 0);
        grid->addWidget(w, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
        ++row;
    };

    auto* primary = new FlatButton(&panel);
    AppStyle::stylePrimaryButton(primary);
    primary->setTitle("Confirm");
    addRow("primary", primary);

    auto* pressed = new FlatButton(&panel);
    AppStyle::stylePrimaryButton(pressed);
    // With no animation the pressed colours are reached at once; it has to be set before the state
    // changes, or the picture could catch the button halfway.
    pressed->setOnAnimateDuration(0);
    pressed->setTitle("Confirm");
    pressed->setState(1);
    addRow("primary, pressed", pressed);

    auto* secondary = new FlatButton(&panel);
    AppStyle::styleSecondaryButton(secondary);
    secondary->setTitle("Cancel");
    addRow("secondary", secondary);

    auto* disabled = new FlatButton(&panel);
    AppStyle::stylePrimaryButton(disabled);
    disabled->setTitle("Confirm");
    disabled->setEnabled(false);
    addRow("disabled", disabled);

    auto* withImage = new FlatButton(&panel);
    AppStyle::styleSecondaryButton(withImage);
    // The button is wider than its image and title need, so the picture tells whether the image
    // stays beside the title or goes to the edge.
    withImage->setFixedSize(160, 36);
    withImage->setImage(QStringLiteral(":/icons/ic_setting_normal.svg"));
    withImage->setImagePosition(int(ImagePosition::ImageLeft));
    withImage->setImageHugsTitle(true);
    withImage->setSpacing(4);
    withImage->setTitle("Settings");
    addRow("image left, hugging", withImage);

    auto* above = new FlatButton(&panel);
    AppStyle::styleSecondaryButton(above);
    above->setFixedSize(96, 64);
    above->setImage(QStringLiteral(":/icons/icon_PV2_normal.svg"));
    above->setImagePosition(int(ImagePosition::ImageAbove));
    above->setImageHugsTitle(true);
    above->setSpacing(3);
    above->setTitle("Preview");
    addRow("image above", above);

    auto* link = new KRCustomBtn(&panel);
    AppStyle::styleLinkButton(link, 14);
    link->setDefaultTitle(QVLocalized("PinOripFail_ReEnterButton"));
    link->setFixedSize(140, 26);
    addRow("link button", link);

    auto* linkPressed = new KRCustomBtn(&panel);
    AppStyle::styleLinkButton(linkPressed, 14);
    linkPressed->setDefaultTitle(QVLocalized("PinOripFail_ReEnterButton"));
    linkPressed->setFixedSize(140, 26);
    linkPressed->setMouseDown(true);
    addRow("link button, pressed", linkPressed);

    auto* rounded = new KRCustomBtn(&panel);
    rounded->setDefaultTitle("Left corners");
    rounded->setDefaultFont(AppStyle::font(13));
    rounded->setDefaultTitleColor(Qt::white);
    rounded->setDefaultBackgroundColor(AppStyle::accentColor());
    rounded->setTextAlignment(1);
    rounded->setRadius(8);
    // Only the two left corners are named, so the right ones should come out square, as on a
    // button that joins another at its right.
    rounded->setRectCorners(KRCustomBtn::TopLeft | KRCustomBtn::BottomLeft);
    rounded->setFixedSize(140, 30);
    addRow("corner button", rounded);

    auto* gear = new ButtonExpand(&panel);
    gear->setObjectName("showViewSetButton");
    addRow("settings button", gear);

    auto* field = new TextFieldExpand(&panel);
    field->setObjectName(kShowDeviceIpOrPinEdit);
    field->setPlaceholderText("IP address or PIN");
    field->setFixedWidth(220);
    addRow("entry field", field);

    auto* custom = new CustomTextFieldCell(&panel);
    custom->setViewBackgroundColor(QColor(245, 247, 250));
    custom->setInsertionPointColor(AppStyle::accentColor());
    custom->setText("192.168.1.20");
    custom->setFixedWidth(220);
    addRow("custom field", custom);

    auto* vertical = new VerticalTextFieldCell(&panel);
    vertical->setText("Centred vertically in a 48-point cell");
    // The cell is much higher than one line of text, so that text which is not centred is easy to
    // see.
    vertical->setFixedSize(220, 48);
    // The tint shows where the cell begins and ends on the white panel, without which its centring
    // could not be judged.
    vertical->setStyleSheet("background: #f5f7fa;");
    addRow("vertical cell", vertical);

    auto* spinner = new ProgressIndicator(&panel);
    spinner->startAnimation();
    addRow("spinner", spinner);

    auto* rows = new QWidget(&panel);
    auto* rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    // With no spacing and no margins the rows touch, as they do in a list.
    rowsLayout->setSpacing(0);
    const char* names[][2] = {{"Meeting Room 4", "192.168.1.20"}, {"Board Room", "192.168.1.31"}};
    for (int i = 0; i < 2; ++i) {
        auto* r = new TableRowView(i, rows);
        r->setFixedSize(320, 56);
        auto* h = new QHBoxLayout(r);
        h->setContentsMargins(12, 0, 12, 0);
        auto* info = new DeviceInformationCellView(r);
        info->deviceName->setText(names[i][0]);
        info->deviceIp->setText(names[i][1]);
        auto* connect = new ConnectCellView(r);
        connect->connectButton->setTitle("Connect");
        connect->connectButton->setMinimumSize(88, 30);
        // The device's texts get all the spare width of the 320-pixel row, and the button keeps
        // its own size at the end.
        h->addWidget(info, 1);
        h->addWidget(connect);
        rowsLayout->addWidget(r);
    }
    addRow("list rows", rows);

    // Taken while the spinner is running; it is stopped only afterwards.
    expectPicture(&panel, "controls");
    spinner->stopAnimation();
}

}  // namespace
