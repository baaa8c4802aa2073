// The receiver-screen preview windows: feed commands, first-frame results, the moderator's
// gate, touch and key commands, annotation strokes and the close with its timers.

#include "PreviewTestSupport.h"

#include "core/LanguageManager.h"
#include "core/QVDeviceCommand.h"
#include "peers/FakeReceiver.h"
#include "platform/NotificationCenter.h"
#include "preview/HostPreviewWindowController.h"
#include "preview/HostPreviewWindows.h"
#include "preview/PreviewVideoView.h"
#include "support/TestSupport.h"
#include "support/WidgetEvents.h"
#include "ui/FlatButton.h"
#include "ui/MasterControlWarnWindowController.h"

#include <QApplication>
#include <QBuffer>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QToolButton>
#include <clocale>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using namespace previewtest;

namespace {

// Tests compare complete commands byte for byte, line breaks included, so a change of format shows
// up here first.
const QByteArray kStart = "TVMirrorStart\r\n0\r\n\r\n";
const QByteArray kStartV2 = "TVMirrorStartV2\r\n0\r\n\r\n";
const QByteArray kStop = "TVMirrorStop\r\n0\r\n\r\n";

// Gives each test a fake clock, a fake feed and a recorder of control commands, so a preview
// window runs without a decoder or real waiting. Tests first call makeReceiver() to set the
// current device, then open(), since the window reads its mode from that record.
class PreviewWindowTest : public ::testing::Test {
protected:
    PreviewWindowTest() {
        clock.install();
        LanguageManager::sharedManager().setLanguage("en");
    }
    ~PreviewWindowTest() override {
        // Windows are destroyed while the receiver record, the feed and the clock still exist. The
        // tip window is shared by the whole process, so it is hidden to keep it out of the next
        // test.
        windows.clear();
        DataManage::sharedDataManage().curConnectDevice.reset();
        MasterControlWarnWindowController::sharedInteractionTipWindow().hide();
    }

    template <class W = HostPreviewWindowController>
    W* open(bool started = true) {
        auto w = std::make_unique<W>(feed);
        // The fixture's unique_ptr owns the window. If it also deleted itself after closing, it
        // would be freed twice.
        w->deleteAfterClose = false;
        // The real pointer is not over the window in a test run, so the check is replaced to let
        // synthetic pointer events through.
        w->pointerIsOverWindow = [] { return true; };
        w->show();
        QApplication::processEvents();
        if (started) w->startPreview(QStringLiteral("127.8.130.2"), 1);
        W* raw = w.get();
        windows.push_back(std::move(w));
        return raw;
    }

    // Advances past the 15 ms spacing of pointer moves.
    void later() { clock.advance(100); }

    FakeClock clock;
    std::shared_ptr<FakeFeed> feed = std::make_shared<FakeFeed>();
    // take() hands over the commands written since the last take. Tests often call it and ignore
    // the result, to drop the commands sent while opening.
    ControlWrites control;
    std::vector<std::unique_ptr<HostPreviewWindowController>> windows;
};

// The C library and Qt both speak German for the duration.
class GermanLocale {
public:
    // setlocale returns a pointer that a later setlocale call may overwrite, so the name is copied
    // into a string before the locale changes. The order of initialiser and body matters here.
    GermanLocale() : savedC_(std::setlocale(LC_ALL, nullptr)) {
        // setlocale returns null when the locale is not installed. Tests check active() first, as
        // they would otherwise pass without testing German formatting at all.
        german_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }
    ~GermanLocale() {
        std::setlocale(LC_ALL, savedC_.c_str());
        QLocale::setDefault(savedQt_);
    }
    bool active() const { return german_; }

private:
    std::string savedC_;
    // Default construction copies the current default locale. This happens before the
    // constructor's body sets the German one, so the destructor restores the right value.
    QLocale savedQt_;
    bool german_ = false;
};

}  // namespace

TEST_F(PreviewWindowTest, StreamModeStartsTheWatchdogAndTheStreamAndStoresTheType) {
    makeReceiver(true);
    HostPreviewWindowController* w = open(false);
    EXPECT_EQ(feed->delegate, w);
    // The watchdog starts when the window is shown, before startPreview() is called.
    EXPECT_EQ(feed->calls, QStringList{"startDetectFirstFrame"});
    EXPECT_TRUE(w->loadingTipTextField->isVisible());
    EXPECT_FALSE(QuorviGlobal::getIsPlayHostPreviewAudio());
    w->startPreview(QStringLiteral("127.8.130.2"), 2);
    // Nothing was taken earlier, so this also proves that showing the window sent no start command
    // of its own.
    EXPECT_EQ(control.take(), std::vector<QByteArray>{kStart});
    EXPECT_EQ(QuorviGlobal::getIsHostPreview(), 2);
}

TEST_F(PreviewWindowTest, FirstFrameResultsAndSafeMode) {
    struct Case {
        qint64 result;
        bool safeMode;
        int restarts;
        bool closed;
        bool allowControl;
    };
    // Result 0 enables control. Results 1 and 2 send the start command again, except in safe mode,
    // where they do nothing. Result -1 closes the window in both modes. An unknown value such as 7
    // changes nothing.
    const Case cases[] = {
        {0, false, 0, false, true}, {1, false, 1, false, false}, {2, false, 1, false, false},
        {-1, false, 0, true, false}, {1, true, 0, false, false}, {2, true, 0, false, false},
        {-1, true, 0, true, false}, {7, false, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "result " << c.result << " safe " << c.safeMode);
        makeReceiver(true)->dravekSafetyVer = c.safeMode;
        HostPreviewWindowController* w = open();
        // Drops the start command from open(), which would otherwise be counted as a restart
        // below.
        control.take();
        w->detectFirstFrameResult(c.result);
        const auto sent = control.take();
        int restarts = 0;
        for (const QByteArray& s : sent) restarts += s == kStart;
        EXPECT_EQ(restarts, c.restarts);
        EXPECT_EQ(w->isClosed(), c.closed);
        EXPECT_EQ(w->isAllowControl, c.allowControl);
        EXPECT_EQ(w->btnTVBack->isEnabled(), c.allowControl);
        // A window that gave up shows no tip.
        if (c.closed) {
            EXPECT_FALSE(MasterControlWarnWindowController::sharedInteractionTipWindow().isVisible());
        }
        w->close();
        // Runs the close timers to their end, so that they cannot fire during the next case.
        clock.advance(1000);
    }
}

TEST_F(PreviewWindowTest, TheModeratorsModeGatesTheToolbar) {
    // With moderator support on, mode 0 closes the window, modes 1 and 3 let the command through,
    // mode 2 shows a tip naming the button, and mode 4 does nothing. With support off the mode is
    // not consulted: Home with mode 2 is still sent.
    enum Outcome { Sends, Closes, Tips, Nothing };
    struct Case {
        const char* button;
        bool moderator;
        qint32 mode;
        Outcome outcome;
        QByteArray bytes;
        const char* tip;
    };
    const Case cases[] = {
        {"Back", false, 0, Sends, "KEYEVENT\r\n4\r\n\r\n", ""},
        {"Back", true, 0, Closes, "", ""},
        {"Back", true, 1, Sends, "KEYEVENT\r\n4\r\n\r\n", ""},
        {"Back", true, 3, Sends, "KEYEVENT\r\n4\r\n\r\n", ""},
        {"Back", true, 2, Tips, "", "TVBack_forbid"},
        {"Back", true, 4, Nothing, "", ""},
        {"Home", false, 2, Sends, "KEYEVENT\r\n3\r\n\r\n", ""},
        {"Home", true, 1, Sends, "KEYEVENT\r\n3\r\n\r\n", ""},
        {"Home", true, 2, Tips, "", "TVHome_forbid"},
        {"Home", true, 0, Closes, "", ""},
        {"Pen", false, 0, Sends, "DRAW\r\n1\r\n\r\n", ""},
        {"Pen", true, 3, Sends, "DRAW\r\n1\r\n\r\n", ""},
        {"Pen", true, 2, Tips, "", "TVPen_forbid"},
        {"Pen", true, 0, Closes, "", ""},
        {"Delete", false, 2, Sends, "CLEAR\r\ntrue\r\n\r\n", ""},
        {"Delete", true, 1, Sends, "CLEAR\r\ntrue\r\n\r\n", ""},
        {"Delete", true, 2, Tips, "", "TVDelete_forbid"},
        {"Delete", true, 0, Closes, "", ""},
    };
    auto& tip = MasterControlWarnWindowController::sharedInteractionTipWindow();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.button << " moderator " << c.moderator << " mode " << c.mode);
        makeReceiver(true)->mirrorModel = c.mode;
        QuorviGlobal::setIsSupportMasterCon(c.moderator);
        tip.hide();
        // The tip window is shared between the cases. Clearing the name ensures that a match below
        // was set by this case and not left over from an earlier one.
        tip.masterConWarn_button->setObjectName(QString());
        HostPreviewWindowController* w = open();
        // Result 0 enables the buttons. Without it click() would do nothing, and the Tips and
        // Nothing cases could not be told from a closed gate.
        w->detectFirstFrameResult(0);
        control.take();
        // The table's name completes the object name, so "Back" finds btnTVBack.
        QToolButton* button = w->findChild<QToolButton*>(QStringLiteral("btnTV%1").arg(c.button));
        ASSERT_NE(button, nullptr);
        button->click();
        const auto sent = control.take();
        switch (c.outcome) {
        case Sends:
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], c.bytes);
            EXPECT_FALSE(w->isClosed());
            break;
        case Closes:
            EXPECT_TRUE(w->isClosed());
            // Closing sends the stop command and nothing else: the button's own command must not
            // slip out first.
            EXPECT_EQ(sent, std::vector<QByteArray>{kStop});
            break;
        case Tips:
            EXPECT_TRUE(sent.empty());
            EXPECT_TRUE(tip.isVisible());
            EXPECT_EQ(tip.masterConWarn_button->objectName(), QLatin1String(c.tip));
            EXPECT_EQ(tip.masterConWarn_multiText->text(), QVLocalized("Master_Forbid"));
            EXPECT_EQ(tip.level(), kFloatingWindowLevel);
            break;
        case Nothing:
            EXPECT_TRUE(sent.empty());
            EXPECT_FALSE(w->isClosed());
            break;
        }
        w->close();
        clock.advance(1000);
    }
}

TEST_F(PreviewWindowTest, GatedButtonsAndPointerDoNothingBeforeTheFirstFrame) {
    makeReceiver(true);
    HostPreviewWindowController* w = open();
    control.take();
    // Called directly because the disabled button would swallow a click. The handler has to check
    // the state itself.
    w->sendTVBackMsg();
    w->sendTVPenMsg();
    // Moves past the 15 ms spacing, so that silence below comes from the closed gate and not from
    // the rate limit.
    later();
    WidgetEvents::press(w->contentView, QPoint(10, 10));
    WidgetEvents::drag(w->contentView, QPoint(20, 20));
    WidgetEvents::release(w->contentView, QPoint(20, 20));
    EXPECT_TRUE(control.take().empty());
    // Sound and keyboard work in every state.
    w->btnTVAudio->click();
    EXPECT_TRUE(QuorviGlobal::getIsPlayHostPreviewAudio());
    WidgetEvents::keyPress(w->input_touch_textField, Qt::Key_Return);
    WidgetEvents::keyRelease(w->input_touch_textField, Qt::Key_Return);
    EXPECT_EQ(control.take(), std::vector<QByteArray>{"KEYEVENT\r\n66\r\n\r\n"});
}

TEST_F(PreviewWindowTest, PenSwitchesAnnotationOffWhateverTheModeratorSays) {
    makeReceiver(true)->mirrorModel = 1;
    QuorviGlobal::setIsSupportMasterCon(true);
    HostPreviewWindowController* w = open();
    w->detectFirstFrameResult(0);
    w->sendTVPenMsg();
    EXPECT_TRUE(w->isAnnotation);
    EXPECT_TRUE(w->annotationView->isVisible());
    // The mode changes while the pen is on. In mode 2 switching the pen on would be refused with a
    // tip, but switching it off skips the gate, so the user is never stuck in annotation.
    DataManage::sharedDataManage().curConnectDevice->mirrorModel = 2;
    // Drops the start command and the DRAW 1 from switching on, leaving the DRAW 0 to be checked
    // alone.
    control.take();
    w->sendTVPenMsg();
    EXPECT_FALSE(w->isAnnotation);
    EXPECT_FALSE(w->annotationView->isVisible());
    EXPECT_EQ(control.take(), std::vector<QByteArray>{"DRAW\r\n0\r\n\r\n"});
    EXPECT_FALSE(QuorviGlobal::getIsAnnotation());
}

TEST_F(PreviewWindowTest, ViewOnlyModeEndsAnnotationWithATip) {
    makeReceiver(true);
    HostPreviewWindowController* w = open();
    w->detectFirstFrameResult(0);
    w->drawOperator();
    control.take();
    // The notification alone ends annotation; the record's mirrorModel is not touched here.
    NotificationCenter::defaultCenter().post(kMirrorModeBecomeOnlyViewNotification);
    EXPECT_FALSE(w->isAnnotation);
    EXPECT_EQ(control.take(), std::vector<QByteArray>{"DRAW\r\n0\r\n\r\n"});
    auto& tip = MasterControlWarnWindowController::sharedInteractionTipWindow();
    EXPECT_TRUE(tip.isVisible());
    EXPECT_EQ(tip.masterConWarn_button->objectName(), QStringLiteral("TVPen_forbid"));
}

TEST_F(PreviewWindowTest, ToolbarLosesItsSpareItemAndPenForAWindowsReceiver) {
    makeReceiver(true);
    HostPreviewWindowController* mac = open();
    EXPECT_EQ(mac->toolbarItems().size(), 6);
    // isVisibleTo asks whether the button would show if its window did, so the answer does not
    // depend on the window's own state.
    EXPECT_TRUE(mac->btnTVPen->isVisibleTo(mac));
    // The first window stays open with its toolbar already built. The new record affects the
    // window opened after it.
    makeReceiver(true)->serverType = 1;
    HostPreviewWindowController* windows = open();
    EXPECT_EQ(windows->toolbarItems().size(), 5);
    EXPECT_FALSE(windows->btnTVPen->isVisibleTo(windows));
    EXPECT_TRUE(windows->btnTVDelete->isVisibleTo(windows));
}

TEST_F(PreviewWindowTest, ThePortraitWindowIsSizedFromTheScreen) {
    // The width is 9/16 of the height, rounded down: 1048 * 9 / 16 = 589.5 gives 589, while 1440 *
    // 9 / 16 is exactly 810.
    EXPECT_EQ(VerticalHostPreviewWindowController::portraitSize(1080, 24), QSize(589, 1048));
    EXPECT_EQ(VerticalHostPreviewWindowController::portraitSize(1440, 0), QSize(810, 1440));
    makeReceiver(true, 90);
    HostPreviewWindowController* w = open<VerticalHostPreviewWindowController>();
    EXPECT_TRUE(w->isPortrait());
    EXPECT_TRUE(w->btnFullScreen->isHidden());
    // The tolerance absorbs the rounding to whole pixels.
    EXPECT_NEAR(double(w->contentView->width()) / w->contentView->height(), 9.0 / 16.0, 0.01);
}

TEST_F(PreviewWindowTest, CrossNetworkStartUsesTheReverseCastClientAndStopsWithAPlainStop) {
    makeReceiver(true)->isCrossNetworkMode = true;
    HostPreviewWindowController* w = open();
    EXPECT_EQ(control.take(), std::vector<QByteArray>{kStartV2});
    EXPECT_NE(w->reverseCastServer(), nullptr);
    // A retry replaces the client: the first one stops.
    w->detectFirstFrameResult(1);
    // filter() matches substrings. The address in the pattern keeps "stop reverseCast" out of the
    // count, so 2 means two starts: the first one and the retry.
    EXPECT_EQ(feed->calls.filter("reverseCast 127.8.130.2").size(), 2);
    EXPECT_TRUE(feed->calls.contains("stop reverseCast"));
    control.take();
    w->close();
    // The start was a V2 command, but the stop is the same one an ordinary stream uses.
    EXPECT_EQ(control.take(), std::vector<QByteArray>{kStop});
    EXPECT_EQ(w->reverseCastServer(), nullptr);
    // One stop came from the retry and one from closing, so both clients were ended.
    EXPECT_EQ(feed->calls.filter("stop reverseCast").size(), 2);
    // The time of the stop command is recorded from the installed clock, which is why it can be
    // compared exactly.
    EXPECT_EQ(DataManage::sharedDataManage().lastSendStopMirTime, clock.epochMs());
}

TEST_F(PreviewWindowTest, ThePortraitWindowNeverUsesTheReverseCastClient) {
    // The same cross-network flag that selects V2 in the landscape window has no effect here: the
    // plain start goes out and no client is made.
    makeReceiver(true, 270)->isCrossNetworkMode = true;
    HostPreviewWindowController* w = open<VerticalHostPreviewWindowController>();
    EXPECT_EQ(control.take(), std::vector<QByteArray>{kStart});
    EXPECT_EQ(w->reverseCastServer(), nullptr);
    // Without an address the pattern covers starts and stops alike.
    EXPECT_TRUE(feed->calls.filter("reverseCast").isEmpty());
}

TEST_F(PreviewWindowTest, SnapshotModeShowsPicturesAndNeverTakesThePointer) {
    makeReceiver(false);
    HostPreviewWindowController* w = open();
    // A snapshot preview asks the feed for pictures. The full comparison also shows that no
    // first-frame watchdog was started.
    EXPECT_EQ(feed->calls, QStringList{"snapshots 127.8.130.2"});
    EXPECT_EQ(feed->snapshotDelegate, w);
    EXPECT_TRUE(control.take().empty());
    QImage picture(64, 36, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "JPEG");
    }
    w->onImageCaptured("not a picture");
    // The video layer may not exist before the first good picture, so both states are accepted
    // after bytes that cannot be decoded.
    EXPECT_TRUE(w->videoLayer == nullptr || !w->videoLayer->hasPicture());
    w->onImageCaptured(jpeg);
    ASSERT_NE(w->videoLayer, nullptr);
    EXPECT_TRUE(w->videoLayer->hasPicture());
    later();
    WidgetEvents::press(w->contentView, QPoint(10, 10));
    WidgetEvents::release(w->contentView, QPoint(10, 10));
    // Called directly to show that the command is refused in the handler too, not just by the
    // pointer path.
    w->sendTVBackMsg();
    EXPECT_TRUE(control.take().empty());
    w->close();
    EXPECT_TRUE(control.take().empty());  // no stop command for a snapshot preview
    EXPECT_TRUE(feed->calls.contains("stop snapshots"));
}

TEST_F(PreviewWindowTest, TouchesAreSentInTheReceiversSpaceWithExactBytesUnderAGermanLocale) {
    // This test goes through a real socket to a listening fake receiver, so it checks the bytes as
    // they arrive and not just as they were handed over.
    FakeReceiver receiver(QStringLiteral("127.8.130.3"));
    receiver.setSilent(true);
    ASSERT_TRUE(receiver.start());
    auto& channel = QVGlobalSocket::sharedInstance();
    ASSERT_NE(channel.createSocketWithTimerOut(receiver.address(), receiver.controlPort(), 3.0), nullptr);
    ASSERT_TRUE(waitUntil([&] { return channel.socket()->isConnected() && receiver.requests().size() == 1; }));
    // Connecting has already produced one request. Its bytes are remembered so that the comparison
    // can start after them.
    const QByteArray before = receiver.received();

    makeReceiver(true);
    HostPreviewWindowController* w = open();
    w->detectFirstFrameResult(0);
    // The expected numbers hold for this size alone: 960x540 maps to 1280x720, a factor of 4/3.
    ASSERT_EQ(w->contentView->size(), QSize(960, 540));
    GermanLocale german;
    ASSERT_TRUE(german.active()) << "the German locale is missing: run scripts/bootstrap.sh";
    later();
    WidgetEvents::press(w->contentView, QPoint(0, 540));   // bottom left
    WidgetEvents::drag(w->contentView, QPoint(320, 270));  // a third across, half way down
    WidgetEvents::release(w->contentView, QPoint(960, 0)); // top right
    // A right click becomes two commands in a row, sent without a line break between their parts:
    // SWICHEVENT, then TOUCHLOGNPRESS at 480 * 4/3 = 640 and 135 * 4/3 = 180.
    WidgetEvents::press(w->contentView, QPoint(480, 135), Qt::RightButton);
    WidgetEvents::release(w->contentView, QPoint(480, 135), Qt::RightButton);
    // A pasted line break never ends the command early.
    w->input_touch_textField->insert(QStringLiteral("a\r\nb"));
    w->input_touch_textField->insert(QString::fromUtf8("\xF0\x9F\x98\x80"));  // outside the BMP

    // Coordinates are cut to whole numbers: 320 * 4/3 = 426.67 becomes 426. The CONTENT length
    // counts UTF-16 units and not bytes: "ab" is 2 once the line break is removed, and the emoji
    // is also 2 although it takes 4 bytes in UTF-8.
    const QByteArray expected = kStart +
                                "MIRRORTOUCHEVENT\r\n0\r\n{0,720}\r\n"
                                "MIRRORTOUCHEVENT\r\n2\r\n{426,360}\r\n"
                                "MIRRORTOUCHEVENT\r\n1\r\n{1280,0}\r\n"
                                "SWICHEVENT\r\n1\r\n\r\nTOUCHLOGNPRESS\r\n{640,180}\r\n"
                                "CONTENT\r\n1\r\n2 ab\r\n\r\n"
                                "CONTENT\r\n1\r\n2 \xF0\x9F\x98\x80\r\n\r\n";
    // The bytes may arrive in several pieces, so the test waits for the full length first. Using
    // >= lets surplus bytes through to the comparison, where they fail the test.
    ASSERT_TRUE(waitUntil([&] { return receiver.received().size() >= before.size() + expected.size(); }));
    EXPECT_EQ(receiver.received().mid(before.size()), expected);
    // The field is emptied once its text has been sent. Otherwise the second insert would send the
    // first text again.
    EXPECT_TRUE(w->input_touch_textField->text().isEmpty());
}

TEST_F(PreviewWindowTest, MovesAreSpacedMoreThan15MsApart) {
    makeReceiver(true);
    HostPreviewWindowController* w = open();
    w->detectFirstFrameResult(0);
    later();
    control.take();
    WidgetEvents::press(w->contentView, QPoint(100, 100));
    // Sent with no time since the press, so a press does not start the spacing; moves do.
    WidgetEvents::drag(w->contentView, QPoint(110, 100));  // sent
    clock.advance(15);
    WidgetEvents::drag(w->contentView, QPoint(120, 100));  // 15 ms: dropped
    clock.advance(1);
    // A dropped move does not restart the spacing. If it did, this one would come 1 ms after the
    // last and be dropped as well.
    WidgetEvents::drag(w->contentView, QPoint(130, 100));  // 16 ms after the last sent
    clock.advance(16);
    WidgetEvents::drag(w->contentView, QPoint(2000, 100)); // outside the view: dropped
    const auto sent = control.take();
    // The press and two moves. 110 * 4/3 = 146.67 gives 146, 130 * 4/3 = 173.33 gives 173, and 100
    // * 4/3 gives 133.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], "MIRRORTOUCHEVENT\r\n2\r\n{146,133}\r\n");
    EXPECT_EQ(sent[2], "MIRRORTOUCHEVENT\r\n2\r\n{173,133}\r\n");
}

TEST_F(PreviewWindowTest, HoverMovesAdvanceTheClockInLandscapeAndAreSentInPortrait) {
    makeReceiver(true);
    HostPreviewWindowController* w = open();
    w->detectFirstFrameResult(0);
    later();
    control.take();
    w->mouseMoved(QPointF(50, 50));  // no button: nothing, but the rate clock moves
    clock.advance(10);
    WidgetEvents::press(w->contentView, QPoint(60, 60));
    // Only 10 ms have passed since the hover, so this move is dropped although no move was sent
    // before it. The press is not subject to the spacing.
    WidgetEvents::drag(w->contentView, QPoint(70, 60));  // within 15 ms of the hover
    const auto landscape = control.take();
    ASSERT_EQ(landscape.size(), 1u);
    EXPECT_TRUE(landscape[0].startsWith("MIRRORTOUCHEVENT\r\n0\r\n"));

    makeReceiver(true, 90);
    HostPreviewWindowController* p = open<VerticalHostPreviewWindowController>();
    p->detectFirstFrameResult(0);
    later();
    control.take();
    // In the portrait window a move without a button is sent as a move command. The middle of the
    // view maps to the middle of the 1280x720 space whatever the view's size is.
    p->mouseMoved(QPointF(p->contentView->width() / 2.0, p->contentView->height() / 2.0));
    EXPECT_EQ(control.take(), std::vector<QByteArray>{"MIRRORTOUCHEVENT\r\n2\r\n{640,360}\r\n"});
}

TEST_F(PreviewWindowTest, KeysAndTextGoOutInEveryState) {
    makeReceiver(false);  // snapshot mode: the pointer never works, the keyboard does
    HostPreviewWindowController* w = open();
    control.take();
    const struct {
        int key;
        QByteArray bytes;
    } keys[] = {
        {Qt::Key_Return, "KEYEVENT\r\n66\r\n\r\n"},
        {Qt::Key_Enter, "KEYEVENT\r\n66\r\n\r\n"},
        {Qt::Key_Backspace, "KEYEVENT\r\n67\r\n\r\n"},
        {Qt::Key_Delete, "KEYEVENT\r\n112\r\n\r\n"},
        {Qt::Key_Escape, ""},
        {Qt::Key_A, ""},
    };
    // Key commands go out on release, so the press must stay silent. Escape and A have no key
    // command; these presses carry no text, so A sends no CONTENT either.
    for (const auto& k : keys) {
        SCOPED_TRACE(k.key);
        WidgetEvents::keyPress(w->input_touch_textField, k.key);
        EXPECT_TRUE(control.take().empty()) << "the key went out as it went down";
        WidgetEvents::keyRelease(w->input_touch_textField, k.key);
        const auto sent = control.take();
        if (k.bytes.isEmpty()) EXPECT_TRUE(sent.empty());
        else EXPECT_EQ(sent, std::vector<QByteArray>{k.bytes});
    }
    // A key pressed for another window (one that closed on the press) comes up here: not ours.
    WidgetEvents::keyRelease(w->input_touch_textField, Qt::Key_Return);
    EXPECT_TRUE(control.take().empty());
    // With text attached the press changes the field, and the change itself sends CONTENT at once,
    // without waiting for the release.
    WidgetEvents::keyPress(w->input_touch_textField, Qt::Key_A, QStringLiteral("a"));
    EXPECT_EQ(control.take(), std::vector<QByteArray>{"CONTENT\r\n1\r\n1 a\r\n\r\n"});
    // Some test platforms have no focus window at all, so focus is required only where one exists.
    EXPECT_TRUE(w->input_touch_textField->hasFocus() || !QApplication::focusWindow());
}

TEST_F(PreviewWindowTest, AStrokeIsSentAsPenStyleAndPaintMessagesUnderAGermanLocale) {
    makeReceiver(true);
    HostPreviewWindowController* w = open();
    w->detectFirstFrameResult(0);
    w->sendTVPenMsg();
    ASSERT_TRUE(w->annotationView->isVisible());
    // The coordinates below rest on this size, again a factor of 4/3 to 1280x720.
    ASSERT_EQ(w->annotationView->size(), QSize(960, 540));
    control.take();
    GermanLocale german;
    ASSERT_TRUE(german.active());
    later();
    WidgetEvents::press(w->annotationView, QPoint(0, 540));
    WidgetEvents::drag(w->annotationView, QPoint(320, 270));
    WidgetEvents::drag(w->annotationView, QPoint(321, 271));  // pen moves are not thinned
    WidgetEvents::release(w->annotationView, QPoint(960, 0));
    // Pen coordinates keep six decimals and use a point even in a German locale, where a
    // locale-aware format would print a comma. They pass through float: 320 * 4/3 prints as
    // 426.666656. PEN_STYLE is sent once, before the first point, and the codes 0, 2 and 1 follow
    // press, drags and release.
    const std::vector<QByteArray> expected = {
        "PEN_STYLE\r\n-65536\r\n3\r\n\r\n",
        "PAINT_MSG\r\n0 0.000000 720.000000\r\n\r\n",
        "PAINT_MSG\r\n2 426.666656 360.000000\r\n\r\n",
        "PAINT_MSG\r\n2 428.000000 361.333344\r\n\r\n",
        "PAINT_MSG\r\n1 1280.000000 0.000000\r\n\r\n",
    };
    EXPECT_EQ(control.take(), expected);
    // The window's own pointer handler sent no touch meanwhile.
    EXPECT_EQ(w->annotationView->lines.size(), 1);
    // Press, two drags and the release each add a point to the local line.
    EXPECT_EQ(w->annotationView->lines[0].size(), 4);
    // The local drawing is cleared by a timer counted from the release, while the sent messages
    // are unaffected.
    clock.advance(drawView::kLocalClearMs);
    EXPECT_TRUE(w->annotationView->lines.isEmpty());
}

TEST_F(PreviewWindowTest, ASecondStrokeVanishesWithTheFirstStrokesTimerButIsStillSent) {
    makeReceiver(true);
    HostPreviewWindowController* w = open();
    w->detectFirstFrameResult(0);
    w->drawOperator();
    drawView* canvas = w->annotationView;
    WidgetEvents::press(canvas, QPoint(10, 10));
    WidgetEvents::release(canvas, QPoint(20, 10));
    // The first release is now 2000 ms old and its timer has 1000 ms left.
    clock.advance(2000);
    WidgetEvents::press(canvas, QPoint(30, 30));
    WidgetEvents::drag(canvas, QPoint(40, 30));
    EXPECT_EQ(canvas->lines.size(), 2);
    // The timer empties the whole list and not just its own stroke, so the unfinished second
    // stroke disappears too.
    clock.advance(1000);  // the first release's timer
    EXPECT_TRUE(canvas->lines.isEmpty());
    control.take();
    // The stroke is still in progress for the receiver, so the move is sent. Its local line is
    // gone, and the code must cope with that without adding to a missing line or starting a new
    // one.
    WidgetEvents::drag(canvas, QPoint(50, 30));
    EXPECT_EQ(control.take().size(), 1u);
    EXPECT_TRUE(canvas->lines.isEmpty());
}

TEST_F(PreviewWindowTest, AViewWithoutAreaSendsNothingAndDividesByNothing) {
    makeReceiver(true);
    HostPreviewWindowController* w = open();
    w->detectFirstFrameResult(0);
    w->resize(w->width(), 0);
    // Both views are set to zero size directly, since a layout may keep them larger than the
    // window's height suggests.
    w->contentView->setGeometry(0, 0, 0, 0);
    w->annotationView->setGeometry(0, 0, 0, 0);
    later();
    control.take();
    qint64 x = -1, y = -1;
    // Mapping divides by the view's size. With no area it returns false, and the handlers below
    // must give up on that instead of sending a point.
    EXPECT_FALSE(w->inputSpacePoint(QPointF(0, 0), x, y));
    w->mouseDown(QPointF(0, 0));
    w->mouseMoved(QPointF(0, 0));
    w->rightMouseUp(QPointF(0, 0));
    QPointF p;
    EXPECT_FALSE(w->annotationView->reportedPoint(QPointF(0, 0), p));
    EXPECT_TRUE(control.take().empty());
}

// A window ends what it started, whatever the receiver's record says when it closes (a reconnect
// brings a record of its own): a snapshot preview's requests end and no stream is stopped; a
// stream preview's stream is stopped, though not told to the receiver when none is left.
TEST_F(PreviewWindowTest, ClosingEndsWhatTheWindowStartedWhateverTheRecordSaysByThen) {
    // The record is swapped between opening and closing, so a window that decided by the current
    // record would end the wrong kind of feed.
    enum class RecordAtClose { Snapshots, Stream, None };
    struct Case {
        bool streams;
        RecordAtClose record;
        bool stopSent;
    };
    const Case cases[] = {
        {false, RecordAtClose::Stream, false},
        {true, RecordAtClose::Snapshots, true},
        {false, RecordAtClose::None, false},
        {true, RecordAtClose::None, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.streams ? "a stream preview" : "a snapshot preview") << ", record "
                                        << int(c.record));
        makeReceiver(c.streams);
        HostPreviewWindowController* w = open();
        if (c.record == RecordAtClose::None) DataManage::sharedDataManage().curConnectDevice.reset();
        else makeReceiver(c.record == RecordAtClose::Stream);
        control.take();
        // Forgets the opening calls, so the checks below see what closing did.
        feed->calls.clear();
        w->close();
        // destroyDecoder comes from a timer after the close, so the timers have to run before the
        // calls are checked.
        clock.advance(1000);
        EXPECT_EQ(feed->calls.contains("stop snapshots"), !c.streams) << feed->calls.join(", ").toStdString();
        EXPECT_EQ(feed->calls.contains("stopDetectFirstFrame"), c.streams) << feed->calls.join(", ").toStdString();
        EXPECT_EQ(feed->calls.contains("destroyDecoder"), c.streams) << feed->calls.join(", ").toStdString();
        // With no record left there is no receiver to tell, so the stop command is left out
        // although the local stream is ended above.
        EXPECT_EQ(control.take(), c.stopSent ? std::vector<QByteArray>{kStop} : std::vector<QByteArray>{});
    }
}

TEST_F(PreviewWindowTest, ClosingStopsTheStreamThenTellsThePageAndDestroysTheDecoder) {
    makeReceiver(true);
    HostPreviewWindowController* w = open();
    w->detectFirstFrameResult(0);
    w->drawOperator();
    w->btnTVAudio->click();
    int willClose = 0;
    int toolBox = 0;
    ObserverScope observers(this);
    observers.add("ifpWindowWillClose", [&](const Notification&) { ++willClose; });
    observers.add(kCloseToolBoxWindowNotification, [&](const Notification&) { ++toolBox; });
    control.take();
    feed->calls.clear();
    w->closeWindowAction();
    // The stream is stopped before annotation is switched off. Both commands go out during the
    // close itself.
    EXPECT_EQ(control.take(), (std::vector<QByteArray>{kStop, "DRAW\r\n0\r\n\r\n"}));
    // The decoder is not destroyed yet at this point; the watchdog and the delegate are let go at
    // once.
    EXPECT_EQ(feed->calls, QStringList{"stopDetectFirstFrame"});
    EXPECT_EQ(toolBox, 1);
    EXPECT_FALSE(QuorviGlobal::getIsPlayHostPreviewAudio());
    EXPECT_EQ(feed->delegate, nullptr);
    // The page hears of the close after 100 ms, and the decoder is destroyed 200 ms after that.
    // Each limit is tested 1 ms early and then on time.
    clock.advance(99);
    EXPECT_EQ(willClose, 0);
    clock.advance(1);
    EXPECT_EQ(willClose, 1);
    clock.advance(199);
    EXPECT_FALSE(feed->calls.contains("destroyDecoder"));
    clock.advance(1);
    EXPECT_EQ(feed->calls.count("destroyDecoder"), 1);
    // Closing again does nothing more.
    w->close();
    clock.advance(1000);
    EXPECT_EQ(willClose, 1);
    EXPECT_TRUE(control.take().empty());
}

TEST_F(PreviewWindowTest, APreviewReopenedWithinTheCloseTimersIsNotBlankedByThem) {
    makeReceiver(true);
    HostPreviewWindowController* first = open();
    int willClose = 0;
    ObserverScope observers(this);
    observers.add("ifpWindowWillClose", [&](const Notification&) { ++willClose; });
    first->close();
    // Reopening after 50 ms falls before both timers of the first window, at 100 and 300 ms.
    clock.advance(50);
    HostPreviewWindowController* second = open();
    EXPECT_EQ(feed->delegate, second);
    // Both old timers are past due by now. Had they acted, the page would have cleared the preview
    // state and the decoder would have been destroyed under the second window.
    clock.advance(500);
    EXPECT_EQ(willClose, 0);
    EXPECT_FALSE(feed->calls.contains("destroyDecoder"));
    EXPECT_EQ(QuorviGlobal::getIsHostPreview(), 1);
    second->close();
    clock.advance(500);
    // Just the second close is announced, so the counts are 1 and not 2.
    EXPECT_EQ(willClose, 1);
    EXPECT_EQ(feed->calls.count("destroyDecoder"), 1);
}

TEST_F(PreviewWindowTest, TheReceiverEndingThePreviewClosesWithATip) {
    makeReceiver(true);
    HostPreviewWindowController* w = open();
    // The call comes from another thread and must not touch widgets there. The window closes once
    // waitUntil runs the main thread's events.
    std::thread([w] { w->exitPreview(); }).join();
    ASSERT_TRUE(waitUntil([&] { return w->isClosed(); }));
    auto& tip = MasterControlWarnWindowController::sharedInteractionTipWindow();
    EXPECT_TRUE(tip.isVisible());
    EXPECT_EQ(tip.masterConWarn_button->objectName(), QStringLiteral("IfpForbid_forbid"));
    EXPECT_EQ(tip.masterConWarn_multiText->text(), QVLocalized("IfpExitAbnormalTips"));
}

TEST_F(PreviewWindowTest, DecodedPicturesReplaceTheLoadingTipAndSetTheAspect) {
    makeReceiver(true);
    HostPreviewWindowController* w = open();
    QImage frame(400, 300, QImage::Format_RGB32);
    frame.fill(Qt::darkGreen);
    DecodedPicture picture;
    picture.format = DecodedPicture::Format::BGRA;
    picture.width = frame.width();
    picture.height = frame.height();
    // The picture borrows the image's memory through a raw pointer, so frame has to stay alive
    // while the picture is in use. Format_RGB32 lies in memory as B, G, R and a filler byte on a
    // little-endian machine, which fits BGRA.
    picture.planes[0] = frame.constBits();
    picture.strides[0] = int(frame.bytesPerLine());
    w->h264Decoder(picture);
    EXPECT_FALSE(w->loadingTipTextField->isVisible());
    ASSERT_NE(w->videoLayer, nullptr);
    EXPECT_TRUE(w->videoLayer->hasPicture());
    // 400x300 is 4:3, so the view has left its former shape to follow the picture.
    EXPECT_NEAR(double(w->contentView->width()) / w->contentView->height(), 4.0 / 3.0, 0.01);
    // An invalid picture is ignored.
    w->h264Decoder(DecodedPicture{});
    EXPECT_TRUE(w->videoLayer->hasPicture());
}

// --- the connected page's side ----------------------------------------------------------------------

TEST_F(PreviewWindowTest, TheRotationChoosesTheWindowAndATurnSwapsItHalfASecondLater) {
    HostPreviewWindows presenter(feed);
    makeReceiver(true, 0);
    presenter.startPreview(2, Showing::KeyWhileActive);
    HostPreviewWindowController* landscape = presenter.hostPreviewWindowController();
    ASSERT_NE(landscape, nullptr);
    // The presenter made this window to delete itself. That is switched off before the fixture
    // takes ownership, or it would be freed twice.
    landscape->deleteAfterClose = false;
    windows.emplace_back(landscape);
    EXPECT_EQ(QuorviGlobal::getIsHostPreview(), 2);

    // The record is updated before the presenter is told, because the delayed start reads the
    // rotation from it to choose the window.
    DataManage::sharedDataManage().curConnectDevice->serverRotation = 90;
    presenter.serverRotationChanged(90);
    EXPECT_TRUE(landscape->isClosed());
    EXPECT_EQ(presenter.hostPreviewWindowController(), nullptr);
    clock.advance(100);  // the page hears the close and forgets the windows
    presenter.forgetPreviewWindows();
    QuorviGlobal::setIsHostPreview(0);
    // 100 ms have passed already, so 399 more stop 1 ms short of the 500 ms delay.
    clock.advance(399);
    EXPECT_EQ(presenter.verticalHostPreviewWindowController(), nullptr);
    clock.advance(1);
    VerticalHostPreviewWindowController* portrait = presenter.verticalHostPreviewWindowController();
    ASSERT_NE(portrait, nullptr);
    portrait->deleteAfterClose = false;
    windows.emplace_back(portrait);
    // The preview began as type 2, but the swap starts the new window with type 1.
    EXPECT_EQ(QuorviGlobal::getIsHostPreview(), 1);

    // Any other rotation is only logged.
    DataManage::sharedDataManage().curConnectDevice->serverRotation = 45;
    // Forgetting drops the presenter's pointers without deleting anything; the fixture still owns
    // both windows.
    presenter.forgetPreviewWindows();
    presenter.startPreview(1, Showing::AtUsersAsking);
    EXPECT_EQ(presenter.hostPreviewWindowController(), nullptr);
    EXPECT_EQ(presenter.verticalHostPreviewWindowController(), nullptr);
}

TEST_F(PreviewWindowTest, SwapAfterATurnGoesThroughThePagesStartAndReconnectBringsTheWindowForward) {
    HostPreviewWindows presenter(feed);
    QList<qint64> starts;
    // With a starter set, the swap asks it to start the preview instead of opening a window
    // directly. The starter calls back into the presenter, as the page would.
    presenter.setPreviewStarter([&](qint64 type, Showing how) {
        starts << type;
        EXPECT_EQ(how, Showing::KeyWhileActive) << "the receiver's turn is no asking of the user's";
        presenter.startPreview(type, how);
    });
    makeReceiver(true, 90);
    EXPECT_FALSE(presenter.bringPreviewToFront(Showing::AtUsersAsking)) << "no preview open";
    presenter.startPreview(2, Showing::KeyWhileActive);
    VerticalHostPreviewWindowController* portrait = presenter.verticalHostPreviewWindowController();
    ASSERT_NE(portrait, nullptr);
    portrait->deleteAfterClose = false;
    windows.emplace_back(portrait);
    // Hidden but not closed, so bringing it forward has to show it again.
    portrait->hide();
    EXPECT_TRUE(presenter.bringPreviewToFront(Showing::AtUsersAsking));
    EXPECT_TRUE(portrait->isVisible());
    // Closed, it is not brought forward, though the page has not yet heard of the close.
    portrait->close();
    EXPECT_FALSE(presenter.bringPreviewToFront(Showing::AtUsersAsking)) << "a closed preview";
    EXPECT_FALSE(portrait->isVisible());
    // The presenter still points to the closed window until it is told to forget it. Only then
    // does the next start make a new one.
    presenter.forgetPreviewWindows();
    QuorviGlobal::setIsHostPreview(0);
    presenter.startPreview(2, Showing::KeyWhileActive);
    portrait = presenter.verticalHostPreviewWindowController();
    ASSERT_NE(portrait, nullptr);
    portrait->deleteAfterClose = false;
    windows.emplace_back(portrait);

    DataManage::sharedDataManage().curConnectDevice->serverRotation = 0;
    presenter.serverRotationChanged(0);
    presenter.forgetPreviewWindows();
    QuorviGlobal::setIsHostPreview(0);
    clock.advance(HostPreviewWindows::kRotationSwapDelayMs);
    // The starter ran once, for the swap. The two direct startPreview() calls above do not pass
    // through it.
    EXPECT_EQ(starts, QList<qint64>{1});
    HostPreviewWindowController* landscape = presenter.hostPreviewWindowController();
    ASSERT_NE(landscape, nullptr);
    landscape->deleteAfterClose = false;
    windows.emplace_back(landscape);
}

TEST_F(PreviewWindowTest, ClosingThroughThePresenterClosesBothKinds) {
    HostPreviewWindows presenter(feed);
    makeReceiver(true, 180);
    presenter.startPreview(1, Showing::AtUsersAsking);
    HostPreviewWindowController* w = presenter.hostPreviewWindowController();
    ASSERT_NE(w, nullptr);
    // This window keeps its self-deletion and is not given to the fixture. The QPointer turns null
    // when the object dies, so it can be checked without touching freed memory.
    QPointer<HostPreviewWindowController> watch(w);
    presenter.closePreviewWindows();
    EXPECT_TRUE(w->isClosed());
    // A closed window frees itself once its timers have run.
    clock.advance(1000);
    // Deferred deletes are not carried out by ordinary event processing outside a running event
    // loop, so they are delivered explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watch.isNull());
}
