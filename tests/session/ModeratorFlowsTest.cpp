// The connected page against the receiver's moderator: requests and their answers, invitations,
// the waiting room and the state messages, on the fake clock with the fake moderator recording
// what the page sends.
#include "SessionTestSupport.h"
#include "core/CastSource.h"
#include "core/ConnectManage.h"
#include "core/DataManage.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "peers/FakeModerator.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeDesktopNotifier.h"
#include "preview/HostPreviewPresenter.h"
#include "session/AnswerCountdown.h"
#include "session/CastViewController.h"
#include "session/ConnectSucceedViewController.h"
#include "session/MasterControlRequestWindowController.h"
#include "session/SessionTestSupport.h"
#include "support/TestSupport.h"
#include "support/WidgetEvents.h"
#include "ui/FlatButton.h"
#include "ui/MasterControlWarnWindowController.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QWindow>
#include <gtest/gtest.h>

namespace {

const QString kModeratorPeerIp = QStringLiteral("127.0.0.6");

using sessiontest::PreviewLog;
using sessiontest::clickButton;

// The page with the mirroring side recorded instead of run.
class ModeratorRecordingPage : public ConnectSucceedViewController {
public:
    using ConnectSucceedViewController::ConnectSucceedViewController;
    // Entries in the order the page made the calls. Tests compare these strings exactly, so a
    // changed wording or number format in the overrides breaks their expectations.
    QStringList calls;
    // The answer isMirroring() gives. Tests also set it directly to pretend a cast is running,
    // without going through a start.
    bool mirroring = false;
    // The recording permission reported to the page. Set to false, it makes an invitation get the
    // answer 0 without any question to the user.
    bool mayRecord = true;
    bool isMirroring() const override { return mirroring; }
    void startCastOperator(qint64 command) override {
        calls << QStringLiteral("startCastOperator %1").arg(command);
        // Because a start flips the state, a second start by mistake shows up twice: as an extra
        // entry in calls and as mirroring falling back to false.
        mirroring = !mirroring;  // the toggle
    }
    void stopCastOperatorForMirrorControl() override {
        calls << "stopCastOperatorForMirrorControl";
        mirroring = false;
    }
    bool screenRecordingJudgePack(bool) override { return mayRecord; }
    void shareFileItemsPack(Showing how) override {
        // The way of showing is folded into the text, so a test that expects "made key" also
        // checks that the page asked for the keyboard focus.
        calls << (how == Showing::KeyWhileActive ? "shareFileItemsPack made key" : "shareFileItemsPack");
    }
    void updateCastSourceUIPosPack() override { calls << "updateCastSourceUIPosPack"; }
};

// Runs the tasks the handlers queued.
void drainModeratorEvents() {
    // A task run in one round may queue another, which the next round then picks up. Three rounds
    // bound the work; nothing here waits for real time or moves the fake clock.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// Joins the three ends a flow can be seen from: the page with its mirroring calls recorded, the
// preview and notifier fakes handed to it as services, and the peer that receives what the page
// sends. Tests drive it through post() or pushState() and then compare the records.
class ModeratorFlowsTest : public sessiontest::ConnectedReceiverTest {
protected:
    ModeratorFlowsTest() : ConnectedReceiverTest(kModeratorPeerIp) {}
    void SetUp() override {
        ConnectedReceiverTest::SetUp();
        // A fatal failure in the base only returns from the base's own function, so without this
        // check the page would be built on a connection that was never made.
        if (HasFatalFailure()) return;
        ConnectSucceedServices s = pageServices();
        // The recorder takes the place of the preview, so opening, closing and rotating it end up
        // as strings in preview->calls.
        s.preview = preview;
        s.notifier = notifier;
        page = new ModeratorRecordingPage(s);
        page->connectSucceed_initValue();
        page->connectSucceed_initListen();
        showPage(page);
        // The request window is one shared instance for the whole process, and its confirm
        // button's object name says which question it holds. Clearing it keeps an earlier test's
        // question from being taken for one of this test's.
        request().masterConReq_confirmButton->setObjectName(QString());
    }
    void TearDown() override {
        // Both windows outlive the test because they are shared, so they are closed here while the
        // page they were opened for still exists.
        warn().close();
        request().close();
        // The page is a plain pointer owned by this fixture, and it goes before the base takes
        // down the connection beneath it.
        delete page;
        // The stored choice would otherwise carry over into the next test, where "true" starts
        // casts without asking.
        UserDefaults::standard().removeObject(QStringLiteral("QuorviMacClientAutoAccept"));
        ConnectedReceiverTest::TearDown();
    }
    void describeDevice(Device& d) override {
        // The starting state the tests count on: the cast status is 1, so a full-screen request
        // may still time out with a tip, and the mirror mode is 3, the value pushState() is given
        // when the mode should play no part.
        d.castStatus = 1;
        d.sendfileModel = 2;
        d.mirrorModel = 3;
    }

    static MasterControlRequestWindowController& request() {
        return MasterControlRequestWindowController::sharedInteractionTipWindow();
    }
    // The warning window keeps the identifier of its present tip as its button's object name. This
    // tells which tip was set last, not whether it is on screen, so tests check isVisible() as
    // well.
    QString warnId() const { return warn().masterConWarn_button->objectName(); }
    std::shared_ptr<FakeDesktopNotifier> notifier = std::make_shared<FakeDesktopNotifier>();

    // What the page sent since the last call, as compact JSON texts (a marker of ours closes
    // the span, so "nothing" is known without waiting for time to pass).
    QStringList sent() {
        moderator.exitFullscreen();
        // Counting the markers makes the wait one for this call's own marker. On the third call,
        // for example, it ends when three have arrived, so the two earlier ones cannot end it too
        // soon.
        ++marks_;
        EXPECT_TRUE(waitUntil([&] { return peer.receivedWithKey("exitFullscreen").size() == marks_; }));
        QStringList out;
        const auto& all = peer.received();
        for (; seen_ < all.size(); ++seen_) {
            if (all[seen_].contains("exitFullscreen")) {
                // Stepping over the marker lets the next call start right behind it. Whatever
                // arrived after the marker stays for that call.
                ++seen_;
                break;
            }
            // These messages come by timer, so leaving them in would make the exact comparisons
            // depend on how long a test takes.
            if (all[seen_].contains("reportClientInfo")) continue;  // the channel's own, every 3 s
            out << QString::fromUtf8(QJsonDocument(all[seen_]).toJson(QJsonDocument::Compact));
        }
        return out;
    }

    void post(const char* name, const QVariant& object = {}) {
        NotificationCenter::defaultCenter().post(QString::fromLatin1(name), object);
        // Handlers may put their work in the event queue, so the queue is run here and a test can
        // check the effects as soon as post() returns.
        drainModeratorEvents();
    }
    // The answer travels as a 64-bit integer inside the variant. In the tests below 0 is a
    // refusal, 1 an approval and 2 a time-out on the receiver's side.
    void answer(qint64 value) { post(kReplyCastRequestNotification, QVariant::fromValue(value)); }

    // The receiver's state as its heartbeat reply carries it; waits until the page has handled it.
    void pushState(int mirrorMode, int mirrorControl, int multiScreen = 0, int castState = 1) {
        // A heartbeat may change nothing visible, so there would be nothing to wait for. A second
        // message therefore follows it with a new device name, and once the name label shows that
        // name, the heartbeat sent before it has been handled too. As a side effect the device is
        // called "mark 1", "mark 2" and so on afterwards.
        const DevicePtr d = device;
        peer.pushMessage({{"replyHeartbeat", 1},
                          {"castMode", d->sendfileModel},
                          {"castState", castState},
                          {"mirrorMode", mirrorMode},
                          {"multiScreen", multiScreen},
                          {"mirrorControl", mirrorControl}});
        // A fresh number every time, because a repeated name would already be in the label and the
        // wait would end before the message arrived.
        const QString mark = QStringLiteral("mark %1").arg(++stateMarks_);
        peer.pushMessage({{"reportInfo", "N"}, {"deviceName", mark}});
        // A failure here leaves only this helper; the calling test runs on.
        ASSERT_TRUE(waitUntil([&] { return page->connectSucceed_connectDeviceName->text() == mark; }));
        // The renaming message carries no rotation, which reaches the preview as 0. That entry
        // comes from this helper and not from the state under test, so it is taken out again.
        preview->calls.removeAll(QStringLiteral("rotation 0"));
    }

    std::shared_ptr<PreviewLog> preview = std::make_shared<PreviewLog>();
    ModeratorRecordingPage* page = nullptr;

private:
    // Markers sent so far by sent(). It has to match the number the peer has received in total, so
    // no test should send exitFullscreen by itself.
    int marks_ = 0;
    // Number of the last device name used by pushState().
    int stateMarks_ = 0;
    // Index of the first message from the peer's record that sent() has not looked at yet. It only
    // grows, as the peer's record is never cleared here.
    qsizetype seen_ = 0;
};

// --- requests and answers ---------------------------------------------------------------------------------

TEST_F(ModeratorFlowsTest, EachRequestAndEachAnswer) {
    // The code is what goes out in requestCast, while the identifier decides what an approval
    // does. Casting and file sharing both send 7, so the code alone could not tell them apart.
    struct Kind {
        qint64 code;
        QString identifier;
        QString approvedAction;  // page call, preview call, or empty
    };
    const Kind kinds[] = {
        {7, "cast_initiativeRequest", "startCastOperator 1"},
        {9, "ifp_initiativeRequest", "preview start 1 made key"},
        {8, "cast_initiativeFullScreen", ""},
        {7, "fileShare_initiativeRequest", "shareFileItemsPack made key"},
    };
    struct Reply {
        qint64 value;
        QString tipId;  // warning shown afterwards; empty: the asking tip is closed
        bool askingTipStays;
    };
    // The value 5 stands for an answer the page has no tip for: the asking tip stays on screen,
    // yet the request no longer counts as pending.
    const Reply replies[] = {{0, "cast_rejected", false}, {1, "", false}, {2, "cast_timeout", false}, {5, "", true}};
    for (const Kind& k : kinds) {
        for (const Reply& r : replies) {
            SCOPED_TRACE(k.identifier.toStdString() + " answered " + std::to_string(r.value));
            // All 16 combinations run on the same page, so each one starts from empty records.
            page->calls.clear();
            preview->calls.clear();
            QuorviGlobal::setIsHostPreview(0);
            // An approved cast in an earlier round has flipped this to true, and an approval that
            // arrives while mirroring starts nothing.
            page->mirroring = false;

            page->requestModeratorPermission(k.code, k.identifier);
            EXPECT_TRUE(warn().isVisible());
            EXPECT_EQ(warn().masterConWarn_multiText->text(), QVLocalized("Master_Request"));
            EXPECT_EQ(warn().masterConWarn_button->text(), QVLocalized("CancelButton"));
            EXPECT_EQ(page->pendingModeratorRequest(), k.identifier);
            EXPECT_EQ(sent(), QStringList{QStringLiteral("{\"requestCast\":%1}").arg(k.code)});

            answer(r.value);
            // Both records are joined into one list, so a single exact comparison also proves that
            // the other side stayed idle. An approved preview, for instance, must give just
            // "preview start 1 made key" and no page call.
            QStringList actions = page->calls;
            for (const QString& c : preview->calls) actions << "preview " + c;
            // An approved full-screen request has no action listed, so it falls to the other
            // branch: the tip closes and neither recorder may have an entry.
            if (r.value == 1 && !k.approvedAction.isEmpty()) {
                EXPECT_EQ(actions, QStringList{k.approvedAction});
            } else {
                EXPECT_TRUE(actions.isEmpty()) << actions.join(", ").toStdString();
            }
            if (r.askingTipStays) {
                EXPECT_TRUE(warn().isVisible());
                EXPECT_EQ(warnId(), k.identifier);
            } else if (r.tipId.isEmpty()) {
                EXPECT_FALSE(warn().isVisible());
            } else {
                EXPECT_TRUE(warn().isVisible());
                EXPECT_EQ(warnId(), r.tipId);
                // The asking tip offers to cancel, whereas a result tip can only be acknowledged,
                // so the same button has to change its title.
                EXPECT_EQ(warn().masterConWarn_button->text(), QVLocalized("ConfirmButton"));
            }
            EXPECT_TRUE(sent().isEmpty());  // answers are not answered
            // The request is over whatever the answer; the 11 s wait with it.
            EXPECT_TRUE(page->pendingModeratorRequest().isEmpty());
            // After the answer 5 the asking tip is still open and has to be closed by hand. If the
            // request's timer were still running, the 11 s would then bring up a time-out tip,
            // which the check after it would catch.
            warn().close();
            clock.advance(11000);
            EXPECT_FALSE(warn().isVisible());
        }
    }
}

// Plays short scripts against one page to pin down which approval still counts. An approval starts
// the cast once, and only while a request is waiting: not after a withdrawal, not after the
// time-out and not a second time.
TEST_F(ModeratorFlowsTest, WithdrawRequestAgainTimeOutAndLateOrDuplicateApprovals) {
    enum Step { Ask, Withdraw, CloseByTitleBar, Approve, Wait11s, AskWhileMirroring };
    struct Case {
        const char* name;
        QList<Step> steps;
        int starts;           // startCastOperator calls
        QStringList sentKeys;  // keys of what the page sent, in order
        QString finalTip;      // identifier of the visible warning; empty: none visible
    };
    // Asking again has to undo the earlier withdrawal. In "withdraw then ask again" the approval
    // belongs to the second request and must start the cast, while the same approval right after
    // the withdrawal starts nothing.
    const Case cases[] = {
        {"approved", {Ask, Approve}, 1, {"requestCast"}, ""},
        {"duplicate approval", {Ask, Approve, Approve}, 1, {"requestCast"}, ""},
        {"approval after withdrawal", {Ask, Withdraw, Approve}, 0, {"requestCast", "cancelCastRequest"}, ""},
        {"withdraw then ask again", {Ask, Withdraw, Ask, Approve}, 1,
         {"requestCast", "cancelCastRequest", "requestCast"}, ""},
        {"time out", {Ask, Wait11s}, 0, {"requestCast"}, "cast_timeout"},
        {"approval after the time-out tip", {Ask, Wait11s, Approve}, 0, {"requestCast"}, "cast_timeout"},
        {"withdraw, ask again, time out", {Ask, Withdraw, Ask, Wait11s}, 0,
         {"requestCast", "cancelCastRequest", "requestCast"}, "cast_timeout"},
        {"withdrawn request does not time out", {Ask, Withdraw, Wait11s}, 0, {"requestCast", "cancelCastRequest"}, ""},
        {"approval while already mirroring", {AskWhileMirroring, Approve}, 0, {"requestCast"}, ""},
        // Closed by its title bar, the tip withdraws nothing: the request still waits for its answer.
        {"tip closed by its title bar, approved", {Ask, CloseByTitleBar, Approve}, 1, {"requestCast"}, ""},
        {"tip closed by its title bar, time out", {Ask, CloseByTitleBar, Wait11s}, 0, {"requestCast"}, "cast_timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page->calls.clear();
        page->mirroring = false;
        for (Step step : c.steps) {
            switch (step) {
            case AskWhileMirroring:
                // Set before asking, so the request goes out while a cast runs. Its approval must
                // not call the start, which is a toggle and would end that cast.
                page->mirroring = true;
                [[fallthrough]];
            case Ask:
                page->requestModeratorPermission(7, kCastInitiativeRequestId);
                break;
            case Withdraw:  // the person presses the tip's button
                clickButton(warn().masterConWarn_button);
                break;
            case CloseByTitleBar:
                // Closing the native window takes the title bar's path and never presses the
                // button, so no cancelCastRequest is sent.
                warn().windowHandle()->close();
                break;
            case Approve:
                answer(1);
                break;
            case Wait11s:
                // Exactly the length of the local wait. Running out sends nothing, which is why
                // the time-out rows list no further key.
                clock.advance(11000);
                break;
            }
        }
        EXPECT_EQ(int(page->calls.count("startCastOperator 1")), c.starts);
        QStringList keys;
        // Only the keys matter here. A message with two of them would appear as one joined entry
        // such as "a+b", so an unexpected extra field fails the comparison as well.
        for (const QString& json : sent()) keys << QJsonDocument::fromJson(json.toUtf8()).object().keys().join('+');
        EXPECT_EQ(keys, c.sentKeys);
        EXPECT_EQ(warn().isVisible(), !c.finalTip.isEmpty());
        if (!c.finalTip.isEmpty()) {
            EXPECT_EQ(warnId(), c.finalTip);
        }
        if (c.finalTip == "cast_timeout") {
            EXPECT_EQ(warn().masterConWarn_multiText->text(), QVLocalized("Master_Timeout"));
        }
        warn().close();
        answer(3);  // clears the withdrawal flags, as the next answer does
    }
}

// When the 11 s are over, the page looks at the state of that moment: a tip about a missing answer
// is left out if what was asked for has happened in the meantime.
TEST_F(ModeratorFlowsTest, LocalTimeoutShowsATipOnlyWhileTheRequestStillMakesSense) {
    struct Case {
        QString identifier;
        bool mirroring;
        qint64 previewType;
        qint32 castStatus;
        QString tip;  // empty: none
    };
    // The rows come in pairs per request. A cast request is pointless once casting, a preview
    // request once the preview shows, a full-screen request once the cast status is 2. File
    // sharing depends on none of these and has a tip of its own.
    const Case cases[] = {
        {"cast_initiativeRequest", false, 0, 1, "cast_timeout"},
        {"cast_initiativeRequest", true, 0, 1, ""},
        {"ifp_initiativeRequest", false, 0, 1, "cast_timeout"},
        {"ifp_initiativeRequest", false, 1, 1, ""},
        {"cast_initiativeFullScreen", true, 0, 1, "cast_timeout"},
        {"cast_initiativeFullScreen", true, 0, 2, ""},
        {"fileShare_initiativeRequest", false, 0, 1, "fileShare_timeout"},
        {"fileShare_initiativeRequest", true, 1, 2, "fileShare_timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier.toStdString() + " mirroring " + std::to_string(c.mirroring) + " preview " +
                     std::to_string(c.previewType) + " castStatus " + std::to_string(c.castStatus));
        // This sets the page's own flag and leaves the recorder's mirroring at false. The first
        // two rows differ in nothing else, so it is isCast that the time-out goes by.
        page->isCast = c.mirroring;
        QuorviGlobal::setIsHostPreview(c.previewType);
        device->castStatus = c.castStatus;
        // The preview request goes out with 7 here instead of its usual 9. The outcome is the same
        // because the time-out goes by the identifier.
        page->requestModeratorPermission(c.identifier == "cast_initiativeFullScreen" ? 8 : 7, c.identifier);
        EXPECT_EQ(sent().size(), 1);
        // One millisecond before the end the asking tip must still be the current one; the next
        // step of 1 ms completes the 11000.
        clock.advance(10999);
        EXPECT_EQ(warnId(), c.identifier);
        clock.advance(1);
        // Where no tip is due, the identifier must still be the request's own, which shows that no
        // other tip replaced it.
        EXPECT_EQ(warnId(), c.tip.isEmpty() ? c.identifier : c.tip);
        EXPECT_TRUE(sent().isEmpty());  // the request is not withdrawn
        warn().close();
    }
}

// Three things must come together for a denial to act: the verdict is 0, it concerns cast type 9,
// and a preview of either type is showing.
TEST_F(ModeratorFlowsTest, SafeModeVerdictClosesOnlyAShowingPreview) {
    struct Case {
        QVariantMap message;
        qint64 previewType;
        bool denied;
    };
    // The last four rows each break one condition of the first. In the final one the verdict is
    // absent altogether; a missing entry in a variant map reads as 0, so the page has to tell
    // "absent" from "refused".
    const Case cases[] = {
        {{{"replySafeModeCastRequest", 0}, {"castType", 9}}, 1, true},
        {{{"replySafeModeCastRequest", 0}, {"castType", 9}}, 2, true},
        {{{"replySafeModeCastRequest", 0}, {"castType", 9}}, 0, false},
        {{{"replySafeModeCastRequest", 1}, {"castType", 9}}, 1, false},
        {{{"replySafeModeCastRequest", 0}, {"castType", 7}}, 1, false},
        {{{"castType", 9}}, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QJsonDocument(QJsonObject::fromVariantMap(c.message)).toJson(QJsonDocument::Compact).toStdString() +
                     " preview " + std::to_string(c.previewType));
        preview->calls.clear();
        QuorviGlobal::setIsHostPreview(c.previewType);
        post(kReplySafeModeCastRequestNotification, c.message);
        // A denied preview is closed exactly once, and an ignored verdict leaves the preview
        // alone.
        EXPECT_EQ(preview->calls, c.denied ? QStringList{"close"} : QStringList{});
        EXPECT_EQ(warn().isVisible(), c.denied);
        if (c.denied) {
            EXPECT_EQ(warnId(), "safeMode_ifpDeny");
        }
        warn().close();
    }
}

// --- invitations ---------------------------------------------------------------------------------------------

TEST_F(ModeratorFlowsTest, InvitationByTheAutoAcceptChoice) {
    // The last three members have defaults, so rows in which nothing is cast yet and the main
    // display is the source can leave them out.
    struct Case {
        QString stored;  // null: never stored
        bool mayRecord;
        QStringList sent;
        bool asks;
        int starts;
        bool mirroring = false;  // a cast already runs
        int notices = 0;         // desktop notifications of a cast the user did not start
        qint64 source = kCastSourceMainDisplay;  // the display cast
    };
    // The stored text is compared exactly: "TRUE" behaves like a choice never made, with neither a
    // reply nor a question. A missing recording permission comes before the choice, so even
    // "false" is answered with 0 and does not ask.
    const Case cases[] = {
        {"true", true, {"{\"replyCastInvite\":1}"}, false, 1, false, 1},
        {"true", true, {"{\"replyCastInvite\":1}"}, false, 1, false, 1, kCastSourceExtendedDisplay},
        {"true", true, {"{\"replyCastInvite\":1}"}, false, 0, true, 0},
        {"false", true, {}, true, 0},
        {QString(), true, {}, false, 0},
        {"TRUE", true, {}, false, 0},
        {"true", false, {"{\"replyCastInvite\":0}"}, false, 0},
        {"false", false, {"{\"replyCastInvite\":0}"}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("stored '" + c.stored.toStdString() + "' may record " + std::to_string(c.mayRecord));
        page->calls.clear();
        page->mirroring = c.mirroring;
        // Cleared by hand because an accepted invitation sets it, and the page is shared by all
        // rows.
        page->isInviteCast = false;
        page->mayRecord = c.mayRecord;
        QuorviGlobal::setCastSourceType(c.source);
        notifier->shown.clear();
        if (c.stored.isNull()) {
            UserDefaults::standard().removeObject(QStringLiteral("QuorviMacClientAutoAccept"));
        } else {
            UserDefaults::standard().setString(QStringLiteral("QuorviMacClientAutoAccept"), c.stored);
        }
        post(kInviteCastNotification, QStringLiteral("Teacher"));
        EXPECT_EQ(sent(), c.sent);
        EXPECT_EQ(request().isVisible(), c.asks);
        EXPECT_EQ(int(page->calls.count("startCastOperator 1")), c.starts);
        // An accepted invitation marks the cast as invited even if that cast was already running
        // and nothing had to be started.
        EXPECT_EQ(page->isInviteCast, c.starts == 1 || c.mirroring);
        // Fatal on purpose: the lines below read the first entry, which must exist.
        ASSERT_EQ(notifier->shown.size(), c.notices);
        if (c.notices) {
            EXPECT_EQ(notifier->shown.first().title, QVLocalized("StatusItem_CastingTo").replace("%@", device->mDevicename));
            EXPECT_EQ(notifier->shown.first().body,
                      QVLocalized(c.source == kCastSourceExtendedDisplay ? "Cast_ExtendedImageViewLabel" : "Cast_ImageViewLabel"));
            // The comparison above would also hold if the translated text had no placeholder,
            // since both sides would then lack the name. This makes sure the name is really there.
            EXPECT_TRUE(notifier->shown.first().title.contains(device->mDevicename));
        }
        if (c.asks) {
            EXPECT_EQ(request().masterConReq_multiText->text(), QVLocalized("Master_InviteCastText").replace("%@", "Teacher"));
            EXPECT_EQ(request().masterConReq_confirmButton->objectName(), "cast_serverInviteCast");
            EXPECT_EQ(request().masterConReq_confirmButton->text(), QVLocalized("ConfirmButton_Invitate"));
            EXPECT_EQ(request().masterConReq_cancelButton->text(),
                      AnswerCountdown::titleWithSeconds(QVLocalized("CancelButton_Invitate"), 11));
        }
        request().close();
        // Lets the wait of an offered invitation run out, and the call after it discards what was
        // sent meanwhile, so the next row begins with an empty record.
        clock.advance(11000);
        sent();
    }
}

// In a right-to-left interface a name from elsewhere is isolated, so its own direction cannot
// reorder the sentence around it: the notice of a cast the receiver started and the invitation.
TEST_F(ModeratorFlowsTest, InvitationTextsIsolateTheNamesInARightToLeftInterface) {
    // U+2068 opens a run whose direction is taken from its own first strong character, and U+2069
    // closes it again.
    const auto isolated = [](const QString& name) { return QChar(0x2068) + name + QChar(0x2069); };
    // The layout direction belongs to the whole application. Resetting it in a destructor also
    // covers the early return of a failed ASSERT.
    struct BackToLeftToRight {
        ~BackToLeftToRight() { QGuiApplication::setLayoutDirection(Qt::LeftToRight); }
    } restore;
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    page->mayRecord = true;
    UserDefaults::standard().setString(QStringLiteral("QuorviMacClientAutoAccept"), QStringLiteral("true"));
    post(kInviteCastNotification, QStringLiteral("Teacher"));
    ASSERT_EQ(notifier->shown.size(), 1);
    EXPECT_EQ(notifier->shown.first().title, QVLocalized("StatusItem_CastingTo").replace("%@", isolated(device->mDevicename)));
    sent();
    // The first invitation was accepted and flipped this to true. It is reset so that the second
    // one is offered as if no cast were running.
    page->mirroring = false;
    UserDefaults::standard().setString(QStringLiteral("QuorviMacClientAutoAccept"), QStringLiteral("false"));
    post(kInviteCastNotification, QStringLiteral("Teacher"));
    EXPECT_EQ(request().masterConReq_multiText->text(), QVLocalized("Master_InviteCastText").replace("%@", isolated("Teacher")));
    request().close();
}

// An invitation accepted on the user's behalf has to clear the way first: an open menu and a
// showing preview are both closed, and the cast is started once.
TEST_F(ModeratorFlowsTest, AutoAcceptClosesAnOpenMenuAndAPreview) {
    UserDefaults::standard().setString(QStringLiteral("QuorviMacClientAutoAccept"), QStringLiteral("true"));
    QuorviGlobal::setIsHostPreview(1);
    QMenu menu;
    menu.addAction(QStringLiteral("Item"));
    // popup() returns at once, unlike exec(), so the test can go on and post the invitation while
    // the menu is open.
    menu.popup(QPoint(10, 10));
    ASSERT_TRUE(waitUntil([&] { return menu.isVisible(); }));
    post(kInviteCastNotification, QStringLiteral("Teacher"));
    EXPECT_FALSE(menu.isVisible());
    EXPECT_EQ(preview->calls, QStringList{"close"});
    EXPECT_EQ(page->calls, QStringList{"startCastOperator 1"});
    // Accepting while the cast already runs keeps it running (starting is a toggle).
    post(kInviteCastNotification, QStringLiteral("Teacher"));
    // The second invitation adds no call. Had it done so, the recorder would have flipped
    // mirroring to false and the next check would fail too.
    EXPECT_EQ(page->calls, QStringList{"startCastOperator 1"});
    EXPECT_TRUE(page->mirroring);
}

// Follows an offered invitation to each of its possible ends and checks three things: whether the
// cast starts, what the page itself sends, and that the shared window is left ready for another
// question.
TEST_F(ModeratorFlowsTest, OfferedInvitationIsAnsweredTimedOutOrWithdrawn) {
    UserDefaults::standard().setString(QStringLiteral("QuorviMacClientAutoAccept"), QStringLiteral("false"));
    enum End { Accept, Refuse, ClosedByTitleBar, Timeout, TimeoutWhileMirroring, Withdrawn };
    struct Case {
        End end;
        QStringList sent;  // by the page itself (the window's own answer goes to the shared channel)
        int starts;
    };
    // The reply 2 tells the receiver that nobody answered. It is left out when a cast is already
    // running at the end of the wait, and after a withdrawal, where the receiver ended the
    // invitation itself.
    const Case cases[] = {
        {Accept, {}, 1},
        {Refuse, {}, 0},
        // Its title bar answers nothing: the receiver hears at the end of the wait.
        {ClosedByTitleBar, {"{\"replyCastInvite\":2}"}, 0},
        {Timeout, {"{\"replyCastInvite\":2}"}, 0},
        {TimeoutWhileMirroring, {}, 0},
        {Withdrawn, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.end));
        page->calls.clear();
        // Set before the invitation is posted, so the cast is already running both when the
        // question appears and when its wait ends.
        page->mirroring = c.end == TimeoutWhileMirroring;
        post(kInviteCastNotification, QStringLiteral("Teacher"));
        ASSERT_TRUE(request().isVisible());
        switch (c.end) {
        case Accept:
            clickButton(request().masterConReq_confirmButton);
            break;
        case Refuse:
            clickButton(request().masterConReq_cancelButton);
            break;
        case ClosedByTitleBar:
            request().windowHandle()->close();
            break;
        case Timeout:
        case TimeoutWhileMirroring:
            // The window must survive to the last millisecond and close itself on the next one,
            // with or without a cast running.
            clock.advance(10999);
            EXPECT_TRUE(request().isVisible());
            clock.advance(1);
            break;
        case Withdrawn:
            post(kCancelCastInviteNotification);
            break;
        }
        drainModeratorEvents();
        EXPECT_FALSE(request().isVisible());
        EXPECT_EQ(int(page->calls.count("startCastOperator 1")), c.starts);
        // The answered or ended invitation leaves no timer behind.
        clock.advance(11000);
        EXPECT_EQ(sent(), c.sent);
        // An invitation that ended without a button press must give the shared window its neutral
        // titles back, or the next question would show the invitation's wording.
        if (c.end != Accept && c.end != Refuse) {
            EXPECT_EQ(request().masterConReq_confirmButton->text(), QVLocalized("ConfirmButton"));
            EXPECT_EQ(request().masterConReq_cancelButton->text(), QVLocalized("CancelButton"));
        }
    }
}

// An invitation left unanswered counts down on the button that stands for its answer, and a
// click that comes just after it closed itself does not reach the page beneath it.
TEST_F(ModeratorFlowsTest, UnansweredInvitationCountsDownAndKeepsALateClickFromThePage) {
    UserDefaults::standard().setString(QStringLiteral("QuorviMacClientAutoAccept"), QStringLiteral("false"));
    // The window needs a real size and has to be visible, because later on clicks are aimed at the
    // page beneath the question.
    window.resize(720, 520);
    window.show();
    post(kInviteCastNotification, QStringLiteral("Teacher"));
    ASSERT_TRUE(request().isVisible());
    const auto cancelTitle = [] { return request().masterConReq_cancelButton->text(); };
    EXPECT_EQ(cancelTitle(), "Cancel (11 s)");
    clock.advance(1000);
    EXPECT_EQ(cancelTitle(), "Cancel (10 s)");
    // The count follows a change of language.
    LanguageManager::sharedManager().setLanguage("de");
    // The second that passes here redraws the title in the new language, and the count goes on
    // from 10 to 9 instead of starting over.
    clock.advance(1000);
    EXPECT_EQ(cancelTitle(), QVLocalized("CancelButton_Invitate") + " (9 s)");
    LanguageManager::sharedManager().setLanguage("en");
    // Together with the two single seconds this makes 10 of the 11, so the title has to stand at
    // 1.
    clock.advance(8000);
    EXPECT_EQ(cancelTitle(), "Cancel (1 s)");
    EXPECT_EQ(request().masterConReq_confirmButton->text(), QVLocalized("ConfirmButton_Invitate"));
    // Placed while the question is still open, since its frame says where the late clicks would
    // land.
    sessiontest::ButtonsBeneath beneath(page, request().frameGeometry());
    // The eleventh second: the question closes by itself and the reply 2 goes out.
    clock.advance(1000);
    drainModeratorEvents();
    ASSERT_FALSE(request().isVisible());
    EXPECT_EQ(sent(), QStringList{"{\"replyCastInvite\":2}"});
    beneath.expectLateClicksKeptFromTheDialogsArea(clock);

    // Answered by the user, the question closes without a shield and the next one counts anew.
    post(kInviteCastNotification, QStringLiteral("Teacher"));
    ASSERT_TRUE(request().isVisible());
    EXPECT_EQ(cancelTitle(), "Cancel (11 s)");
    clickButton(request().masterConReq_cancelButton);
    // Answering ends the countdown, so the seconds are gone from the title at once.
    EXPECT_EQ(cancelTitle(), "Cancel");
    clickButton(&beneath.beneath);
    // The counter runs on from the check above. This click has to bring it to 2; a shield raised
    // after an answered question would have swallowed it.
    EXPECT_EQ(beneath.beneathClicks, 2);
}

// The request window is shared, so a withdrawal or time-out of the invitation must first check
// that the window still holds the invitation. Otherwise it would close a question that has nothing
// to do with it.
TEST_F(ModeratorFlowsTest, WithdrawnInvitationWithoutAnOfferKeepsTheInvitationTimer) {
    UserDefaults::standard().setString(QStringLiteral("QuorviMacClientAutoAccept"), QStringLiteral("false"));
    post(kInviteCastNotification, QStringLiteral("Teacher"));
    // Another question replaces the invitation in the shared window.
    page->creatRequestWindow(QStringLiteral("Something else?"), QStringLiteral("other_question"));
    post(kCancelCastInviteNotification);
    EXPECT_TRUE(request().isVisible());
    clock.advance(11000);
    EXPECT_TRUE(request().isVisible());  // the timer ran but finds no invitation
    EXPECT_TRUE(sent().isEmpty());
}

// --- waiting room ----------------------------------------------------------------------------------------------

TEST_F(ModeratorFlowsTest, WaitingRoomEnteredAndLeft) {
    page->enterWaitingRoomStatePack();
    // Entering does three things: it marks the device as waiting, sends the ordinary cast request
    // 7 and puts the casting page into the window.
    EXPECT_EQ(device->waitStaus, 1);
    EXPECT_EQ(sent(), QStringList{"{\"requestCast\":7}"});
    // The casting page is read only after the queued work has run, so that it has been created and
    // placed in the window.
    drainModeratorEvents();
    CastViewController* castingPage = page->castViewController;
    // Fatal, because everything after this uses the pointer.
    ASSERT_NE(castingPage, nullptr);
    EXPECT_EQ(window.contentView(), castingPage);
    EXPECT_FALSE(castingPage->cast_waitingRoomTips->isHidden());
    EXPECT_TRUE(castingPage->cast_fullScreenButton->isHidden());
    EXPECT_TRUE(castingPage->cast_fullScreenLabel->isHidden());
    EXPECT_EQ(castingPage->cast_waitingRoomTips->text(), QVLocalized("WaitingRoom_Tips"));
    // Nothing is shown on the receiver yet: no casting status above the tip.
    EXPECT_TRUE(castingPage->cast_imageViewLabel->isHidden());
    window.resize(720, 520);
    EXPECT_FALSE(WidgetEvents::savePicture(&window, "waiting_room").isEmpty());

    // Mirroring starts: the record leaves the room without a word to the receiver.
    page->updateWaitingRoomRelateUI(false);
    // With true the cast takes over from the waiting: the mark is removed, the casting page stays
    // and nothing is sent. With false, further down, the receiver gets exitWait and the connected
    // page returns.
    page->exitWaitingRoomStatePack(true);
    drainModeratorEvents();
    EXPECT_EQ(device->waitStaus, 0);
    EXPECT_EQ(window.contentView(), castingPage);
    EXPECT_TRUE(castingPage->cast_waitingRoomTips->isHidden());
    EXPECT_FALSE(castingPage->cast_imageViewLabel->isHidden());
    EXPECT_FALSE(castingPage->cast_fullScreenButton->isHidden());
    EXPECT_TRUE(sent().isEmpty());

    // Stopped while waiting: the receiver is told and the connected page comes back.
    page->enterWaitingRoomStatePack();
    drainModeratorEvents();
    // Discards the request that entering has just sent, so the final comparison sees the exit
    // message alone.
    sent();
    page->exitWaitingRoomStatePack(false);
    EXPECT_EQ(device->waitStaus, 0);
    EXPECT_EQ(window.contentView(), page);
    EXPECT_EQ(sent(), QStringList{"{\"exitWait\":\"N\"}"});
}

// The receiver leaving its waiting-room mode brings the connected page back; when it lets this
// client cast freely, a tip says so.
TEST_F(ModeratorFlowsTest, LeavingTheWaitingRoomByTheReceiversModeTellsWhenLetIn) {
    struct Case {
        int mode;
        bool admittedTip;
    };
    // Of the modes tried, only 1 lets the client cast freely and brings the tip. The other two end
    // the waiting just the same, but without a word to the user.
    const Case cases[] = {{1, true}, {2, false}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The first row leaves its tip open, which would otherwise count as visible in the second.
        warn().close();
        // Every change posted below is stored in the device, so the waiting-room mode 4 has to be
        // set again for each row.
        device->sendfileModel = 4;
        page->enterWaitingRoomStatePack();
        drainModeratorEvents();
        sent();
        ASSERT_EQ(window.contentView(), page->castViewController);
        post(kCastModeChangeNotification, c.mode);
        EXPECT_EQ(device->waitStaus, 0);
        EXPECT_EQ(device->sendfileModel, c.mode);
        EXPECT_EQ(window.contentView(), page);
        EXPECT_EQ(sent(), QStringList{"{\"exitWait\":\"N\"}"});
        EXPECT_EQ(warn().isVisible(), c.admittedTip);
        if (c.admittedTip) {
            EXPECT_EQ(warn().masterConWarn_multiText->text(), QVLocalized("WaitingRoom_Admitted"));
            EXPECT_EQ(warn().masterConWarn_button->text(), QVLocalized("ConfirmButton"));
            window.resize(720, 520);
            EXPECT_FALSE(WidgetEvents::savePicture(&warn(), "waiting_room_admitted").isEmpty());
        }
    }
    // Not waiting, the same change only stores the mode.
    warn().close();
    // The same step from 4 to 1 as in the first row, but with nobody waiting: neither a tip nor an
    // exitWait may follow.
    post(kCastModeChangeNotification, 4);
    post(kCastModeChangeNotification, 1);
    EXPECT_FALSE(warn().isVisible());
    EXPECT_TRUE(sent().isEmpty());
}

// --- the receiver's state ------------------------------------------------------------------------------------------

TEST_F(ModeratorFlowsTest, MirrorModeChanges) {
    // Mode 2 matters only to someone annotating, who is told through a notification. Mode 0
    // forbids the preview, but closes only one of type 1; a type 2 preview stays open. Mode 1
    // triggers neither.
    struct Case {
        int mirrorMode;
        bool annotating;
        qint64 previewType;
        bool onlyViewPosted;
        bool forbidden;  // preview closed and the tip shown
    };
    const Case cases[] = {
        {2, true, 1, true, false}, {2, false, 1, false, false}, {0, false, 1, false, true},
        {0, false, 2, false, false}, {0, false, 0, false, false}, {1, true, 1, false, false},
    };
    int posted = 0;
    // Declared after the counter its handler refers to, so it is destroyed first and the handler
    // never outlives the counter.
    ObserverScope scope{&window};
    scope.add(QStringLiteral("mirrorModeBecomeOnlyView"), [&](const Notification&) { ++posted; });
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mirrorMode << " annotating " << c.annotating << " preview "
                                        << c.previewType);
        // Reset before the preparing push and not again after it, so a notification sent by that
        // push would be counted as well and would spoil the result.
        posted = 0;
        preview->calls.clear();
        pushState(c.mirrorMode == 3 ? 1 : 3, 0);  // a different mode first, so the next one is a change
        preview->calls.clear();
        // The annotation state and preview type are set only after the preparing push, so that
        // push cannot act on this row's values.
        QuorviGlobal::setIsAnnotationState(c.annotating);
        QuorviGlobal::setIsHostPreview(c.previewType);
        pushState(c.mirrorMode, 0);
        EXPECT_EQ(posted, c.onlyViewPosted ? 1 : 0);
        EXPECT_EQ(preview->calls, c.forbidden ? QStringList{"close"} : QStringList{});
        EXPECT_EQ(warn().isVisible(), c.forbidden);
        if (c.forbidden) {
            EXPECT_EQ(warnId(), "cast_isIfp_forbid");
            EXPECT_EQ(warn().masterConWarn_multiText->text(), QVLocalized("Master_Forbid"));
        }
        warn().close();
    }
}

// Only a change of the order counts, and even then guards may drop it: a preview closed or started
// within the last 3 s, one already showing, or an earlier order still waiting. If a cast is
// running, it is stopped first and the preview does not open at once.
TEST_F(ModeratorFlowsTest, MirrorControlTurnsThePreviewOnAndOffWithinItsGuards) {
    struct Case {
        const char* name;
        int mirrorControl;
        qint64 previewType;
        bool justClosed;   // a preview window closed less than 3 s ago
        bool justStarted;  // a preview started less than 3 s ago
        bool pending;      // an earlier order waits for the mirroring stop
        bool mirroring;
        QStringList page;
        QStringList preview;
    };
    // In "on while one is pending" a cast is running too, yet it is not stopped again: the waiting
    // order has already seen to that.
    const Case cases[] = {
        {"on", 1, 0, false, false, false, false, {}, {"start 2 made key"}},
        {"on while showing", 1, 1, false, false, false, false, {}, {}},
        {"on just after a close", 1, 0, true, false, false, false, {}, {}},
        {"on while one is pending", 1, 0, false, false, true, true, {}, {}},
        {"on while mirroring", 1, 0, false, false, false, true, {"stopCastOperatorForMirrorControl"}, {}},
        {"off", 0, 2, false, false, false, false, {}, {"close"}},
        {"off just after a start", 0, 2, false, true, false, false, {}, {}},
        {"off with none showing", 0, 0, false, false, false, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pushState(3, c.mirrorControl == 1 ? 0 : 1);  // the opposite first, so the next one is a change
        // The preparing push may itself open or close a preview and so set off a guard. Three
        // seconds let that guard lapse before the row's own conditions are set up.
        clock.advance(3000);
        page->calls.clear();
        preview->calls.clear();
        page->isNeedEnterPreview = c.pending;
        page->mirroring = c.mirroring;
        QuorviGlobal::setIsHostPreview(c.previewType);
        if (c.justClosed) post(kIfpWindowWillCloseNotification);
        if (c.justStarted) page->startIfpOperator(2, Showing::KeyWhileActive);
        preview->calls.clear();
        // Set a second time because the steps in between can change it: a closing preview window,
        // for one, resets the type to 0.
        QuorviGlobal::setIsHostPreview(c.previewType);
        // The last millisecond in which the 3 s guards still hold. Rows without a guard are not
        // affected by it.
        clock.advance(2999);
        pushState(3, c.mirrorControl);
        EXPECT_EQ(page->calls, c.page);
        EXPECT_EQ(preview->calls, c.preview);
        // The row with a running cast leaves an order waiting. It is cancelled before the clock
        // moves on, and the 3 s then cover both its 2 s fallback and the guards.
        page->isNeedEnterPreview = false;
        page->mirroring = false;
        clock.advance(3000);
    }
}

TEST_F(ModeratorFlowsTest, GuardsLastThreeSeconds) {
    // Closed by the user: an order to show within 3 s is dropped; the same order later starts it.
    QuorviGlobal::setIsHostPreview(1);
    post(kIfpWindowWillCloseNotification);
    EXPECT_EQ(QuorviGlobal::getIsHostPreview(), 0);
    // The window is closing by itself, so the page only has the preview forgotten. A "close" here
    // would order the closing a second time.
    EXPECT_EQ(preview->calls, QStringList{"forget"});
    clock.advance(2999);
    pushState(3, 1);
    EXPECT_EQ(preview->calls, QStringList{"forget"});
    // Completes the 3000 ms since the closing, at which point the flag behind the guard must be
    // down.
    clock.advance(1);
    EXPECT_FALSE(page->isExitPreviewFlag);
    // The dropped order was still stored as the latest state, so repeating 1 would be no change.
    // Going through 0 first, with nothing showing to close, makes the next 1 count.
    pushState(3, 0);
    pushState(3, 1);
    EXPECT_EQ(preview->calls, (QStringList{"forget", "start 2 made key"}));
    // Started: an order to close within 3 s leaves it open; later it closes.
    clock.advance(2999);
    pushState(3, 0);
    EXPECT_EQ(preview->calls.size(), 2);
    clock.advance(1);
    pushState(3, 1);  // dropped: it is showing
    pushState(3, 0);
    EXPECT_EQ(preview->calls, (QStringList{"forget", "start 2 made key", "close"}));
}

TEST_F(ModeratorFlowsTest, PreviewOrderedWhileMirroringDoesNotWaitForeverForTheWindow) {
    // The window becomes active after the stop: the preview opens half a second later, once.
    page->mirroring = true;
    // The recorder reports the cast as stopped right away, but the order is only remembered; the
    // preview waits for the window to become active.
    pushState(3, 1);
    EXPECT_EQ(page->calls, QStringList{"stopCastOperatorForMirrorControl"});
    EXPECT_TRUE(page->isNeedEnterPreview);
    clock.advance(100);
    // The window becomes active 100 ms after the order, so the preview has to open at 600 ms:
    // nothing after 499 ms more, then exactly one start with the last millisecond.
    page->windowDidShow(&window);
    clock.advance(499);
    EXPECT_TRUE(preview->calls.isEmpty());
    clock.advance(1);
    EXPECT_EQ(preview->calls, QStringList{"start 2 made key"});
    // Goes well past the 2 s fallback that was set with the order. It must find the order already
    // carried out and open nothing.
    clock.advance(5000);
    EXPECT_EQ(preview->calls, QStringList{"start 2 made key"});

    // The window is never reported active: the preview opens after 2 s anyway, once.
    post(kIfpWindowWillCloseNotification);
    // Gets past the guard set by the closing; the 0 after it makes the next 1 a change again.
    clock.advance(3000);
    pushState(3, 0);
    preview->calls.clear();
    page->calls.clear();
    page->mirroring = true;
    pushState(3, 1);
    EXPECT_EQ(page->calls, QStringList{"stopCastOperatorForMirrorControl"});
    // No activation is reported this time, so the fallback alone opens the preview, at 2000 ms and
    // not a millisecond sooner.
    clock.advance(1999);
    EXPECT_TRUE(preview->calls.isEmpty());
    clock.advance(1);
    EXPECT_EQ(preview->calls, QStringList{"start 2 made key"});
    EXPECT_FALSE(page->isNeedEnterPreview);
    page->windowDidShow(&window);  // late activation opens no second one
    clock.advance(5000);
    EXPECT_EQ(preview->calls, QStringList{"start 2 made key"});
}

TEST_F(ModeratorFlowsTest, FullScreenControlsFollowMultiScreenAndCastState) {
    auto* castingPage = new CastViewController;
    // The test builds the casting page itself instead of entering the waiting room, so it also has
    // to have its controls set up before they are read.
    castingPage->viewDidLoad();
    page->castViewController = castingPage;
    QToolButton* button = castingPage->cast_fullScreenButton;
    QLabel* label = castingPage->cast_fullScreenLabel;
    struct Case {
        bool mirroring;
        int multiScreen;
        int castState;
        bool shown;
        QString labelKey;  // empty: unchanged
    };
    // Two independent rules: multiScreen 1 hides the controls and 0 shows them, while castState 2
    // selects the wording and icon for leaving full screen. The last row follows one that hid the
    // controls; multiScreen 0 would show them again, but without a cast only the label and icon
    // change.
    const Case cases[] = {
        {true, 1, 1, false, "ConnectSucceed_FullScreenLabel"},
        {true, 0, 1, true, "ConnectSucceed_FullScreenLabel"},
        {true, 0, 2, true, "ConnectSucceed_CancelFullScreenLabel"},
        {true, 1, 2, false, "ConnectSucceed_CancelFullScreenLabel"},
        {false, 0, 1, false, "ConnectSucceed_FullScreenLabel"},  // not mirroring: visibility kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mirroring " << c.mirroring << " multiScreen " << c.multiScreen
                                        << " castState " << c.castState);
        page->mirroring = c.mirroring;
        // Sends 3 before a 1 and 1 before a 2, so the second push is a change in every row.
        pushState(3, 0, c.multiScreen, c.castState == 1 ? 3 : 1);  // a different cast state first
        pushState(3, 0, c.multiScreen, c.castState);
        EXPECT_EQ(!button->isHidden(), c.shown);
        EXPECT_EQ(!label->isHidden(), c.shown);
        EXPECT_EQ(label->text(), QVLocalized(c.labelKey));
        // Icons cannot be compared directly, so both are drawn at the same size and compared pixel
        // by pixel.
        const QImage shown = button->icon().pixmap(24, 24).toImage();
        const QImage expected = QIcon(c.castState == 2 ? ":/icons/ic_exit_full_screen.svg" : ":/icons/ic_full_screen.svg")
                                    .pixmap(24, 24)
                                    .toImage();
        EXPECT_EQ(shown, expected);
    }
    delete castingPage;
}

TEST_F(ModeratorFlowsTest, ReceiverInformationReachesBothNameFieldsAndThePreview) {
    auto* castingPage = new CastViewController;
    page->castViewController = castingPage;
    QLabel* castName = castingPage->cast_connectDeviceName;

    peer.pushMessage({{"reportInfo", "N"}, {"deviceName", "Hall B"}, {"rotation", 90}});
    ASSERT_TRUE(waitUntil([&] { return castName->text() == "Hall B"; }));
    EXPECT_EQ(page->connectSucceed_connectDeviceName->text(), "Hall B");
    EXPECT_EQ(preview->calls, QStringList{"rotation 90"});

    // The notification below carries no name, so the page must read it from the device. An empty
    // one has to clear both fields and not leave "Hall B" standing.
    device->mDevicename = QString();
    post(kReportInfoNotification);
    EXPECT_EQ(page->connectSucceed_connectDeviceName->text(), "");
    EXPECT_EQ(castName->text(), "");

    // Hidden beforehand, so that finding it shown later can be credited to the receiver's reply.
    page->connectSucceed_ifpButton->hide();
    peer.pushMessage({{"replyClientInfo", "N"}, {"deviceName", "Hall C"}});
    ASSERT_TRUE(waitUntil([&] { return castName->text() == "Hall C"; }));
    EXPECT_FALSE(page->connectSucceed_ifpButton->isHidden());
    // This is the whole list, so the earlier name reports must not have touched the cast source
    // controls.
    EXPECT_EQ(page->calls, QStringList{"updateCastSourceUIPosPack"});

    for (const char* code : {"fr", "hu", "el", "de", ""}) {
        QuorviGlobal::setLanguage(code);
        page->buttonSizeRefine();
        // The button is 208 wide for fr, hu and el, and 160 for de and for no language code; the
        // height is 50 throughout. The size depends on the language set just before, so
        // buttonSizeRefine() must run after it.
        EXPECT_EQ(page->connectSucceed_castButton->size(), QSize(QString(code) == "de" || !*code ? 160 : 208, 50)) << code;
    }
    delete castingPage;
}

// --- what a person sees ----------------------------------------------------------------------------------------------

TEST_F(ModeratorFlowsTest, SavesTheRequestTipAndTheInvitationForALook) {
    page->requestModeratorPermission(7, kCastInitiativeRequestId);
    // These checks only prove that a picture was written. Whether it looks right is left to the
    // person who opens it.
    EXPECT_FALSE(WidgetEvents::savePicture(&warn(), "moderator_request_tip").isEmpty());
    clock.advance(11000);
    EXPECT_FALSE(WidgetEvents::savePicture(&warn(), "moderator_request_timeout").isEmpty());
    warn().close();

    UserDefaults::standard().setString(QStringLiteral("QuorviMacClientAutoAccept"), QStringLiteral("false"));
    post(kInviteCastNotification, QStringLiteral("Teacher's desk"));
    EXPECT_FALSE(WidgetEvents::savePicture(&request(), "moderator_invitation").isEmpty());
    request().close();

    // The waiting room, the tip on being let in and the counting invitation, in three languages.
    window.resize(720, 520);
    // Arabic also brings a right-to-left script into the pictures, and Japanese wide characters.
    for (const char* code : {"en", "ar", "ja"}) {
        SCOPED_TRACE(code);
        LanguageManager::sharedManager().setLanguage(code);
        // Needed in every round: the change posted further down stores 1, and from there it would
        // no longer count as leaving the waiting room.
        device->sendfileModel = 4;
        page->enterWaitingRoomStatePack();
        drainModeratorEvents();
        EXPECT_FALSE(WidgetEvents::savePicture(&window, QStringLiteral("waiting_room_%1").arg(QLatin1String(code))).isEmpty());
        post(kCastModeChangeNotification, 1);
        EXPECT_FALSE(WidgetEvents::savePicture(&warn(), QStringLiteral("waiting_room_let_in_%1").arg(QLatin1String(code))).isEmpty());
        warn().close();
        post(kInviteCastNotification, QStringLiteral("Teacher's desk"));
        // Three of the 11 seconds pass, so the picture shows a countdown that is visibly under
        // way.
        clock.advance(3000);
        EXPECT_FALSE(WidgetEvents::savePicture(&request(), QStringLiteral("invitation_countdown_%1").arg(QLatin1String(code))).isEmpty());
        request().close();
    }
    // The language manager is shared by the whole process, and other tests here compare with
    // English texts such as "Cancel (11 s)".
    LanguageManager::sharedManager().setLanguage("en");
}

}  // namespace
