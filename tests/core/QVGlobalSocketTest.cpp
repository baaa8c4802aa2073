/*
 * Exercises the control channel and its reply framer, the channel against a fake receiver on
 * loopback with a fake clock. The framer tests pass byte chunks straight in and compare what comes
 * out; the channel tests share a fixture that collects notifications and block calls in vectors.
 * Two kinds of time are mixed: sockets do real I/O and are waited for with waitUntil, while timers
 * move only when the clock is advanced. A test therefore waits for the bytes first and advances
 * the clock afterwards. The current device in DataManage is global state that decides what a
 * dropped connection leads to, so it is cleared around each test.
 */
#include "core/QVGlobalSocket.h"
#include "core/ConnectManage.h"

#include "peers/FakeReceiver.h"
#include "core/DataManage.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/fake/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <cerrno>
#include <random>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Every test listens on its own loopback address with the receiver's real port.
QString socketAddressFor(int n) { return QStringLiteral("127.8.121.%1").arg(n); }

// One call of a reply block, kept so that a test can inspect it later. The tag starts at -1, but
// recorder() overwrites it with the tag the block was given.
struct Reply {
    OptionalError error;
    QByteArray data;
    qint64 tag = -1;
};

class ControlChannelTest : public ::testing::Test {
protected:
    // Member initialisers run before this body, so the channel already exists when the clock is
    // installed. What a test does with the channel comes after the install.
    ControlChannelTest() { clock.install(); }
    ~ControlChannelTest() override {
        channel.reset();  // its timers belong to the clock
        // The singleton outlives the fixture; without this a device made by one test would stay
        // current for whatever runs next.
        DataManage::sharedDataManage().curConnectDevice = nullptr;
    }

    void SetUp() override {
        DataManage::sharedDataManage().curConnectDevice = nullptr;
        connects.add(kTcpSocketdidConnectNotification, [this](const Notification& n) {
            connectedHosts.push_back(n.object.toString());
        });
        // A notification without an object is stored as an empty optional, so failures counts
        // every disconnect report, with or without an error. Tests that read the code assert that
        // the entry holds an error first.
        connects.add(kTcpSocketdidDisconnectNotification, [this](const Notification& n) {
            failures.push_back(n.object.isValid() ? OptionalError(n.object.value<Error>()) : std::nullopt);
        });
    }

    // The block appends on each call and is not used up by one, so replies.size() counts block
    // calls, timeouts included. It captures the fixture and must not be called after the fixture
    // is gone.
    QVGlobalSocket::ReplyBlock recorder() {
        return [this](const OptionalError& e, const QByteArray& d, qint64 tag) { replies.push_back({e, d, tag}); };
    }

    // Connects the channel to the fake and waits for the connection.
    void connectTo(FakeReceiver& fake) {
        // A failing ASSERT returns from this helper only; the calling test runs on.
        ASSERT_TRUE(fake.start());
        ASSERT_NE(channel->createSocketWithTimerOut(fake.address(), fake.controlPort(), 3.0), nullptr);
        // This waits for our side only; the fake may not have taken the connection yet. The
        // authentication is the first request on the connection, so a test's own first request is
        // requests()[1], and a request count of 2 means that it has arrived.
        ASSERT_TRUE(waitUntil([&] { return channel->socket() && channel->socket()->isConnected(); }));
    }

    // Advances the clock in small steps until pred holds, letting real I/O happen in between.
    bool advanceUntil(const std::function<bool()>& pred, qint64 stepMs, qint64 maxMs) {
        // The predicate is tested before each step, so the clock stays put if it already holds.
        // The bound is inclusive: steps of 50 with a maximum of 2000 give 41 steps, 2050 ms in
        // all, before the last check. The step must be positive or t never grows.
        for (qint64 t = 0; t <= maxMs; t += stepMs) {
            if (pred()) return true;
            clock.advance(stepMs);
            // A timer fired by the step may have opened or closed a socket; its events need a turn
            // of the loop before the predicate can see the result.
            QCoreApplication::processEvents();
        }
        return pred();
    }

    // Declared first, hence destroyed last, after the channel whose timers it holds.
    FakeClock clock;
    std::unique_ptr<QVGlobalSocket> channel = std::make_unique<QVGlobalSocket>();
    // The observers write into the vectors below, which are destroyed before this scope. That is
    // harmless only because the destructor body has already reset the channel.
    ObserverScope connects{this};
    std::vector<QString> connectedHosts;
    std::vector<OptionalError> failures;
    std::vector<Reply> replies;
};

}  // namespace

// --- framing ---------------------------------------------------------------------------------

TEST(QVControlReplyFramer, CutsTheStreamIntoWholeReplies) {
    // The chunks go in one by one, and the replies must come out in order across all of them. JSON
    // replies come without the line break that separates them, while text replies keep their
    // closing empty line.
    struct Case {
        const char* name;
        std::vector<QByteArray> chunks;
        std::vector<QByteArray> replies;
        QByteArray leftAsText;  // what a flush hands on afterwards
    };
    // The case with braces inside strings needs a framer that follows quotes and escapes: one that
    // merely counted braces would end the object at {"a":"} and hand on a broken reply.
    const std::vector<Case> cases = {
        {"one object", {"{\"a\":1}"}, {"{\"a\":1}"}, {}},
        {"object split in three", {"{\"na", "me\":\"R", "oom\"}"}, {"{\"name\":\"Room\"}"}, {}},
        {"braces and quotes inside strings", {"{\"a\":\"}\\\"{\",", "\"b\":[1,{}]}"}, {"{\"a\":\"}\\\"{\",\"b\":[1,{}]}"}, {}},
        {"two objects in one chunk", {"{\"a\":1}\r\n{\"b\":2}"}, {"{\"a\":1}", "{\"b\":2}"}, {}},
        {"array", {"[1,[2,", "3]]"}, {"[1,[2,3]]"}, {}},
        {"text split before its empty line", {"CHECKPASSWORD\r\nsucc", "ess\r\n", "\r\n"},
         {"CHECKPASSWORD\r\nsuccess\r\n\r\n"}, {}},
        {"JSON then text in one chunk", {"{\"a\":1}success\r\n\r\n"}, {"{\"a\":1}", "success\r\n\r\n"}, {}},
        {"text then JSON", {"failed\r\n\r\n{\"a\":", "1}"}, {"failed\r\n\r\n", "{\"a\":1}"}, {}},
        {"unterminated text waits for a flush", {"success"}, {}, "success"},
        {"unfinished JSON is never handed on", {"{\"name\":\"x\""}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVControlReplyFramer framer;
        std::vector<QByteArray> got;
        for (const QByteArray& chunk : c.chunks) {
            for (QByteArray& r : framer.append(chunk)) got.push_back(r);
        }
        EXPECT_EQ(got, c.replies);
        // The order matters: the flush comes after the replies are compared and before the partial
        // check. For unfinished JSON it returns nothing and still empties the buffer, which is why
        // hasPartial is false in that case too.
        EXPECT_EQ(framer.flushText(), c.leftAsText);
        EXPECT_FALSE(framer.hasPartial());
    }
}

TEST(QVControlReplyFramer, AnyCuttingOfAStreamGivesTheSameReplies) {
    // The first reply has three backslashes before a quote: two make one literal backslash and the
    // third escapes the quote, so the string runs on. The array holds a closing bracket inside a
    // string.
    const std::vector<QByteArray> replies = {
        R"({"name":"Room {4}","feature":"300341","esc":"a\\\"b"})",
        "CHECKPASSWORD\r\nsuccess\r\n\r\n",
        R"([{"a":[1,2,{"b":"]"}]}])",
        "failed\r\n\r\n",
        R"({"u":"\u00e9t\u00e9 caf\u00e9"})",
    };
    QByteArray stream;
    // Only objects get a line break after them. The array is followed directly by the text reply,
    // so its end must be found from its brackets alone.
    for (const QByteArray& r : replies) stream += r + (r.startsWith('{') ? "\r\n" : "");
    // A fixed seed gives the same cuts on each run, so the round number in a failure message is
    // enough to reproduce it.
    std::mt19937 random(8121);
    for (int round = 0; round < 300; ++round) {
        QVControlReplyFramer framer;
        std::vector<QByteArray> got;
        qsizetype at = 0;
        while (at < stream.size()) {
            // Chunks are 1 to 24 bytes long, as the remainder is 0 to 23, and are cut short at the
            // end of the stream. A length of at least 1 makes sure the loop ends.
            const qsizetype n = std::min<qsizetype>(stream.size() - at, 1 + random() % 24);
            for (QByteArray& r : framer.append(stream.mid(at, n))) got.push_back(r);
            at += n;
        }
        ASSERT_EQ(got, replies) << "round " << round;
        // The stream ends with the line break after the last object, so this also requires that
        // such leftover bytes do not count as a partial reply.
        EXPECT_FALSE(framer.hasPartial());
    }
}

TEST(QVControlReplyFramer, DropsAReplyThatOutgrowsTheBound) {
    QVControlReplyFramer framer;
    QByteArray endless = "{\"a\":\"";
    // The opening is 6 bytes, so the whole is 6 bytes over the bound, and the string never closes.
    endless += QByteArray(QVControlReplyFramer::kMaxBuffered, 'x');
    EXPECT_TRUE(framer.append(endless).empty());
    // The oversized reply is thrown away, not kept for later. Had any of it stayed, the framer
    // would still be inside the open string and would swallow the next object.
    EXPECT_FALSE(framer.hasPartial());
    // The stream goes on normally afterwards.
    EXPECT_EQ(framer.append("{\"b\":1}"), std::vector<QByteArray>{"{\"b\":1}"});
}

// --- connecting and authenticating --------------------------------------------------------------

TEST_F(ControlChannelTest, SendsTheAuthenticationMessageFirstAndAnnouncesTheConnection) {
    FakeReceiver fake(socketAddressFor(1));
    ASSERT_TRUE(fake.start());
    auto device = std::make_shared<Device>();
    // Set before connecting, because the connect is what marks the current device as connected,
    // checked at the end.
    DataManage::sharedDataManage().curConnectDevice = device;
    ASSERT_NE(channel->createSocketWithTimerOut(fake.address(), 8121, 3.0), nullptr);
    EXPECT_TRUE(channel->isConnecttingSocket());
    // Written while the connection is still being made: it must queue behind the authentication.
    channel->writeData("getServerInfo\r\n1\r\n\r\n", -1, 0, true, nullptr);
    // No clock step is needed here: both messages leave through real I/O as soon as the connection
    // is up.
    ASSERT_TRUE(waitUntil([&] { return fake.requests().size() == 2; }));
    EXPECT_EQ(fake.requests()[0].raw, QByteArray("auth\r\nsdcard 56000 ") + kDefaultControlAuthWord + "\r\n\r\n");
    EXPECT_EQ(fake.requests()[1].raw, "getServerInfo\r\n1\r\n\r\n");
    EXPECT_EQ(connectedHosts, std::vector<QString>{fake.address()});
    EXPECT_FALSE(channel->isConnecttingSocket());
    EXPECT_TRUE(device->isConnect);
}

TEST_F(ControlChannelTest, TheAuthenticationWordComesFromItsPreference) {
    struct Case {
        QVariant stored;
        QByteArray expected;
    };
    const std::vector<Case> cases = {
        {QVariant(), kDefaultControlAuthWord},
        {QString("wordtwo"), "wordtwo"},
        {QString("ev\r\nil"), "evil"},  // cannot start a line of its own
    };
    FakeReceiver fake(socketAddressFor(2));
    ASSERT_TRUE(fake.start());
    // Each call to createSocketWithTimerOut opens another connection to the same fake, so after
    // the increment n - 1 is the index of the newest one.
    int n = 0;
    for (const Case& c : cases) {
        if (c.stored.isValid()) {
            UserDefaults::standard().setObject(kControlAuthWordKey, c.stored);
        } else {
            // An invalid QVariant stands for a preference that was never set, which must fall back
            // to the default word.
            UserDefaults::standard().removeObject(kControlAuthWordKey);
        }
        ASSERT_NE(channel->createSocketWithTimerOut(fake.address(), 8121, 3.0), nullptr);
        ++n;
        ASSERT_TRUE(waitUntil([&] { return fake.requestsOn(n - 1).size() == 1; }));
        const auto request = fake.requestsOn(n - 1).value(0);
        EXPECT_EQ(request.raw, "auth\r\nsdcard 56000 " + c.expected + "\r\n\r\n");
    }
    UserDefaults::standard().removeObject(kControlAuthWordKey);
}

TEST_F(ControlChannelTest, NoAddressOrNoPortStartsNothing) {
    EXPECT_EQ(channel->createSocketWithTimerOut(QString(), 8121, 3.0), nullptr);
    EXPECT_EQ(channel->createSocketWithTimerOut(socketAddressFor(3), 0, 3.0), nullptr);
    EXPECT_EQ(channel->socket(), nullptr);
    EXPECT_FALSE(channel->isConnecttingSocket());
    // An address the socket cannot even try.
    EXPECT_EQ(channel->createSocketWithTimerOut(QStringLiteral(""), 8121, 3.0), nullptr);
    EXPECT_FALSE(channel->isConnecttingSocket());
    // A null return is the only sign of a refused start; no disconnect notification is posted for
    // it.
    EXPECT_TRUE(failures.empty());
}

TEST_F(ControlChannelTest, SecretsNeverReachTheLog) {
    // Created before the connection, so that whatever is logged while the authentication goes out
    // is captured as well.
    LogCapture log(/*withConsole=*/true);
    UserDefaults::standard().setString(kControlAuthWordKey, "privwrd");

    FakeReceiver fake(socketAddressFor(4));
    fake.scriptPassword("hunter2");
    connectTo(fake);
    channel->writeData("CHECKPASSWORD\r\nhunter2\r\n\r\n", 3.0, 0, true, recorder());
    // The answer has no closing empty line, so it is handed on only by a timer; waiting without
    // moving the clock would not bring it. The clock moves at most 2050 ms, short of the 3 s
    // request timeout, so the reply seen here cannot be a timeout.
    ASSERT_TRUE(advanceUntil([&] { return !replies.empty(); }, 50, 2000));
    EXPECT_EQ(replies[0].data, "success");

    UserDefaults::standard().removeObject(kControlAuthWordKey);
    // Both words must really have been sent, and the command name must have been logged; otherwise
    // their absence from the log would prove nothing.
    EXPECT_TRUE(fake.received().contains("privwrd"));
    EXPECT_TRUE(fake.received().contains("hunter2"));
    EXPECT_TRUE(log.contains("Global sendCmd = CHECKPASSWORD"));
    EXPECT_FALSE(log.contains("hunter2"));
    EXPECT_FALSE(log.contains("privwrd"));
}

// --- requests and replies -----------------------------------------------------------------------

TEST_F(ControlChannelTest, ARequestWithoutAnAnswerTimesOutWith102AndKeepsItsBlock) {
    FakeReceiver fake(socketAddressFor(5));
    fake.setSilent(true);
    connectTo(fake);
    channel->writeData("getServerInfo\r\n1\r\n\r\n", 1.4, 0, true, recorder());
    ASSERT_TRUE(waitUntil([&] { return fake.requests().size() == 2; }));
    // 1.4 s is 1400 ms: nothing may happen at 1399, and the next millisecond fires the timer
    // within advance itself.
    clock.advance(1399);
    EXPECT_TRUE(replies.empty());
    clock.advance(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].error, (Error{"timeOut", 102, QString()}));
    EXPECT_TRUE(replies[0].data.isEmpty());
    EXPECT_EQ(replies[0].tag, 0);
    // The timeout reports through the block without removing it, so a late reply still has
    // somewhere to go.
    EXPECT_TRUE(channel->hasPendingReplyBlock());
}

TEST_F(ControlChannelTest, AWriteWithoutASocketStillArmsItsTimer) {
    // Nothing was connected, so no answer can come. The timer is what keeps the caller from
    // waiting forever.
    channel->writeData("CHECKPASSWORD\r\nx\r\n\r\n", 3.0, 0, true, recorder());
    clock.advance(2999);
    EXPECT_TRUE(replies.empty());
    clock.advance(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].error->code, 102);
}

TEST_F(ControlChannelTest, AReplyStopsTheTimerAndEveryReplyReachesTheBlock) {
    FakeReceiver fake(socketAddressFor(6));
    connectTo(fake);
    channel->writeData("TVMirrorStart\r\n0\r\n\r\n", 1.4, 0, true, recorder());
    ASSERT_TRUE(waitUntil([&] { return fake.requests().size() == 2; }));
    fake.send("{\"first\":1}");
    ASSERT_TRUE(waitUntil([&] { return replies.size() == 1; }));
    fake.send("{\"second\":2}");
    ASSERT_TRUE(waitUntil([&] { return replies.size() == 2; }));
    // Far past the 1.4 s limit, so a timer still armed after the first reply would have added a
    // third entry.
    clock.advance(5000);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_FALSE(replies[0].error);
    EXPECT_EQ(replies[0].data, "{\"first\":1}");
    EXPECT_EQ(replies[1].data, "{\"second\":2}");
}

TEST_F(ControlChannelTest, EachWriteReplacesOrClearsThePendingBlockAndTimer) {
    FakeReceiver fake(socketAddressFor(7));
    fake.setSilent(true);
    connectTo(fake);
    channel->writeData("CHECKPASSWORD\r\npw\r\n\r\n", 3.0, 0, true, recorder());
    // A negative timeout with no block clears both the earlier block and its timer; the 3 s timer
    // of the password request would otherwise fire during the 10 s below.
    channel->writeData("KEYEVENT\r\n3\r\n\r\n", -1, 0, true, nullptr);
    EXPECT_FALSE(channel->hasPendingReplyBlock());
    EXPECT_FALSE(channel->hasRequestTimer());
    clock.advance(10000);
    EXPECT_TRUE(replies.empty());

    // A later timer replaces an earlier one, which then never reports into the later block.
    channel->writeData("A\r\n\r\n", 1.0, 0, false, nullptr);
    // Both writes happen at the same clock time. A surviving first timer would fire at 1000 ms and
    // land in this recorder, so silence up to 2999 shows that it was replaced.
    channel->writeData("B\r\n\r\n", 3.0, 0, false, recorder());
    clock.advance(2999);
    EXPECT_TRUE(replies.empty());
    clock.advance(1);
    EXPECT_EQ(replies.size(), 1u);
}

TEST_F(ControlChannelTest, SplitAndMergedRepliesArriveWholeAndInOrder) {
    const QByteArray json = R"({"name":"Room \"A\"","feature":"300341","list":[1,{"x":"}"}]})";
    FakeReceiver fake(socketAddressFor(8));
    // Four cut points make five pieces, hence the five writes awaited below. The first cut leaves
    // the opening brace alone, the second falls just inside the name string, and the last holds
    // back only the closing brace.
    fake.addReply({"getServerInfo", std::nullopt, json, FakeReceiver::Delivery::Split, {1, 9, 30, int(json.size()) - 1}});
    fake.addReply({"TVMirrorStart", std::nullopt, "{\"held\":1}", FakeReceiver::Delivery::MergeWithNext, {}});
    fake.addReply({"CHECKPASSWORD", std::nullopt, "CHECKPASSWORD\r\nsuccess\r\n\r\n", FakeReceiver::Delivery::Split,
                   {20, 26}});
    connectTo(fake);

    channel->writeData("getServerInfo\r\n1\r\n\r\n", 1.4, 0, true, recorder());
    ASSERT_TRUE(waitUntil([&] { return fake.writeCount() == 5 && !replies.empty(); }));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].data, json);

    // The held reply and the next go out in one write: two replies, in order.
    channel->writeData("TVMirrorStart\r\n0\r\n\r\n", -1, 0, true, recorder());
    // This replaces the block of the request whose reply is still held, so both replies go to the
    // later recorder.
    channel->writeData("CHECKPASSWORD\r\npw\r\n\r\n", 3.0, 0, true, recorder());
    ASSERT_TRUE(waitUntil([&] { return replies.size() == 3; }));
    EXPECT_EQ(replies[1].data, "{\"held\":1}");
    EXPECT_EQ(replies[2].data, "CHECKPASSWORD\r\nsuccess\r\n\r\n");
    clock.advance(5000);
    EXPECT_EQ(replies.size(), 3u);
}

TEST_F(ControlChannelTest, UnterminatedTextIsHandedOnAfterAQuietPeriodOrAtTheClose) {
    FakeReceiver fake(socketAddressFor(9));
    connectTo(fake);
    channel->writeData("CHECKPASSWORD\r\npw\r\n\r\n", 3.0, 0, true, recorder());
    fake.send("succ");
    // The quiet period can only be measured once the first piece has been read; moving the clock
    // earlier would test nothing.
    ASSERT_TRUE(waitUntil([&] { return channel->hasPartialReply(); }));
    clock.advance(QVGlobalSocket::kTextReplyQuietMs - 1);
    fake.send("ess");
    ASSERT_TRUE(waitUntil([&] { return fake.writeCount() == 2; }));
    // The write count shows only that the fake has sent the second piece. This turn of the loop
    // lets the channel read it before the clock moves.
    QCoreApplication::processEvents();
    // Nearly two quiet periods have now passed since the first piece, and still nothing is handed
    // on, because the second piece restarted the wait.
    clock.advance(QVGlobalSocket::kTextReplyQuietMs - 1);
    EXPECT_TRUE(replies.empty());
    ASSERT_TRUE(advanceUntil([&] { return !replies.empty(); }, 1, 1000));
    EXPECT_EQ(replies[0].data, "success");

    fake.send("failed");
    ASSERT_TRUE(waitUntil([&] { return channel->hasPartialReply(); }));
    auto device = std::make_shared<Device>();
    device->haveHostModel = true;  // no reconnect: the moderator channel is silent
    DataManage::sharedDataManage().curConnectDevice = device;
    // The clock does not move from here on, so it is the close and not the quiet timer that hands
    // on the text.
    fake.closeConnections();
    ASSERT_TRUE(waitUntil([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies[1].data, "failed");
}

TEST_F(ControlChannelTest, AnUnfinishedJsonReplyIsNeverHandedOnAndTheRequestTimesOut) {
    FakeReceiver fake(socketAddressFor(10));
    connectTo(fake);
    channel->writeData("getServerInfo\r\n1\r\n\r\n", 1.4, 0, true, recorder());
    fake.send("{\"name\":\"cut");
    ASSERT_TRUE(waitUntil([&] { return channel->hasPartialReply(); }));
    clock.advance(1400);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].error->code, 102);
    clock.advance(5000);
    // The cut object is dropped in the end without reaching the block, whose only entry is still
    // the timeout. Kept bytes would leave the framer inside an open string and spoil the reply
    // sent next.
    EXPECT_FALSE(channel->hasPartialReply());
    EXPECT_EQ(replies.size(), 1u);
    // The channel reads on normally afterwards.
    fake.send("{\"name\":\"whole\"}");
    ASSERT_TRUE(waitUntil([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies[1].data, "{\"name\":\"whole\"}");
}

// --- dropping and reconnecting ------------------------------------------------------------------

TEST_F(ControlChannelTest, ARefusedSeriesRetriesWithBackOffAndGivesUpAfterThreeSeconds) {
    // Nothing listens on this address: every attempt is refused at once.
    const QString address = socketAddressFor(11);
    ASSERT_NE(channel->createSocketWithTimerOut(address, 8121, 3.0), nullptr);
    int attempts = 1;
    // Each retry puts a new socket in place, while the refused one stays until the retry timer
    // fires. A changed pointer therefore marks one attempt.
    AsyncSocket* current = channel->socket();
    // The cap of 50 only keeps a series that never gives up from hanging the test.
    while (failures.empty() && attempts < 50) {
        // The refusal arrives by real I/O, so it is awaited with the clock standing still; the
        // clock is then moved to reach the retry.
        ASSERT_TRUE(waitUntil([&] { return current->isDisconnected() || !failures.empty(); }));
        if (!failures.empty()) break;
        EXPECT_EQ(channel->socket(), current);
        ASSERT_TRUE(advanceUntil([&] { return channel->socket() != current; }, 10, 2000));
        current = channel->socket();
        ++attempts;
    }
    ASSERT_EQ(failures.size(), 1u);
    ASSERT_TRUE(failures[0]);
    EXPECT_EQ(failures[0]->code, ECONNREFUSED);
    EXPECT_GE(clock.monotonicMs(), 3000);
    // Retries were spaced, not a tight loop, yet the series kept going until the limit.
    EXPECT_GE(attempts, 3);
    EXPECT_LE(attempts, 8);
    EXPECT_FALSE(channel->isConnecttingSocket());
    // No timer may outlive the series, or an attempt could start after the failure was reported.
    EXPECT_EQ(clock.pendingCount(), 0);
    EXPECT_TRUE(connectedHosts.empty());
}

TEST_F(ControlChannelTest, AConnectTimeoutEndsTheSeriesAtOnce) {
    FakeReceiver fake(socketAddressFor(12));
    ASSERT_TRUE(fake.start());
    ASSERT_NE(channel->createSocketWithTimerOut(fake.address(), 8121, 3.0), nullptr);
    // The clock reaches the timeout before the event loop could see the connection.
    clock.advance(3000);
    // Checked without running the event loop: the report is posted from within advance. Unlike a
    // refusal, a timeout is not retried.
    ASSERT_EQ(failures.size(), 1u);
    ASSERT_TRUE(failures[0]);
    EXPECT_EQ(failures[0]->domain, kAsyncSocketErrorDomain);
    EXPECT_EQ(failures[0]->code, AsyncSocketConnectTimeoutError);
    EXPECT_FALSE(channel->isConnecttingSocket());
    clock.advance(10000);
    // Lets a connection that completed late in the kernel show itself; it must not be announced
    // after the failure.
    QCoreApplication::processEvents();
    EXPECT_TRUE(connectedHosts.empty());
}

TEST_F(ControlChannelTest, ADropLongAfterTheConnectWithNoReceiverGivesUp) {
    FakeReceiver fake(socketAddressFor(16));
    // The fake closes the connection instead of answering the password request.
    fake.addReply({"CHECKPASSWORD", std::nullopt, {}, FakeReceiver::Delivery::Close, {}});
    connectTo(fake);
    // This puts the drop past the three seconds a series may last. No current device is set
    // either, unlike in the tests where a drop leads to a reconnect.
    clock.advance(4000);
    channel->writeData("CHECKPASSWORD\r\npw\r\n\r\n", 3.0, 0, true, recorder());
    ASSERT_TRUE(waitUntil([&] { return !failures.empty(); }));
    ASSERT_TRUE(failures[0]);
    EXPECT_EQ(failures[0]->code, AsyncSocketClosedError);
    EXPECT_FALSE(channel->isConnecttingSocket());
    // No reconnect; the request still times out into its block.
    clock.advance(3000);
    QCoreApplication::processEvents();
    EXPECT_EQ(fake.connectionCount(), 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].error->code, 102);
}

TEST_F(ControlChannelTest, TheSeriesStartTimeFollowsTheAddress) {
    ASSERT_NE(channel->createSocketWithTimerOut(socketAddressFor(13), 8121, 3.0), nullptr);
    const double first = channel->startcnetDevTime();
    clock.advance(1000);
    ASSERT_NE(channel->createSocketWithTimerOut(socketAddressFor(13), 8121, 3.0), nullptr);
    // A repeated call for the same address keeps the start time, so retries count against one
    // limit. The value is in seconds: two steps of 1000 ms give the new address a start 2.0 later.
    EXPECT_EQ(channel->startcnetDevTime(), first);
    clock.advance(1000);
    ASSERT_NE(channel->createSocketWithTimerOut(socketAddressFor(14), 8121, 3.0), nullptr);
    EXPECT_EQ(channel->startcnetDevTime(), first + 2.0);
    EXPECT_EQ(channel->sevIP(), socketAddressFor(14));
}

TEST_F(ControlChannelTest, ADropWithAReceiverReconnectsAndTheBlockGetsTheNewConnectionsReplies) {
    FakeReceiver fake(socketAddressFor(15));
    connectTo(fake);
    auto device = std::make_shared<Device>();
    DataManage::sharedDataManage().curConnectDevice = device;
    // Set by hand, because the device became current only after the connection was made; without
    // it the wait for the drop would pass at once.
    device->isConnect = true;
    channel->writeData("TVMirrorStart\r\n0\r\n\r\n", -1, 0, true, recorder());
    ASSERT_TRUE(waitUntil([&] { return fake.requests().size() == 2; }));

    fake.closeConnections();
    ASSERT_TRUE(waitUntil([&] { return !device->isConnect; }));
    // The drop has been seen but the clock has not moved, so the reconnect must still be waiting
    // for its timer.
    EXPECT_EQ(fake.connectionCount(), 1);
    ASSERT_TRUE(advanceUntil([&] { return fake.connectionCount() == 2; }, 10, 1000));
    ASSERT_TRUE(waitUntil([&] { return device->isConnect && fake.requestsOn(1).size() == 1; }));
    EXPECT_EQ(fake.requestsOn(1)[0].command, "auth");
    EXPECT_EQ(connectedHosts.size(), 2u);
    EXPECT_TRUE(failures.empty());
    // Nothing was written since the drop, so this reply can reach the recorder only if the block
    // outlived the old connection.
    fake.send("{\"again\":1}");
    ASSERT_TRUE(waitUntil([&] { return replies.size() == 1; }));
    EXPECT_EQ(replies[0].data, "{\"again\":1}");
}

TEST_F(ControlChannelTest, TheReconnectRuleFollowsTheReceiverAndItsModeratorChannel) {
    struct Case {
        const char* name;
        bool moderator;
        bool haveBackDevlist;
        std::optional<ModeratorLiveness> liveness;  // none: no source wired
        double silence;                             // seconds since the moderator data
        bool reconnects;
    };
    const std::vector<Case> cases = {
        {"plain receiver", false, false, std::nullopt, 0, true},
        {"plain receiver while the list shows", false, true, std::nullopt, 0, false},
        {"moderator alive", true, false, ModeratorLiveness{false, 0}, 10, true},
        {"moderator silent for 40 s", true, false, ModeratorLiveness{false, 0}, 40, false},
        {"moderator asked not to reconnect", true, false, ModeratorLiveness{true, 0}, 1, false},
        {"moderator channel never heard from", true, false, std::nullopt, 0, false},
    };
    int n = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new channel and address for each case keep the list flag, the liveness source and the
        // retry state of one case out of the next.
        channel = std::make_unique<QVGlobalSocket>();
        FakeReceiver fake(socketAddressFor(n++));
        connectTo(fake);
        auto device = std::make_shared<Device>();
        device->haveHostModel = c.moderator;
        DataManage::sharedDataManage().curConnectDevice = device;
        channel->setHaveBackDevlist(c.haveBackDevlist);
        if (c.liveness) {
            // The fake epoch is in milliseconds and the liveness time in seconds. A silence of 40
            // puts the last data 40 s before now, which rules out a reconnect, while 10 still
            // allows one.
            const double lastData = double(clock.epochMs()) / 1000.0 - c.silence;
            ModeratorLiveness live = *c.liveness;
            live.reciveBordCastTime = lastData;
            channel->setModeratorLivenessSource([live] { return live; });
        }
        fake.closeConnections();
        ASSERT_TRUE(waitUntil([&] { return channel->socket()->isDisconnected(); }));
        // The result is ignored on purpose: in the cases without a reconnect this runs its full
        // time, and the comparison below decides.
        advanceUntil([&] { return fake.connectionCount() == 2; }, 50, 3000);
        EXPECT_EQ(fake.connectionCount() == 2, c.reconnects);
        // Choosing not to reconnect is silent as well: with a current device set, none of these
        // cases posts a failure.
        EXPECT_TRUE(failures.empty());
        fake.stop();
        channel.reset();
    }
}

TEST_F(ControlChannelTest, UnreachableErrorsWaitHalfASecondOthersBackOffBriefly) {
    struct Case {
        const char* name;
        Error error;
        qint64 delayMs;
    };
    // ENETUNREACH is 51 on macOS but 101 on Linux. A check against the literal 51 would give the
    // last case the long pause.
    const std::vector<Case> cases = {
        {"network unreachable", {kPosixErrorDomain, ENETUNREACH, "Network is unreachable"}, 500},
        {"no route to host", {kPosixErrorDomain, EHOSTUNREACH, "No route to host"}, 500},
        {"refused", {kPosixErrorDomain, ECONNREFUSED, "Connection refused"}, 100},
        {"closed by the receiver", {kAsyncSocketErrorDomain, AsyncSocketClosedError, "closed"}, 100},
        {"the macOS number is not Linux's", {kPosixErrorDomain, 51, "?"}, 100},
    };
    int n = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        channel = std::make_unique<QVGlobalSocket>();
        FakeReceiver fake(socketAddressFor(n++));
        connectTo(fake);
        DataManage::sharedDataManage().curConnectDevice = std::make_shared<Device>();
        AsyncSocket* first = channel->socket();
        // The delegate method is called directly, since loopback cannot produce the unreachable
        // errors. The socket itself is still connected; only its report is made up.
        channel->socketDidDisconnect(first, c.error);
        // One millisecond short of the pause the old socket must still be in place. The next step
        // replaces it from the timer, so no event loop is needed.
        clock.advance(c.delayMs - 1);
        EXPECT_EQ(channel->socket(), first);
        clock.advance(1);
        EXPECT_NE(channel->socket(), first);
        fake.stop();
        channel.reset();
    }
}

TEST_F(ControlChannelTest, DisconnectTcpSendsPendingWritesAndNeitherReportsNorReconnects) {
    FakeReceiver fake(socketAddressFor(50));
    connectTo(fake);
    channel->writeData("sayByebye\r\nMac\r\n\r\n", -1, 0, true, nullptr);
    channel->disconnectTcp();
    // The channel lets go of the socket at once, though the loop has not run since the write. The
    // bytes must still go out before the connection closes, which the wait below checks on the
    // fake's side.
    EXPECT_EQ(channel->socket(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return fake.requests().size() == 2 && fake.openConnectionCount() == 0; }));
    EXPECT_EQ(fake.requests()[1].command, "sayByebye");
    clock.advance(10000);
    QCoreApplication::processEvents();
    EXPECT_EQ(fake.connectionCount(), 1);
    EXPECT_TRUE(failures.empty());
}

TEST_F(ControlChannelTest, AckTimeOutReopensTheConnectionUnlessASeriesIsUnderWay) {
    FakeReceiver fake(socketAddressFor(51));
    connectTo(fake);
    NotificationCenter::defaultCenter().post(kAckTimeOutNotification);
    ASSERT_TRUE(waitUntil([&] { return fake.connectionCount() == 2 && fake.requestsOn(1).size() == 1; }));
    EXPECT_EQ(fake.requestsOn(1)[0].command, "auth");

    // While connecting, the notification changes nothing.
    ASSERT_NE(channel->createSocketWithTimerOut(fake.address(), 8121, 3.0), nullptr);
    AsyncSocket* connecting = channel->socket();
    NotificationCenter::defaultCenter().post(kAckTimeOutNotification);
    // The post takes effect before it returns, so an unchanged pointer right after it shows that
    // the running attempt was left alone.
    EXPECT_EQ(channel->socket(), connecting);
}

TEST_F(ControlChannelTest, AReceiverThatAcceptsAndClosesAtOnceIsRetriedWithAGrowingPause) {
    FakeReceiver fake(socketAddressFor(51));
    connectTo(fake);
    DataManage::sharedDataManage().curConnectDevice = std::make_shared<Device>();
    // The receiver closes the connection as soon as it is up; returns the pause, on the clock,
    // before the reconnect (which replaces the socket from the timer itself).
    const auto dropAndMeasure = [&]() -> qint64 {
        // Our side can be connected before the fake has taken the connection; a close before
        // then would close nothing.
        EXPECT_TRUE(waitUntil([&] { return channel->socket()->isConnected() && fake.openConnectionCount() == 1; }));
        fake.closeConnections();
        EXPECT_TRUE(waitUntil([&] { return channel->socket()->isDisconnected(); }));
        AsyncSocket* dropped = channel->socket();
        // The clock stood still during the real close, so this is the exact time at which the
        // pause began.
        const qint64 droppedAt = clock.monotonicMs();
        // Without a turn of the event loop the replacement socket can neither connect nor fail
        // while the pause is measured. The limit is 300 steps of 10 ms, or 3000 ms, well above the
        // longest pause expected.
        for (int step = 0; step < 300 && channel->socket() == dropped; ++step) clock.advance(10);
        return clock.monotonicMs() - droppedAt;
    };
    std::vector<qint64> pauses;
    for (int i = 0; i < 6; ++i) pauses.push_back(dropAndMeasure());
    // The pause doubles from 100 ms and stops growing at 1600. Each measured drop ends with a new
    // socket, so six drops bring the total to seven connections.
    EXPECT_EQ(pauses, (std::vector<qint64>{100, 200, 400, 800, 1600, 1600}));

    // A connection that lived a while ends the series: the next drop is retried briefly again.
    ASSERT_TRUE(waitUntil([&] { return channel->socket()->isConnected(); }));
    clock.advance(ReconnectBackoff::kProvenAfterMs);
    EXPECT_EQ(dropAndMeasure(), 100);
    EXPECT_EQ(dropAndMeasure(), 200);

    // So does a reply, however short the connection.
    ASSERT_TRUE(waitUntil([&] { return channel->socket()->isConnected(); }));
    // Sends no request; the write only installs the recorder, so that the reply below can be seen
    // to arrive.
    channel->writeData({}, -1, 0, true, recorder());
    // One connection from the start, six from the first round and two from the drops after it make
    // nine. Waiting for the ninth makes sure that the reply is sent on the new connection.
    ASSERT_TRUE(waitUntil([&] { return fake.connectionCount() == 9; }));
    fake.send("{\"alive\":1}");
    ASSERT_TRUE(waitUntil([&] { return replies.size() == 1; }));
    EXPECT_EQ(dropAndMeasure(), 100);

    // Text that only the close ends proves nothing: a receiver that sends part of a reply and
    // closes is retried with a growing pause all the same.
    ASSERT_TRUE(waitUntil([&] { return fake.connectionCount() == 10; }));
    ASSERT_TRUE(fake.send("still typ"));
    // The previous drop was measured at 100 ms, so 200 shows that the series went on; a reset
    // would have given 100 again.
    EXPECT_EQ(dropAndMeasure(), 200);
}
