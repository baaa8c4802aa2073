/*
 * Feeds remote-input records to a RemoteController and compares the mouse, scroll, key and beep
 * events a fake injector receives with short text forms. The RemoteDispatch tests hand encoded
 * bytes straight to socketDidReadData and need no network; the RemoteChannel tests at the end send
 * such bytes over a loopback TCP connection. A record is four 32-bit words, and the meaning of
 * several types depends on the record before, so the order within a feed matters as much as the
 * contents. Settings, the pause flag and the cast source are global state set by the tests, while
 * rate limits run on the fixture's fake clock.
 */
#include "RemoteTestSupport.h"

#include "core/CastSource.h"
#include "core/LanguageManager.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <limits>
#include <vector>

namespace {

constexpr qint32 kMin = std::numeric_limits<qint32>::min();

// One row of the table test. expected is the whole list of posted events in describe()'s text
// form, so an extra event fails the row just as a missing one does.
struct DispatchCase {
    const char* name;
    std::vector<RemoteInputRecord> records;
    QStringList expected;
};

}  // namespace

TEST(RemoteInputRecord, DecodesFourBigEndianWordsWithTheirSign) {
    // The words are big-endian: 0x2AF8 is 42 * 256 + 248 = 11000, and FF FF FF FE read as a signed
    // word is -2. 0xF8 needs its cast because an int constant above 127 does not fit a signed char
    // inside braces.
    const char bytes[16] = {0, 0, 0, 100, '\xFF', '\xFF', '\xFF', '\xFE', 0, 0, 0x2A, (char)0xF8, 0, 0, 0, 3};
    const RemoteInputRecord r = RemoteInputRecord::decode(bytes);
    EXPECT_EQ(r.type, 100);
    EXPECT_EQ(r.value, -2);
    EXPECT_EQ(r.tv_sec, 11000);
    EXPECT_EQ(r.tv_nsec, 3);
    EXPECT_EQ(r.encode(), QByteArray(bytes, 16));
}

using RemoteDispatch = RemoteFixture;

TEST_F(RemoteDispatch, RecordSequencesPostTheirEvents) {
    // Positions run from 0 to 11000 over a 1920x1080 display, so 5500 gives 960,540 and 1100 gives
    // 192,108. For types 5 and 4 the low byte of the value picks the button and the next byte is
    // the click state: 0x0201 is button 1, the right one, with click state 2. Scroll values change
    // sign, and type 14 waits for type 10 before both are posted, so -4 and then 3 become s-3,4.
    const std::vector<DispatchCase> cases = {
        {"key down and up", {rec(2, 12), rec(1, 12)}, {"k12+ f0", "k12- f0"}},
        {"key codes use the low 16 bits", {rec(130, 0x10005), rec(131, 0x10005)}, {"k5+ f0", "k5- f0"}},
        {"type 8 after 2 is a key up and still the X half of a move",
         {rec(2, 12), rec(8, 5500), rec(9, 5500)},
         {"k12+ f0", "k5500- f0", "m5 960,540 b0 c0"}},
        {"absolute move", {rec(8, 5500), rec(9, 5500)}, {"m5 960,540 b0 c0"}},
        {"position 0,0 is the pointer", {rec(8, 0), rec(9, 0)}, {"m5 100,200 b0 c0"}},
        {"type 9 alone moves nothing", {rec(9, 5500)}, {}},
        {"an unknown type breaks the pair", {rec(8, 5500), rec(999), rec(9, 5500)}, {}},
        {"type 9 after 7 moves nothing", {rec(6, 1), rec(7, 2), rec(9, 5500)}, {"m5 100,200 b0 c0"}},
        {"relative move lands at the pointer", {rec(6, 10), rec(7, 20)}, {"m5 100,200 b0 c0"}},
        {"type 7 alone does nothing", {rec(7, 20)}, {}},
        {"scroll on both axes", {rec(14, -4), rec(10, 3)}, {"s-3,4"}},
        {"vertical scroll", {rec(10, 5)}, {"s-5,0"}},
        {"zero scroll posts nothing", {rec(10, 0)}, {}},
        {"negating the smallest value saturates", {rec(14, kMin), rec(10, kMin)}, {"s2147483647,2147483647"}},
        {"right click", {rec(120, 5500, 5500, 1)}, {"m3 960,540 b1 c1", "m4 960,540 b1 c1"}},
        {"left click", {rec(120, 5500, 5500, 0)}, {"m1 960,540 b0 c1", "m2 960,540 b0 c1"}},
        {"flag 2 is a left click", {rec(120, 11000, 0, 2)}, {"m1 1920,0 b0 c1", "m2 1920,0 b0 c1"}},
        {"double click", {rec(121, 5500, 5500)}, {"m1 960,540 b0 c2", "m2 960,540 b0 c2"}},
        {"right button with click state 2", {rec(5, 0x0201), rec(4, 0x0201)}, {"m3 100,200 b1 c2", "m4 100,200 b1 c2"}},
        {"other button", {rec(5, 5), rec(4, 5)}, {"m25 100,200 b2 c0", "m26 100,200 b2 c0"}},
        {"left drag", {rec(5, 0x100), rec(8, 1100), rec(9, 1100), rec(4, 0x100)},
         {"m1 100,200 b0 c1", "m6 192,108 b0 c0", "m2 100,200 b0 c1"}},
        {"right drag", {rec(5, 1), rec(8, 1100), rec(9, 1100)}, {"m3 100,200 b1 c0", "m7 192,108 b1 c0"}},
        {"other drag", {rec(5, 2), rec(8, 1100), rec(9, 1100)}, {"m25 100,200 b2 c0", "m27 192,108 b2 c0"}},
        {"typed character out of range beeps", {rec(13, 0x10000), rec(13, -1)}, {"beep", "beep"}},
        {"handshake posts nothing", {rec(201)}, {}},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The injector outlives the controller, so the events of the row before have to go. A new
        // controller also starts without held buttons; the right-drag row, for one, ends with its
        // button still down.
        injector.clear();
        make();
        // Each record arrives in a read of its own, so the pair 8 and 9 works here only if the
        // controller remembers the first half between reads.
        for (const RemoteInputRecord& r : c.records) controller->socketDidReadData(nullptr, r.encode(), 0);
        EXPECT_EQ(describeAll(injector), c.expected);
    }
}

TEST_F(RemoteDispatch, OtherDragGoesToThePointerOnTheMainDisplay) {
    // The moved event's point comes from the mapping; the other-button drag keeps its own button.
    make();
    feed({rec(5, 2), rec(8, 5500), rec(9, 5500)});
    EXPECT_EQ(describeAll(injector).last(), QString("m27 960,540 b2 c0"));
}

TEST_F(RemoteDispatch, BatchesAreCutIntoWholeRecordsAcrossReads) {
    make();
    // Three records are 48 bytes. The first 40 hold two whole records and 8 bytes of the third;
    // the next 3 bytes make that 11, still short of 16, and the last 5 complete it.
    const QByteArray three = bytesOf({rec(2, 1), rec(2, 2), rec(2, 3)});
    controller->socketDidReadData(nullptr, three, 0);
    EXPECT_EQ(describeAll(injector), QStringList({"k1+ f0", "k2+ f0", "k3+ f0"}));
    EXPECT_EQ(controller->bufferedByteCount(), 0);

    injector.clear();
    controller->socketDidReadData(nullptr, three.left(40), 0);
    EXPECT_EQ(describeAll(injector), QStringList({"k1+ f0", "k2+ f0"}));
    EXPECT_EQ(controller->bufferedByteCount(), 8);
    controller->socketDidReadData(nullptr, three.mid(40, 3), 0);
    EXPECT_EQ(injector.events.size(), 2u);
    controller->socketDidReadData(nullptr, three.mid(43), 0);
    EXPECT_EQ(describeAll(injector).last(), QString("k3+ f0"));
    EXPECT_EQ(controller->bufferedByteCount(), 0);
}

// A record that arrives while input is forbidden or paused keeps its value but is remembered as
// type 0. Otherwise the X half sent behind the closed gate would pair with the Y half sent after
// it opens, and the pointer would move.
TEST_F(RemoteDispatch, GatedRecordsAreStoredAsTypeZero) {
    struct Gate {
        const char* name;
        std::function<void()> close;
        std::function<void()> open;
    };
    const std::vector<Gate> gates = {
        {"touch-back forbidden", [] { settings::setTouchBackValue("0"); }, [] { settings::setTouchBackValue("1"); }},
        {"cast paused", [] { QuorviGlobal::setIsPauseCast(true); }, [] { QuorviGlobal::setIsPauseCast(false); }},
    };
    for (const Gate& g : gates) {
        SCOPED_TRACE(g.name);
        injector.clear();
        make();
        g.close();
        feed({rec(8, 5500)});
        EXPECT_TRUE(injector.events.empty());
        EXPECT_EQ(controller->prevevent().type, 0);
        EXPECT_EQ(controller->prevevent().value, 5500);
        // Opening also restores the global state for the next row, since SetUp runs once per test
        // and not once per row.
        g.open();
        feed({rec(9, 5500)});
        EXPECT_TRUE(injector.events.empty());
    }
}

TEST_F(RemoteDispatch, MissingTouchBackValueCountsAsAllowed) {
    // SetUp stores "1", so the key has to be removed to reach this case. A missing value lets
    // input through, whereas the permission question needs an explicit "1".
    UserDefaults::standard().removeObject(kTouchBackKey);
    make();
    feed({rec(2, 7)});
    EXPECT_EQ(describeAll(injector), QStringList({"k7+ f0"}));
}

TEST_F(RemoteDispatch, KeyboardViewerToggleIsRateLimited) {
    int posted = 0;
    ObserverScope scope(this);
    scope.add(kToggleKeyboardViewerNotification, [&](const Notification&) { ++posted; });
    make();
    feed({rec(1, 0xFFC4)});
    EXPECT_EQ(posted, 1);
    // 200 ms after the accepted toggle is too soon. The refused one must not restart the wait, or
    // the third toggle, just 200 ms after it, would be refused as well.
    clock.advance(200);
    feed({rec(1, 0xFFC4)});
    EXPECT_EQ(posted, 1);
    clock.advance(200);  // 400 ms after the accepted one
    feed({rec(1, 0xFFC4)});
    EXPECT_EQ(posted, 2);
    // 350 ms after the second accepted toggle is still too soon, so the limit lies above 350 ms
    // and, by the step before, at 400 ms or less.
    clock.advance(350);
    feed({rec(1, 0xFFC4)});
    EXPECT_EQ(posted, 2);
    EXPECT_TRUE(injector.events.empty());  // never a key event
}

TEST_F(RemoteDispatch, HandshakeAndStopAnnounceTheTouchMode) {
    std::vector<bool> modes;
    ObserverScope scope(this);
    scope.add(kRemoteControllerV2ModeDidChangeNotification,
              [&](const Notification& n) { modes.push_back(n.userInfo.value("isV2TouchMode").toBool()); });
    make();
    feed({rec(201)});
    controller->stopController();
    EXPECT_EQ(modes, std::vector<bool>({true, false}));
}

TEST_F(RemoteDispatch, PermissionWindowIsShownOncePerSessionAfterTheFirstRun) {
    LanguageManager::sharedManager().setLanguage("en");
    injector.trusted = false;
    // The value 1 marks the first run. The first batch without permission uses it up: it writes 0
    // and shows no window, which leaves the window to a later batch.
    UserDefaults::standard().setInteger(kAxAskFirstTimeKey, 1);
    make();
    EXPECT_TRUE(controller->isFirstTime());
    feed({rec(2, 1)});
    EXPECT_TRUE(windows.isEmpty());
    EXPECT_EQ(UserDefaults::standard().integerForKey(kAxAskFirstTimeKey), 0);
    EXPECT_FALSE(controller->isFirstTime());

    feed({rec(201)});  // a batch with the handshake skips the check
    EXPECT_TRUE(windows.isEmpty());
    feed({rec(2, 1)});
    ASSERT_EQ(windows.size(), 1);
    EXPECT_TRUE(windows[0].startsWith("Allow Quorvi to control this computer|"));
    EXPECT_TRUE(windows[0].endsWith("|getPermission_remoteControl"));
    feed({rec(2, 1)});
    EXPECT_EQ(windows.size(), 1);

    // A later session, no longer the first run, asks at once.
    make();
    EXPECT_FALSE(controller->isFirstTime());
    // Three bytes are no whole record, yet the window appears: the check belongs to the read and
    // not to a decoded record. The count is 2 because the fixture's list goes on across
    // controllers.
    controller->socketDidReadData(nullptr, QByteArray(3, '\0'), 0);
    EXPECT_EQ(windows.size(), 2);
}

// A desktop whose portal offers no remote control: no permission can help, so nothing is asked.
// The user is told once in the run, first time or not, whatever the number of casts; the Part's
// first-run rule is left for a desktop that can be asked.
TEST_F(RemoteDispatch, WithoutRemoteControlOnTheDesktopTheUserIsToldOnceInARun) {
    LanguageManager::sharedManager().setLanguage("en");
    injector.trusted = false;
    injector.remoteControlOffered = false;
    // The key starts at 1 to show that the notice neither waits for the first run to pass nor uses
    // it up.
    UserDefaults::standard().setInteger(kAxAskFirstTimeKey, 1);
    make();
    feed({rec(2, 1)});
    ASSERT_EQ(windows.size(), 1);
    EXPECT_EQ(windows[0], "Remote control is not available on this desktop|" +
                              QVLocalized("RemoteControl_Unavailable_Text") + "|getPermission_remoteControlUnavailable");
    EXPECT_FALSE(windows[0].contains("XTEST"));
    EXPECT_EQ(UserDefaults::standard().integerForKey(kAxAskFirstTimeKey), 1) << "no first-run question was used up";
    feed({rec(2, 1)});
    // The next casts of the run.
    for (int cast = 0; cast < 2; ++cast) {
        // Each make() stands for a new cast with a new controller, so the note that the user has
        // been told must live outside the controller.
        make();
        feed({rec(2, 1)});
    }
    EXPECT_EQ(windows.size(), 1);
}

// The window that asks for remote control says what refused input: the X server's XTEST on X11,
// the user's answer in the portal's dialog on Wayland.
TEST_F(RemoteDispatch, PermissionWindowNamesWhatRefusedInput) {
    LanguageManager::sharedManager().setLanguage("en");
    const struct {
        bool portal;
        const char* textKey;
        bool namesXtest;
    } cases[] = {{false, "GetPermission_Text", true}, {true, "GetPermission_Text_PortalInputRefused", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.portal ? "portal" : "X11");
        windows.clear();
        injector.trusted = false;
        injector.remoteControlOffered = true;
        injector.portal = c.portal;
        // With 0 stored this is no longer the first run, so the first batch asks at once.
        UserDefaults::standard().setInteger(kAxAskFirstTimeKey, 0);
        make();
        feed({rec(2, 1)});
        ASSERT_EQ(windows.size(), 1);
        EXPECT_EQ(windows[0], "Allow Quorvi to control this computer|" + QVLocalized(c.textKey) + "|getPermission_remoteControl");
        EXPECT_EQ(windows[0].contains("XTEST"), c.namesXtest);
    }
}

// Four batches with one reason each for not asking: permission given, cast paused, touch-back off,
// touch-back value missing. A reason is lifted before the next one is set, so no check can hide
// behind another.
TEST_F(RemoteDispatch, PermissionIsNotAskedWhenTrustedPausedOrForbidden) {
    UserDefaults::standard().setInteger(kAxAskFirstTimeKey, 0);
    make();
    feed({rec(2, 1)});  // trusted
    injector.trusted = false;
    QuorviGlobal::setIsPauseCast(true);
    feed({rec(2, 1)});
    QuorviGlobal::setIsPauseCast(false);
    settings::setTouchBackValue("0");
    feed({rec(2, 1)});
    UserDefaults::standard().removeObject(kTouchBackKey);  // only "1" asks
    feed({rec(2, 1)});
    EXPECT_TRUE(windows.isEmpty());
    EXPECT_FALSE(controller->hasAskedPermission());
}

TEST_F(RemoteDispatch, VirtualDisplayMapsIntoItsBoundsAndKeepsTheTruePoint) {
    QuorviGlobal::setCastSourceType(kCastSourceExtendedDisplay);
    QuorviGlobal::setVirtualDisplayID(0xFFFFFFFE);
    injector.displays.insert(0xFFFFFFFE, QRectF(1920, 0, 1920, 1080));
    make();
    ASSERT_TRUE(controller->isCastSourceExtendDisplay());
    feed({rec(8, 5500), rec(9, 5500)});
    // The display starts at x = 1920, so 5500 of 11000 gives 1920 + 960 = 2880, and 540 down. The
    // real pointer stays at 100,200, which tells the two apart in the events below.
    EXPECT_EQ(controller->truePoint(), QPointF(2880, 540));
    // Buttons act at the true point, not where the real pointer is.
    feed({rec(5, 0), rec(4, 0)});
    // A zero position means the last mapped point for clicks.
    feed({rec(120, 0, 0, 0)});
    EXPECT_EQ(describeAll(injector),
              QStringList({"m5 2880,540 b0 c0", "m1 2880,540 b0 c0", "m2 2880,540 b0 c0", "m1 2880,540 b0 c1",
                           "m2 2880,540 b0 c1"}));
    // The mapping's own result for a zero position is the pointer.
    injector.clear();
    feed({rec(8, 0), rec(9, 0)});
    EXPECT_EQ(describeAll(injector), QStringList({"m5 100,200 b0 c0"}));
    EXPECT_EQ(controller->truePoint(), QPointF(2880, 540));
}

TEST_F(RemoteDispatch, CharactersAreTypedThroughTheLayoutWithTheFewestModifiers) {
    // set() takes a key code, modifier bits and the text produced. In the posted events bit 2
    // appears as flag 20000, bit 8 as 80000, and 10, which is both, as a0000.
    auto layout = std::make_shared<FakeInputInjector::Layout>();
    layout->set(14, 0, "e");
    layout->set(14, 2, "E");
    layout->set(14, 8, QString(QChar(0xE9)));    // option-e: é
    layout->set(20, 10, QString(QChar(0x2039)));  // shift-option-3: ‹
    layout->set(3, 8, QString(QChar(0x192)));     // option-f: ƒ
    layout->set(30, 0, QString(QChar(0x192)));    // but another key gives ƒ plainly
    layout->set(36, 0, "\r");
    layout->set(40, 0, "ab");                     // more than one unit: not a typing key
    injector.layout = layout;
    make();
    // Key 3 gives U+0192 with a modifier and key 30 gives it without, so key 30 wins. A newline is
    // posted as key 52 although the layout has no such entry. 'a' and 'z' post nothing, since "ab"
    // is not a single character and no key gives z.
    feed({rec(13, 'E'), rec(13, 0xE9), rec(13, 0x2039), rec(13, 0x192), rec(13, '\n'), rec(13, 'a'), rec(13, 'z')});
    EXPECT_EQ(describeAll(injector),
              QStringList({"k14+ f20000", "k14- f20000", "k14+ f80000", "k14- f80000", "k20+ fa0000", "k20- fa0000",
                           "k30+ f0", "k30- f0", "k52+ f0", "k52- f0"}));
    EXPECT_EQ(controller->charToKey('\r'), 36);

    // The tables are built once per layout object.
    const int translations = layout->translations;
    EXPECT_EQ(translations, 512);
    feed({rec(13, 'e')});
    EXPECT_EQ(layout->translations, translations);
    // Another layout object brings new tables: 'e' is now on key 0, and 'E', which the old layout
    // had, types nothing.
    auto other = std::make_shared<FakeInputInjector::Layout>();
    other->set(0, 0, "e");
    injector.layout = other;
    injector.clear();
    feed({rec(13, 'e'), rec(13, 'E')});
    EXPECT_EQ(describeAll(injector), QStringList({"k0+ f0", "k0- f0"}));

    // Without a layout nothing is typed.
    injector.layout.reset();
    injector.clear();
    feed({rec(13, 'e')});
    EXPECT_TRUE(injector.events.empty());
}

TEST_F(RemoteDispatch, StoppingReleasesEveryButtonAndKeyTheReceiverHolds) {
    make();
    // Two buttons and the keys 56, 59 and 12 go down, the last through type 130, and 59 comes up
    // again. The stop releases buttons before keys and keys by rising code, so 12 comes before 56
    // although it was pressed later, and 59 is absent.
    feed({rec(5, 0), rec(5, 1), rec(2, 0x38), rec(2, 0x3B), rec(1, 0x3B), rec(130, 0x0C)});
    injector.clear();
    controller->stopController();
    EXPECT_EQ(describeAll(injector),
              QStringList({"m2 100,200 b0 c1", "m4 100,200 b1 c1", "k12- f0", "k56- f0"}));
    EXPECT_FALSE(controller->mouse1Clicked());
    EXPECT_FALSE(controller->mouse2Clicked());
    injector.clear();
    controller->stopController();
    EXPECT_TRUE(injector.events.empty());
}

TEST_F(RemoteDispatch, PausingReleasesHeldInputAtTheNextRecord) {
    make();
    feed({rec(5, 2), rec(2, 0x37)});
    injector.clear();
    QuorviGlobal::setIsPauseCast(true);
    // A lone type 9 moves nothing by itself, so both events that follow are releases.
    feed({rec(9, 100)});
    EXPECT_EQ(describeAll(injector), QStringList({"m26 100,200 b2 c1", "k55- f0"}));
}

// --- the channel over a real loopback connection -------------------------------------------

namespace {
// Plays the receiver's end of the channel: it listens, and the controller connects to it. peer
// stays null until that connection arrives, so a test waits for it before it calls send(). The
// connected lambdas hold this object's address, so it has to stay where it was built.
struct RemoteReceiver {
    QTcpServer server;
    QTcpSocket* peer = nullptr;
    QByteArray fromSender;
    RemoteReceiver() {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            peer = server.nextPendingConnection();
            QObject::connect(peer, &QTcpSocket::readyRead, [this] { fromSender += peer->readAll(); });
        });
    }
    void send(const QByteArray& bytes) {
        peer->write(bytes);
        // Hands the bytes to the socket now instead of at the next turn of the event loop.
        peer->flush();
    }
};
}  // namespace

using RemoteChannel = RemoteFixture;

TEST_F(RemoteChannel, RecordsSplitAndMergedAcrossWritesDriveTheDesktop) {
    RemoteReceiver receiver;
    make(receiver.server.serverPort()).startController();
    ASSERT_TRUE(waitUntil([&] { return receiver.peer != nullptr; }));

    // Six records make 96 bytes. After 40 of them just the button press can be posted: the second
    // record is half a move and the third is cut in the middle. The other 56 bytes add the drag,
    // the key and one scroll event for two scroll records, four events in all.
    const QByteArray stream = bytesOf({rec(5, 0x100), rec(8, 5500), rec(9, 5500), rec(2, 0x0C), rec(14, -4), rec(10, 3)});
    receiver.send(stream.left(10));
    // Waiting until the 10 bytes are buffered keeps the next write from merging with them.
    ASSERT_TRUE(waitUntil([&] { return controller->bufferedByteCount() == 10; }));
    EXPECT_TRUE(injector.events.empty());
    receiver.send(stream.mid(10, 30));  // rest of the first, the second, half of the third
    ASSERT_TRUE(waitUntil([&] { return injector.events.size() == 1; }));
    receiver.send(stream.mid(40));
    ASSERT_TRUE(waitUntil([&] { return injector.events.size() == 4; }));
    EXPECT_EQ(describeAll(injector),
              QStringList({"m1 100,200 b0 c1", "m6 960,540 b0 c0", "k12+ f0", "s-3,4"}));

    // The receiver leaves with the button and key still down: both are released.
    injector.clear();
    receiver.peer->disconnectFromHost();
    ASSERT_TRUE(waitUntil([&] { return injector.events.size() == 2; }));
    EXPECT_EQ(describeAll(injector), QStringList({"m2 100,200 b0 c1", "k12- f0"}));
    EXPECT_TRUE(receiver.fromSender.isEmpty());  // the channel is one-way
}

TEST_F(RemoteChannel, StopClosesTheConnection) {
    RemoteReceiver receiver;
    make(receiver.server.serverPort()).startController();
    ASSERT_TRUE(waitUntil([&] { return receiver.peer != nullptr; }));
    bool closed = false;
    // The close is observed on the receiver's own socket, so the test covers the real connection
    // and not just the controller's state.
    QObject::connect(receiver.peer, &QTcpSocket::disconnected, [&] { closed = true; });
    controller->stopController();
    EXPECT_TRUE(waitUntil([&] { return closed; }));
    // Records sent after the stop reach nobody.
    EXPECT_TRUE(injector.events.empty());
}

TEST_F(RemoteChannel, RefusedConnectionIsSilent) {
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        // The probe gives its port back at the end of the block, so nobody is listening there when
        // the controller tries to connect.
        port = probe.serverPort();
    }
    make(port).startController();
    EXPECT_TRUE(waitUntil([&] { return controller->remoteSocket()->isDisconnected(); }));
    EXPECT_TRUE(injector.events.empty());
}
