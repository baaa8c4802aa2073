/*
 * Drives a ConnectManage against a fake receiver over a socket while time comes from a fake clock,
 * and checks heartbeats, client info, reconnects, going offline and request timeouts. Timers fire
 * inside clock.advance, so their effect on the client can be checked right after it, whereas
 * whatever crosses the socket has to be waited for with waitUntil. The tests therefore let the
 * traffic settle before they move the clock on, or fake time would run ahead of the connection. A
 * reconnect shows in three places: a new tcpSocket pointer, a changed lastReconnectTime and a
 * higher connectionCount in the fake.
 */
#include "ModeratorTestSupport.h"

#include "platform/Paths.h"

#include <QJsonDocument>
#include <cerrno>

namespace {

// The variant yields a default-constructed Error when it holds some other type, so a wrong payload
// shows up as a mismatch in domain or code and not as a crash.
Error offlineError(const Notification& n) { return n.object.value<Error>(); }

}  // namespace

// Adds a one-second tick to the shared fixture. An ASSERT that fails inside beat() leaves only
// beat(), so the calling test runs on and its later checks may fail as well.
class ModeratorChannelTest : public ModeratorFixture {
protected:
    // One heartbeat tick; waits until the fake has the heartbeat (and the channel its answer).
    void beat() {
        // Taken before the clock moves, because the wait below asks for exactly one heartbeat more
        // than this.
        const qsizetype before = fake.heartbeats().size();
        clock.advance(1000);
        ASSERT_TRUE(waitUntil([&] { return fake.heartbeats().size() == before + 1; }));
        if (fake.replyToHeartbeats) {
            // An answer read in this tick carries the current fake time. Returning earlier would
            // let the next tick move the clock first, and the answer would then count as later
            // data than it was.
            ASSERT_TRUE(waitUntil([&] { return lastDataMs() == clock.epochMs(); }));
        }
    }
};

// Connecting sends one heartbeat at once with the counter's old value, 0, and the counter then
// starts at 0 again, which is why the list opens with two zeros. Three ticks send 0, 1 and 2 and
// leave the counter at 3.
TEST_F(ModeratorChannelTest, HeartbeatsCountFromTheOldValueThenZeroAndWrapAfter800000) {
    fake.replyToHeartbeats = true;
    connectChannel();
    ASSERT_EQ(fake.heartbeats().size(), 1);
    beat();
    beat();
    beat();
    EXPECT_EQ(fake.heartbeats(), (QList<qint64>{0, 0, 1, 2}));

    // A restart sends the counter's old value first, then counts from 0 again.
    cm->stopChectACK();
    cm->startChectACK();
    ASSERT_TRUE(waitUntil([&] { return fake.heartbeats().size() == 5; }));
    beat();
    // Skips the four heartbeats checked above: the restart sends the 3 left over, and the tick
    // after it sends 0.
    EXPECT_EQ(fake.heartbeats().mid(4), (QList<qint64>{3, 0}));

    // Set by hand to reach the wrap without 800000 ticks. The value 800000 is still sent; the one
    // after it is 0.
    cm->heartBeatIndex = 799999;
    beat();
    beat();
    beat();
    EXPECT_EQ(fake.heartbeats().mid(6), (QList<qint64>{799999, 800000, 0}));
    EXPECT_EQ(count(kAckTimeOutNotification), 0);
    EXPECT_EQ(fake.connectionCount(), 1);
    EXPECT_TRUE(fake.badLines().isEmpty());
}

TEST_F(ModeratorChannelTest, ClientInfoDescribesThisClientAndRepeatsEveryThreeSecondsUntilAnswered) {
    connectChannel(false);
    ASSERT_TRUE(waitUntil([&] { return fake.receivedWithKey("reportClientInfo").size() == 1; }));
    const QJsonObject info = fake.receivedWithKey("reportClientInfo").first();
    EXPECT_EQ(info.value("reportClientInfo").toString(), "N");
    EXPECT_EQ(info.value("clientName").toString(), "Meeting Mac");
    EXPECT_EQ(info.value("clientType").toInteger(), 5);
    EXPECT_EQ(info.value("isTouchable").toInteger(), 0);
    EXPECT_EQ(info.value("versionName").toString(), BundleInfo::shortVersion());
    // The build number has to be a JSON number; text would fail here.
    EXPECT_TRUE(info.value("versionCode").isDouble());
    EXPECT_FALSE(cm->removeReConnect());

    // One millisecond short of the three-second interval. The pass through the event loop gives a
    // repeat that came too early the chance to show.
    clock.advance(2999);
    QCoreApplication::processEvents();
    EXPECT_EQ(fake.receivedWithKey("reportClientInfo").size(), 1);
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return fake.receivedWithKey("reportClientInfo").size() == 2; }));
    clock.advance(3000);
    ASSERT_TRUE(waitUntil([&] { return fake.receivedWithKey("reportClientInfo").size() == 3; }));

    fake.pushMessage({{"replyClientInfo", "N"}});
    ASSERT_TRUE(waitUntil([&] { return cm->replyClientInfoSuc(); }));
    // Three full intervals after the answer. Lines still under way have to arrive before the count
    // is read, or an unwanted repeat could be missed.
    clock.advance(9000);
    untilWrittenArrives();
    EXPECT_EQ(fake.receivedWithKey("reportClientInfo").size(), 3);
}

TEST_F(ModeratorChannelTest, ClientInfoIsNotRepeatedOnceTheControlChannelIsDown) {
    connectChannel(false);
    ASSERT_TRUE(waitUntil([&] { return fake.receivedWithKey("reportClientInfo").size() == 1; }));
    // Only the device's flag changes, the socket stays open, so the flag alone has to stop the
    // repeats. The six seconds that follow would hold two of them.
    device->isConnect = false;
    clock.advance(6000);
    untilWrittenArrives();
    EXPECT_EQ(fake.receivedWithKey("reportClientInfo").size(), 1);
}

// The fake never answers here. Timeouts fall at 7, 14, 21, 28 and 35 s, each with a new
// connection, which makes six connections in all. At 42 s the next attempt would be due, but the
// silence has passed 36 s and the channel gives up.
TEST_F(ModeratorChannelTest, SilentReceiverGetsAReconnectEverySevenSecondsAndGoesOfflineAfter36) {
    connectChannel();
    int connections = 1;
    for (int second = 1; second <= 41; ++second) {
        clock.advance(1000);
        if (second % 7 == 0) {
            ++connections;
            EXPECT_EQ(count(kAckTimeOutNotification), second / 7) << "at " << second << " s";
            // The reconnect is real: the fake sees a new client, and it is established.
            ASSERT_TRUE(waitUntil([&] { return fake.connectionCount() == connections && !cm->isReconnecting(); }))
                << "at " << second << " s";
        }
        // Holds for 37 to 41 s too, when the silence is already longer than 36 s: the limit takes
        // effect when the next attempt falls due, not the moment it is passed.
        ASSERT_EQ(count(kDeviceOfflineNotification), 0) << "at " << second << " s";
    }
    EXPECT_EQ(count(kAckTimeOutNotification), 5);

    clock.advance(1000);  // 42 s: 7 s after the last attempt and more than 36 s of silence
    ASSERT_EQ(count(kDeviceOfflineNotification), 1);
    const Error e = offlineError(named(kDeviceOfflineNotification).first());
    EXPECT_EQ(e.domain, kDeviceOfflineTimeoutDomain);
    EXPECT_EQ(e.code, 2);
    EXPECT_TRUE(cm->removeReConnect());
    EXPECT_FALSE(cm->ackTimerActive());

    // The channel closes once its writes are out: the fake has every heartbeat then.
    ASSERT_TRUE(waitUntil([&] { return !fake.hasClient(); }));
    const qsizetype beats = fake.heartbeats().size();
    EXPECT_GE(beats, 30);  // six per connection
    const AsyncSocket* socket = cm->tcpSocket();
    const double attempt = cm->lastReconnectTime();
    // More than four seven-second periods, so a timer left running would show as a new attempt,
    // heartbeat or timeout.
    clock.advance(30000);
    expectNoConnectAttemptSince(socket, attempt);
    EXPECT_EQ(fake.heartbeats().size(), beats);
    EXPECT_EQ(fake.connectionCount(), connections);
    EXPECT_EQ(count(kAckTimeOutNotification), 5);
}

TEST_F(ModeratorChannelTest, AnsweringReceiverKeepsTheFirstConnection) {
    fake.replyToHeartbeats = true;
    connectChannel();
    // Twenty seconds, nearly three times the seven seconds after which a silent receiver gets a
    // reconnect.
    for (int i = 0; i < 20; ++i) beat();
    EXPECT_EQ(count(kAckTimeOutNotification), 0);
    EXPECT_EQ(count(kDeviceOfflineNotification), 0);
    EXPECT_EQ(fake.connectionCount(), 1);
}

TEST_F(ModeratorChannelTest, DropIsFollowedByAReconnectAfterAShortPause) {
    connectChannel(false);
    fake.closeClient();
    ASSERT_TRUE(waitUntil([&] { return cm->tcpSocket()->isDisconnected(); }));
    // Not at once: only after the pause.
    expectNoConnectAttemptSince(cm->tcpSocket(), cm->lastReconnectTime());
    // The old pointer is kept to tell the sockets apart: 249 ms leave it in place, and one more
    // millisecond replaces it.
    const AsyncSocket* dropped = cm->tcpSocket();
    clock.advance(249);
    EXPECT_EQ(cm->tcpSocket(), dropped);
    EXPECT_EQ(fake.connectionCount(), 1);
    clock.advance(1);
    EXPECT_NE(cm->tcpSocket(), dropped);
    ASSERT_TRUE(waitUntil([&] { return fake.connectionCount() == 2; }));
    // One notification for the first connection and one for the reconnect.
    ASSERT_TRUE(waitUntil([&] { return count(kConnectManageConnectSucNotification) == 2; }));
}

TEST_F(ModeratorChannelTest, RefusingReceiverIsRetriedWithABackOffNotInALoop) {
    connectChannel(false);
    // Listening stops before the client is dropped; the other way round a quick reconnect could
    // still be accepted.
    fake.stopListening();
    fake.closeClient();
    ASSERT_TRUE(waitUntil([&] { return cm->tcpSocket()->isDisconnected(); }));
    int attempts = 0;
    double lastAttempt = cm->lastReconnectTime();
    for (int step = 0; step < 200; ++step) {  // 10 s in 50 ms steps
        clock.advance(50);
        // The refusal comes from the system and not from the fake clock, so each attempt has to
        // end before time moves on.
        ASSERT_TRUE(waitUntil([&] { return !cm->isReconnecting(); }));
        // The step of 50 ms is shorter than the shortest pause, so no two attempts can fall into
        // one step and be counted as one.
        if (cm->lastReconnectTime() != lastAttempt) {
            ++attempts;
            lastAttempt = cm->lastReconnectTime();
        }
    }
    // 0.25, 0.75, 1.75, 3.75, 5.75, 7.75 and 9.75 s.
    EXPECT_EQ(attempts, 7);
}

// First pause after a drop, before any doubling. An unreachable network or host waits twice as
// long as a refusal, a plain close or a drop without an error.
TEST_F(ModeratorChannelTest, ReconnectDelayByError) {
    struct Row {
        OptionalError error;
        qint64 delayMs;
    };
    const Row rows[] = {
        {Error{kPosixErrorDomain, ENETUNREACH, "Network is unreachable"}, 500},
        {Error{kPosixErrorDomain, EHOSTDOWN, "Host is down"}, 500},
        {Error{kPosixErrorDomain, EHOSTUNREACH, "No route to host"}, 500},
        {Error{kPosixErrorDomain, ECONNREFUSED, "Connection refused"}, 250},
        {Error{kAsyncSocketErrorDomain, AsyncSocketClosedError, "closed"}, 250},
        {std::nullopt, 250},
    };
    for (const Row& r : rows) EXPECT_EQ(cm->reconnectDelayMs(r.error), r.delayMs) << (r.error ? r.error->code : -1);
}

TEST_F(ModeratorChannelTest, DropAfterFortySecondsOfSilenceGoesOfflineInsteadOfReconnecting) {
    connectChannel(false);
    // Longer than the 36 s of silence the channel puts up with, so the drop that follows ends in
    // the same timeout error, code 2, as a receiver that stays silent.
    clock.advance(40000);
    fake.closeClient();
    ASSERT_TRUE(waitUntil([&] { return cm->tcpSocket()->isDisconnected(); }));
    const AsyncSocket* dropped = cm->tcpSocket();
    const double attempt = cm->lastReconnectTime();
    clock.advance(2000);
    ASSERT_EQ(count(kDeviceOfflineNotification), 1);
    EXPECT_EQ(offlineError(named(kDeviceOfflineNotification).first()).code, 2);
    expectNoConnectAttemptSince(dropped, attempt);
    EXPECT_EQ(fake.connectionCount(), 1);
}

TEST_F(ModeratorChannelTest, NoReconnectAfterTheFarewell) {
    connectChannel();
    // With the ack timer stopped, the ten seconds below test the closed connection alone and not
    // the seven-second silence limit.
    cm->stopChectACK();
    cm->writeWillDisconnect();
    EXPECT_TRUE(cm->isDisconnectBySelf());
    ASSERT_TRUE(waitUntil([&] { return fake.receivedWithKey("disconnect").size() == 1; }));
    // The fake closes on the farewell; that disconnection is ours and clears the mark.
    ASSERT_TRUE(waitUntil([&] { return cm->tcpSocket()->isDisconnected(); }));
    EXPECT_FALSE(cm->isDisconnectBySelf());
    const AsyncSocket* closed = cm->tcpSocket();
    const double attempt = cm->lastReconnectTime();
    clock.advance(10000);
    expectNoConnectAttemptSince(closed, attempt);
    EXPECT_EQ(fake.connectionCount(), 1);
    EXPECT_EQ(count(kDeviceOfflineNotification), 0);
    cm->disconnectTcp();
}

TEST_F(ModeratorChannelTest, AClientNameHoldingTheFarewellWordDoesNotStopReconnects) {
    // The name puts the farewell's key into a value of the client info line. Were the mark set by
    // searching the text, the later drop would pass for our own and no reconnect would follow.
    UserDefaults::standard().setString("QuorviMacClientName", "disconnect room");
    connectChannel(false);
    // The mark would be set as the line is written, before the fake can read it.
    ASSERT_TRUE(waitUntil([&] { return fake.receivedWithKey("reportClientInfo").size() == 1; }));
    EXPECT_FALSE(cm->isDisconnectBySelf());
    fake.closeClient();
    ASSERT_TRUE(waitUntil([&] { return cm->tcpSocket()->isDisconnected(); }));
    clock.advance(250);
    ASSERT_TRUE(waitUntil([&] { return fake.connectionCount() == 2; }));
}

TEST_F(ModeratorChannelTest, ReceiverDisconnectsTheClient) {
    connectChannel(false);
    fake.pushMessage({{"disconnectClient", "N"}});
    ASSERT_TRUE(waitUntil([&] { return count(kDeviceOfflineNotification) == 1; }));
    const Error e = offlineError(named(kDeviceOfflineNotification).first());
    EXPECT_EQ(e.domain, kDisconnectByReceiverDomain);
    EXPECT_EQ(e.code, 1);
    // Set as soon as the message is handled, before the connection closes, so the drop below finds
    // reconnects already switched off. Three seconds are well past the usual 250 ms pause.
    EXPECT_TRUE(cm->removeReConnect());
    fake.closeClient();
    ASSERT_TRUE(waitUntil([&] { return cm->tcpSocket()->isDisconnected(); }));
    const AsyncSocket* dropped = cm->tcpSocket();
    const double attempt = cm->lastReconnectTime();
    clock.advance(3000);
    expectNoConnectAttemptSince(dropped, attempt);
    EXPECT_EQ(fake.connectionCount(), 1);
}

// A refused call returns null and changes nothing: an empty host or port 0 starts no connect, and
// a call during a running connect leaves its host, socket and start time as they were.
TEST_F(ModeratorChannelTest, CreateSocketRefusesBadArgumentsAndAConnectInProgress) {
    EXPECT_EQ(cm->CreateSocket(QString(), fake.port()), nullptr);
    EXPECT_EQ(cm->CreateSocket(fake.address(), 0), nullptr);
    EXPECT_FALSE(cm->isReconnecting());

    AsyncSocket* first = cm->CreateSocket(fake.address(), fake.port());
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(cm->isReconnecting());
    const double attempt = cm->lastReconnectTime();
    // Moves the clock so that a refused call that still stamped its time would differ from the
    // value saved above.
    clock.advance(100);
    EXPECT_EQ(cm->CreateSocket("127.0.0.9", fake.port()), nullptr);
    EXPECT_EQ(cm->hostIP(), fake.address());
    EXPECT_EQ(cm->tcpSocket(), first);
    EXPECT_EQ(cm->lastReconnectTime(), attempt);
    ASSERT_TRUE(waitUntil([&] { return count(kConnectManageConnectSucNotification) == 1; }));
}

TEST_F(ModeratorChannelTest, ConnectTimeoutIsADropThatReconnects) {
    // A listener that never accepts still completes the handshake, so use the fake clock's
    // 6 s connect timeout on a connect that has not finished when time is advanced.
    AsyncSocket* sock = cm->CreateSocket(fake.address(), fake.port());
    ASSERT_NE(sock, nullptr);
    cm->startChectACK();
    cm->stopChectACK();
    // No waitUntil may come between CreateSocket and this step, because the event loop would then
    // report the connect as done and the timeout would have nothing to end.
    clock.advance(6000);
    ASSERT_TRUE(sock->isDisconnected());
    EXPECT_FALSE(cm->isReconnecting());
    // The timeout goes the way of any other drop: the same 250 ms pause, then a new socket that is
    // connecting.
    clock.advance(250);
    EXPECT_NE(cm->tcpSocket(), sock);
    EXPECT_TRUE(cm->isReconnecting());
}

TEST_F(ModeratorChannelTest, OversizedLineClosesTheChannelWithALoggedError) {
    LogCapture log;
    connectChannel(false);
    // No line feed among these bytes, so the channel has to give up on length alone, without
    // waiting for the line to end.
    fake.push(QByteArray(kModeratorMaxLineBytes + 100, 'x'));
    ASSERT_TRUE(waitUntil([&] { return !fake.hasClient(); }));
    // Let go by the channel: it no longer reports to it, and goes away once closed.
    ASSERT_TRUE(waitUntil([&] { return cm->tcpSocket() == nullptr; }));
    EXPECT_FALSE(cm->isReconnecting());
    EXPECT_TRUE(log.contains("error ConnectManage received a line longer than"));
}

// The time limit is 2.0 s: nothing at 1999 ms, error 102 at 2000 ms, and no second report in the
// five seconds after. A timeout does not take the block away, so it still gets the late answer.
TEST_F(ModeratorChannelTest, RequestTimerReportsATimeoutToThePendingBlockOnce) {
    connectChannel(false);
    QList<qint64> codes;
    QList<QByteArray> replies;
    // removeNewline also adds the line feed that ends the message, so text passed to writeData
    // goes through it first.
    cm->writeData(ConnectManage::removeNewline(R"({"getClientList":"getClientList"})"), 2.0, 0, true,
                  [&](const OptionalError& e, const QByteArray& data, qint64) {
                      if (e) {
                          EXPECT_EQ(e->domain, "timeOut");
                          codes.append(e->code);
                      } else {
                          replies.append(data);
                      }
                  });
    clock.advance(1999);
    EXPECT_TRUE(codes.isEmpty());
    clock.advance(1);
    EXPECT_EQ(codes, (QList<qint64>{102}));
    clock.advance(5000);
    EXPECT_EQ(codes.size(), 1);
    // The block stays pending and receives messages that name no known message.
    fake.push("{\"clientList\":[]}\n");
    ASSERT_TRUE(waitUntil([&] { return replies.size() == 1; }));
    EXPECT_EQ(QJsonDocument::fromJson(replies.first()).object().value("clientList").isArray(), true);
}

TEST_F(ModeratorChannelTest, OathConnectReadsTheAnswerOrTimesOut) {
    LogCapture log;
    connectChannel(false);
    std::vector<std::pair<bool, bool>> answers;  // (error, allowed)
    cm->oathConnect("secret-room", [&](const OptionalError& e, bool allowed) { answers.push_back({bool(e), allowed}); });
    ASSERT_TRUE(waitUntil([&] { return fake.receivedWithKey("oathConnect").size() == 1; }));
    EXPECT_EQ(fake.receivedWithKey("oathConnect").first().value("oathConnect").toString(), "secret-room");
    // The connect word never reaches the log.
    EXPECT_TRUE(log.contains(R"(ConnectManage send cmd str = {"oathConnect":"***"})"));
    EXPECT_FALSE(log.contains("secret-room"));
    // The first line has no allowConnect key and must be passed over; the second one settles the
    // request.
    fake.push("{\"something\":1}\n{\"allowConnect\":true}\n");
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0], std::make_pair(false, true));
    // Longer than the 11 s after which the unanswered request below times out, so the timer of an
    // answered request must be gone.
    clock.advance(12000);
    EXPECT_EQ(answers.size(), 1u);

    // The word may also be a number. No answer is pushed this time, so the block gets an error
    // together with false, never an error with permission.
    cm->oathConnect(1, [&](const OptionalError& e, bool allowed) { answers.push_back({bool(e), allowed}); });
    clock.advance(11000);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], std::make_pair(true, false));
}

// What a receiver sends before it closes each connection, and the pauses before the reconnects
// that follow: only a whole message proves a connection and starts the series afresh.
struct CloseAfter {
    const char* name;
    QByteArray sent;
    // In milliseconds, one entry for each of the four connections the test makes.
    std::vector<qint64> pauses;
};

// GoogleTest finds this by the argument's type and prints the name in failure messages in place of
// the raw bytes.
void PrintTo(const CloseAfter& c, std::ostream* os) { *os << c.name; }

// Shares the fixture but not its tests: those stay with ModeratorChannelTest and do not run again
// for each parameter.
class ModeratorBackOffTest : public ModeratorChannelTest, public ::testing::WithParamInterface<CloseAfter> {};

TEST_P(ModeratorBackOffTest, AReceiverThatClosesAtOnceIsRetriedWithAGrowingPause) {
    connectChannel(false);
    std::vector<qint64> pauses;
    // Each round waits for connection i, lets the fake send its bytes and close, then measures the
    // fake time until the socket is replaced. That new socket is the connection of the next round.
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(waitUntil([&] { return fake.connectionCount() == i && fake.hasClient(); }));
        ASSERT_TRUE(waitUntil([&] { return count(kConnectManageConnectSucNotification) == i; }));
        if (!GetParam().sent.isEmpty()) {
            const double before = cm->lastReconnectTime();
            // Received bytes move lastReconnectTime, the half line included. The extra millisecond
            // makes the new stamp differ from the old one, so the wait below can tell that the
            // bytes were read before the close.
            clock.advance(1);
            fake.push(GetParam().sent);
            ASSERT_TRUE(waitUntil([&] { return cm->lastReconnectTime() != before; }));
        }
        fake.closeClient();
        ASSERT_TRUE(waitUntil([&] { return cm->tcpSocket()->isDisconnected(); }));
        // The reconnect replaces the socket from the timer itself.
        AsyncSocket* dropped = cm->tcpSocket();
        const qint64 droppedAt = clock.monotonicMs();
        // Steps of 10 ms divide each expected pause evenly, so the result is exact. After 3000 ms
        // without a new socket the loop ends, and that value matches no expected pause.
        for (int step = 0; step < 300 && cm->tcpSocket() == dropped; ++step) clock.advance(10);
        pauses.push_back(clock.monotonicMs() - droppedAt);
    }
    EXPECT_EQ(pauses, GetParam().pauses);
}

// Connections that prove nothing double the pause: 250, 500, 1000, 2000. A whole line resets it,
// so each drop starts at 250 again. The half line counts as nothing, though its bytes did arrive.
INSTANTIATE_TEST_SUITE_P(
    ModeratorChannel, ModeratorBackOffTest,
    ::testing::Values(CloseAfter{"nothing", {}, {250, 500, 1000, 2000}},
                      CloseAfter{"part of a line", R"({"castMode":)", {250, 500, 1000, 2000}},
                      CloseAfter{"a whole message", "{\"replyHeartbeat\":1}\n", {250, 250, 250, 250}}),
    [](const ::testing::TestParamInfo<CloseAfter>& info) {
        // GoogleTest takes only letters, digits and underscores in these names, so the spaces have
        // to go.
        QString name = QString::fromLatin1(info.param.name);
        name.replace(' ', '_');
        return name.toStdString();
    });

// A receiver that sends message after message makes the channel write a few lines per
// interval, whatever lines they are, and then the count of those it held back.
TEST_F(ModeratorChannelTest, AFloodingReceiverWritesAFewLinesAndACount) {
    connectChannel(false);
    LogCapture log;
    for (int i = 0; i < 100; ++i) {
        // castState switches between 1 and 2 so that each message is a change and posts a
        // notification; a repeated value would not.
        fake.pushMessage({{"replyHeartbeat", 0}, {"castState", 1 + i % 2}});
        fake.pushMessage({{"requestShareFile", i}});
    }
    // Only log lines are held back: all 200 messages must still reach their notifications.
    ASSERT_TRUE(waitUntil([&] {
        return count(kCastStatusChangeNotification) == 100 && count(kRequestShareFileNotification) == 100;
    }));
    // Both kinds of line draw on the same allowance. The clock stands still during the flood, so
    // all of it falls into one interval.
    const int written = log.count("castStatus change") + log.count("ConnectManage read cmd");
    EXPECT_GE(written, 1);
    EXPECT_LE(written, qvlog::PeerLogGate::kBurst);

    clock.advance(qvlog::PeerLogGate::kIntervalMs);
    fake.pushMessage({{"requestShareFile", 100}});
    ASSERT_TRUE(waitUntil([&] { return count(kRequestShareFileNotification) == 101; }));
    // The first line of the next interval brings the count with it. Had 5 lines been written, it
    // would read 195.
    EXPECT_TRUE(log.contains("info (" + std::to_string(200 - written) + " lines about 127.0.0.2 not logged)"));
    EXPECT_TRUE(log.contains("ConnectManage read cmd = {\"requestShareFile\":100}"));
}
