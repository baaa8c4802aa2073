/*
 * Checks the echo client in two ways: its checksum and request bytes as pure functions, and its
 * sending, replies and time-outs against the real loopback interface. Periods and time-outs run on
 * a FakeClock and pass only when a test advances it, while replies arrive through a real socket
 * and need the event loop, which waitUntil runs. EchoLog turns the client's callbacks into strings
 * that the tests look up. Where no ICMP socket can be opened, the loopback tests are skipped.
 */
#include "platform/fake/FakeClock.h"
#include "support/IcmpEchoClient.h"
#include "support/TestSupport.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace {

// Keeps the callbacks in the order they came, each as a word and its sequence number, so "timeout
// 0" and "reply 0" can be told apart by exact match. A round trip is stored just for an expected
// reply.
struct EchoLog : IcmpEchoDelegate {
    QStringList events;
    QList<double> roundTrips;
    void echoClientDidFail(const QString& error) override { events << "fail " + error; }
    void echoDidSend(quint16 seq) override { events << QStringLiteral("sent %1").arg(seq); }
    void echoDidFailToSend(quint16 seq, const QString&) override { events << QStringLiteral("not sent %1").arg(seq); }
    void echoDidTimeout(quint16 seq) override { events << QStringLiteral("timeout %1").arg(seq); }
    void echoDidReceiveReply(quint16 seq, double rtt) override {
        events << QStringLiteral("reply %1").arg(seq);
        roundTrips << rtt;
    }
    void echoDidReceiveUnexpectedReply(quint16 seq) override { events << QStringLiteral("unexpected %1").arg(seq); }
    bool has(const QString& e) const { return events.contains(e); }
};

TEST(IcmpEchoClient, ChecksumFollowsTheInternetChecksum) {
    // The worked example of the Internet checksum: the sum 0xddf2, complemented.
    EXPECT_EQ(IcmpEchoClient::checksum(QByteArray::fromHex("0001f203f4f5f6f7")), 0x220d);
    // An odd length pads the last byte with a zero.
    EXPECT_EQ(IcmpEchoClient::checksum(QByteArray::fromHex("0001f203f4f5f6")), 0x2304);
    // A request carries its own checksum: summed again it gives zero.
    const QByteArray request = IcmpEchoClient::echoRequest(0x1234, 7, QByteArrayLiteral("payload!x"));
    // The 9-byte payload makes the packet 17 bytes long, so the zero padding of an odd length is
    // covered here as well.
    EXPECT_EQ(IcmpEchoClient::checksum(request), 0);
    EXPECT_EQ(quint8(request[0]), 8);
    // Identifier 0x1234, then sequence number 7, both with the high byte first.
    EXPECT_EQ(request.mid(4, 4), QByteArray::fromHex("12340007"));
}

TEST(IcmpEchoClient, RefusesWhatIsNoIpv4Address) {
    EchoLog log;
    IcmpEchoClient client(&log);
    client.setHostName(QStringLiteral("receiver.local"));
    QString why;
    EXPECT_FALSE(client.setUp(&why));
    EXPECT_TRUE(why.contains("no IPv4 address")) << why.toStdString();
    // Pinging after a failed setUp does nothing: no request is sent and the delegate hears of no
    // failure, as the reason was already given through `why`.
    client.startPinging();
    EXPECT_TRUE(log.events.isEmpty());
}

class IcmpEchoLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the client starts any timing, so that its periods and time-outs follow
        // this clock.
        clock.install();
        client.setHostName(QStringLiteral("127.0.0.1"));
        client.setTimeout(3.0);
        // Shorter than the time-out, so several requests can be waiting at once; a test that needs
        // a single one sets a longer period.
        client.setPingPeriod(0.9);
        QString why;
        // A skip in SetUp also keeps the test body from running, so the tests can rely on an open
        // socket.
        if (!client.setUp(&why)) GTEST_SKIP() << "no ICMP socket can be opened on this machine: " << why.toStdString();
    }

    FakeClock clock;
    // Declared before the client, which holds a pointer to it: members are destroyed in reverse
    // order, so the log outlives the client.
    EchoLog log;
    IcmpEchoClient client{&log};
};

TEST_F(IcmpEchoLoopback, RealEchoToLoopbackIsAnswered) {
    client.startPinging();
    // The first request goes out within startPinging itself, without waiting for a period, and is
    // numbered 0.
    EXPECT_TRUE(log.has("sent 0"));
    ASSERT_TRUE(waitUntil([&] { return log.has("reply 0"); })) << log.events.join(", ").toStdString();
    ASSERT_EQ(log.roundTrips.size(), 1);
    EXPECT_GE(log.roundTrips.first(), 0.0);
    // The answered request never times out.
    clock.advance(3000);
    EXPECT_FALSE(log.has("timeout 0"));
}

TEST_F(IcmpEchoLoopback, SendsEveryPeriodUntilStopped) {
    client.startPinging();
    // One millisecond short of the 0.9 s period; the next step reaches it exactly.
    clock.advance(899);
    EXPECT_FALSE(log.has("sent 1"));
    clock.advance(1);
    EXPECT_TRUE(log.has("sent 1"));
    clock.advance(900);
    EXPECT_TRUE(log.has("sent 2"));
    ASSERT_TRUE(waitUntil([&] { return log.has("reply 2"); }));
    client.stop();
    // More than five periods, so a timer left running after stop() would show up as "sent 3".
    clock.advance(5000);
    EXPECT_FALSE(log.has("sent 3"));
    EXPECT_FALSE(client.isPinging());
}

TEST_F(IcmpEchoLoopback, LateReplyAfterTheTimeoutIsUnexpected) {
    // Far longer than the 3 s time-out, so request 0 is the only one sent during the test.
    client.setPingPeriod(60.0);
    client.startPinging();
    // The reply waits in the socket: no events are processed before the time-out passes.
    clock.advance(2999);
    EXPECT_FALSE(log.has("timeout 0"));
    clock.advance(1);
    EXPECT_TRUE(log.has("timeout 0"));
    // Running the event loop now delivers the waiting reply, but its request has already timed
    // out, so it counts as unexpected and not as an answer.
    ASSERT_TRUE(waitUntil([&] { return log.has("unexpected 0"); })) << log.events.join(", ").toStdString();
    EXPECT_FALSE(log.has("reply 0"));
}

}  // namespace
