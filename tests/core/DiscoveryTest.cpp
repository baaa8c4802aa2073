/*
 * Checks the search for receivers, from probe bytes and reply parsing to sorting, timing and
 * socket handling. A started search sends a probe from the discovery port, stores replies by
 * sender address, and on a separate result tick turns them into sorted records for the caller's
 * block. Fake receivers on loopback addresses answer with real datagrams while timers follow a
 * fake clock, so tests advance time and then wait for traffic. The probe's target address lives in
 * the shared data holder, which the fixture clears before and after each test.
 */
#include "core/DataManage.h"
#include "core/DevicesManager.h"
#include "core/QVAnalysisData.h"
#include "core/QVDeviceCommand.h"

#include "peers/FakeDiscoveryResponder.h"
#include "platform/fake/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QLocale>
#include <QUdpSocket>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Twelve zero bytes, 00 00 00 0E, four zero bytes, "FindTobrixBox:", sixteen zero bytes.
const QByteArray kProbeBytes = QByteArray::fromHex(
    "000000000000000000000000"
    "0000000e"
    "00000000"
    "46696e64546f62726978426f783a"
    "00000000000000000000000000000000");

// One call of the result block. The status starts at -1, which differs from the values the tests
// expect: 0 with a receiver listed, 1 with none and no network, 2 with none while on a network.
struct Tick {
    QStringList names;
    qint64 status = -1;
    qint64 atMs = 0;
};

// Keeps the order of the list, so comparing names also checks the sorting.
QStringList namesOf(const QList<DevicePtr>& devices) {
    QStringList names;
    for (const DevicePtr& d : devices) names << d->mDevicename;
    return names;
}

// Sends a marker to the receiver and waits until it has been recorded: every datagram this
// thread sent before it over loopback has arrived by then (to show that none came).
void untilMarkerArrives(FakeDiscoveryResponder& receiver, const std::function<void(const QByteArray&)>& send) {
    // Counts on through the whole process, so an earlier marker can never be taken for the one
    // being waited for.
    static int markers = 0;
    const QByteArray marker = "marker " + QByteArray::number(++markers);
    send(marker);
    ASSERT_TRUE(waitUntil([&] { return !receiver.received().isEmpty() && receiver.received().last().data == marker; }));
}

// The marker goes from the discovery socket itself, behind its probes.
void untilProbesArrive(FakeDiscoveryResponder& receiver, QVDeviceCommand& cmd) {
    // Call this only while discovery has a socket; after a stop there is none to send the marker
    // from.
    ASSERT_NE(cmd.udpSocket(), nullptr);
    untilMarkerArrives(receiver, [&](const QByteArray& m) { cmd.udpSocket()->sendData(m, receiver.address(), receiver.port(), 0); });
}

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        clock.install();
        // An address left by an earlier test would otherwise still be in the shared holder.
        DataManage::sharedDataManage().boardcastIp = QString();
        // Each test gets a port found to be unused, so the tests do not depend on the real
        // discovery port being free.
        port = FakeDiscoveryResponder::unusedUdpPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override { DataManage::sharedDataManage().boardcastIp = QString(); }

    // Probes go to one loopback address: loopback carries no broadcast, so the "broadcast
    // address" the network reports is the fake receiver's own address.
    static HostNetworkFacts loopbackFacts(const QString& destination, bool wifi) {
        // The lambdas hold copies of the arguments, because the facts are used long after this
        // function has returned.
        HostNetworkFacts f;
        f.broadcastAddress = [destination] { return destination; };
        f.connectedToWiFi = [wifi] { return wifi; };
        return f;
    }

    // Only the pointer is kept, so the vector has to outlive the search; the tests declare it
    // before the command object. Times come from the fake clock and can be compared to the exact
    // millisecond.
    QVDeviceCommand::DeviceListBlock recordInto(std::vector<Tick>* ticks) {
        return [this, ticks](const QList<DevicePtr>& devices, qint64 status) {
            ticks->push_back({namesOf(devices), status, clock.monotonicMs()});
        };
    }

    // Advances the fake clock and lets real loopback traffic arrive.
    void advanceAndSettle(qint64 ms, const std::function<bool()>& until = {}) {
        // Due timers run inside this call, but their datagrams still need real time. Pass a
        // condition when the next check depends on traffic; without one the function returns at
        // once.
        clock.advance(ms);
        if (until) {
            EXPECT_TRUE(waitUntil(until)) << "at " << clock.monotonicMs() << " ms";
        }
    }

    FakeClock clock;
    quint16 port = 0;
};

}  // namespace

TEST(DiscoveryProbe, BytesAreExactlyTheFiftyOfTheProtocol) {
    // 12 + 4 + 4 + 14 + 16 bytes make the 50.
    EXPECT_EQ(kProbeBytes.size(), 50);
    EXPECT_EQ(QVDeviceCommand::discoveryProbe(), kProbeBytes);
    // The probe is built in two places, and both must give the same bytes.
    EXPECT_EQ(DevicesManager().buildSearchDevicesMessage(), kProbeBytes);

    char buffer[8] = {};
    // Four bytes go in at offset 2, highest first, and the two bytes on each side stay zero. A0
    // and FF have their top bit set, so a sign that leaked into a neighbouring byte would show.
    int2ByteArray(buffer, 2, 0x0102A0FFu);
    EXPECT_EQ(QByteArray(buffer, 8), QByteArray::fromHex("00000102a0ff0000"));
}

// A character that is no hex digit does not end the number: "1-" and "1g" are both expected as
// 0x11, as if the digit before were repeated, while "g" with nothing before it gives 0. Longer
// text keeps its last eight digits, so "123456789" gives 0x23456789, and the result is a signed
// 32-bit value.
TEST(DiscoveryReply, HexFieldsFollowTheReceiversRule) {
    struct Case {
        const char* text;
        qint32 expected;
    };
    const std::vector<Case> cases = {
        {"1A", 26}, {"1a", 26}, {"1-", 17}, {"1g", 0x11}, {"00100140", 0x100140},
        {"ffffffff", -1}, {"80000000", qint32(0x80000000u)}, {"", 0}, {"g", 0}, {"123456789", 0x23456789},
    };
    for (const Case& c : cases) EXPECT_EQ(hexStr2Int(c.text), c.expected) << c.text;
    EXPECT_EQ(hexStr2Int(nullptr), 0);
}

TEST(DiscoveryReply, RepliesBecomeRecordsInInputOrder) {
    const QByteArray notUtf8("x:Bad\xff\xfe:8121");
    // Four of these ten make no record: the one with two fields, the two that mention
    // ZanthBox516Pro (as the name, and at the start of the first field), and the one that is not
    // valid UTF-8. The other six keep their order, so devices[1] is the reply from 10.0.0.7.
    const QList<QPair<QString, QByteArray>> replies = {
        {"10.0.0.5", "anything:Room 1:8121"},
        {"10.0.0.6", "x:Two fields"},
        {"10.0.0.7", "x:Hall:8121:a:b:00100140:1e"},
        {"10.0.0.8", "x:ZanthBox516Pro:8121"},
        {"10.0.0.9", "ZanthBox516Pro-x:Other:1"},
        {"10.0.0.10", notUtf8},
        {"10.0.0.11", "x:Odd:80abc:a:b:1g"},
        {"10.0.0.12", "x:Neg:-3:a:b:ffffffff:"},
        {"10.0.0.13", QString::fromUtf8("x:Bäder:9:a:b:\u00e41").toUtf8()},
        {"10.0.0.14", "::"},
    };
    const QList<DevicePtr> devices = QVAnalysisData::deviceListInfo(replies);
    ASSERT_EQ(devices.size(), 6);

    // The second field is the name and the third the port. The address comes from the pair's first
    // half, and the fields this reply lacks leave 0.
    EXPECT_EQ(devices[0]->mDevicename, "Room 1");
    EXPECT_EQ(devices[0]->mHostIp, "10.0.0.5");
    EXPECT_EQ(devices[0]->mPort, 8121);
    EXPECT_EQ(devices[0]->mServer_features, 0);
    EXPECT_EQ(devices[0]->mFps, 0);

    EXPECT_EQ(devices[1]->mDevicename, "Hall");
    // Sixth and seventh fields are both read as hex, so "1e" gives 30.
    EXPECT_EQ(devices[1]->mServer_features, 0x100140);
    EXPECT_EQ(devices[1]->mFps, 0x1e);

    EXPECT_EQ(devices[2]->mDevicename, "Odd");
    EXPECT_EQ(devices[2]->mPort, 80);  // the leading integer only
    EXPECT_EQ(devices[2]->mServer_features, 0x11);

    EXPECT_EQ(devices[3]->mDevicename, "Neg");
    EXPECT_EQ(devices[3]->mPort, -3);
    EXPECT_EQ(devices[3]->mServer_features, -1);  // widened with its sign
    EXPECT_EQ(devices[3]->mFps, 0);               // empty seventh field

    EXPECT_EQ(devices[4]->mDevicename, QString::fromUtf8("Bäder"));
    EXPECT_EQ(devices[4]->mServer_features, 0);  // not ASCII: no value

    // "::" splits into three empty fields. Three are enough for a record, and an empty name does
    // not rule it out.
    EXPECT_EQ(devices[5]->mDevicename, "");
    EXPECT_EQ(devices[5]->mHostIp, "10.0.0.14");
    EXPECT_FALSE(devices[0]->isConnect);
}

TEST(DiscoveryReply, SortingFollowsTheUsersLocale) {
    // The default locale belongs to the whole process, so it is kept here and put back once the
    // second sort is done.
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QList<DevicePtr> devices;
    for (const char* name : {"Zimmer", "apple", "\xc3\x84rger", "Apple", "b"}) {
        auto d = std::make_shared<Device>();
        d->mDevicename = QString::fromUtf8(name);
        devices << d;
    }
    QVDeviceCommand::localSort(devices);
    // Code-unit order would put "Zimmer" first and "Ärger" last.
    EXPECT_EQ(namesOf(devices), (QStringList{"apple", "Apple", QString::fromUtf8("\xc3\x84rger"), "b", "Zimmer"}));

    // Swedish sorts Ä after Z.
    QLocale::setDefault(QLocale(QLocale::Swedish, QLocale::Sweden));
    QVDeviceCommand::localSort(devices);
    QLocale::setDefault(saved);
    EXPECT_EQ(namesOf(devices), (QStringList{"apple", "Apple", "b", "Zimmer", QString::fromUtf8("\xc3\x84rger")}));
}

TEST_F(Discovery, BroadcastAddressRules) {
    struct Case {
        bool hotspot;
        QString ownAddress;
        QString broadcast;
        QString expected;
    };
    const std::vector<Case> cases = {
        {true, "192.168.2.1", "10.0.0.255", "192.168.2.15"},
        {true, "192.168.2", "10.0.0.255", "255.255.255.255"},
        {true, QString(), "10.0.0.255", "255.255.255.255"},
        {false, "192.168.2.1", "192.168.1.255", "192.168.1.255"},
        {false, "192.168.2.1", QString(), "255.255.255.255"},
    };
    for (const Case& c : cases) {
        HostNetworkFacts f;
        f.hotspotOpen = [c] { return c.hotspot; };
        f.deviceIPv4Address = [c] { return c.ownAddress; };
        f.broadcastAddress = [c] { return c.broadcast; };
        QVDeviceCommand cmd(port, f);
        EXPECT_EQ(cmd.reflushBoardCastIp(), c.expected);
        // The result is returned and also left in the shared holder, so both are compared.
        EXPECT_EQ(DataManage::sharedDataManage().boardcastIp, c.expected);
    }
}

TEST_F(Discovery, ProbesAndRepliesCrossLoopbackAndSlowDownAfterTheFirstReply) {
    FakeDiscoveryResponder receiver("127.0.0.2", port);
    ASSERT_TRUE(receiver.isListening());
    receiver.setReplyFields({"TBX", "Room 1", "8121"});
    std::vector<Tick> ticks;
    QVDeviceCommand cmd(port, loopbackFacts("127.0.0.2", true));

    cmd.getDeviceList(recordInto(&ticks));
    // The first probe goes out at once, from the bound discovery port.
    ASSERT_TRUE(waitUntil([&] { return receiver.probeCount() == 1; }));
    EXPECT_EQ(receiver.received().first().data, kProbeBytes);
    EXPECT_EQ(receiver.received().first().fromPort, port);
    EXPECT_EQ(DataManage::sharedDataManage().boardcastIp, "127.0.0.2");
    EXPECT_TRUE(cmd.isBindPort());
    EXPECT_TRUE(cmd.bindPortSuc());
    EXPECT_EQ(cmd.udpCommand(), 1);

    ASSERT_TRUE(waitUntil([&] { return cmd.replyCount() == 1; }));
    // The first reply slows the probes to one in 5 s. The results stay at 0.6 s until one has been
    // delivered, so the first list does not have to wait.
    EXPECT_EQ(cmd.getDevlistTimer(), 5.0);
    EXPECT_EQ(cmd.analysisDataTimer(), 0.6);

    // The result tick at 0.6 s reports the receiver and slows the results to 5 s.
    advanceAndSettle(600);
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].names, QStringList{"Room 1"});
    EXPECT_EQ(ticks[0].status, 0);
    EXPECT_EQ(cmd.analysisDataTimer(), 5.0);

    // No probe and no result until 5 s after the reply (probes) and after the tick (results).
    advanceAndSettle(4300);  // t = 4.9 s
    // An early probe would arrive ahead of the marker, which is what makes the unchanged count
    // below mean something.
    untilProbesArrive(receiver, cmd);
    EXPECT_EQ(receiver.probeCount(), 1);
    EXPECT_EQ(ticks.size(), 1u);
    advanceAndSettle(100, [&] { return receiver.probeCount() == 2; });  // t = 5.0 s
    advanceAndSettle(600);                                                // t = 5.6 s
    ASSERT_EQ(ticks.size(), 2u);
    // 600 ms for the first result plus the slower 5000 ms. The probes run 600 ms ahead because
    // their interval changed when the reply came, at 0.
    EXPECT_EQ(ticks[1].atMs, 5600);

    cmd.stopGetDeviceList();
}

TEST_F(Discovery, ARecordCarriesTheReplysFieldsAndTheSendersAddress) {
    FakeDiscoveryResponder receiver("127.0.0.2", port);
    receiver.setReplyFields({"TBX", "Room 1", "8121"});
    QList<DevicePtr> last;
    QVDeviceCommand cmd(port, loopbackFacts("127.0.0.2", true));
    cmd.getDeviceList([&](const QList<DevicePtr>& devices, qint64) { last = devices; });
    ASSERT_TRUE(waitUntil([&] { return cmd.replyCount() == 1; }));
    clock.advance(600);
    ASSERT_EQ(last.size(), 1);
    EXPECT_EQ(last[0]->mDevicename, "Room 1");
    // The reply text holds no address; this one is the sender of the datagram.
    EXPECT_EQ(last[0]->mHostIp, "127.0.0.2");
    EXPECT_EQ(last[0]->mPort, 8121);
    // Three fields were sent, so the values read from the sixth and seventh stay 0.
    EXPECT_EQ(last[0]->mServer_features, 0);
    EXPECT_EQ(last[0]->mFps, 0);
    cmd.stopGetDeviceList();
}

TEST_F(Discovery, WithoutRepliesProbesAndResultsComeEveryPointSixSeconds) {
    FakeDiscoveryResponder receiver("127.0.0.3", port);
    receiver.setSilent(true);
    std::vector<Tick> ticks;
    QVDeviceCommand cmd(port, loopbackFacts("127.0.0.3", false));
    cmd.getDeviceList(recordInto(&ticks));
    ASSERT_TRUE(waitUntil([&] { return receiver.probeCount() == 1; }));
    for (int i = 1; i <= 3; ++i) {
        // One probe went out at the start, so i intervals make i + 1.
        advanceAndSettle(600, [&] { return receiver.probeCount() == i + 1; });
    }
    ASSERT_EQ(ticks.size(), 3u);
    for (size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_EQ(ticks[i].atMs, qint64(600 * (i + 1)));
        EXPECT_TRUE(ticks[i].names.isEmpty());
        EXPECT_EQ(ticks[i].status, 1) << "no receiver and no network";
    }
    // Nothing answered, so neither interval was slowed.
    EXPECT_EQ(cmd.getDevlistTimer(), 0.6);
    EXPECT_EQ(cmd.analysisDataTimer(), 0.6);
    cmd.stopGetDeviceList();
}

TEST_F(Discovery, AReceiverThatFallsSilentDisappearsSixteenSecondsAfterItsLastReply) {
    FakeDiscoveryResponder receiver("127.0.0.2", port);
    receiver.setReplyFields({"TBX", "Room 1", "8121"});
    std::vector<Tick> ticks;
    QVDeviceCommand cmd(port, loopbackFacts("127.0.0.2", true));
    cmd.getDeviceList(recordInto(&ticks));
    ASSERT_TRUE(waitUntil([&] { return cmd.replyCount() == 1; }));  // last reply at t = 0
    // The next probe is not due before 5 s, so no second reply can slip in and move the time of
    // the last one.
    receiver.setSilent(true);

    // Result ticks at 0.6, 5.6, 10.6, 15.6 still list it; the one at 20.6 s does not.
    for (qint64 t : {600, 5000, 5000, 5000}) {
        advanceAndSettle(t);
        // Waits until this step's probes are in, so the receiver's count is complete before the
        // clock moves on.
        untilProbesArrive(receiver, cmd);
    }
    ASSERT_EQ(ticks.size(), 4u);
    EXPECT_EQ(ticks.back().atMs, 15600);
    EXPECT_EQ(ticks.back().names, QStringList{"Room 1"});
    advanceAndSettle(5000);
    ASSERT_EQ(ticks.size(), 5u);
    EXPECT_EQ(ticks.back().atMs, 20600);
    EXPECT_TRUE(ticks.back().names.isEmpty());
    EXPECT_EQ(ticks.back().status, 2) << "none found while on a network";
    // The silent receiver has left the store as well, not just the list given to the block.
    EXPECT_EQ(cmd.replyCount(), 0);
    // The probes due at 0, 5, 10 and 15 s already make four.
    EXPECT_GE(receiver.probeCount(), 4);  // it kept being asked
    cmd.stopGetDeviceList();
}

TEST_F(Discovery, OneEntryPerSenderHoldsTheLatestReplyAndSeveralReceiversAreSorted) {
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    FakeDiscoveryResponder first("127.0.0.2", port);
    // The probes go to the first receiver's address alone, so this one has to be told to send its
    // reply.
    FakeDiscoveryResponder second("127.0.0.3", port);
    first.setReplyFields({"TBX", "zeta", "8121"});
    // The two empty fields hold their places, so that the last value is the sixth field.
    second.setReplyFields({"TBX", "Alpha", "8121", "", "", "00100341"});
    std::vector<Tick> ticks;
    QList<DevicePtr> last;
    QVDeviceCommand cmd(port, loopbackFacts("127.0.0.2", true));
    cmd.getDeviceList([&](const QList<DevicePtr>& devices, qint64 status) {
        last = devices;
        ticks.push_back({namesOf(devices), status, clock.monotonicMs()});
    });
    ASSERT_TRUE(waitUntil([&] { return cmd.replyCount() == 1; }));
    // The second receiver answers as it would answer a broadcast: to the discovery port, which
    // only a bound socket receives.
    second.sendReplyTo(QHostAddress("127.0.0.1"), port);
    ASSERT_TRUE(waitUntil([&] { return cmd.replyCount() == 2; }));

    clock.advance(600);
    ASSERT_EQ(ticks.size(), 1u);
    // "zeta" was stored first and still comes second: the list follows the names, not the arrival.
    EXPECT_EQ(ticks[0].names, (QStringList{"Alpha", "zeta"}));
    EXPECT_EQ(last[0]->mHostIp, "127.0.0.3");
    EXPECT_EQ(last[0]->mServer_features, 0x100341);

    // The first receiver is renamed; its next reply replaces its entry.
    first.setReplyFields({"TBX", "Beta", "8121"});
    // 600 + 4400 ms reaches t = 5.0 s, when the next probe is due. The fake's own count shows that
    // the renamed reply was sent, not that it was read.
    advanceAndSettle(4400, [&] { return first.probeCount() == 2 && first.replyCount() == 2; });
    // A third receiver answers after it: once its entry is there, the renamed reply is read too.
    FakeDiscoveryResponder third("127.0.0.4", port);
    third.setReplyFields({"TBX", "Gamma", "8121"});
    third.sendReplyTo(QHostAddress("127.0.0.1"), port);
    ASSERT_TRUE(waitUntil([&] { return cmd.replyCount() == 3; }));
    advanceAndSettle(600);
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[1].names, (QStringList{"Alpha", "Beta", "Gamma"}));
    // Three senders, three entries: the rename replaced one and did not add a fourth.
    EXPECT_EQ(cmd.replyCount(), 3);
    QLocale::setDefault(saved);
    cmd.stopGetDeviceList();
}

TEST_F(Discovery, StopReleasesThePortAndEndsTheTicks) {
    FakeDiscoveryResponder receiver("127.0.0.2", port);
    std::vector<Tick> ticks;
    QVDeviceCommand cmd(port, loopbackFacts("127.0.0.2", true));
    cmd.getDeviceList(recordInto(&ticks));
    ASSERT_TRUE(waitUntil([&] { return cmd.replyCount() == 1; }));
    cmd.stopGetDeviceList();
    EXPECT_EQ(cmd.udpSocket(), nullptr);
    EXPECT_FALSE(cmd.isBindPort());
    EXPECT_EQ(cmd.replyCount(), 0);
    // Stopping does not take this back to 0, the value it has before any start.
    EXPECT_EQ(cmd.udpCommand(), 1);
    // Six times the slow interval, so a timer left behind would have fired.
    clock.advance(30000);
    // A probe would have made a socket again.
    EXPECT_EQ(cmd.udpSocket(), nullptr);
    QUdpSocket marker;
    // The search has no socket left to send from, so the marker comes from one of its own.
    untilMarkerArrives(receiver, [&](const QByteArray& m) { marker.writeDatagram(m, QHostAddress(receiver.address()), port); });
    EXPECT_TRUE(ticks.empty());
    EXPECT_EQ(receiver.probeCount(), 1);

    // The port is free again (an exclusive bind beside the fake's address succeeds), and a new
    // start binds a new socket to it.
    {
        QUdpSocket exclusive;
        // This bind would fail if the search still held the port. The scope then closes the
        // socket, so that the restart can have it.
        ASSERT_TRUE(exclusive.bind(QHostAddress("127.0.0.1"), port, QUdpSocket::DontShareAddress));
    }
    cmd.getDeviceList({});  // keeps the earlier block
    ASSERT_NE(cmd.udpSocket(), nullptr);
    EXPECT_EQ(cmd.udpSocket()->localPort(), port);
    EXPECT_TRUE(cmd.bindPortSuc());
    // The reply before the stop had slowed the probes to 5 s; a new start returns to the fast
    // interval.
    EXPECT_EQ(cmd.getDevlistTimer(), 0.6);
    ASSERT_TRUE(waitUntil([&] { return cmd.replyCount() == 1; }));
    clock.advance(600);
    ASSERT_EQ(ticks.size(), 1u);
    // Counted from the restart at 30000 ms, and recorded through the block given to the first
    // start.
    EXPECT_EQ(ticks[0].atMs, 30600);
    cmd.stopGetDeviceList();
}

TEST_F(Discovery, ABlockThatStopsDiscoveryIsCalledNoMore) {
    FakeDiscoveryResponder receiver("127.0.0.2", port);
    int calls = 0;
    QVDeviceCommand cmd(port, loopbackFacts("127.0.0.2", true));
    // The block ends the search from inside the result tick that is calling it, so that tick must
    // not set up its next run once the block returns.
    cmd.getDeviceList([&](const QList<DevicePtr>&, qint64) {
        ++calls;
        cmd.stopGetDeviceList();
    });
    // The result tick comes with or without a reply, so there is no traffic to wait for.
    clock.advance(600);
    clock.advance(20000);
    EXPECT_EQ(calls, 1);
    // Neither the probe timer nor the result timer may be left on the clock.
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST_F(Discovery, BindRules) {
    // Another program holds the port exclusively: the bind fails, and discovery goes on from a
    // port the system picks without trying again on every probe.
    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, port, QUdpSocket::DontShareAddress));
    QVDeviceCommand cmd(port, loopbackFacts("127.0.0.4", true));
    cmd.getDeviceList({});
    // The two flags differ: the first says that a bind was tried, the second that it worked. The
    // first staying true is what keeps later probes from trying again.
    EXPECT_TRUE(cmd.isBindPort());
    EXPECT_FALSE(cmd.bindPortSuc());
    // Lets another probe go out, after which both flags must be unchanged.
    clock.advance(600);
    EXPECT_TRUE(cmd.isBindPort());
    EXPECT_FALSE(cmd.bindPortSuc());
    ASSERT_NE(cmd.udpSocket(), nullptr);
    EXPECT_NE(cmd.udpSocket()->localPort(), port);
    cmd.stopGetDeviceList();
    // Frees the port, so that the bind in the last start can succeed.
    holder.close();

    // Re-binding without a socket fails; the next start makes a socket and binds it.
    cmd.reMonitoringPort();
    EXPECT_TRUE(cmd.isBindPort());
    EXPECT_FALSE(cmd.bindPortSuc());
    cmd.getDeviceList({});
    ASSERT_NE(cmd.udpSocket(), nullptr);
    EXPECT_EQ(cmd.udpSocket()->localPort(), port);
    EXPECT_TRUE(cmd.bindPortSuc());

    cmd.stopGetDeviceList();
}

TEST_F(Discovery, EachNetworkChangeTakesThePortAgainOnANewSocket) {
    FakeDiscoveryResponder receiver("127.0.0.2", port);
    QVDeviceCommand cmd(port, loopbackFacts("127.0.0.2", true));
    cmd.getDeviceList({});
    ASSERT_TRUE(waitUntil([&] { return receiver.probeCount() == 1 && cmd.replyCount() == 1; }));

    for (int change = 1; change <= 2; ++change) {
        SCOPED_TRACE(change);
        // A new capture for each pass, so a log line from the first change cannot satisfy the
        // second.
        LogCapture log;
        // Kept for comparison only; the old socket must not be used after the port is taken again.
        const AsyncUdpSocket* before = cmd.udpSocket();
        cmd.reMonitoringPort();
        EXPECT_FALSE(log.contains("more than once"));
        EXPECT_TRUE(log.contains("monitoringPort suc"));
        EXPECT_TRUE(cmd.isBindPort());
        EXPECT_TRUE(cmd.bindPortSuc());
        ASSERT_NE(cmd.udpSocket(), nullptr);
        EXPECT_NE(cmd.udpSocket(), before);
        EXPECT_EQ(cmd.udpSocket()->localPort(), port);
        // Discovery runs on over the new socket: its probes leave from the port, and a receiver
        // that answers to the port is heard.
        advanceAndSettle(5000, [&] { return receiver.probeCount() == change + 1; });
        EXPECT_EQ(receiver.received().last().fromPort, port);
        FakeDiscoveryResponder other(QStringLiteral("127.0.0.%1").arg(2 + change), port);
        other.sendReplyTo(QHostAddress("127.0.0.1"), port);
        ASSERT_TRUE(waitUntil([&] { return cmd.replyCount() == 1 + change; }));
    }
    cmd.stopGetDeviceList();
}

TEST_F(Discovery, ASocketTheSystemClosesIsMadeAgainByTheNextProbe) {
    FakeDiscoveryResponder receiver("127.0.0.2", port);
    receiver.setSilent(true);
    QVDeviceCommand cmd(port, loopbackFacts("127.0.0.2", true));
    cmd.getDeviceList({});
    ASSERT_TRUE(waitUntil([&] { return receiver.probeCount() == 1; }));
    // Calls the close callback by hand, as if the system had ended the socket while the search was
    // running.
    cmd.udpSocketDidClose(cmd.udpSocket(), Error{"AsyncUdpSocketErrorDomain", 4, "closed"});
    EXPECT_EQ(cmd.udpSocket(), nullptr);
    // The receiver is silent, so the next probe is still due after 0.6 s. It has to make the
    // socket and bind it before it can send.
    advanceAndSettle(600, [&] { return receiver.probeCount() == 2; });
    ASSERT_NE(cmd.udpSocket(), nullptr);
    EXPECT_EQ(cmd.udpSocket()->localPort(), port);
    EXPECT_EQ(receiver.received().last().fromPort, port);
    cmd.stopGetDeviceList();
}

TEST_F(Discovery, RepliesBeforeTheFirstStartAreNeitherStoredNorStartProbing) {
    QVDeviceCommand cmd(port, loopbackFacts("127.0.0.2", true));
    // The socket exists from construction on, so data can reach the object before any search was
    // asked for.
    ASSERT_NE(cmd.udpSocket(), nullptr);
    cmd.udpSocketDidReceiveData(cmd.udpSocket(), "x:Early:8121", QHostAddress("127.0.0.2"), port);
    EXPECT_EQ(cmd.udpCommand(), 0);
    EXPECT_EQ(cmd.replyCount(), 0);
    EXPECT_EQ(cmd.getDevlistTimer(), 0.6);
    // Had the reply set anything going, a timer would be waiting on the clock.
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST_F(Discovery, RepliesFromSendersThatAreNoIPv4AddressOrNoUtf8AreDropped) {
    FakeDiscoveryResponder receiver("127.0.0.2", port);
    // Keeps real replies out, so the counts below come from the datagrams handed in by hand.
    receiver.setSilent(true);
    QVDeviceCommand cmd(port, loopbackFacts("127.0.0.2", true));
    cmd.getDeviceList({});
    AsyncUdpSocket* sock = cmd.udpSocket();
    cmd.udpSocketDidReceiveData(sock, "x:V6:1", QHostAddress("fe80::1"), port);
    // C3 opens a two-byte UTF-8 sequence and "(" cannot complete it, so the text is invalid
    // although its sender is a proper IPv4 address.
    cmd.udpSocketDidReceiveData(sock, QByteArray("x:\xc3(:1", 6), QHostAddress("10.1.1.1"), port);
    EXPECT_EQ(cmd.replyCount(), 0);
    // An IPv4 address in its IPv6-mapped form counts as IPv4 and is kept as plain 10.1.1.2.
    cmd.udpSocketDidReceiveData(sock, "x:Mapped:1", QHostAddress("::ffff:10.1.1.2"), port);
    EXPECT_EQ(cmd.replyCount(), 1);
    QList<DevicePtr> last;
    cmd.getDeviceList([&](const QList<DevicePtr>& d, qint64) { last = d; });
    // Handed in again after the second start, on whatever socket is current, so the check does not
    // depend on what that start kept. The same sender fills one entry either way.
    cmd.udpSocketDidReceiveData(cmd.udpSocket(), "x:Mapped:1", QHostAddress("::ffff:10.1.1.2"), port);
    // Stored, but two fields make no record.
    cmd.udpSocketDidReceiveData(cmd.udpSocket(), "x:Short", QHostAddress("10.1.1.3"), port);
    EXPECT_EQ(cmd.replyCount(), 2);
    clock.advance(600);
    ASSERT_EQ(last.size(), 1);
    EXPECT_EQ(last[0]->mHostIp, "10.1.1.2");
    cmd.stopGetDeviceList();
}

TEST(DevicesManager, ReportsOnlyWhatAnAttachedSocketWouldDeliver) {
    DevicesManager manager;
    std::vector<DevicePtr> reports;
    manager.StartSearch([&](const DevicePtr& d) { reports.push_back(d); });
    EXPECT_FALSE(manager.req_stop);
    EXPECT_TRUE(reports.empty()) << "it sends no probe of its own";

    // The call returns false for this reply too, although it is the one that gets reported, so the
    // return value says nothing about delivery.
    EXPECT_FALSE(manager.onUdpSocketDidReceiveData("x:ZanthBox516Pro:8121:a:b:100", 100, "10.0.0.5"));
    // Same form of reply, but with 7 in place of 100 as the second argument, and it is not
    // reported.
    EXPECT_FALSE(manager.onUdpSocketDidReceiveData("x:Room:8121", 7, "10.0.0.5"));
    // An address with three parts is refused, and in the next line a reply with two fields.
    EXPECT_FALSE(manager.onUdpSocketDidReceiveData("x:Room:8121", 100, "10.0.0"));
    EXPECT_FALSE(manager.onUdpSocketDidReceiveData("x:Short", 100, "10.0.0.6"));
    manager.PauseSearch();
    // Replies that come during a pause are lost, not held back: after resuming there is still one
    // report.
    EXPECT_FALSE(manager.onUdpSocketDidReceiveData("x:Paused:8121", 100, "10.0.0.7"));
    manager.ResumeSearch();
    EXPECT_FALSE(manager.req_pause);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]->mDevicename, "ZanthBox516Pro");  // no model filter here
    EXPECT_EQ(reports[0]->mHostIp, "10.0.0.5");
    EXPECT_EQ(reports[0]->mServer_features, 0x100);
    manager.StopSearch();
    EXPECT_TRUE(manager.req_stop);
    EXPECT_EQ(&DevicesManager::defaultManager(), &DevicesManager::defaultManager());
}

TEST(DiscoveryShared, OneObjectPerProcess) {
    EXPECT_EQ(&QVDeviceCommand::sharedQVDeviceCommand(), &QVDeviceCommand::sharedQVDeviceCommand());
    // The tests above pass in a port of their own; the shared object uses the fixed one.
    EXPECT_EQ(QVDeviceCommand::sharedQVDeviceCommand().discoveryPort(), kDiscoveryPort);
    // Still 0 because the tests here start searches on their own objects, never on the shared one.
    EXPECT_EQ(QVDeviceCommand::sharedQVDeviceCommand().udpCommand(), 0);
}
