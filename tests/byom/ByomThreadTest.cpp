/*
 * Runs the BYOM client's worker thread against a scripted receiver on loopback addresses, on a
 * clock that moves only when a test moves it. A peer's script chooses the answer to each request:
 * a reply, silence, or an empty reply that drops the connection. The client's state changes land
 * in a ReportLog, while the peer keeps the requests it got for each connection. Tests queue
 * commands, start the worker, wait until the peer or the clock shows that the worker has reached a
 * known point, and only then advance time. Advancing earlier would spend the time before the
 * worker's wait had begun, and the test would hang.
 */
#include "ByomTestSupport.h"
#include "byom/ByomThread.h"
#include "peers/FakeByomMonitorReceiver.h"
#include "peers/FakeByomReceiver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <gtest/gtest.h>
#include <functional>
#include <memory>

namespace {

using Request = FakeByomReceiver::Request;

// Read by the client as permission 1 and availability 1, so a first reply with this body reports
// {1, 1, 1, 1}. The key's spelling is the one the client looks for, so it has to stay as it is.
const QByteArray kAllow = R"({"byom_rx_command":"byom_rx_allow","byom_tx_avalible":1})";

// Answers every request with permission and an available camera.
std::optional<QByteArray> allowAll(const Request& r) { return FakeByomReceiver::reply(r.cseq, kAllow); }

// Leaves heartbeats out, so an expected list holds however many of them have followed. Connections
// count from 1, and a reconnect makes the next number.
QList<int> commandsOn(const FakeByomReceiver& peer, int connection) {
    QList<int> codes;
    for (const Request& r : peer.requestsOn(connection)) {
        if (r.method == "SETUP") codes.append(r.command);
    }
    return codes;
}

// Besides counting, this serves as the tests' sign of progress: the worker sends what it may from
// its queue before it turns to a heartbeat, so a heartbeat seen here means those commands are
// through.
int heartbeatsOn(const FakeByomReceiver& peer, int connection) {
    int n = 0;
    for (const Request& r : peer.requestsOn(connection)) n += r.method == "OPTIONS" ? 1 : 0;
    return n;
}

// The client is handed raw pointers to the log and the clock below. Tests hold the client in a
// local variable, so it is gone before these members are destroyed; a client kept in the fixture
// would have to be declared after them.
class ByomThreadTest : public ::testing::Test {
protected:
    std::unique_ptr<ByomThread> client(const QString& address, quint16 port) {
        return std::make_unique<ByomThread>(address.toStdString(), &ReportLog::record, &log, port, &clock);
    }
    std::unique_ptr<ByomThread> client() { return client(peer.address(), peer.port()); }

    // The receiver leaves the first camera start unanswered; whileWaiting runs while the worker
    // waits for that reply, then the reply time runs out and the client reconnects.
    void reconnectAfterUnansweredStart(ByomThread& c, const std::function<void()>& whileWaiting) {
        // The counter is touched only for command 1, because the left side of the && is tested
        // first. The first start gets no reply, and the second, which comes on the new connection,
        // is answered like everything else.
        peer.script = [this](const Request& r) -> std::optional<QByteArray> {
            if (r.command == 1 && ++cameraStarts == 1) return std::nullopt;
            return allowAll(r);
        };
        // Queued before the worker runs, so the start goes out right after the server information
        // reply has given permission, with no clock movement needed.
        c.startCamera(1280, 720, 30);
        c.start();
        // Both halves matter: the request must have arrived, and the worker must already be
        // waiting for the reply with a deadline. Otherwise the 3000 ms below could pass before
        // that wait starts and never end it.
        ASSERT_TRUE(waitUntil([&] { return cameraStarts == 1 && clock.timedWaiters() > 0; }));
        whileWaiting();
        clock.advance(3000);
        ASSERT_TRUE(waitUntil([&] { return peer.closedCount() == 1; }));
        // The wait now in progress is the pause before reconnecting. It has to have begun before
        // the next 100 ms are spent, for the same reason as above.
        ASSERT_TRUE(waitForTimedWait(clock));
        clock.advance(100);
        // A heartbeat on connection 2 shows that the commands carried over have been sent, so
        // callers can compare the whole list at once.
        ASSERT_TRUE(waitUntil([&] { return heartbeatsOn(peer, 2) >= 1; }));
    }

    FakeWorkerClock clock;
    FakeByomReceiver peer;
    ReportLog log;
    // Counts over all connections, not per connection, which is what lets the script tell the
    // first attempt from the repeated one.
    int cameraStarts = 0;
};

// The clock is not moved here, so the first heartbeat has to follow the server information reply
// without waiting for an interval.
TEST_F(ByomThreadTest, FirstRequestAsksForServerInformationWithCSeqZeroThenHeartbeats) {
    auto c = client();
    c->start();
    ASSERT_TRUE(waitUntil([&] { return peer.requests().size() >= 2; }));

    const Request first = peer.requests()[0];
    EXPECT_EQ(first.requestLine, "SETUP rtsp://127.0.0.2 RTSP/1.0");
    EXPECT_EQ(first.cseq, 0);
    EXPECT_EQ(first.version, 20240315);
    EXPECT_EQ(first.command, 32);
    EXPECT_EQ(first.contentLength, first.body.size());
    EXPECT_EQ(QJsonDocument::fromJson(first.body).object(),
              QJsonObject({{"byom_tx_command", "byom_tx_get_serverinfo"}}));

    // The heartbeat shares the counter with the SETUP requests, hence 1 after 0, and it carries no
    // body.
    const Request second = peer.requests()[1];
    EXPECT_EQ(second.requestLine, "OPTIONS rtsp://127.0.0.2 RTSP/1.0");
    EXPECT_EQ(second.cseq, 1);
    EXPECT_EQ(second.version, 20240315);
    EXPECT_EQ(second.contentLength, 0);
    c->stop();
}

// The expected state lists control type, permission, availability and connection, in that order;
// -1 means that the receiver has not said.
struct ReplyCase {
    const char* name;
    QByteArray reply;  // to the server information request
    ByomStateInfo expected;
};

// An availability given as text is taken by its value, so "2" reports 2, while a number counts as
// yes or no, so 2 reports 1 and 0 reports 0. A boolean is neither and leaves 0. Permission stays
// -1 unless a known command arrives.
TEST_F(ByomThreadTest, ReplyTable) {
    const ReplyCase cases[] = {
        // The client's own availability starts at 0, the reported one at -1: any reply reports.
        {"no JSON", "RTSP/1.0 200 OK\r\nCSeq: 0\r\n\r\n", {1, -1, 0, 1}},
        {"availability as the text 2", FakeByomReceiver::reply(0, R"({"byom_tx_avalible":"2"})"), {1, -1, 2, 1}},
        {"availability as the number 2", FakeByomReceiver::reply(0, R"({"byom_tx_avalible":2})"), {1, -1, 1, 1}},
        {"availability 0", FakeByomReceiver::reply(0, R"({"byom_tx_avalible":0})"), {1, -1, 0, 1}},
        {"Content-Length 0 hides the body",
         "RTSP/1.0 200 OK\r\nCSeq: 0\r\nContent-Length: 0\r\n\r\n" + kAllow, {1, -1, 0, 1}},
        {"keys in any letter case",
         FakeByomReceiver::reply(0, R"({"BYOM_RX_COMMAND":"byom_rx_allow","Byom_Tx_Avalible":1})"), {1, 1, 1, 1}},
        {"unknown command and a boolean availability",
         FakeByomReceiver::reply(0, R"({"byom_rx_command":"byom_rx_later","byom_tx_avalible":true})"), {1, -1, 0, 1}},
        {"body that is no object", FakeByomReceiver::reply(0, R"(["byom_rx_allow"])"), {1, -1, 0, 1}},
    };
    for (const ReplyCase& rc : cases) {
        SCOPED_TRACE(rc.name);
        // This peer and this log hide the fixture's, so each case starts at connection 1 with an
        // empty list of reports.
        FakeByomReceiver peer;
        ReportLog log;
        // The table's reply goes to the server information request alone, whose CSeq is 0 as in
        // the table. Later requests get a reply without a body.
        peer.script = [&](const Request& r) -> std::optional<QByteArray> {
            return r.command == 32 ? rc.reply : FakeByomReceiver::reply(r.cseq);
        };
        ByomThread c(peer.address().toStdString(), &ReportLog::record, &log, peer.port(), &clock);
        c.start();
        // The heartbeat follows the reply's report on the worker thread.
        ASSERT_TRUE(waitUntil([&] { return heartbeatsOn(peer, 1) >= 1; }));
        // Comparing the whole list also catches a second report made by the time the heartbeat
        // arrives.
        EXPECT_EQ(log.reports(), QList<ByomStateInfo>{rc.expected});
        c.stop();
    }
}

// The script withholds the server information reply so that the test can push it by hand in two
// parts.
TEST_F(ByomThreadTest, ReplyInTwoPiecesIsReadAsOne) {
    peer.script = [](const Request& r) -> std::optional<QByteArray> {
        if (r.command == 32) return std::nullopt;
        return FakeByomReceiver::reply(r.cseq);
    };
    auto c = client();
    c->start();
    ASSERT_TRUE(waitUntil([&] { return peer.requests().size() == 1 && clock.waiters() > 0; }));
    const QByteArray whole = FakeByomReceiver::reply(0, kAllow);
    // The 4 skips the blank line's bytes, so the first piece is exactly the header block. A client
    // that stopped reading there would miss the body and report {1, -1, 0, 1} instead of {1, 1, 1,
    // 1}.
    const qsizetype split = whole.indexOf("\r\n\r\n") + 4;
    // Taken before the push, because the worker may wake and finish its wait before push returns
    // to the test.
    const int before = clock.completedWaits();
    peer.push(whole.left(split));
    // The worker has read the header block and waits again before the body goes out.
    ASSERT_TRUE(waitUntil([&] { return clock.completedWaits() > before && clock.waiters() > 0; }));
    peer.push(whole.mid(split));
    ASSERT_TRUE(waitUntil([&] { return heartbeatsOn(peer, 1) >= 1; }));
    EXPECT_EQ(log.reports(), (QList<ByomStateInfo>{ByomStateInfo{1, 1, 1, 1}}));
    c->stop();
}

// The denial comes with the first reply, so permission is reported as 0 and the worker ends by
// itself. The camera start queued beforehand stays unsent, and no second connection is made.
TEST_F(ByomThreadTest, DenialEndsTheWorkerWithoutSendingQueuedCommands) {
    peer.script = [](const Request& r) -> std::optional<QByteArray> {
        return FakeByomReceiver::reply(r.cseq, R"({"byom_rx_command":"byom_rx_deny","byom_tx_avalible":1})");
    };
    auto c = client();
    c->startCamera(1280, 720, 30);
    c->start();
    ASSERT_TRUE(waitUntil([&] { return !c->isRunning(); }));
    // Stopping a worker that has already ended must return normally and add no report of its own.
    c->stop();
    EXPECT_EQ(log.reports(), (QList<ByomStateInfo>{ByomStateInfo{1, 0, 1, 1}}));
    EXPECT_EQ(commandsOn(peer, 1), QList<int>{32});
    EXPECT_EQ(peer.connectionCount(), 1);
}

// The bodies are compared byte for byte, tabs and line breaks included, so a change of JSON writer
// or of key order shows up here even when the meaning is the same.
TEST_F(ByomThreadTest, StartRequestsCarryTheirParametersInOrder) {
    peer.script = allowAll;
    auto c = client();
    c->startCamera(1280, 720, 30);
    c->startMicrophone(44100, 1);
    c->start();
    // Once the queue is empty the worker turns to its heartbeat.
    ASSERT_TRUE(waitUntil([&] { return heartbeatsOn(peer, 1) >= 1; }));
    // An assertion rather than an expectation, because the indexes 1 and 2 below rely on these
    // three requests being there. Index 0 is the server information request.
    ASSERT_EQ(commandsOn(peer, 1), (QList<int>{32, 1, 4}));

    const Request camera = peer.requestsOn(1)[1];
    EXPECT_EQ(camera.cseq, 1);
    EXPECT_EQ(camera.contentLength, camera.body.size());
    EXPECT_EQ(camera.body,
              "{\n\t\"byom_tx_command\":\t\"byom_tx_camera_start\",\n\t\"byom_tx_fmt\":\t\"byom_tx_fmt_h264\",\n"
              "\t\"byom_tx_width\":\t1280,\n\t\"byom_tx_height\":\t720,\n\t\"byom_tx_fps\":\t30\n}");
    const Request microphone = peer.requestsOn(1)[2];
    EXPECT_EQ(microphone.cseq, 2);
    EXPECT_EQ(microphone.body,
              "{\n\t\"byom_tx_command\":\t\"byom_tx_mic_start\",\n\t\"byom_tx_sample\":\t44100,\n"
              "\t\"byom_tx_channel\":\t1,\n\t\"byom_tx_fmt\":\t\"byom_tx_fmt_pcm\"\n}");
    EXPECT_EQ(c->isCameraRunning(), 1);
    EXPECT_EQ(c->isMicrophoneRunning(), 1);
    c->stop();
}

// A command waits in the queue at most once. A repeated start with nothing behind it changes
// nothing in the order, but one with a stop behind it moves to the end: start, stop, start leaves
// {2, 1}, so the last wish wins. The cases compare codes only, not which of two picture sizes is
// sent.
TEST_F(ByomThreadTest, QueueingRules) {
    struct Case {
        const char* name;
        std::function<void(ByomThread&)> queue;
        QList<int> sent;
        int cameraRunning;
    };
    const Case cases[] = {
        {"camera start twice is sent once", [](ByomThread& t) { t.startCamera(1280, 720, 30); t.startCamera(640, 480, 15); }, {1}, 1},
        {"a stop behind a start keeps both, start first", [](ByomThread& t) { t.startCamera(1280, 720, 30); t.stopCamera(); }, {1, 2}, 0},
        {"a start queued again moves behind the stop", [](ByomThread& t) { t.startCamera(1280, 720, 30); t.stopCamera(); t.startCamera(1280, 720, 30); }, {2, 1}, 1},
        {"codes keep their order", [](ByomThread& t) { t.startMicrophone(44100, 1); t.startCamera(1280, 720, 30); t.quit(); t.stopMicrophone(); }, {4, 1, 64, 8}, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeByomReceiver peer;
        peer.script = allowAll;
        // The peer is new for each case, so connection 1 is this client's. The log is the
        // fixture's and gathers reports from all cases, which is why it is not looked at here.
        ByomThread c(peer.address().toStdString(), &ReportLog::record, &log, peer.port(), &clock);
        tc.queue(c);
        c.start();
        ASSERT_TRUE(waitUntil([&] { return heartbeatsOn(peer, 1) >= 1; }));
        // Code 32 opens the connection before anything from the queue, whatever was queued.
        EXPECT_EQ(commandsOn(peer, 1), QList<int>{32} + tc.sent);
        EXPECT_EQ(c.isCameraRunning(), tc.cameraRunning);
        c.stop();
    }
}

// Until the receiver allows it, queued commands are held back. A start makes the client ask with
// code 16, and a stop alone does not.
TEST_F(ByomThreadTest, PermissionIsAskedOnceAndOnlyForAStart) {
    bool allow = false;
    peer.script = [&](const Request& r) -> std::optional<QByteArray> {
        // Set before the reply is built, so the answer to code 16 itself already carries the
        // permission.
        if (r.command == 16) allow = true;
        return FakeByomReceiver::reply(r.cseq, allow ? kAllow : R"({"byom_tx_avalible":1})");
    };
    auto c = client();
    c->stopCamera();
    c->start();
    ASSERT_TRUE(waitUntil([&] { return heartbeatsOn(peer, 1) == 1 && clock.timedWaiters() > 0; }));
    // Only a stop waits: the receiver is not asked.
    EXPECT_EQ(commandsOn(peer, 1), QList<int>{32});

    c->startCamera(1280, 720, 30);
    // The idle worker waits at most 100 ms at a time, so this step is enough for it to look at the
    // queue again, yet too short for the next heartbeat.
    clock.advance(100);
    // The permission arrives with the request's reply; the worker then idles until the
    // heartbeat is due.
    ASSERT_TRUE(waitUntil([&] { return log.count() == 2 && clock.timedWaiters() > 0; }));
    // The first report came from the server information reply, with permission still -1. This
    // second one differs in the permission alone.
    EXPECT_EQ(log.reports().last(), (ByomStateInfo{1, 1, 1, 1}));
    EXPECT_EQ(commandsOn(peer, 1), (QList<int>{32, 16}));
    // Allowed now: the queue goes out in order, then the heartbeat.
    clock.advance(1000);
    ASSERT_TRUE(waitUntil([&] { return heartbeatsOn(peer, 1) == 2; }));
    // The stop was queued first and so leaves first. Code 16 appears once, since the permission is
    // remembered.
    EXPECT_EQ(commandsOn(peer, 1), (QList<int>{32, 16, 2, 1}));
    c->stop();
}

// A command leaves the queue for good only when it is answered. The new connection starts over
// with server information at CSeq 0 and then repeats the start at CSeq 1.
TEST_F(ByomThreadTest, UnansweredCommandReconnectsAndSendsItAgain) {
    auto c = client();
    ASSERT_NO_FATAL_FAILURE(reconnectAfterUnansweredStart(*c, [] {}));
    const QList<Request> second = peer.requestsOn(2);
    ASSERT_GE(second.size(), 2);
    EXPECT_EQ(second[0].command, 32);
    EXPECT_EQ(second[0].cseq, 0);
    EXPECT_EQ(second[1].command, 1);
    EXPECT_EQ(second[1].cseq, 1);
    EXPECT_EQ(commandsOn(peer, 2), (QList<int>{32, 1}));
    c->stop();
}

// The newer stop replaces the start that got no answer: repeating the start as well would switch
// the camera on against the last request. The second connection therefore carries {32, 2} and no
// 1.
TEST_F(ByomThreadTest, StopQueuedDuringAnUnansweredStartIsNotUndoneByTheReconnect) {
    auto c = client();
    ASSERT_NO_FATAL_FAILURE(reconnectAfterUnansweredStart(*c, [&] {
        // Queueing does not wait for the exchange in progress.
        EXPECT_LT(elapsedMs([&] { c->stopCamera(); }), kStopBudgetMs);
    }));
    EXPECT_EQ(commandsOn(peer, 2), (QList<int>{32, 2}));
    EXPECT_EQ(c->isCameraRunning(), 0);
    c->stop();
}

// A heartbeat without an answer does not count as a failure. Seven such rounds go beyond the more
// than five failures that make the client reconnect, and the connection still stands.
TEST_F(ByomThreadTest, SilentHeartbeatsNeverReconnect) {
    peer.script = [](const Request& r) -> std::optional<QByteArray> {
        if (r.method == "OPTIONS") return std::nullopt;
        return FakeByomReceiver::reply(r.cseq);
    };
    auto c = client();
    c->start();
    for (int k = 1; k <= 7; ++k) {
        // Waiting for exactly k heartbeats keeps the loop in step with the worker: each round
        // costs 3000 ms for the missing reply and 1000 ms until the next heartbeat.
        ASSERT_TRUE(waitUntil([&] { return heartbeatsOn(peer, 1) == k && clock.timedWaiters() > 0; }));
        clock.advance(3000);  // the reply never comes
        ASSERT_TRUE(waitForTimedWait(clock));
        clock.advance(1000);  // the next heartbeat is due
    }
    ASSERT_TRUE(waitUntil([&] { return heartbeatsOn(peer, 1) == 8; }));
    EXPECT_EQ(peer.connectionCount(), 1);
    // CSeq 0 was the server information request, so the eighth heartbeat has 8; a hidden reconnect
    // would have started again from 0.
    EXPECT_EQ(peer.requests().last().cseq, 8);
    c->stop();
}

TEST_F(ByomThreadTest, FailingHeartbeatsReconnect) {
    peer.script = [](const Request& r) -> std::optional<QByteArray> {
        // The first connection goes away at its first heartbeat.
        if (r.method == "OPTIONS" && r.connection == 1) return QByteArray();
        return FakeByomReceiver::reply(r.cseq);
    };
    auto c = client();
    c->start();
    ASSERT_TRUE(waitUntil([&] { return peer.closedCount() == 1; }));
    // Each heartbeat on the dead connection fails at once, one a second; after more than five
    // failures in a row the client closes it and reconnects 100 ms later. Time only moves while
    // the worker idles (a wait of 100 ms at most), never inside an exchange.
    int seconds = 0;
    // The limit of 30 turns a client that never reconnects into a failed assertion below instead
    // of an endless loop.
    while (peer.requestsOn(2).isEmpty() && seconds < 30) {
        // The argument 100 leaves out longer waits such as the one for a reply, so the clock is
        // not moved in the middle of an exchange. The second condition is needed because the
        // reconnect may come while this line is waiting.
        ASSERT_TRUE(waitUntil([&] { return clock.timedWaiters(100) > 0 || !peer.requestsOn(2).isEmpty(); }));
        if (!peer.requestsOn(2).isEmpty()) break;
        clock.advance(1000);
        ++seconds;
    }
    ASSERT_FALSE(peer.requestsOn(2).isEmpty());
    // Six failed heartbeats and the reconnect delay; the first heartbeat after the peer left
    // may still see the peer's close as an empty reply, which is no failure.
    EXPECT_GE(seconds, 7);
    EXPECT_LE(seconds, 8);
    EXPECT_EQ(peer.requestsOn(2)[0].command, 32);
    EXPECT_EQ(peer.requestsOn(2)[0].cseq, 0);
    c->stop();
}

// The failure is visible at once through hasConnectFailed, but the worker keeps running and the
// report comes with the stop. Connection state 0 and availability -1 show that no receiver ever
// answered.
TEST_F(ByomThreadTest, FailedConnectionIsReportedOnceAtStop) {
    struct Case {
        const char* name;
        QString address;
    };
    // Nothing listens on 127.0.0.5; the others are no IPv4 address and never reach the wire.
    const Case cases[] = {
        {"refused", "127.0.0.5"},
        {"line break in the address", "127.0.0.2\r\nX-Injected: 1"},
        {"host name", "localhost"},
        {"IPv6", "::1"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ReportLog log;
        // The port is the live peer's, and one address even begins with the peer's own. A client
        // that cut the text at the line break would reach the peer, and the connection count at
        // the end would show it.
        ByomThread c(tc.address.toStdString(), &ReportLog::record, &log, peer.port(), &clock);
        c.start();
        ASSERT_TRUE(waitUntil([&] { return c.hasConnectFailed(); }));
        EXPECT_TRUE(c.isRunning());
        c.stop();
        // The second stop must not report the failure again.
        c.stop();
        EXPECT_EQ(log.reports(), (QList<ByomStateInfo>{ByomStateInfo{1, -1, -1, 0}}));
    }
    EXPECT_EQ(peer.connectionCount(), 0);
}

// The clock stands still, so the reply's deadline cannot end the wait; the stop itself has to wake
// the worker. With no reply read and no failed connection there is nothing to report.
TEST_F(ByomThreadTest, StopReturnsPromptlyFromASilentPeer) {
    peer.script = [](const Request&) -> std::optional<QByteArray> { return std::nullopt; };
    auto c = client();
    c->start();
    ASSERT_TRUE(waitUntil([&] { return peer.requests().size() == 1; }));
    ASSERT_TRUE(waitForTimedWait(clock));
    EXPECT_LT(elapsedMs([&] { c->stop(); }), kStopBudgetMs);
    EXPECT_FALSE(c->isRunning());
    EXPECT_EQ(log.count(), 0);
    ASSERT_TRUE(waitUntil([&] { return peer.closedCount() == 1; }));
}

TEST_F(ByomThreadTest, StopReturnsPromptlyFromABlockedConnect) {
    FullBacklogListener full;
    // With room left in the backlog the connect would succeed, and the test would no longer cover
    // a stop during connecting.
    ASSERT_TRUE(full.isFull());
    auto c = client(QStringLiteral("127.0.0.4"), full.port());
    c->start();
    ASSERT_TRUE(waitForTimedWait(clock));
    EXPECT_LT(elapsedMs([&] { c->stop(); }), kStopBudgetMs);
    // A connect cut short by the stop is no failure of the receiver.
    EXPECT_EQ(log.count(), 0);
}

// A reply is complete at the blank line if no length is given, and otherwise once that many body
// bytes are there: "{}" is 2 of 4 and must wait. The 20-digit length is larger than 64 bits can
// hold and must not wrap round to a small number that lets the reply pass.
TEST(ByomThreadReplyTest, CompletenessFollowsTheHeaderBlockAndContentLength) {
    struct Case {
        QByteArray data;
        bool complete;
    };
    const Case cases[] = {
        {"RTSP/1.0 200 OK\r\nCSeq: 0\r\n", false},
        {"RTSP/1.0 200 OK\r\nCSeq: 0\r\n\r\n", true},
        {"RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\n{}", false},
        {"RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\n{  }", true},
        {"RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n{}", false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.data.toStdString());
        EXPECT_EQ(ByomThread::isReplyComplete(tc.data.constData(), size_t(tc.data.size())), tc.complete);
    }
}

TEST(ByomThreadReplyTest, ParseStaysWithinTheBytesGiven) {
    // The value's second digit lies beyond the length handed over.
    const QByteArray reply = "RTSP/1.0 200 OK\r\nContent-Length: 24\r\n\r\n{\"byom_tx_avalible\":\"12\"}";
    // These are passed by reference and keep their values when the reply has nothing for them, as
    // rx does to the end.
    int rx = -1;
    int tx = 0;
    // Three bytes less cut off the 2, the closing quote and the brace, although they are still in
    // memory right behind. A parser that read on to the terminating zero would find 12, and one
    // that accepted the unfinished text would give 1.
    ByomThread::parseReply(reply.constData(), size_t(reply.size() - 3), rx, tx);
    EXPECT_EQ(tx, 0);
    ByomThread::parseReply(reply.constData(), size_t(reply.size()), rx, tx);
    EXPECT_EQ(tx, 12);
    EXPECT_EQ(rx, -1);
}

}  // namespace
