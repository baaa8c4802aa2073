/*
 * Opens the tip, warning and prompt windows, works them through their buttons, fields and click
 * actions, and checks what they show, post and tell their owners. Small recorders collect the
 * results: a notification log, delegates that note their calls, and callbacks that append to a
 * list. The failure window tests share a fixture with a fake clock, a reset failure count and a
 * presenter that records warnings in place of showing them. Several windows and settings belong to
 * the whole process, such as the shared windows, the connect-by flags, the language and the layout
 * direction, so tests that change them put them back for later ones.
 */
#include "EnglishTexts.h"
#include "app/AlertWindowController.h"
#include "app/ConnectTipWindowController.h"
#include "app/EnterPinWindowController.h"
#include "app/LocationTipsWinController.h"
#include "app/PinOrIpFailWindowController.h"
#include "app/PinOrIpTimeoutWindowController.h"
#include "app/SearchHintWin.h"
#include "core/PasswordProtector.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/GetPermissionWindowController.h"
#include "ui/GetingLogsWindowController.h"
#include "ui/KRCustomBtn.h"
#include "ui/KeyboardReqWindow.h"
#include "ui/MasterControlWarnWindowController.h"
#include "ui/OtherTipWindowController.h"
#include "ui/ProgressIndicator.h"
#include "ui/ReconnectingWindowController.h"
#include "ui/WarnWindowPresenter.h"

#include "cast/RemoteController.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeInputInjector.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/WidgetEvents.h"

#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QGuiApplication>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <QLabel>
#include <QTextDocumentFragment>
#include <gtest/gtest.h>

namespace {

using namespace WidgetEvents;

// Records the named notifications posted while it lives, in order.
struct NotificationLog {
    // Holds names only; the object that came with a notification is not kept.
    QStringList posted;
    explicit NotificationLog(const QStringList& names) {
        for (const QString& n : names) {
            // The log registers itself as the observer and the callback writes through `this`, so
            // a log has to stay at one address for as long as it lives.
            NotificationCenter::defaultCenter().addObserver(this, n, [this](const Notification& note) { posted << note.name; });
        }
    }
    // Removing by observer covers the names registered above, however many there were. Without it
    // a later post would call into a destroyed log.
    ~NotificationLog() { NotificationCenter::defaultCenter().removeObserver(this); }
};

// --- shared windows ------------------------------------------------------------------------------

TEST(TipWindows, EachSharedAccessorGivesOneWindow) {
    // Addresses are compared, so an accessor that built a new window on each call would fail here
    // even if both windows looked the same.
    EXPECT_EQ(&LocationTipsWinController::sharedLocationTipWindow(), &LocationTipsWinController::sharedLocationTipWindow());
    EXPECT_EQ(&GetPermissionWindowController::sharedGetPermissionWindow(),
              &GetPermissionWindowController::sharedGetPermissionWindow());
    EXPECT_EQ(&AlertWindowController::sharedAlertWindow(), &AlertWindowController::sharedAlertWindow());
    EXPECT_EQ(&OtherTipWindowController::sharedOtherTipWindow(), &OtherTipWindowController::sharedOtherTipWindow());
    EXPECT_EQ(&GetingLogsWindowController::sharedGetingLogsWindow(), &GetingLogsWindowController::sharedGetingLogsWindow());
    EXPECT_EQ(&ConnectTipWindowController::sharedConnectTipWindow(), &ConnectTipWindowController::sharedConnectTipWindow());
    EXPECT_EQ(&ReconnectingWindowController::sharedReconnectingWindow(),
              &ReconnectingWindowController::sharedReconnectingWindow());
    EXPECT_EQ(&SearchHintWin::sharedInteractionHintWindow(), &SearchHintWin::sharedInteractionHintWindow());
    EXPECT_EQ(&EnterPinWindowController::sharedInteractionTipWindow(), &EnterPinWindowController::sharedInteractionTipWindow());
    EXPECT_EQ(&PinOrIpFailWindowController::sharedInteractionTipWindow(),
              &PinOrIpFailWindowController::sharedInteractionTipWindow());
    EXPECT_EQ(&PinOrIpTimeoutWindowController::sharedInteractionTipWindow(),
              &PinOrIpTimeoutWindowController::sharedInteractionTipWindow());
}

// The notification carries the closing window as its object. Listeners use that to tell their own
// window from another, so the test compares the pointer and not just the fact of the post.
TEST(TipWindows, ClosingPostsWillCloseWithTheWindowAndRaisingKeepsItShown) {
    OtherTipWindowController tip;
    QWidget* closed = nullptr;
    NotificationCenter::defaultCenter().addObserver(&tip, kWindowWillCloseNotification,
                                                    [&closed](const Notification& n) { closed = n.object.value<QWidget*>(); });
    tip.showWindow();
    // The level is changed after the window is shown on purpose. Qt hides a widget when
    // setWindowFlags() changes its flags, so the visibility check that follows shows that raising
    // the window did not leave it hidden.
    tip.setLevel(kFloatingWindowLevel);
    EXPECT_TRUE(tip.isVisible());
    EXPECT_TRUE(tip.windowFlags() & Qt::WindowStaysOnTopHint);
    enter(tip.otherTipWindow_button, {5, 5});
    click(tip.otherTipWindow_button);
    EXPECT_FALSE(tip.isVisible());
    EXPECT_EQ(closed, &tip);
}

// Runs two rounds on one window: closed by code with the spinner started before the window is
// shown, then closed by its button with the spinner started afterwards. Both have to end with no
// timer left.
TEST(TipWindows, TheConnectTipsSpinnerStopsWhenTheTipCloses) {
    FakeClock clock;
    // Installed before the window exists, so that the spinner's timers are counted by this clock
    // from the start.
    clock.install();
    ConnectTipWindowController tip;
    ProgressIndicator* spinner = tip.connectTip_tipCircularIndicator;
    spinner->startAnimation();
    tip.showWindow();
    clock.advance(1000);
    EXPECT_TRUE(spinner->isAnimating());
    // A pending timer here proves that the spinner runs on the fake clock; otherwise the zero
    // counts further down would prove nothing.
    EXPECT_GT(clock.pendingCount(), 0);
    tip.close();
    // Closed by the connect flow or by its own button alike: no timer is left for a hidden spinner.
    EXPECT_FALSE(spinner->isAnimating());
    // One more second lets a timer that was already due run out. A repeating spinner timer would
    // still be pending after it.
    clock.advance(1000);
    EXPECT_EQ(clock.pendingCount(), 0);
    tip.showWindow();
    spinner->startAnimation();
    enter(tip.connectTip_cancelButton, {5, 5});
    click(tip.connectTip_cancelButton);
    EXPECT_FALSE(tip.isVisible());
    EXPECT_FALSE(spinner->isAnimating());
    clock.advance(1000);
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST(TipWindows, LogsWindowReadsItsTextAgainOnALanguageChange) {
    GetingLogsWindowController logs;
    const QString text = logs.getingLogs_tipsLabel->text();
    // The language itself stays the same, so the label has to come back to exactly the text it
    // had. The wrong text put in here shows that the notification made the window read it again.
    logs.getingLogs_tipsLabel->setText("stale");
    NotificationCenter::defaultCenter().post(kLanguageChangedNoti);
    EXPECT_EQ(logs.getingLogs_tipsLabel->text(), text);
    EXPECT_EQ(text, QVLocalized("QuorviMenuItem_GetingLogs"));
}

// --- connecting window ----------------------------------------------------------------------------

struct RecordingConnectOwner : ConnectTipOperator {
    // Each entry is the method's name and the flag as a digit, so a call to the first method with
    // byIp true reads "showDev:1". One list for both methods also shows a call to the wrong one.
    QStringList calls;
    void showDev_cancelButtonClickOperator(bool byIp) override { calls << QString("showDev:%1").arg(byIp); }
    void searchDev_cancelButtonClickOperator(bool byIp) override { calls << QString("searchDev:%1").arg(byIp); }
};

// The cancel button's object name decides which delegate method is called and with which flag.
// Closing and posting do not depend on it: an unknown name tells the owner nothing, yet the window
// closes and both notifications go out.
TEST(ConnectTipWindow, CancelTellsTheOwnerByIdentifierThenClosesAndAnnounces) {
    const std::pair<const char*, const char*> table[] = {{"showDev_ByIpConnect", "showDev:1"},
                                                         {"showDev_ByPinConnect", "showDev:0"},
                                                         {"searchDev_ByIpConnect", "searchDev:1"},
                                                         {"searchDev_ByPinConnect", "searchDev:0"},
                                                         {"somethingElse", nullptr}};
    for (const auto& [id, expected] : table) {
        ConnectTipWindowController window;
        RecordingConnectOwner owner;
        window.setConnectTipDelegate(&owner);
        window.connectTip_cancelButton->setObjectName(id);
        window.showWindow();
        // Made after the window is shown, so it holds only what the cancel action causes.
        NotificationLog log({kShowDevConnectTipWindowIsClose, kSearchDevConnectTipWindowIsClose});
        window.connectTip_cancelButtonClickAction();
        EXPECT_EQ(owner.calls, expected ? QStringList{expected} : QStringList{}) << id;
        EXPECT_FALSE(window.isVisible()) << id;
        // Both names are expected in this order for every row, whichever page the identifier
        // belongs to.
        EXPECT_EQ(log.posted, (QStringList{kShowDevConnectTipWindowIsClose, kSearchDevConnectTipWindowIsClose})) << id;
    }
}

TEST(ConnectTipWindow, WithoutADelegateCancelOnlyCloses) {
    ConnectTipWindowController window;
    // This identifier would reach searchDev_cancelButtonClickOperator if a delegate were set, so
    // the action really gets to the point where the missing one matters.
    window.connectTip_cancelButton->setObjectName(kSearchDevByPinConnect);
    window.showWindow();
    window.connectTip_cancelButtonClickAction();
    EXPECT_FALSE(window.isVisible());
}

// Windows announce their closing through one shared notification center. The connect window is
// alive here so that a listener of its own that ignored which window had closed would show up in
// the log.
TEST(ConnectTipWindow, ClosingAnotherWindowPostsNothing) {
    ConnectTipWindowController window;
    OtherTipWindowController other;
    other.showWindow();
    NotificationLog log({kShowDevConnectTipWindowIsClose, kSearchDevConnectTipWindowIsClose});
    other.close();
    EXPECT_TRUE(log.posted.isEmpty());
}

// --- reconnecting notice --------------------------------------------------------------------------

struct ReconnectOwner : ReconnectingWindowOperator {
    // The test has to set this before the click, because the callback uses it without a check.
    ReconnectingWindowController* window = nullptr;
    int calls = 0;
    // Starts as true, so only a callback that really found the window closed can turn it false.
    bool windowWasOpen = true;
    void reconnecting_cancelButtonClick() override {
        ++calls;
        windowWasOpen = window->isVisible();
    }
};

TEST(ReconnectingWindow, CancelClosesFirstThenTellsTheOwner) {
    // The pointer state is static, shared by the flat buttons, and an earlier test may have left
    // it set by entering a button. Clearing it makes sure that the click below works without an
    // enter event.
    FlatButton::setPointerInsideFlatButton(false);
    ReconnectingWindowController window;
    ReconnectOwner owner;
    owner.window = &window;
    window.setReconnectingWindowDelegate(&owner);
    window.showWindow();
    // The pointer was never seen entering: the press on the button is enough.
    click(window.reconnecting_cancelButton);
    EXPECT_EQ(owner.calls, 1);
    EXPECT_FALSE(owner.windowWasOpen);
}

// --- permission prompt ------------------------------------------------------------------------------

TEST(PermissionWindow, OpenButtonClosesTheWindowWhateverItsIdentifier) {
    for (const char* id : {kGetPermissionRemoteControl, kGetPermissionCaptureScreen, "unknownPane"}) {
        GetPermissionWindowController window;
        window.getPermission_openButton->setObjectName(id);
        window.showWindow();
        window.getPermission_openButtonClickAction();
        EXPECT_FALSE(window.isVisible()) << id;
    }
}

// Follows a request from the remote controller to the shared permission window: the installed
// presenter takes the title, text and identifier, fills the window and places it over the main
// one.
TEST(PermissionWindow, RemoteControlRequestShowsTheSharedWindowOverTheMainWindow) {
    TempHome home;
    FakeInputInjector injector;
    Window main;
    main.setGeometry(100, 100, 800, 600);
    QuorviGlobal::setOnlyWindow(&main);
    // Must come before the request below, which reaches the window through this presenter.
    GetPermissionWindowController::installForRemoteControl();

    RemoteControllerOptions options;
    // The controller is given only the injector's address. The injector is declared earlier in the
    // test and so is destroyed after the controller.
    options.injector = &injector;
    RemoteController controller(std::make_shared<Device>(), std::move(options));
    controller.creatGetPermissionWindow("Allow control", "Input is not possible here.", kGetPermissionRemoteControl);

    GetPermissionWindowController& w = GetPermissionWindowController::sharedGetPermissionWindow();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.getPermission_title->text(), "Allow control");
    EXPECT_EQ(w.getPermission_text->text(), "Input is not possible here.");
    EXPECT_EQ(w.getPermission_openButton->objectName(), kGetPermissionRemoteControl);
    EXPECT_EQ(w.level(), kFloatingWindowLevel);
    // Centred, give or take the window frame the system adds once the window is shown.
    EXPECT_NEAR(w.geometry().center().x(), main.geometry().center().x(), 3);
    EXPECT_NEAR(w.geometry().center().y(), main.geometry().center().y(), 3);
    // Nothing on this system grants synthetic input from a settings pane: no button for it.
    EXPECT_TRUE(w.getPermission_openButton->isHidden());
    EXPECT_FALSE(w.getPermission_closeButton->isHidden());

    // The shared window, the presenter and the main window pointer outlive this test. `main` is a
    // local, so leaving its address in QuorviGlobal would leave a dangling pointer for later
    // tests.
    w.close();
    RemoteController::setPermissionWindowPresenter({});
    QuorviGlobal::setOnlyWindow(nullptr);
}

// --- keyboard request ------------------------------------------------------------------------------

TEST(KeyboardReqWindow, OpenStoresTheCheckBoxAndCloses) {
    TempHome home;
    // No settings tool is started from a test.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", "");
    // Ticked comes first, so that the second round has a stored 1 to replace. If the unticked
    // state were not written, the old 1 would still be read back.
    for (bool ticked : {true, false}) {
        KeyboardReqWindow window;
        window.showWindow();
        window.cbShow->setChecked(ticked);
        window.openSys();
        EXPECT_EQ(UserDefaults::standard().integerForKey(kShowKbodTipKey), ticked ? 1 : 0);
        EXPECT_FALSE(window.isVisible());
    }
    // The environment belongs to the whole process, so the saved value has to go back for the
    // tests that follow.
    qputenv("PATH", path);
}

// --- hint texts ---------------------------------------------------------------------------------------

TEST(HintText, FirstOccurrenceOfTheLinkWordBecomesTheLink) {
    // The link word stands in the second and the third item; only the second may turn it into a
    // link.
    const QString html = bulletedTipText({"Same network", "Look here for help", "or here"}, "here",
                                         "https://example.org/dl", Qt::black);
    EXPECT_EQ(html.count("<a "), 1);
    // This also shows that the third item stayed plain. Had the link been put there, its tag would
    // split "or here", indexOf() would give -1 and the comparison would fail.
    EXPECT_LT(html.indexOf("<a "), html.indexOf("or here"));
    EXPECT_TRUE(html.contains("href=\"https://example.org/dl\""));
}

TEST(HintText, NoLinkWhenTheWordIsAbsentAndTextIsNeverMarkup) {
    const QString html = bulletedTipText({"<b>bold</b>", "two", "three"}, "hier", "https://example.org/dl", Qt::black);
    EXPECT_FALSE(html.contains("<a "));
    EXPECT_FALSE(html.contains("<b>"));
    // Finding the escaped form rules out that the tags were merely dropped: the reader still sees
    // "<b>bold</b>" as typed.
    EXPECT_TRUE(html.contains("&lt;b&gt;bold&lt;/b&gt;"));
}

// The bullets hang inside the text on the side the lines start from, also right to left
// (where a left margin pushed them out of sight and the lines clung to the left).
TEST(HintText, BulletsHangOnTheLeadingSideInBothDirections) {
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        // The direction is set for the whole application, before the document is built and laid
        // out, and is put back after the loop.
        QGuiApplication::setLayoutDirection(direction);
        const bool rtl = direction == Qt::RightToLeft;
        QTextDocument doc;
        doc.setDefaultFont(AppStyle::font(13));
        // The last item stays in Latin letters in both rounds. Right to left, it checks that the
        // bullet's side follows the application's direction and not the letters of the line.
        doc.setHtml(bulletedTipText({rtl ? QString::fromUtf8("\u062a\u062d\u0642\u0642 \u0645\u0646 \u0627\u0644\u0634\u0628\u0643\u0629") : "Check the network",
                                     rtl ? QString::fromUtf8("\u0643\u0644\u0645\u0629") : "Short", "PIN"},
                                    "x", "https://example.org", Qt::black));
        const qreal width = 360;
        doc.setTextWidth(width);
        // One block for each item, so the loop looks at the first line of each of the three.
        ASSERT_EQ(doc.blockCount(), 3);
        for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
            // The bullet is an ordinary character at the start of the text, not a list marker.
            // That is why cursor positions 0 and 1 below give its two edges.
            ASSERT_TRUE(block.text().startsWith(QChar(0x2022))) << block.text().toStdString();
            // The line's own coordinates start at its block, so the block's left edge is added to
            // compare positions with the document's width.
            const qreal left = doc.documentLayout()->blockBoundingRect(block).left();
            ASSERT_GT(block.layout()->lineCount(), 0);
            const QTextLine line = block.layout()->lineAt(0);
            const qreal bulletX = line.cursorToX(0) + left;
            const qreal bulletEnd = line.cursorToX(1) + left;
            // Right to left, position 0 lies to the right of position 1, so the two edges are
            // sorted before they are compared.
            const qreal lo = std::min(bulletX, bulletEnd), hi = std::max(bulletX, bulletEnd);
            EXPECT_GE(lo, 0) << rtl << " " << block.text().toStdString();
            EXPECT_LE(hi, width) << rtl << " " << block.text().toStdString();
            if (rtl) {
                // With a width of 360 the whole bullet has to lie to the right of 320.
                EXPECT_GT(lo, width - 40) << "bullet at the right edge: " << lo;
                // The items are short, so a line that starts at the right leaves the left side
                // free. One that clung to the left would begin within the first 40.
                EXPECT_GT(line.naturalTextRect().left() + left, 40) << "right-aligned";
            } else {
                EXPECT_LT(hi, 40) << "bullet at the left edge: " << hi;
            }
        }
    }
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

// --- password window ---------------------------------------------------------------------------------

struct PasswordWindow {
    // A password window that is already open, with what it hands over collected in `sent`. The
    // callback is set before the window is shown, so no entry is missed.
    EnterPinWindowController window;
    QStringList sent;
    PasswordWindow() {
        window.pincodeCB = [this](const QString& text) { sent << text; };
        window.showWindow();
    }
    // Closes the window while both members are still alive. `sent` is destroyed before `window`,
    // and the window's callback writes to it.
    ~PasswordWindow() { window.close(); }
    void type(const QString& text) {
        // Sends one press for each character, with no key code and only its text, so the field
        // accepts or refuses each one separately, as it does when someone types.
        for (QChar c : text) keyPress(window.enterPin_pinTextField, 0, QString(c));
    }
    // Asks for the tip's own state. isVisible() would also be false just because the window is
    // closed, and the cancel test reads this after closing.
    bool tipShown() const { return !window.enterPin_inputEmptyTip->isHidden(); }
};

TEST(PasswordWindow, ConfirmWithNothingEnteredShowsTheTipAndStays) {
    PasswordWindow p;
    EXPECT_FALSE(p.tipShown());
    p.window.enterPin_confirmButtonClickAction();
    EXPECT_TRUE(p.tipShown());
    EXPECT_TRUE(p.window.isVisible());
    EXPECT_TRUE(p.sent.isEmpty());
    // A single typed character takes the tip away again, without another confirm.
    p.type("a");
    EXPECT_FALSE(p.tipShown());
}

TEST(PasswordWindow, ReturnInTheFieldHandsThePasswordOverAndCloses) {
    PasswordWindow p;
    EXPECT_EQ(p.window.enterPin_pinTextField->echoMode(), QLineEdit::Password);
    EXPECT_EQ(p.window.enterPin_pinTextField->objectName(), kEnterIpNameEdit);
    p.type("Secret12");
    // Press and release are both sent, and `sent` holds one entry afterwards: a full stroke hands
    // the password over once.
    keyPress(p.window.enterPin_pinTextField, Qt::Key_Return);
    keyRelease(p.window.enterPin_pinTextField, Qt::Key_Return);
    EXPECT_EQ(p.sent, QStringList{"Secret12"});
    EXPECT_FALSE(p.window.isVisible());
    // Field and stored copy are both emptied, so the next time the window opens it does not start
    // with the old password.
    EXPECT_EQ(p.window.enterPin_pinTextField->text(), QString());
    EXPECT_EQ(p.window.tmpEditVal, QString());
}

TEST(PasswordWindow, FieldTakesEightAsciiLettersOrDigits) {
    PasswordWindow p;
    // The dot and the accented letter are refused, which leaves a, b, c, d and then 1 to 4. That
    // makes eight, so 5, 6 and 7 no longer fit.
    p.type(QStringLiteral("ab.cdé1234567"));
    EXPECT_EQ(p.window.enterPin_pinTextField->text(), "abcd1234");
    EXPECT_EQ(p.window.tmpEditVal, "abcd1234");
}

TEST(PasswordWindow, LongTextFromElsewhereIsCutToTwelveAndWideCharactersUndone) {
    PasswordWindow p;
    // The validator would stop the text before the window's own limit could act. Without it the
    // fourteen letters a to n reach the window, which keeps the first twelve, a to l.
    p.window.enterPin_pinTextField->setValidator(nullptr);
    p.window.enterPin_pinTextField->insert("abcdefghijklmn");
    EXPECT_EQ(p.window.enterPin_pinTextField->text(), "abcdefghijkl");
    EXPECT_EQ(p.window.tmpEditVal, "abcdefghijkl");
    // The field already holds twelve characters, so this one is both too wide and one too many;
    // the text has to come back unchanged.
    p.window.enterPin_pinTextField->insert(QStringLiteral("密"));
    EXPECT_EQ(p.window.enterPin_pinTextField->text(), "abcdefghijkl");
    EXPECT_TRUE(p.window.removeChinese());
}

// Here the window does react to another window's closing, unlike the connect window above, which
// stays silent.
TEST(PasswordWindow, ClosingAnyOtherWindowEmptiesTheField) {
    PasswordWindow p;
    p.type("abc");
    OtherTipWindowController other;
    other.showWindow();
    other.close();
    EXPECT_EQ(p.window.enterPin_pinTextField->text(), QString());
    // Only the visible field is emptied. The stored copy survives, whereas confirm and cancel
    // clear it.
    EXPECT_EQ(p.window.tmpEditVal, "abc");
}

TEST(PasswordWindow, CancelAnnouncesBothPagesAndCloses) {
    PasswordWindow p;
    p.type("abc");
    // The first confirm hands over "abc" and closes the window, which is why it is shown again
    // before the empty confirm.
    p.window.enterPin_confirmButtonClickAction();
    p.window.showWindow();
    p.window.enterPin_confirmButtonClickAction();  // empty now: the tip shows
    NotificationLog log({kShowDevEnterPinWindowIsClose, kSearchDevEnterPinWindowIsClose});
    p.window.enterPin_cancelButtonClickAction();
    EXPECT_EQ(log.posted, (QStringList{kShowDevEnterPinWindowIsClose, kSearchDevEnterPinWindowIsClose}));
    EXPECT_FALSE(p.window.isVisible());
    EXPECT_FALSE(p.tipShown());
    EXPECT_EQ(p.window.tmpEditVal, QString());
    // Still the one entry from the first confirm: neither the empty confirm nor the cancel handed
    // anything over.
    EXPECT_EQ(p.sent, QStringList{"abc"});
}

// --- failure window ------------------------------------------------------------------------------------

class FailureWindowTest : public ::testing::Test {
protected:
    // The order matters at the start: `fail` was built before this runs, in whatever language was
    // set then, so its texts are read again once English is in place.
    void SetUp() override {
        useEnglishTexts();
        fail.resetUIText();
        clock.install();
        PasswordProtector::sharedProtector().resetFailedAttempts();
        // Warnings are only recorded, so a modal one does not stop a test until someone answers
        // it.
        setWarnWindowPresenter([this](const WarnWindowRequest& r) { warnings.push_back(r); });
        // Both flags start as true so that a test can tell whether re-entering cleared them.
        QuorviGlobal::setIsConnectByIp(true);
        QuorviGlobal::setIsConnectByPin(true);
    }
    void TearDown() override {
        fail.close();
        // This window is shared and several tests leave it open; the next test expects to find it
        // closed.
        EnterPinWindowController::sharedInteractionTipWindow().close();
        // The recording presenter captures this fixture, so it must be gone before the fixture is
        // destroyed. This also takes out the application's warning window where a test installed
        // that one.
        setWarnWindowPresenter({});
        PasswordProtector::sharedProtector().resetFailedAttempts();
    }
    // Declared before `fail`, and so destroyed after it, because the window's countdown runs on
    // this clock.
    FakeClock clock;
    PinOrIpFailWindowController fail;
    std::vector<WarnWindowRequest> warnings;
};

// The count goes up when the window is shown, not when a button is pressed. The first showing
// leaves 4 attempts and the fifth leaves 0, which starts the lock.
TEST_F(FailureWindowTest, EveryShowingCountsOneFailure) {
    LogCapture log;
    for (int i = 0; i < 5; ++i) {
        fail.showWindow();
        fail.close();
    }
    EXPECT_EQ(PasswordProtector::sharedProtector().failedAttempts(), 5);
    EXPECT_TRUE(log.contains("pwd error, remain count: 4"));
    EXPECT_TRUE(log.contains("pwd error, remain count: 0"));
    EXPECT_TRUE(PasswordProtector::sharedProtector().isLocked());
}

TEST_F(FailureWindowTest, ReEnterAfterARefusedPasswordReopensThePasswordWindow) {
    EnterPinWindowController& pin = EnterPinWindowController::sharedInteractionTipWindow();
    QStringList sent;
    pin.pincodeCB = [&sent](const QString& t) { sent << t; };
    // This identifier marks a refused password and makes the button reopen the password window.
    // With kIpOrPinConnect the same button only closes.
    fail.pinOripFail_reEnterButton->setObjectName(kPinCheckFail);
    fail.showWindow();
    click(fail.pinOripFail_reEnterButton);
    EXPECT_FALSE(fail.isVisible());
    EXPECT_TRUE(pin.isVisible());
    EXPECT_FALSE(QuorviGlobal::getIsConnectByIp());
    EXPECT_FALSE(QuorviGlobal::getIsConnectByPin());
    // The next password goes to the page that asked before.
    pin.enterPin_pinTextField->insert("newpass");
    pin.enterPin_confirmButtonClickAction();
    EXPECT_EQ(sent, QStringList{"newpass"});
    EXPECT_TRUE(warnings.empty());
}

// A Return pressed for another window (one that closed on its press) comes up here: it re-enters
// nothing; one pressed here does.
TEST_F(FailureWindowTest, OnlyAReturnPressedHereReEnters) {
    EnterPinWindowController& pin = EnterPinWindowController::sharedInteractionTipWindow();
    fail.pinOripFail_reEnterButton->setObjectName(kPinCheckFail);
    fail.showWindow();
    keyRelease(&fail, Qt::Key_Return);
    EXPECT_TRUE(fail.isVisible());
    EXPECT_FALSE(pin.isVisible());
    keyPress(&fail, Qt::Key_Return);
    keyRelease(&fail, Qt::Key_Return);
    EXPECT_FALSE(fail.isVisible());
    EXPECT_TRUE(pin.isVisible());
    pin.close();
}

// A Return pressed in the failure window (which answers on the release), held while the keyboard
// went to another window and came back: that press was not the window's to answer (the keyboard
// was elsewhere when it ended), so its release re-enters nothing; a Return typed now does.
TEST_F(FailureWindowTest, AReturnPressedBeforeTheWindowLostTheKeyboardReEntersNothing) {
    EnterPinWindowController& pin = EnterPinWindowController::sharedInteractionTipWindow();
    fail.pinOripFail_reEnterButton->setObjectName(kPinCheckFail);
    fail.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&fail));
    // As the window system hands a key to the window: to its focus widget first (a child, whose
    // own focus-out is not the window's).
    QWidget* keys = fail.focusWidget();
    ASSERT_TRUE(keys && keys != &fail) << "no child of the window has the focus";
    QTest::keyPress(keys, Qt::Key_Return);
    QWidget elsewhere;
    elsewhere.resize(120, 80);
    elsewhere.show();
    elsewhere.activateWindow();
    // Activation is granted by the window system and arrives later. Without waiting for each
    // change, the release could be sent before `fail` had lost the keyboard at all, and the test
    // would check nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
    fail.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&fail));
    QTest::keyRelease(keys, Qt::Key_Return);
    EXPECT_TRUE(fail.isVisible()) << "a Return pressed before the window lost the keyboard re-entered";
    EXPECT_FALSE(pin.isVisible());
    QTest::keyClick(keys, Qt::Key_Return);
    EXPECT_FALSE(fail.isVisible());
    EXPECT_TRUE(pin.isVisible()) << "a Return typed in the window did not re-enter";
}

TEST_F(FailureWindowTest, ReEnterWhileLockedShowsTheLockWarningOnly) {
    LogCapture log;
    // Four failures are set and the showing adds the fifth, so the lock starts as the window
    // opens.
    PasswordProtector::sharedProtector().setFailedAttempts(4);
    fail.pinOripFail_reEnterButton->setObjectName(kPinCheckFail);
    fail.showWindow();  // the fifth failure
    // 20 of the lock's 60 seconds pass, which leaves the 40 that the warning and the log name.
    clock.advance(20'000);
    keyPress(&fail, Qt::Key_Return);
    keyRelease(&fail, Qt::Key_Return);
    EXPECT_FALSE(fail.isVisible());
    EXPECT_FALSE(EnterPinWindowController::sharedInteractionTipWindow().isVisible());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].buttonIdentifier, kPwdForbidEnterIdentifier);
    // The warning also says how long the lock lasts.
    EXPECT_EQ(warnings[0].text, QVLocalized("Master_ForbidEnter") + "\n" + QVLocalized("PwdLock_RemainingTime").replace("%d", "40"));
    EXPECT_EQ(warnings[0].buttonTitle, QVLocalized("ConfirmButton"));
    EXPECT_TRUE(warnings[0].modal);
    EXPECT_TRUE(log.contains("count locked,please 40 second try"));
    // The attempt stops there: the connect-by flags stay as the page left them.
    EXPECT_TRUE(QuorviGlobal::getIsConnectByIp());
}

// A refused password is said to be one, not a network problem; the failure that starts the
// lock also says how long it lasts. An unusable address or PIN keeps the network tips.
TEST_F(FailureWindowTest, TipsSayWhatFailedAndHowLongEntryIsLocked) {
    // failuresBefore is the count before the showing adds its own, so 0 gives a first failure and
    // 4 gives the fifth, which starts the lock. The last row shows that an unusable address names
    // no lock time even then.
    const struct {
        const char* identifier;
        int failuresBefore;
        QStringList want;
        QStringList notWant;
    } cases[] = {
        {kPinCheckFail, 0, {"The password is not correct"}, {"IP address or PIN", "seconds"}},
        {kPinCheckFail, 4, {"The password is not correct", "60 seconds"}, {"IP address or PIN"}},
        {kIpOrPinConnect, 0, {"IP address or PIN", "same network"}, {"password", "seconds"}},
        {kIpOrPinConnect, 4, {"IP address or PIN", "same network"}, {"password", "seconds"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.identifier) + " after " + std::to_string(c.failuresBefore));
        // The second row ends with the lock running, so the reset comes before each row's own
        // count is set.
        PasswordProtector::sharedProtector().resetFailedAttempts();
        PasswordProtector::sharedProtector().setFailedAttempts(c.failuresBefore);
        fail.pinOripFail_reEnterButton->setObjectName(c.identifier);
        fail.showWindow();
        // The tips are HTML. They are compared as plain text so that a tag or an escaped character
        // inside a phrase cannot hide it.
        const QString tips = QTextDocumentFragment::fromHtml(fail.pinOripFail_tips->text()).toPlainText();
        for (const QString& w : c.want) EXPECT_TRUE(tips.contains(w)) << tips.toStdString() << " lacks " << w.toStdString();
        for (const QString& w : c.notWant) EXPECT_FALSE(tips.contains(w)) << tips.toStdString() << " has " << w.toStdString();
        fail.close();
    }
}

// The time left of the lock counts down while it is shown, on the tips of the failure that started
// the lock and on the lock warning, each second as it passes; once the lock ends the line goes.
TEST_F(FailureWindowTest, LockTimeLeftCountsDownWhileShown) {
    const auto plain = [](const QString& text) { return QTextDocumentFragment::fromHtml(text).toPlainText(); };
    PasswordProtector::sharedProtector().setFailedAttempts(4);
    fail.pinOripFail_reEnterButton->setObjectName(kPinCheckFail);
    fail.showWindow();  // the fifth failure: 60 s
    EXPECT_TRUE(plain(fail.pinOripFail_tips->text()).contains("in 60 seconds"));
    // The time left is rounded up to whole seconds: after 999 ms, 59.001 s remain and read as 60;
    // one millisecond later exactly 59 remain.
    clock.advance(999);
    EXPECT_TRUE(plain(fail.pinOripFail_tips->text()).contains("in 60 seconds"));
    clock.advance(1);
    EXPECT_TRUE(plain(fail.pinOripFail_tips->text()).contains("in 59 seconds"));
    clock.advance(19'000);
    EXPECT_TRUE(plain(fail.pinOripFail_tips->text()).contains("in 40 seconds"));
    fail.close();
    // The lock goes on without a window to show it. With 20.5 s gone, 39.5 s remain, and the
    // warning opens with 40.
    clock.advance(500);

    // The warning, shown 20.5 s into the lock, by the application's warning window.
    MasterControlWarnWindowController::installAsWarnWindowPresenter();
    auto& warn = MasterControlWarnWindowController::sharedInteractionTipWindow();
    const auto line = [&](int seconds) {
        return QVLocalized("Master_ForbidEnter") + "\n" + QVLocalized("PwdLock_RemainingTime").replace("%d", QString::number(seconds));
    };
    // Written out because the last second has wording of its own, which the text used by `line`
    // does not give.
    const QString lastSecond = QVLocalized("Master_ForbidEnter") + "\nYou can try again in 1 second.";
    QStringList seen;
    // showPwdProtectTipsWin() returns only once the warning is answered, so the checks are queued
    // first and run inside its event loop. This is a real Qt timer and does not wait for the fake
    // clock.
    QTimer::singleShot(0, &warn, [&] {
        seen << warn.masterConWarn_multiText->text();
        // 20.999 s into the lock, 39.001 s remain and still read as 40. The next millisecond makes
        // it 39.
        clock.advance(499);
        seen << warn.masterConWarn_multiText->text();
        clock.advance(1);
        seen << warn.masterConWarn_multiText->text();
        EXPECT_FALSE(WidgetEvents::savePicture(&warn, "lock_warning_counting_down").isEmpty());
        // Now 59 s have passed and the last second is shown. One more second ends the lock, and
        // only the first line of the warning stays.
        clock.advance(38'000);
        seen << warn.masterConWarn_multiText->text();
        clock.advance(1000);
        seen << warn.masterConWarn_multiText->text();
        clock.advance(5000);  // nothing is left to count
        EXPECT_EQ(clock.pendingCount(), 0);
        // Ends the modal warning; without this click the call below would not return.
        warn.masterConWarn_button->click();
    });
    showPwdProtectTipsWin();
    EXPECT_EQ(seen, (QStringList{line(40), line(40), line(39), lastSecond, QVLocalized("Master_ForbidEnter")}));
    EXPECT_FALSE(warn.isVisible());
    // The warning window is shared, so the identifier given to its button is cleared for later
    // tests.
    warn.masterConWarn_button->setObjectName(QString());
}

// The lock warning in the user's language: the last second reads as one second, more as many.
TEST_F(FailureWindowTest, TheLastSecondOfTheLockReadsAsOneInEveryLanguage) {
    const struct {
        const char* code;
        int left;
        const char* line;
    } cases[] = {
        {"en", 2, "You can try again in 2 seconds."},
        {"en", 1, "You can try again in 1 second."},
        {"de", 2, "Sie können es in 2 Sekunden erneut versuchen."},
        {"de", 1, "Sie können es in 1 Sekunde erneut versuchen."},
        {"fr", 1, "Vous pourrez réessayer dans 1 seconde."},
        {"es", 1, "Puedes volver a intentarlo dentro de 1 segundo."},
        {"sv", 1, "Du kan försöka igen om 1 sekund."},
        {"el", 1, "Μπορείτε να δοκιμάσετε ξανά σε 1 δευτερόλεπτο."},
        {"pt-BR", 1, "Você pode tentar novamente em 1 segundo."},
        // Languages that word one and many alike keep their text.
        {"ar", 1, "يمكنك المحاولة مجددًا بعد 1 ثانية."},
        {"ja", 1, "1 秒後にもう一度お試しいただけます。"},
        {"ru", 1, "Повторить попытку можно через 1 с."},
    };
    MasterControlWarnWindowController::installAsWarnWindowPresenter();
    auto& warn = MasterControlWarnWindowController::sharedInteractionTipWindow();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + ", " + std::to_string(c.left) + " s left");
        // Set before the failure window is shown and the warning is opened, so that both are
        // worded in this row's language.
        LanguageManager::sharedManager().setLanguage(QString::fromLatin1(c.code));
        PasswordProtector::sharedProtector().resetFailedAttempts();
        PasswordProtector::sharedProtector().setFailedAttempts(4);
        fail.pinOripFail_reEnterButton->setObjectName(kPinCheckFail);
        fail.showWindow();  // the fifth failure: 60 s
        fail.close();
        // The lock lasts 60 s from the showing above, so a row with 1 s left moves the clock on by
        // 59,000 ms.
        clock.advance((60 - c.left) * 1000);
        // The text is checked by itself first and then as the second line of the warning, so a
        // failure tells which of the two is wrong.
        EXPECT_EQ(lockoutRemainingText(), QString::fromUtf8(c.line));
        QString shown;
        QTimer::singleShot(0, &warn, [&] {
            shown = warn.masterConWarn_multiText->text();
            if (c.left == 1) {
                EXPECT_FALSE(WidgetEvents::savePicture(&warn, QStringLiteral("lock_warning_last_second_%1").arg(QLatin1String(c.code)))
                                 .isEmpty());
            }
            warn.masterConWarn_button->click();
        });
        showPwdProtectTipsWin();
        EXPECT_EQ(shown, QVLocalized("Master_ForbidEnter") + "\n" + QString::fromUtf8(c.line));
        // Uses up the rest of the 60 s, so the lock has run out before the next row starts its
        // own.
        clock.advance(c.left * 1000);
    }
    warn.masterConWarn_button->setObjectName(QString());
    // The language is set for the whole process and the last row leaves it in Russian, so English
    // is put back.
    useEnglishTexts();
}

TEST_F(FailureWindowTest, ReEnterAfterAnUnusableAddressOnlyCloses) {
    fail.pinOripFail_reEnterButton->setObjectName(kIpOrPinConnect);
    fail.showWindow();
    fail.reEnterButtonClickAction();
    EXPECT_FALSE(fail.isVisible());
    EXPECT_FALSE(EnterPinWindowController::sharedInteractionTipWindow().isVisible());
    EXPECT_TRUE(warnings.empty());
    // The flags are cleared on this path too, as after a refused password. Re-entering during the
    // lock is the case that leaves them alone.
    EXPECT_FALSE(QuorviGlobal::getIsConnectByIp());
    EXPECT_FALSE(QuorviGlobal::getIsConnectByPin());
}

TEST_F(FailureWindowTest, TipsCarryTheDownloadLinkAndTheButtonItsTitle) {
    // The window is not shown here: link and title are already in place once SetUp has called
    // resetUIText().
    EXPECT_TRUE(fail.pinOripFail_tips->text().contains(QString("href=\"%1\"").arg(kSoftwareDownloadPage)));
    EXPECT_EQ(fail.pinOripFail_reEnterButton->defaultTitle(), QVLocalized("PinOripFail_ReEnterButton"));
    EXPECT_EQ(fail.pinOripFail_reEnterButton->textUnderLineStyle(), KRCustomBtn::SingleUnderline);
}

// --- connection notice -----------------------------------------------------------------------------------

TEST(ConnectionNotice, ShowsItsTextAndClosesOnItsButton) {
    // Called before the notice is built, so that the label and button read their texts in English.
    useEnglishTexts();
    PinOrIpTimeoutWindowController notice;
    EXPECT_EQ(notice.pinOrIpTimeout_multiText->text(), QVLocalized("PinOrIpTimeout_MultiText"));
    EXPECT_EQ(notice.pinOrIpTimeout_button->title(), QVLocalized("ConfirmButton"));
    notice.showWindow();
    notice.pinOrIpTimeout_buttonClickAction();
    EXPECT_FALSE(notice.isVisible());
    // Nothing is counted.
    EXPECT_EQ(PasswordProtector::sharedProtector().failedAttempts(), 0);
}

}  // namespace
