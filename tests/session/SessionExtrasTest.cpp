/*
 * Exercises the parts of a casting session around the cast itself: the signal icon, the picker for
 * further receivers, the device-name window, the settings menu and the log export. Most tests
 * build the real controller in a fixture, feed it receivers, clicks or stored preferences, and
 * read the result back from the widgets or from process-wide objects such as DataManage,
 * UserDefaults and HttpPort. Because those objects outlive a test, TearDown or the end of the test
 * puts back the connected receiver, the language, the ports or the observers it changed. Network
 * peers are fakes on loopback addresses. FakeClock drives the program's timers while waitUntil
 * waits in real time for sockets, focus and windows, so tests that involve both have to move both.
 */
#include "SessionTestSupport.h"
#include "cast/AudioStream.h"
#include "cast/CastManager.h"
#include "cast/CastMoreListManager.h"
#include "cast/CastTestSupport.h"
#include "cast/VideoSockListManager.h"
#include "core/DataManage.h"
#include "core/HostNetworkFacts.h"
#include "core/LanguageManager.h"
#include "core/LogArchive.h"
#include "core/QVDeviceCommand.h"
#include "core/QuorviGlobal.h"
#include "core/ReceiverHttpInterface.h"
#include "core/settings.h"
#include "peers/FakeAudioSink.h"
#include "peers/FakeDiscoveryResponder.h"
#include "peers/FakeMirrorReceiver.h"
#include "peers/FakeReceiverHttp.h"
#include "peers/FakeVideoSink.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/QVVirtualDisplayManager.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeInputInjector.h"
#include "platform/fake/FakeVirtualDisplay.h"
#include "session/CastMoreWindowController.h"
#include "session/ModifyDeviceNameWindowController.h"
#include "session/ReceiverReachability.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/WidgetEvents.h"
#include "support/ZipCheck.h"
#include "ui/ButtonExpand.h"
#include "ui/FlatButton.h"
#include "ui/GetingLogsWindowController.h"
#include "ui/PageSettingsMenu.h"
#include "ui/TransientNotice.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTcpServer>
#include <QTest>
#include <gtest/gtest.h>

using namespace sessiontest;

namespace {

DevicePtr receiver(const QString& ip, const QString& name = QString()) {
    auto d = std::make_shared<Device>();
    d->mHostIp = ip;
    d->mDevicename = name.isNull() ? QStringLiteral("Room ") + ip.section('.', 3) : name;
    d->mServer_features = FeatureBits::kAcceptsMirroring;
    return d;
}

// --- reachability ----------------------------------------------------------------------------------

TEST(ReceiverSignal, RoundTripThresholds) {
    // The rows pin both edges: 49.9 is green and 50.0 already yellow, 100.0 is still yellow and
    // 100.01 red. Yellow therefore includes both of its limits.
    const QList<QPair<double, QString>> table = {
        {0.0, "ic_signal_green"},    {49.9, "ic_signal_green"},   {50.0, "ic_signal_yellow"},
        {75.0, "ic_signal_yellow"},  {100.0, "ic_signal_yellow"}, {100.01, "ic_signal_red"},
        {3000.0, "ic_signal_red"},
    };
    for (const auto& [ms, image] : table) EXPECT_EQ(signalImageForRoundTrip(ms), image) << ms;
}

class ReceiverPingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock goes in before a test starts pinging, so request intervals and time-outs pass
        // through clock.advance and not by waiting.
        clock.install();
        ping->setSignalImageSink([this](const QString& image) { images << image; });
    }
    // The sink given in SetUp writes to images, which is declared after ping and so destroyed
    // before it. Stopping here keeps a late reply from reaching a list that is gone.
    void TearDown() override {
        ping->stopPing();
    }
    // Whether this machine lets the process open an ICMP socket.
    static bool icmpAvailable(QString* why) {
        // A throw-away client tries the same set-up a real ping needs. When it fails, the reason
        // is left in why for the skip message.
        IcmpEchoClient probe(nullptr);
        probe.setHostName(QStringLiteral("127.0.0.1"));
        return probe.setUp(why);
    }

    FakeClock clock;
    std::shared_ptr<ReceiverPingClient> ping = std::make_shared<ReceiverPingClient>();
    QStringList images;
};

TEST_F(ReceiverPingTest, ReplyFromLoopbackShowsGreenAndALostOneRed) {
    QString why;
    if (!icmpAvailable(&why)) GTEST_SKIP() << "no ICMP socket can be opened on this machine: " << why.toStdString();
    ping->startPing(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(ping->hasClient());
    // The first echo goes through the machine's own loopback, so its reply is waited for in real
    // time; moving the fake clock would not bring it.
    ASSERT_TRUE(waitUntil([&] { return !images.isEmpty(); }));
    EXPECT_EQ(images.first(), "ic_signal_green");

    // A second start keeps the one client.
    IcmpEchoClient* first = ping->client();
    ping->startPing(QStringLiteral("127.0.0.1"));
    EXPECT_EQ(ping->client(), first);

    // The next request's reply is not read before its time-out passes: red.
    images.clear();
    // The first step lets the next request go out and the second outlasts its time-out. There must
    // be no waitUntil between them, or the loopback reply could be read in time and the image
    // would be green again.
    clock.advance(900);
    clock.advance(3000);
    ASSERT_FALSE(images.isEmpty());
    EXPECT_EQ(images.first(), "ic_signal_red");

    ping->stopPing();
    EXPECT_FALSE(ping->hasClient());
    images.clear();
    // The list was cleared after the stop, so anything in it now came from a timer or a reply that
    // survived stopPing. The clock step would fire the timer, and the event pass after it would
    // deliver the reply.
    clock.advance(10000);
    QCoreApplication::processEvents();
    EXPECT_TRUE(images.isEmpty());
}

TEST_F(ReceiverPingTest, NoSocketShowsUnknownAndLogsOnce) {
    LogCapture log;
    // A host the client refuses stands for a machine without ICMP sockets: both take one path.
    ping->startPing(QStringLiteral("receiver.invalid"));
    // The failed first start leaves its client in place, so this second start adds neither an
    // image nor a log line. Dropping the client on failure would repeat both at each start.
    ping->startPing(QStringLiteral("receiver.invalid"));
    EXPECT_EQ(images, QStringList{"ic_signal_unknown"});
    EXPECT_EQ(log.count("failed to start ping"), 1);
    EXPECT_TRUE(ping->hasClient());
}

TEST_F(ReceiverPingTest, ClientFailureEndsPingingForTheConnection) {
    ping->runWithHostName(QStringLiteral("127.0.0.1"));
    // The failure is handed in through the client's callback, so the test does not depend on a
    // real socket breaking. Unlike a failed start, a failure later on shows no unknown icon.
    ping->echoClientDidFail(QStringLiteral("socket broke"));
    EXPECT_FALSE(ping->hasClient());
    EXPECT_TRUE(images.isEmpty());  // the icon keeps its last image
}

// --- cast-more picker --------------------------------------------------------------------------------

class CastMorePickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        LanguageManager::sharedManager().setLanguage("en");
        // This address is the connected receiver for the tests here unless they set another, which
        // is why the receivers they list begin at 127.0.0.3.
        DataManage::sharedDataManage().curConnectDevice = receiver("127.0.0.2");
    }
    void TearDown() override { DataManage::sharedDataManage().curConnectDevice.reset(); }

    // What the picker holds, whether or not the rows on screen have caught up; shownRows gives the
    // other side. The two differ while a received list has not been shown.
    QStringList listed() const {
        QStringList ips;
        for (const DevicePtr& d : picker.devsListArray()) ips << d->mHostIp;
        return ips;
    }
    // The rows on screen: the tick buttons are named by their receiver's address.
    QStringList shownRows() {
        // A row removed with deleteLater stays a child of the table until its DeferredDelete event
        // runs. Without this flush a row already dropped could still be found and counted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QStringList ips;
        for (auto* b : picker.devTableView->findChildren<QPushButton*>()) ips << b->objectName();
        return ips;
    }
    // Gives null when the receiver has no row, so callers that click or read the result at once
    // need the row to be on screen. They look the button up again each time, since a reload can
    // replace it.
    QPushButton* tick(const QString& ip) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return picker.devTableView->findChild<QPushButton*>(ip);
    }

    // The picker takes its texts when it is made.
    struct English {
        English() { LanguageManager::sharedManager().setLanguage("en"); }
    };
    // Declared first, so it is built before the objects below and destroyed after them.
    TempHome home;
    // Has to stay above picker. Members are built in the order they are declared and SetUp runs
    // only after all of them, too late for texts the picker has already taken.
    English english;
    CastMoreListManager more;
    // The last argument is the discovery to search with. It is null here, so lists come only from
    // the receiveDeviceList calls in the tests. The picker keeps the address of more, which is
    // therefore declared before it.
    CastMoreWindowController picker{&more, &DataManage::sharedDataManage(), nullptr};
};

TEST_F(CastMorePickerTest, ConnectedReceiverIsNeverListed) {
    picker.receiveDeviceList({receiver("127.0.0.3"), receiver("127.0.0.2"), receiver("127.0.0.4")}, 0);
    EXPECT_EQ(listed(), (QStringList{"127.0.0.3", "127.0.0.4"}));
    // The receiver connected later leaves the list when the picker opens.
    DataManage::sharedDataManage().curConnectDevice = receiver("127.0.0.3");
    // No new list arrives between the two checks. Opening alone has to filter the list already
    // held, and both the held list and the rows must lose the receiver.
    picker.showWindow();
    EXPECT_EQ(listed(), QStringList{"127.0.0.4"});
    EXPECT_EQ(shownRows(), QStringList{"127.0.0.4"});
    picker.close();
}

// Discovery stopped after the connected page started the picker's (as the list page stops its
// search once connected): opening the picker probes again and lists the other receivers.
TEST_F(CastMorePickerTest, OpeningThePickerSearchesForTheOtherReceivers) {
    FakeClock clock;
    clock.install();
    DataManage::sharedDataManage().boardcastIp = QString();
    // A port that nothing uses keeps the probes away from real receivers on the machine or the
    // network.
    const quint16 port = FakeDiscoveryResponder::unusedUdpPort();
    ASSERT_NE(port, 0);
    FakeDiscoveryResponder other("127.0.0.2", port);
    ASSERT_TRUE(other.isListening());
    other.setReplyFields({"TBX", "Room 7", "8121"});
    HostNetworkFacts facts;
    // Sending the probes to the responder's own loopback address, and answering yes to the Wi-Fi
    // question, makes the search independent of the network the test machine is on.
    facts.broadcastAddress = [] { return QStringLiteral("127.0.0.2"); };
    facts.connectedToWiFi = [] { return true; };
    QVDeviceCommand discovery(port, facts);
    DataManage::sharedDataManage().curConnectDevice = receiver("127.0.0.9");
    // The fixture's picker has no discovery to search with, so this test needs one of its own.
    CastMoreWindowController own{&more, &DataManage::sharedDataManage(), &discovery};
    own.startSearchDevices();
    discovery.stopGetDeviceList();
    // The search started and stopped above may already have sent probes. Only a count higher than
    // this one shows that opening the picker sent a new one.
    const int probesBefore = other.probeCount();

    own.showWindow();
    own.setNeedReloadUi(true);
    EXPECT_TRUE(waitUntil([&] { return other.probeCount() > probesBefore; })) << "no probe went out";
    // Each round moves the search's timers by 600 ms and then gives the UDP reply up to 100 ms of
    // real time to arrive. Ten rounds allow 6000 ms on the fake clock but only about one second of
    // waiting.
    for (int tick = 0; tick < 10 && own.devsListArray().isEmpty(); ++tick) {
        clock.advance(600);
        waitUntil([&] { return !own.devsListArray().isEmpty(); }, 100);
    }
    ASSERT_EQ(own.devsListArray().size(), 1);
    EXPECT_EQ(own.devsListArray().first()->mDevicename, "Room 7");
    own.close();
    discovery.stopGetDeviceList();
}

TEST_F(CastMorePickerTest, TicksAreAWorkingCopyCommittedOnConfirm) {
    struct Confirmations : CastMoreWinOperator {
        int count = 0;
        void castMoreConfirmBtnClickAction() override { ++count; }
    } owner;
    picker.setDelegate(&owner);
    // This receiver is already a chosen one before the picker opens, so the working copy starts as
    // {.5} and its row is ticked without a click.
    more.addDevice(receiver("127.0.0.5"));
    picker.receiveDeviceList({receiver("127.0.0.3"), receiver("127.0.0.4"), receiver("127.0.0.5")}, 0);
    picker.showWindow();
    EXPECT_EQ(picker.tempSelectedIpArray(), QStringList{"127.0.0.5"});
    EXPECT_TRUE(tick("127.0.0.5")->isChecked());
    EXPECT_FALSE(tick("127.0.0.3")->isChecked());

    // Ticking and unticking a row leaves the ticks as they were.
    WidgetEvents::click(tick("127.0.0.3"));
    WidgetEvents::click(tick("127.0.0.3"));
    EXPECT_EQ(picker.tempSelectedIpArray(), QStringList{"127.0.0.5"});

    // Unconfirmed ticks are dropped when the picker opens again.
    WidgetEvents::click(tick("127.0.0.4"));
    picker.close();
    picker.showWindow();
    EXPECT_EQ(picker.tempSelectedIpArray(), QStringList{"127.0.0.5"});

    // Confirmed: .5 off, .3 and .4 on; a ticked receiver gone from discovery is not added.
    WidgetEvents::click(tick("127.0.0.5"));
    WidgetEvents::click(tick("127.0.0.3"));
    WidgetEvents::click(tick("127.0.0.4"));
    EXPECT_TRUE(tick("127.0.0.4")->isChecked());
    // The ticks are now {.3, .4}, but this list holds only .3. Confirming keeps the ticks that
    // discovery still knows, so .4 drops out, and .5 goes because it was unticked.
    picker.receiveDeviceList({receiver("127.0.0.3")}, 0);
    picker.updateListForConfirmClick();
    EXPECT_EQ(more.getCastMoreIpList(), QStringList{"127.0.0.3"});

    // The confirm button closes the window and tells the page.
    WidgetEvents::enter(picker.confirmBtn, picker.confirmBtn->rect().center());
    WidgetEvents::click(picker.confirmBtn);
    EXPECT_FALSE(picker.isVisible());
    // One and not two: the direct call to updateListForConfirmClick further up commits the ticks
    // without telling the owner. Only the button does both.
    EXPECT_EQ(owner.count, 1);

    // Nothing ticked: every further receiver goes.
    picker.showWindow();
    // Opening copied the committed list {.3} into the ticks, so this click takes the last one off.
    WidgetEvents::click(tick("127.0.0.3"));
    picker.updateListForConfirmClick();
    EXPECT_TRUE(more.getCastMoreIpList().isEmpty());
    picker.close();
}

TEST_F(CastMorePickerTest, DiscoveryReloadsTheOpenListOnlyWhileAsked) {
    picker.showWindow();
    picker.receiveDeviceList({receiver("127.0.0.3")}, 0);
    // The list has been received by now, but the rows are left alone until setNeedReloadUi(true).
    EXPECT_TRUE(shownRows().isEmpty());
    picker.setNeedReloadUi(true);
    picker.receiveDeviceList({receiver("127.0.0.3"), receiver("127.0.0.4")}, 0);
    EXPECT_EQ(shownRows(), (QStringList{"127.0.0.3", "127.0.0.4"}));
    LogCapture log;
    // With status 1 the picker logs that Wi-Fi is off, and the two rows shown a moment ago have to
    // go instead of staying as stale choices.
    picker.receiveDeviceList({}, 1);
    EXPECT_TRUE(log.contains("not get devicelist , wifi close"));
    EXPECT_TRUE(shownRows().isEmpty());
    picker.close();
}

// The focus moves to the window and the focus change has been handled.
static bool focusTo(QWidget* w) {
    w->activateWindow();
    // Activation is carried out by the window system some time after the request, so the result is
    // waited for. The widget must have been shown before: windowHandle() is null until its native
    // window exists.
    return waitUntil([w] { return QGuiApplication::focusWindow() == w->windowHandle(); });
}

TEST_F(CastMorePickerTest, FocusElsewhereClosesThePickerUnlessThePointerIsOnACastMoreButton) {
    Window main;
    main.setGeometry(100, 100, 720, 520);
    auto* onButton = new QPushButton(&main);
    onButton->setGeometry(40, 460, 40, 40);
    auto* hiddenButton = new QPushButton(&main);
    hiddenButton->setGeometry(120, 460, 40, 40);
    auto* otherButton = new QPushButton(&main);
    otherButton->setGeometry(200, 460, 40, 40);
    main.show();
    ASSERT_TRUE(focusTo(&main));
    picker.addCastMoreButton(onButton);
    picker.addCastMoreButton(hiddenButton);
    // Adding the same button twice must do no harm, including after it is deleted further down.
    picker.addCastMoreButton(onButton);
    hiddenButton->hide();

    struct Case {
        const char* name;
        QPoint pointer;
        bool staysOpen;
    };
    const QPoint centre(20, 20);
    // The buttons are 40 by 40, so their own pixels run from 0 to 39: (39, 39) is still inside and
    // (40, 20) is the first column past the right edge. The points are turned into screen
    // positions once, after main is shown, so main must not move during the loop.
    const Case cases[] = {
        {"on a shown cast-more button", onButton->mapToGlobal(centre), true},
        {"on its last pixel", onButton->mapToGlobal(QPoint(39, 39)), true},
        {"just beside it", onButton->mapToGlobal(QPoint(40, 20)), false},
        {"on a hidden cast-more button", hiddenButton->mapToGlobal(centre), false},
        {"on another button", otherButton->mapToGlobal(centre), false},
        {"outside the window", QPoint(5, 5), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening moves the focus to the picker, which never closes it.
        picker.showWindow();
        ASSERT_TRUE(focusTo(&picker));
        EXPECT_TRUE(picker.isVisible());
        // The pointer has to be in place before the focus leaves, because the picker decides at
        // the focus change whether to close.
        QCursor::setPos(c.pointer);
        ASSERT_TRUE(focusTo(&main));
        EXPECT_EQ(picker.isVisible(), c.staysOpen);
        // Needed for the cases where the picker stays open, so that the next case starts from a
        // closed one.
        picker.close();
    }

    // A deleted button keeps nothing open.
    delete onButton;
    picker.showWindow();
    ASSERT_TRUE(focusTo(&picker));
    // The middle of the place where onButton was: 40 + 20 across and 460 + 20 down. A picker that
    // remembered the button's area and not the button itself would stay open here.
    QCursor::setPos(main.mapToGlobal(QPoint(60, 480)));
    ASSERT_TRUE(focusTo(&main));
    EXPECT_FALSE(picker.isVisible());
}

TEST_F(CastMorePickerTest, SavesThePickerForALook) {
    // Chosen beforehand so that the picture shows a ticked row next to unticked ones. The list
    // below also has a receiver with an empty name, to show how such a row looks.
    more.addDevice(receiver("127.0.0.4"));
    picker.receiveDeviceList({receiver("127.0.0.3", "Meeting Room 3"), receiver("127.0.0.4", "Board Room"),
                              receiver("192.0.2.15", QString(""))},
                             0);
    picker.showWindow();
    EXPECT_FALSE(WidgetEvents::savePicture(&picker, "cast_more_picker").isEmpty());
    EXPECT_EQ(picker.titleLabel->text(), "Cast to more receivers");
    picker.close();
}


TEST_F(CastMorePickerTest, CastReachesTheTickedReceivers) {
    FakeClock clock;
    clock.install();
    // There is a peer for .4 as well, although it is never ticked: only a peer that is listening
    // can show that nobody called.
    std::map<QString, std::unique_ptr<MirrorPeer>> peers;
    for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) peers[ip] = std::make_unique<MirrorPeer>(ip);
    VideoSockListManager socks;
    FakeInputInjector injector;
    QVVirtualDisplayManager displays{std::make_unique<FakeVirtualDisplay>()};

    picker.receiveDeviceList({receiver("127.0.0.3"), receiver("127.0.0.4"), receiver("127.0.0.5")}, 0);
    picker.showWindow();
    WidgetEvents::click(tick("127.0.0.3"));
    WidgetEvents::click(tick("127.0.0.5"));
    picker.updateListForConfirmClick();
    picker.close();

    // The options point at the locals above and look a peer up by the receiver's address; at()
    // throws for an address without a peer. The manager gets its further receivers from more,
    // which the picker has just filled.
    const CastManagerOptions o =
        TestCast{[&](const DevicePtr& d) -> MirrorPeer& { return *peers.at(d->mHostIp); }, &socks, &more, &injector, &displays}
            .options();
    auto manager = std::make_unique<CastManager>(DataManage::sharedDataManage().curConnectDevice, o);
    manager->castMoreConfirmBtnClickEvent();
    ASSERT_TRUE(waitUntil([&] {
        return peers["127.0.0.2"]->video.hasConnection() && peers["127.0.0.3"]->video.hasConnection() &&
               peers["127.0.0.5"]->video.hasConnection();
    }));
    // Checked only after the three expected video connections are up, when the further receivers
    // have already been handled.
    EXPECT_EQ(peers["127.0.0.4"]->mirror.count("SETUP"), 0);
    // The connected receiver .2 plus the two ticked ones, .3 and .5.
    EXPECT_EQ(manager->rtspDict.size(), 3);
    // Ends the cast while the peers, the sockets and the fake clock it uses still exist.
    manager.reset();
}

// --- device name -------------------------------------------------------------------------------------

class DeviceNameTest : public ::testing::Test {
protected:
    void SetUp() override { LanguageManager::sharedManager().setLanguage("en"); }
    void TearDown() override { DataManage::sharedDataManage().curConnectDevice.reset(); }
    QString stored() const { return UserDefaults::standard().stringForKey(QStringLiteral("QuorviMacClientName")); }
    // Text arriving as the user types or pastes it.
    void paste(const QString& text) {
        // insert is used because Qt does not treat setText as an edit by the user: setText sends
        // no textEdited signal.
        window.modifyDeviceName_editBox->clear();
        window.modifyDeviceName_editBox->insert(text);
    }

    TempHome home;
    ModifyDeviceNameWindowController window;
};

TEST_F(DeviceNameTest, EditedNamesAreCutAndCleaned) {
    // 26 letters and 4 digits, exactly the 30 UTF-16 units the field accepts.
    const QString thirty = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
    struct Case {
        QString typed;
        QString field;
        QString stored;
    };
    // The limit counts UTF-16 units. 29 letters and the two-unit emoji make 31, so the emoji is
    // dropped whole and the x after it is cut too, leaving 29. With 28 letters the emoji ends
    // exactly at 30 and only the x goes. Line breaks and tabs are removed already in the field,
    // while outer spaces stay there and are trimmed only when the name is stored.
    const Case cases[] = {
        {"  Anna's Mac  ", "  Anna's Mac  ", "Anna's Mac"},
        {thirty + "4567890123", thirty, thirty},  // a 40-character paste
        {thirty.left(29) + emoji + "x", thirty.left(29), thirty.left(29)},  // the emoji would be cut in half
        {thirty.left(28) + emoji + "x", thirty.left(28) + emoji, thirty.left(28) + emoji},
        {"Mac\nBook\r", "MacBook", "MacBook"},
        {"Tab\there", "Tabhere", "Tabhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        paste(c.typed);
        EXPECT_EQ(window.modifyDeviceName_editBox->text(), c.field);
        window.modifyDeviceName_confirmButtonClickAction();
        EXPECT_EQ(stored(), c.stored);
        EXPECT_FALSE(window.modifyDeviceName_InputEmptyTip->isVisible());
    }
}

TEST_F(DeviceNameTest, BlankNameIsRefusedWithATip) {
    UserDefaults::standard().setString(QStringLiteral("QuorviMacClientName"), QStringLiteral("Kept"));
    window.showWindow();
    // The last name mixes spaces with characters the field removes itself, so what is left to
    // refuse is spaces only.
    for (const QString& blank : {QString(""), QString("   "), QString(" \n\t ")}) {
        // A new capture for each name, so each refusal has to write its own log line.
        LogCapture log;
        paste(blank);
        window.modifyDeviceName_confirmButtonClickAction();
        EXPECT_TRUE(window.modifyDeviceName_InputEmptyTip->isVisible());
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(stored(), "Kept");
        EXPECT_TRUE(log.contains("the enter modify device name is empty!~~"));
        // Typing hides the tip.
        QTest::keyClick(window.modifyDeviceName_editBox, Qt::Key_A);
        // This also prepares the next pass: with the tip hidden again, seeing it there can only
        // come from a new refusal.
        EXPECT_FALSE(window.modifyDeviceName_InputEmptyTip->isVisible());
    }
    window.close();
}

TEST_F(DeviceNameTest, FirstLaunchCancelStoresTheLoginNameLaterCancelNothing) {
    UserDefaults::standard().setString(QStringLiteral("QuorviClientFirstTimeInstall"), QStringLiteral("isFirstTimeInstall"));
    Window main;
    main.resize(600, 400);
    main.show();
    window.presentFirstLaunchPrompt(&main);
    EXPECT_TRUE(window.isVisible());
    // The confirm button's object name is changed at first launch, which is how the prompt can be
    // told apart from an ordinary opening.
    EXPECT_EQ(window.modifyDeviceName_confirmButton->objectName(), "firstNoDeviceName");
    window.modifyDeviceName_cancelButtonClickAction();
    EXPECT_EQ(stored(), ModifyDeviceNameWindowController::loginName());
    EXPECT_FALSE(stored().isEmpty());
    EXPECT_EQ(UserDefaults::standard().stringForKey("QuorviClientFirstTimeInstall"), "notFirstTimeInstall");
    EXPECT_FALSE(window.isVisible());

    // The flag now says that the first launch is over. From here cancel must drop the typed text
    // and leave the stored name alone, with no login name put in its place.
    UserDefaults::standard().setString(QStringLiteral("QuorviMacClientName"), QStringLiteral("Named"));
    window.showWindow();
    paste(QStringLiteral("Changed"));
    window.modifyDeviceName_cancelButtonClickAction();
    EXPECT_EQ(stored(), "Named");
}

// The field shows the login name proposed at first launch, or the stored name when opened from a
// settings menu, and has the keyboard: a name typed at once replaces it, whole.
TEST_F(DeviceNameTest, ANameTypedAtOnceReplacesTheOneShown) {
    // With an empty login name the field would start empty, and typing into it would not show that
    // anything was replaced.
    ASSERT_FALSE(ModifyDeviceNameWindowController::loginName().isEmpty());
    struct Case {
        const char* name;
        bool firstLaunch;
    };
    const Case cases[] = {{"first launch", true}, {"from a settings menu", false}};
    Window main;
    main.resize(600, 400);
    main.show();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        QString shown;
        if (k.firstLaunch) {
            // Takes away any name stored before, so that the login name is what the prompt has to
            // propose.
            UserDefaults::standard().removeObject(QStringLiteral("QuorviMacClientName"));
            UserDefaults::standard().setString(QStringLiteral("QuorviClientFirstTimeInstall"), QStringLiteral("isFirstTimeInstall"));
            window.presentFirstLaunchPrompt(&main);
            shown = ModifyDeviceNameWindowController::loginName();
        } else {
            UserDefaults::standard().setString(QStringLiteral("QuorviMacClientName"), QStringLiteral("Zimmer 12"));
            window.presentForEditing(&main);
            shown = QStringLiteral("Zimmer 12");
        }
        EXPECT_EQ(window.modifyDeviceName_editBox->text(), shown);
        ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == window.modifyDeviceName_editBox; }))
            << "the name field never got the keyboard";
        // The keys go to whatever widget has the focus, and the test selects nothing itself. If
        // the window did not select the text it shows, the stored name could come out as "Zimmer
        // 12Raum Xf".
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Raum Xf"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_EQ(stored(), "Raum Xf");
        EXPECT_FALSE(window.isVisible());
    }
}

// At start-up the name window is shown before the main window appears: it opens centred over the
// place the main window then takes, both wholly on the screen.
TEST_F(DeviceNameTest, FirstLaunchPromptIsCentredOverTheMainWindowAsItAppears) {
    for (const char* code : {"en", "ar", "ja"}) {
        SCOPED_TRACE(code);
        LanguageManager::sharedManager().setLanguage(code);
        Window main;
        auto* page = new QWidget;
        page->setMinimumSize(860, 630);  // the connect pages' size
        main.setContentView(page);
        // The order matters: main is not on screen yet, so the prompt has to be centred over the
        // place main will take and not over where it is.
        window.presentFirstLaunchPrompt(&main);
        main.showAs(Showing::KeyWhileActive);
        ASSERT_TRUE(waitUntil([&] { return main.isVisible() && window.isVisible(); }));
        QApplication::processEvents();
        const QRect area = main.screen()->availableGeometry();
        const QRect mainFrame = main.frameGeometry();
        const QRect nameFrame = window.frameGeometry();
        EXPECT_TRUE(area.contains(mainFrame));
        EXPECT_TRUE(area.contains(nameFrame));
        // The distance is the horizontal plus the vertical offset, so (2, 2) passes and (3, 2)
        // does not. The small allowance covers rounding when odd sizes are halved.
        EXPECT_LE((nameFrame.center() - mainFrame.center()).manhattanLength(), 4)
            << "name window at " << nameFrame.center().x() << "," << nameFrame.center().y() << ", main window at "
            << mainFrame.center().x() << "," << mainFrame.center().y();
        EXPECT_FALSE(WidgetEvents::savePicture(&window, QStringLiteral("device_name_first_launch_%1").arg(QLatin1String(code))).isEmpty());
        // Closes the prompt, so the next language opens it afresh over a new main window.
        window.modifyDeviceName_cancelButtonClickAction();
    }
    LanguageManager::sharedManager().setLanguage("en");
}

// A window shown without one to centre it over opens over the main window where that is shown,
// else in the middle of the screen; wholly on the screen either way.
TEST_F(DeviceNameTest, ShownWithoutAWindowToCentreOverItOpensOverTheMainWindowOrTheScreen) {
    Window main;
    main.setContentView(new QWidget);
    main.resize(700, 500);
    main.showAs(Showing::KeyWhileActive);
    // Moves the main window towards the top left corner, away from the middle of the screen. If
    // both had the same centre, the two cases below could not be told apart.
    main.move(main.screen()->availableGeometry().topLeft() + QPoint(40, 30));
    QuorviGlobal::setOnlyWindow(&main);
    ASSERT_TRUE(waitUntil([&] { return main.isVisible(); }));
    for (const bool mainShown : {true, false}) {
        SCOPED_TRACE(mainShown ? "main window shown" : "main window hidden");
        if (!mainShown) main.hide();
        // A new controller for each pass, so no position is carried over from the one before.
        ModifyDeviceNameWindowController name;
        name.presentForEditing(nullptr);
        ASSERT_TRUE(waitUntil([&] { return name.isVisible(); }));
        const QRect area = main.screen()->availableGeometry();
        const QRect over = mainShown ? main.frameGeometry() : area;
        EXPECT_TRUE(area.contains(name.frameGeometry()));
        EXPECT_LE((name.frameGeometry().center() - over.center()).manhattanLength(), 4)
            << name.frameGeometry().center().x() << "," << name.frameGeometry().center().y() << " instead of "
            << over.center().x() << "," << over.center().y();
        name.close();
    }
}

TEST_F(DeviceNameTest, ReturnConfirmsAndANewNameIsReportedOnlyWhileConnected) {
    int reports = 0;
    // The fixture's address serves as the observer's key, and the callback holds a reference to
    // the local reports. It has to be removed before the test returns, or a later notification
    // would write to a variable that is gone.
    NotificationCenter::defaultCenter().addObserver(this, QString::fromLatin1(kSendClientInformationNotification),
                                                    [&](const Notification&) { ++reports; });
    window.showWindow();
    paste(QStringLiteral("Offline Mac"));
    QTest::keyClick(window.modifyDeviceName_editBox, Qt::Key_Return);
    EXPECT_EQ(stored(), "Offline Mac");
    EXPECT_EQ(reports, 0);
    EXPECT_FALSE(window.isVisible());

    auto device = receiver("127.0.0.2");
    // Being the current device is not the whole condition here: the device is also marked as
    // connected, which is the state in which a new name has to be reported.
    device->isConnect = true;
    DataManage::sharedDataManage().curConnectDevice = device;
    window.showWindow();
    paste(QStringLiteral("Online Mac"));
    window.modifyDeviceName_confirmButtonClickAction();
    EXPECT_EQ(stored(), "Online Mac");
    EXPECT_EQ(reports, 1);
    NotificationCenter::defaultCenter().removeObserver(this);
}

TEST_F(DeviceNameTest, SavesTheNameWindowForALook) {
    Window main;
    main.resize(720, 520);
    main.show();
    window.presentFirstLaunchPrompt(&main);
    paste(QStringLiteral("Anna's MacBook Pro"));
    EXPECT_FALSE(WidgetEvents::savePicture(&window, "device_name_window").isEmpty());
    // Confirming a blank name leaves the window open with its tip showing, which is what the
    // second picture is for.
    paste(QStringLiteral("  "));
    window.modifyDeviceName_confirmButtonClickAction();
    EXPECT_FALSE(WidgetEvents::savePicture(&window, "device_name_window_empty").isEmpty());
    window.close();
}

// --- settings menu -----------------------------------------------------------------------------------

class SettingsMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.install();
        LanguageManager::sharedManager().setLanguage("en");
        // Built after the clock is installed and the language is set, so the page starts out with
        // both.
        page = new ConnectSucceedViewController(services());
        page->lanCodes = QuorviGlobal::lanCodes();
    }
    void TearDown() override {
        // The page is held by a QPointer because a test can place it in a window that then owns
        // it. If that window has already destroyed it, the pointer is null and the delete does
        // nothing.
        delete page.data();
        DataManage::sharedDataManage().curConnectDevice.reset();
    }
    ConnectSucceedServices services() {
        ConnectSucceedServices s;
        s.openFolder = [this](const QString& folder) { opened << folder; };
        // Called at the end of an export, successful or not. Tests wait for archivePath to become
        // non-empty as the sign that the export is over, so zipped is set before it.
        s.logsZipped = [this](bool ok, const QString& archive) {
            zipped = ok;
            archivePath = archive;
        };
        return s;
    }
    // Finds an entry by the text it shows, so the title has to be in the language the menu was
    // built in. Gives null when there is none; submenu passes that on, and also gives null for an
    // entry without a submenu.
    QAction* item(QMenu* menu, const QString& title) {
        for (QAction* a : menu->actions()) {
            if (a->text() == title) return a;
        }
        return nullptr;
    }
    QMenu* submenu(QMenu* menu, const QString& title) {
        QAction* a = item(menu, title);
        return a ? a->menu() : nullptr;
    }
    // Looks at the menu's own entries only, in menu order. Ticks inside a submenu need a call with
    // that submenu.
    QStringList checked(QMenu* menu) {
        QStringList out;
        for (QAction* a : menu->actions()) {
            if (a->isChecked()) out << a->text();
        }
        return out;
    }

    TempHome home;
    FakeClock clock;
    QPointer<ConnectSucceedViewController> page;
    QStringList opened;
    bool zipped = false;
    QString archivePath;
};

TEST_F(SettingsMenuTest, ItemsFollowTheStoredPreferences) {
    UserDefaults& d = UserDefaults::standard();
    struct Case {
        QVariant autoAccept;
        qint64 aspect;
        QString touch;
        QStringList requestChecked;
        QStringList menuChecked;
    };
    // With no stored answer to invitations neither choice is ticked. For the aspect setting only 0
    // counts as on, so both 1 and 2 leave the entry unticked.
    const Case cases[] = {
        {QVariant(), 0, "1", {}, {"Keep Aspect Ratio", "Touch Back"}},
        {QString("true"), 1, "0", {"Accept Automatically"}, {}},
        {QString("false"), 2, "1", {"Ask Before Accepting"}, {"Touch Back"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.autoAccept.toString().toStdString());
        if (c.autoAccept.isValid())
            d.setString("QuorviMacClientAutoAccept", c.autoAccept.toString());
        else
            d.removeObject("QuorviMacClientAutoAccept");
        settings::setKeepAspectValue(c.aspect);
        settings::setTouchBackValue(c.touch);
        // The menu is built again for each case because the ticks are set from the preferences
        // while it is being built.
        QMenu* menu = page->buildSetButtonMenu();
        EXPECT_EQ(checked(submenu(menu, "Cast Invitations")), c.requestChecked);
        EXPECT_EQ(checked(menu), c.menuChecked);
        EXPECT_EQ(menu->actions().first()->text(), "About Quorvi");
    }
}

TEST_F(SettingsMenuTest, ActionsStoreAndAnnounce) {
    QStringList posted;
    NotificationCenter& center = NotificationCenter::defaultCenter();
    for (const char* name : {"castRequestSetChange", "maintainAspectRatioSetChange", "touchBackSetChange"}) {
        center.addObserver(this, QString::fromLatin1(name), [&posted, name](const Notification&) { posted << name; });
    }
    QMenu* menu = page->buildSetButtonMenu();
    item(submenu(menu, "Cast Invitations"), "Accept Automatically")->trigger();
    EXPECT_EQ(UserDefaults::standard().stringForKey("QuorviMacClientAutoAccept"), "true");
    item(submenu(menu, "Cast Invitations"), "Ask Before Accepting")->trigger();
    EXPECT_EQ(UserDefaults::standard().stringForKey("QuorviMacClientAutoAccept"), "false");

    // Starts from 2 to show that the entry does not simply swap 0 and 1: 2 turns into 0, and the
    // next call turns 0 into 1.
    settings::setKeepAspectValue(2);
    item(menu, "Keep Aspect Ratio")->trigger();
    EXPECT_EQ(settings::getKeepAspectValue(), 0);
    page->maintainAspectRatioAction();
    EXPECT_EQ(settings::getKeepAspectValue(), 1);
    // A value that is neither "0" nor "1" counts as off, so the first toggle turns it on and
    // stores "1", and the next stores "0".
    settings::setTouchBackValue("x");
    item(menu, "Touch Back")->trigger();
    EXPECT_EQ(settings::getTouchBackValue(), "1");
    page->touchBackAction();
    EXPECT_EQ(settings::getTouchBackValue(), "0");
    // Six actions give six notices in the order of the actions. Storing a preference directly
    // through settings, as the test does in between, announces nothing.
    EXPECT_EQ(posted, (QStringList{"castRequestSetChange", "castRequestSetChange", "maintainAspectRatioSetChange",
                                   "maintainAspectRatioSetChange", "touchBackSetChange", "touchBackSetChange"}));
    center.removeObserver(this);

    // Not casting: a changed aspect setting has no cast to reach.
    page->changeAspectAtCasting();
    // With no cast running the call above has to return without touching castManager, which is
    // null, and must not create one.
    EXPECT_EQ(page->castManager, nullptr);
}

TEST_F(SettingsMenuTest, LanguageMenuChecksTheStoredLanguageAndChangesOnlyOnADifference) {
    UserDefaults& d = UserDefaults::standard();
    d.removeObject("currentLanguage");
    QMenu* lang = submenu(page->buildSetButtonMenu(), "Language");
    ASSERT_NE(lang, nullptr);
    // The places of the entries are fixed too, since the checks and the trigger below pick
    // languages by index.
    ASSERT_EQ(lang->actions().size(), 39);
    EXPECT_EQ(checked(lang), QStringList{"System Default"});
    EXPECT_EQ(lang->actions().at(24)->text(), QString::fromUtf8("Български"));
    EXPECT_EQ(lang->actions().at(26)->text(), QString::fromUtf8("Српски"));

    int changes = 0;
    NotificationCenter::defaultCenter().addObserver(this, QString::fromLatin1(kLanguageChangedNoti),
                                                    [&](const Notification&) { ++changes; });
    lang->actions().at(15)->trigger();  // Deutsch
    EXPECT_EQ(d.stringForKey("currentLanguage"), "de");
    EXPECT_EQ(changes, 1);
    // The change to German has translated the menu as well, so the entry is looked up by its
    // localized title; "Language" would no longer find it.
    lang = submenu(page->buildSetButtonMenu(), QVLocalized("QuorviMenuItem_Language"));
    ASSERT_NE(lang, nullptr);
    EXPECT_EQ(checked(lang), QStringList{"Deutsch"});
    page->changeLanguage("de");
    EXPECT_EQ(changes, 1);  // the stored language again: nothing
    page->setLangFollowSys();
    EXPECT_EQ(changes, 2);
    // Following the system stores an empty string and does not remove the key. The first check
    // tells the two apart, as a missing key could also read as empty.
    EXPECT_TRUE(d.objectForKey("currentLanguage").isValid());
    EXPECT_EQ(d.stringForKey("currentLanguage"), "");
    NotificationCenter::defaultCenter().removeObserver(this);
    LanguageManager::sharedManager().setLanguage("en");
}

// The connected page's language menu and the connect pages' tick the same items for whatever is
// stored, odd values included.
TEST_F(SettingsMenuTest, LanguageMenuTicksAsTheConnectPagesMenuDoes) {
    QWidget connectPage;
    PageSettingsMenu gear(&connectPage, "showViewSetButton");
    // An unknown code ticks nothing, not even the system entry. A stored value that is not a
    // string, here a list, is treated as if nothing were stored.
    const struct {
        QVariant stored;  // invalid: none stored
        QStringList ticked;
    } cases[] = {
        {QVariant(), {"System Default"}},
        {QString(""), {"System Default"}},
        {QString("de"), {"Deutsch"}},
        {QString("xx"), {}},
        {QStringList{"de"}, {"System Default"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.toString().toStdString());
        if (c.stored.isValid()) {
            UserDefaults::standard().setObject("currentLanguage", c.stored);
        } else {
            UserDefaults::standard().removeObject("currentLanguage");
        }
        // Only the stored preference changes in this loop, not the language in LanguageManager, so
        // the title is still English even while "de" is stored.
        QMenu* pageMenu = submenu(page->buildSetButtonMenu(), "Language");
        QMenu* gearMenu = gear.buildMenu()->findChild<QMenu*>("langMenu");
        ASSERT_NE(pageMenu, nullptr);
        ASSERT_NE(gearMenu, nullptr);
        EXPECT_EQ(checked(pageMenu), c.ticked);
        EXPECT_EQ(checked(gearMenu), c.ticked);
    }
}

TEST_F(SettingsMenuTest, SettingsButtonPopsTheMenuUpAndSavesItForALook) {
    Window main;
    main.resize(720, 520);
    // Puts the page into the window, so the button can be clicked where the user would find it and
    // the menu opens from a page on screen.
    main.setContentView(page);
    main.show();
    page->connectSucceed_initExtras();
    ButtonExpand::resetSharedFlags();
    WidgetEvents::click(page->connectSucceed_setButton);
    ASSERT_TRUE(page->setButtonMenu);
    ASSERT_TRUE(waitUntil([&] { return page->setButtonMenu->isVisible(); }));
    EXPECT_FALSE(WidgetEvents::savePicture(page->setButtonMenu, "connected_page_settings_menu").isEmpty());
    QMenu* lang = submenu(page->setButtonMenu, "Language");
    // Opened by hand beside the settings menu, since the picture needs the submenu on screen and
    // no pointer rests on its entry.
    lang->popup(page->setButtonMenu->geometry().topRight());
    EXPECT_FALSE(WidgetEvents::savePicture(lang, "connected_page_language_menu").isEmpty());
    lang->close();
    page->setButtonMenu->close();
}

// The connected page's log export ends with a word on the main window that says where the archive
// is, and so does its failure (a folder stands where the archive goes).
TEST_F(SettingsMenuTest, LogExportEndsWithANoticeOnTheMainWindow) {
    FakeReceiverHttp http(QStringLiteral("127.0.0.4"));
    ASSERT_TRUE(http.isListening());
    // Sends both kinds of receiver request to the fake. The ports are shared by the whole process,
    // so the test sets the usual ones again at its end.
    HttpPort::setPorts(http.port(), http.port());
    FakeReceiverHttp::Response answer;
    answer.body = QByteArray(100, 'L');
    http.setAnswer(QStringLiteral("/remote/logcat?operation=11"), answer);
    DataManage::sharedDataManage().curConnectDevice = receiver("127.0.0.4");
    Window main;
    main.show();
    QuorviGlobal::setOnlyWindow(&main);
    QString archive;
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "blocked" : "exported");
        // Where this export's archive goes (named by the time).
        archive = QDir(Paths::logsDir())
                      .filePath(LogArchive::clientArchiveName(QDateTime::fromMSecsSinceEpoch(clock.epochMs()),
                                                              BundleInfo::bundleName()));
        // The good export runs first and the blocked one second, so the failure notice also has to
        // take the place of an earlier success notice.
        if (blocked) {
            QFile::remove(archive);
            ASSERT_TRUE(QDir().mkpath(archive));
            // A file inside keeps the folder from being removed as an empty one to make way for
            // the archive. It is closed at the end of this block, before the export starts.
            QFile keep(archive + "/keep");
            ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
        }
        // Still set from the pass before. Left as it is, the wait below would end at once, before
        // this export had finished.
        archivePath.clear();
        page->logMenuItemAction();
        ASSERT_TRUE(waitUntil([&] { return !archivePath.isEmpty(); }, 20000));
        EXPECT_EQ(zipped, !blocked);
        const TransientNotice* notice = TransientNotice::of(&main);
        ASSERT_NE(notice, nullptr);
        EXPECT_TRUE(notice->isVisible());
        if (blocked) {
            EXPECT_EQ(notice->text(), "The logs could not be exported.");
        } else {
            EXPECT_TRUE(notice->text().startsWith("The logs were saved as ")) << notice->text().toStdString();
            EXPECT_TRUE(notice->text().contains(archivePath)) << notice->text().toStdString();
        }
        EXPECT_EQ(notice->kind(), blocked ? TransientNotice::Kind::Failed : TransientNotice::Kind::Done);
        // Passes the time after which a notice normally goes away. The failure notice is then
        // gone, while the one with the path is still there until the key press below.
        clock.advance(TransientNotice::kShownMs);
        // The path stays until the user acts.
        EXPECT_EQ(notice->isVisible(), !blocked);
        WidgetEvents::keyPress(&main, Qt::Key_Shift);
        EXPECT_FALSE(notice->isVisible());
    }
    // Removes the folder that stood in for the archive, with the file in it.
    QDir(archive).removeRecursively();
    HttpPort::setPorts(kReceiverSetupHttpPort, kReceiverMaintenanceHttpPort);
}

class LogCollectionTest : public SettingsMenuTest, public ::testing::WithParamInterface<int> {};

TEST_P(LogCollectionTest, ArchiveHoldsTheLogFolderWithTheReceiverLogWhenLongEnough) {
    const int serverLogBytes = GetParam();
    FakeReceiverHttp http(QStringLiteral("127.0.0.4"));
    ASSERT_TRUE(http.isListening());
    HttpPort::setPorts(http.port(), http.port());
    FakeReceiverHttp::Response answer;
    answer.body = QByteArray(serverLogBytes, 'L');
    http.setAnswer(QStringLiteral("/remote/logcat?operation=11"), answer);
    DataManage::sharedDataManage().curConnectDevice = receiver("127.0.0.4");

    const QString folder = Paths::logsDir();
    ASSERT_TRUE(Paths::ensureDir(folder));
    // One log that belongs in the new archive and two leftovers that do not: an earlier client
    // archive and an earlier receiver log. Packing those again would make each export larger than
    // the last.
    for (const char* name : {"Quorvi-2026-12-01.log", "QuorviMacClientLog-2026-12-01-10-00-00.zip", "serverlog-old.zip"}) {
        QFile f(QDir(folder).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    page->logMenuItemAction();
    EXPECT_TRUE(GetingLogsWindowController::sharedGetingLogsWindow().isVisible());
    // The request to the receiver and the packing run in real time, so the limit is generous and
    // the fake clock is not moved.
    ASSERT_TRUE(waitUntil([&] { return !archivePath.isEmpty(); }, 20000));
    EXPECT_TRUE(zipped);
    EXPECT_FALSE(GetingLogsWindowController::sharedGetingLogsWindow().isVisible());
    EXPECT_EQ(opened, QStringList{folder});
    EXPECT_TRUE(QFileInfo(archivePath).fileName().startsWith("QuorviMacClientLog-"));

    bool ok = false;
    const QStringList names = zipcheck::pythonNames(archivePath, &ok);
    ASSERT_TRUE(ok);
    QStringList expected{"Quorvi-2026-12-01.log"};
    QStringList serverLogs = QDir(folder).entryList({"serverlog-*.zip"});
    // The old receiver log matches the pattern too. Finding exactly one file, or none for a short
    // log, shows that the export also deletes serverlog-old.zip from the folder.
    if (serverLogBytes > 512) {
        ASSERT_EQ(serverLogs.size(), 1);
        // The size must match to the byte: the receiver's answer is saved as it came, whatever its
        // length.
        EXPECT_EQ(QFileInfo(QDir(folder).filePath(serverLogs.first())).size(), serverLogBytes);
        expected << serverLogs.first();
    } else {
        EXPECT_TRUE(serverLogs.isEmpty());
    }
    QStringList baseNames;
    // Only the last part of each path is compared, so the folder inside the archive does not
    // matter. An entry for a folder ends in "/" and gives an empty string, which is removed before
    // comparing.
    for (const QString& n : names) baseNames << n.section('/', -1);
    baseNames.removeAll(QString());
    // Both lists are sorted because the order of the entries in the archive is not part of what is
    // checked.
    std::sort(expected.begin(), expected.end());
    std::sort(baseNames.begin(), baseNames.end());
    EXPECT_EQ(baseNames, expected) << names.join(", ").toStdString();
    HttpPort::setPorts(kReceiverSetupHttpPort, kReceiverMaintenanceHttpPort);
}

// The two sides of the limit: a receiver log of 512 bytes is left out and one of 513 bytes is
// packed.
INSTANTIATE_TEST_SUITE_P(ReceiverLogSizes, LogCollectionTest, ::testing::Values(512, 513));

}  // namespace
