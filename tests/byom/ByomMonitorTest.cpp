/*
 * Runs a real ByomMonitor against a fake receiver over loopback and checks the texts it sends and
 * the states it reports. The client's worker sends a command, the receiver's script chooses the
 * reply, and resulting reports land in a ReportLog. The worker sleeps on a fake clock, so polls,
 * passes and retries happen when a test advances it. A test must first see the worker waiting and
 * then advance the clock; otherwise the step may be over before the worker has begun its wait.
 */
#include "ByomTestSupport.h"
#include "byom/ByomMonitor.h"
#include "peers/FakeByomMonitorReceiver.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using Command = FakeByomMonitorReceiver::Command;

// Texts are compared byte for byte, so line ends count: the camera start has a newline before the
// size and none at its end, while the stop ends in a carriage return and a newline.
const QByteArray kCheck = "CameraAvailabilityCheck";
const QByteArray kCameraStart = "CameraStart\n1280x720";
const QByteArray kCameraStop = "CameraStop\r\n";

class ByomMonitorTest : public ::testing::Test {
protected:
    std::unique_ptr<ByomMonitor> client(const QString& address, quint16 port) {
        // The client gets bare pointers to the log and the clock. Tests hold it in a local
        // variable, so it is gone before the fixture's members are.
        return std::make_unique<ByomMonitor>(address.toStdString(), port, &ReportLog::record, &log, &clock);
    }
    std::unique_ptr<ByomMonitor> client() { return client(peer.address(), peer.port()); }

    // Lets the worker use up its three connection retries, 100 ms apart.
    void exhaustRetries() {
        for (int retry = 0; retry < 3; ++retry) {
            // Each advance waits until the worker is asleep, or the 100 ms could pass before its
            // wait begins and the retry would never come due. A failed ASSERT leaves just this
            // helper, hence the ASSERT_NO_FATAL_FAILURE in the callers.
            ASSERT_TRUE(waitForTimedWait(clock));
            clock.advance(100);
        }
    }

    // The worker has handled n commands and sleeps until its next pass.
    bool waitForIdleAfter(int n) {
        // The count alone becomes true when the receiver has the command; the timed wait shows
        // that the worker has also dealt with the reply.
        return waitUntil([&] { return peer.commands().size() == n && clock.timedWaiters() > 0; });
    }

    FakeWorkerClock clock;
    FakeByomMonitorReceiver peer;
    ReportLog log;
};

TEST_F(ByomMonitorTest, AvailabilityReplyTable) {
    struct Case {
        const char* name;
        QList<QByteArray> replies;  // the first check, then one per poll
        QList<ByomStateInfo> reports;
    };
    // Fields are controlType, rxAllow, txAvailable, connState. In the first row the opening "0"
    // gives {2, 1, 0, 1}, "1" gives {2, 1, 1, 1}, and the later "0" gives {2, -1, -1, 1}: losing
    // availability is reported differently from never having had it. In the third row "yes" leaves
    // the state as available, so the "0" after it still counts as a change.
    const Case cases[] = {
        {"first 0, then 1, then 0", {"0", "1", "0"}, {{2, 1, 0, 1}, {2, 1, 1, 1}, {2, -1, -1, 1}}},
        {"both characters count as available", {"0", "10"}, {{2, 1, 0, 1}, {2, 1, 1, 1}}},
        {"neither character changes nothing", {"1", "yes", "0"}, {{2, 1, 1, 1}, {2, -1, -1, 1}}},
        {"no change, no report", {"1", "1", "0", "0"}, {{2, 1, 1, 1}, {2, -1, -1, 1}}},
        {"text after a zero byte is not read", {QByteArray("0\0001", 3), QByteArray("x\0001", 3)}, {{2, 1, 0, 1}}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new receiver and log for each row hide the fixture's members, so counts start from
        // zero; the clock is shared by all rows.
        FakeByomMonitorReceiver peer;
        ReportLog log;
        int next = 0;
        peer.script = [&](const Command& c) -> std::optional<QByteArray> {
            if (c.text != kCheck) return QByteArray("OK");
            // The index moves with each check, and a check beyond the listed replies gets "0".
            return tc.replies.value(next++, "0");
        };
        ByomMonitor m(peer.address().toStdString(), peer.port(), &ReportLog::record, &log, &clock);
        m.start();
        for (int i = 0; i < tc.replies.size(); ++i) {
            // The first check comes with the start and needs no time; each further one is due
            // after 1500 ms.
            if (i > 0) clock.advance(1500);
            ASSERT_TRUE(waitUntil([&] { return next == i + 1 && clock.timedWaiters() > 0; }));
        }
        // Stopped before comparing, so that no report can still arrive. The expected lists also
        // show that stopping a connected client adds none.
        m.stop();
        EXPECT_EQ(log.reports(), tc.reports);
    }
}

TEST_F(ByomMonitorTest, MarkedChangesSendTheirTexts) {
    auto m = client();
    // Changes marked before start() are kept and sent in the first pass, after the availability
    // check, which makes three commands in all.
    m->setCameraChange(true, true);
    m->setMicrophoneChange(true, true);
    m->start();
    ASSERT_TRUE(waitForIdleAfter(3));
    EXPECT_EQ(peer.textsOn(1), (QList<QByteArray>{kCheck, kCameraStart, "MicrophoneStart"}));
    EXPECT_TRUE(m->isCameraRunning());
    EXPECT_TRUE(m->isMicrophoneRunning());

    m->setMicrophoneChange(true, false);
    // 50 ms is enough for the next pass but far from the 1500 ms poll, so the fourth command is
    // the microphone stop and not another check.
    clock.advance(50);
    ASSERT_TRUE(waitForIdleAfter(4));
    EXPECT_EQ(peer.textsOn(1).last(), "MicrophoneStop");
    EXPECT_FALSE(m->isMicrophoneRunning());
    EXPECT_TRUE(m->isCameraRunning());
    m->stop();
}

TEST_F(ByomMonitorTest, CameraOnThenOffBeforeThePassSendsOnlyTheStop) {
    auto m = client();
    m->setCameraChange(true, true);
    m->setCameraChange(true, false);
    m->start();
    ASSERT_TRUE(waitForIdleAfter(2));
    // Runs on to the next poll, to show that the start was replaced by the stop and is not merely
    // late.
    clock.advance(1500);
    ASSERT_TRUE(waitForIdleAfter(3));
    EXPECT_EQ(peer.textsOn(1), (QList<QByteArray>{kCheck, kCameraStop, kCheck}));
    EXPECT_FALSE(m->isCameraRunning());
    m->stop();
}

TEST_F(ByomMonitorTest, FailedStopIsSentAgainAfterTheReconnectNeverTheStart) {
    peer.script = [](const Command& c) -> std::optional<QByteArray> {
        // The first connection drops on the stop, unanswered.
        if (c.text == kCameraStop && c.connection == 1) return QByteArray();
        return QByteArray(c.text == kCheck ? "1" : "OK");
    };
    auto m = client();
    m->setCameraChange(true, true);
    m->start();
    ASSERT_TRUE(waitForIdleAfter(2));
    ASSERT_TRUE(m->isCameraRunning());

    m->setCameraChange(true, false);
    clock.advance(50);
    // The same 50 ms step covers the failed stop, the reconnect and the repeated stop, with no
    // further advance. The stop is expected alone on the second connection.
    ASSERT_TRUE(waitUntil([&] { return peer.textsOn(2).size() == 1 && clock.timedWaiters() > 0; }));
    EXPECT_EQ(peer.textsOn(2), QList<QByteArray>{kCameraStop});
    EXPECT_EQ(peer.count(kCameraStart), 1);
    EXPECT_FALSE(m->isCameraRunning());
    m->stop();
}

TEST_F(ByomMonitorTest, RunningDevicesAreStartedAgainAfterALostConnection) {
    // Counts checks over all connections: the first is answered with "1" and the second gets an
    // empty reply, which drops the connection.
    int checks = 0;
    peer.script = [&](const Command& c) -> std::optional<QByteArray> {
        // The first poll finds the connection gone.
        if (c.text == kCheck && ++checks == 2) return QByteArray();
        return QByteArray(c.text == kCheck ? "1" : "OK");
    };
    auto m = client();
    m->setCameraChange(true, true);
    m->setMicrophoneChange(true, true);
    m->start();
    ASSERT_TRUE(waitForIdleAfter(3));
    clock.advance(1500);
    ASSERT_TRUE(waitUntil([&] { return peer.textsOn(2).size() == 2 && clock.timedWaiters() > 0; }));
    // The first check runs once per client, not once per connection.
    EXPECT_EQ(peer.textsOn(2), (QList<QByteArray>{kCameraStart, "MicrophoneStart"}));
    m->stop();
}

TEST_F(ByomMonitorTest, GivesUpAfterThreeRetriesAndReportsAtStop) {
    // Nothing listens on 127.0.0.5.
    auto m = client(QStringLiteral("127.0.0.5"), peer.port());
    m->start();
    ASSERT_NO_FATAL_FAILURE(exhaustRetries());
    ASSERT_TRUE(waitUntil([&] { return m->hasConnectFailed(); }));
    // Giving up is visible through hasConnectFailed() but is not reported yet; the report with
    // connState 0 comes with the stop, and a second stop does not repeat it.
    EXPECT_EQ(log.count(), 0);
    m->stop();
    m->stop();
    EXPECT_EQ(log.reports(), (QList<ByomStateInfo>{ByomStateInfo{2, -1, -1, 0}}));
}

TEST_F(ByomMonitorTest, AddressThatIsNoIPv4IsNeverConnected) {
    // The text begins like an address but goes on after a newline, so it must be rejected as a
    // whole. The client still uses up its retries and ends as failed.
    auto m = client(QStringLiteral("127.0.0.3\nCameraStart"), peer.port());
    m->start();
    ASSERT_NO_FATAL_FAILURE(exhaustRetries());
    ASSERT_TRUE(waitUntil([&] { return m->hasConnectFailed(); }));
    m->stop();
    EXPECT_EQ(peer.connectionCount(), 0);
}

TEST_F(ByomMonitorTest, StopReturnsPromptlyFromABlockedRead) {
    // An empty optional sends no reply and keeps the connection open, unlike an empty byte array,
    // which drops it. The worker therefore stays in its read.
    peer.script = [](const Command&) -> std::optional<QByteArray> { return std::nullopt; };
    auto m = client();
    m->start();
    ASSERT_TRUE(waitUntil([&] { return peer.commands().size() == 1 && clock.waiters() > 0; }));
    // The clock is not advanced, so the stop itself has to wake the worker. No report follows,
    // since the connection had not failed.
    EXPECT_LT(elapsedMs([&] { m->stop(); }), kStopBudgetMs);
    EXPECT_EQ(log.count(), 0);
}

TEST_F(ByomMonitorTest, StopReturnsPromptlyFromABlockedConnect) {
    FullBacklogListener full;
    // With room left in the backlog the connect would complete, and the test would no longer cover
    // a pending one.
    ASSERT_TRUE(full.isFull());
    auto m = client(QStringLiteral("127.0.0.4"), full.port());
    m->start();
    ASSERT_TRUE(waitUntil([&] { return clock.waiters() > 0; }));
    EXPECT_LT(elapsedMs([&] { m->stop(); }), kStopBudgetMs);
    EXPECT_EQ(log.count(), 0);
}

TEST(ByomMonitorReplyTest, AvailabilityIsReadWithinTheBytesGiven) {
    struct Case {
        QByteArray data;
        bool hasOne;
        bool hasZero;
    };
    // In the last row the zero byte comes first, so the '1' behind it is not read and both answers
    // are false. The row before it puts the '1' at byte 1024, the very end of the data.
    const Case cases[] = {
        {"1", true, false},
        {"0", false, true},
        {"", false, false},
        {QByteArray(1023, 'x') + '1', true, false},  // a full buffer without a zero byte
        {QByteArray("\0001", 2), false, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.data.left(8).toStdString());
        // Exactly the reply's bytes, so a read past them is caught by the sanitizer.
        const std::vector<char> bytes(tc.data.begin(), tc.data.end());
        const auto a = ByomMonitor::readAvailability(bytes.data(), bytes.size());
        EXPECT_EQ(a.hasOne, tc.hasOne);
        EXPECT_EQ(a.hasZero, tc.hasZero);
    }
    // The byte after the given length is not looked at.
    const char two[] = {'0', '1'};
    EXPECT_FALSE(ByomMonitor::readAvailability(two, 1).hasOne);
}

}  // namespace
