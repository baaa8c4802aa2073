/*
 * Checks the driver that keeps a connection to a receiver alive: it writes a numbered heartbeat
 * each second, counts the ticks without an answer, connects anew on the seventh, and hands start
 * and stop commands to a callback. The first tests cover its building blocks, the heartbeat text
 * and the reader that picks command objects out of a chunked stream. The others share a fixture
 * with a fake clock but real sockets, so they advance time and then wait for bytes. The first data
 * of a connection is never examined, so tests push something to use it up first.
 */
#include "core/DirectCastDriver.h"
#include "core/DirectCastMessages.h"
#include "platform/Error.h"
#include "core/QuorviGlobal.h"
#include "platform/SerialQueue.h"

#include "ModeratorTestSupport.h"
#include "peers/FakeDirectCast.h"

#include <QRegularExpression>

namespace {

// Gives -1 if no whole CSeq line is found. The pattern wants a line break on both sides, so digits
// elsewhere in the request cannot match.
qint64 cseqOf(const QByteArray& request) {
    static const QRegularExpression re("\r\nCSeq: (\\d+)\r\n");
    const QRegularExpressionMatch m = re.match(QString::fromUtf8(request));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

}  // namespace

TEST(DirectCastHeartbeat, TextIsTheOptionsRequest) {
    struct Row {
        DirectCastHeartbeat beat;
        const char* text;
    };
    const Row rows[] = {
        {{"192.168.1.20", 0, "Meeting Mac", 0},
         "OPTIONS rtsp://192.168.1.20 RTSP/1.0\r\nCSeq: 0\r\nName: Meeting Mac\r\nStatus: 0\r\nSystem: 1\r\n"
         "Content-Length: 0\r\n\r\n"},
        {{"10.0.0.7", 41, QString::fromUtf8("Salle été"), 1},
         "OPTIONS rtsp://10.0.0.7 RTSP/1.0\r\nCSeq: 41\r\nName: Salle été\r\nStatus: 1\r\nSystem: 1\r\n"
         "Content-Length: 0\r\n\r\n"},
        // Line breaks in the name cannot add header lines.
        {{"10.0.0.7", 2, "Mac\r\nStatus: 1", 0},
         "OPTIONS rtsp://10.0.0.7 RTSP/1.0\r\nCSeq: 2\r\nName: MacStatus: 1\r\nStatus: 0\r\nSystem: 1\r\n"
         "Content-Length: 0\r\n\r\n"},
        {{QString(), 3, QString(), 0},
         "OPTIONS rtsp:// RTSP/1.0\r\nCSeq: 3\r\nName: \r\nStatus: 0\r\nSystem: 1\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const Row& r : rows) EXPECT_EQ(r.beat.text().toUtf8(), QByteArray(r.text));
}

// Chained QString::arg() calls would fill a %1 that arrived inside an earlier argument. Each mark
// from %1 to %9 therefore goes into both the address and the name; for n = 2 the name must come
// out as "Bob%2s". The error description is held to the same rule.
TEST(DirectCastHeartbeat, PlaceholdersInTextsAreSentAsWritten) {
    for (int n = 1; n <= 9; ++n) {
        const QString mark = QStringLiteral("%") + QString::number(n);
        const DirectCastHeartbeat beat{"10.0.0." + mark, 7, "Bob" + mark + "s", 1};
        const QString expected = "OPTIONS rtsp://10.0.0." + mark + " RTSP/1.0\r\nCSeq: 7\r\nName: Bob" + mark +
                                 "s\r\nStatus: 1\r\nSystem: 1\r\nContent-Length: 0\r\n\r\n";
        EXPECT_EQ(beat.text(), expected) << n;
        const Error error{"Domain" + mark, 61, "refused by " + mark};
        EXPECT_EQ(describe(error), "refused by " + mark + " (Domain" + mark + " 61)") << n;
    }
}

TEST(DirectCastCommandReader, FindsCommandsInChunks) {
    struct Row {
        QList<QByteArray> chunks;
        QList<qint64> commands;
        bool notFound;
    };
    const Row rows[] = {
        {{R"({"command":768})"}, {768}, false},
        {{R"(RTSP/1.0 200 OK)" "\r\n\r\n" R"({"command":"769"})"}, {769}, false},
        {{R"(x{"command":768}{"command":769})"}, {768, 769}, false},
        {{R"({"command":7)", R"(68, "note":"}"})"}, {768}, false},       // split, brace inside a text
        {{R"({"other":1} {"command":770})"}, {770}, false},              // other values are the caller's to drop
        {{R"(command without object)"}, {}, true},
        {{R"({ "command":768})"}, {}, true},                             // the brace must touch the quote
        {{R"({"command":768 oops})"}, {}, false},                        // not JSON
        {{R"({"x":"{\"command\":768}"})"}, {}, false},                   // a text that looks like one
        {{"RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n"}, {}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.chunks.join("|").toStdString());
        DirectCastCommandReader reader;
        QList<qint64> commands;
        bool notFound = false;
        // One reader takes all chunks of a row, so text left over from one call is completed by
        // the next. Commands add up over the calls, and a single notFound marks the whole row.
        for (const QByteArray& c : r.chunks) {
            const auto result = reader.append(c);
            commands += result.commands;
            notFound = notFound || result.notFound;
            EXPECT_FALSE(result.overflow);
        }
        EXPECT_EQ(commands, r.commands);
        EXPECT_EQ(notFound, r.notFound);
    }
}

TEST(DirectCastCommandReader, AnUnfinishedObjectIsBounded) {
    DirectCastCommandReader reader(100);
    // These 12 bytes stay below the limit of 100 and wait for their end; the 200 that follow break
    // it. The reader then drops what it held, which is why the same object can still find the
    // command in the last line.
    EXPECT_FALSE(reader.append(R"({"command":")").overflow);
    const auto r = reader.append(QByteArray(200, 'a'));
    EXPECT_TRUE(r.overflow);
    EXPECT_EQ(reader.pendingBytes(), 0);
    EXPECT_EQ(reader.append(R"({"command":769})").commands, QList<qint64>{769});
}

// Runs a driver against a fake receiver on a port the system picks. The driver's two callbacks
// read and write members of this fixture, so it must not outlive them: it is declared last, and
// TearDown destroys it before anything else.
class DirectCastTest : public ::testing::Test {
protected:
    LogCapture log;
    FakeClock clock;
    FakeDirectCast fake{QStringLiteral("127.0.0.3"), 0};
    bool mirroring = false;
    QList<qint64> commands;
    std::unique_ptr<DirectCastDriver> driver;

    void SetUp() override {
        // Comes before the driver is made, so that its timer cannot start on real time.
        clock.install();
        ASSERT_TRUE(fake.isListening());
        // The heartbeats are expected to carry this text in their Name line.
        UserDefaults::standard().setString("QuorviMacClientName", "Meeting Mac");
        auto device = std::make_shared<Device>();
        device->mHostIp = fake.address();
        DataManage::sharedDataManage().curConnectDevice = device;
        driver = std::make_unique<DirectCastDriver>(
            [this](qint64 c) {
                // The list is filled without a lock and read by the test body, which is sound only
                // while both run on the main thread.
                EXPECT_TRUE(isMainThread());
                commands.append(c);
            },
            [this] { return mirroring; }, fake.port());
    }

    void TearDown() override {
        driver.reset();
        QuorviGlobal::resetDirectCastForTesting();
        DataManage::sharedDataManage().curConnectDevice.reset();
    }

    void openAndConnect() {
        driver->open(fake.address());
        ASSERT_NE(driver->socket(), nullptr);
        ASSERT_TRUE(waitUntil([&] { return fake.connectionCount() == 1; }));
    }

    // One second of fake time, then a real wait until that tick's heartbeat has arrived. This
    // keeps the clock and the receiver in step, so a test may index fake.requests() right after a
    // call.
    void tick() {
        const qsizetype before = fake.requests().size();
        clock.advance(1000);
        ASSERT_TRUE(waitUntil([&] { return fake.requests().size() == before + 1; }));
    }
};

TEST_F(DirectCastTest, HeartbeatEverySecondWithItsNumberNameAndMirroringState) {
    openAndConnect();
    // 999 ms and then 1 ms pin the period to exactly one second.
    clock.advance(999);
    EXPECT_EQ(driver->directCastTimeout(), 0);  // no tick yet, so nothing was written
    EXPECT_TRUE(fake.requests().isEmpty());
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return fake.requests().size() == 1; }));
    // The starting number is read, not assumed; what counts is that each later heartbeat adds one.
    const qint64 first = cseqOf(fake.requests()[0]);
    ASSERT_GE(first, 0);
    EXPECT_EQ(fake.requests()[0], DirectCastHeartbeat({"127.0.0.3", first, "Meeting Mac", 0}).text().toUtf8());

    mirroring = true;
    tick();
    EXPECT_EQ(fake.requests()[1], DirectCastHeartbeat({"127.0.0.3", first + 1, "Meeting Mac", 1}).text().toUtf8());
    mirroring = false;
    tick();
    EXPECT_EQ(fake.requests()[2], DirectCastHeartbeat({"127.0.0.3", first + 2, "Meeting Mac", 0}).text().toUtf8());
}

TEST_F(DirectCastTest, SilentReceiverGetsANewConnectionOnEverySeventhTick) {
    openAndConnect();
    // Each unanswered tick raises the count by one, so six of them leave it at 6, still on the
    // first connection.
    for (int i = 1; i <= 6; ++i) tick();
    EXPECT_EQ(fake.connectionCount(), 1);
    EXPECT_EQ(driver->directCastTimeout(), 6);

    tick();  // the seventh: new socket, new timer, count back to 0, and this tick's heartbeat on it
    ASSERT_TRUE(waitUntil([&] { return fake.connectionCount() == 2; }));
    EXPECT_EQ(driver->directCastTimeout(), 0);
    EXPECT_TRUE(driver->timerActive());
    EXPECT_EQ(fake.requestConnections().last(), 2);

    // Numbering goes on across the new connection.
    for (int i = 1; i < fake.requests().size(); ++i) {
        EXPECT_EQ(cseqOf(fake.requests()[i]), cseqOf(fake.requests()[i - 1]) + 1);
    }
    // The count began again at 0, so a third connection takes another full seven ticks.
    for (int i = 1; i <= 7; ++i) tick();
    ASSERT_TRUE(waitUntil([&] { return fake.connectionCount() == 3; }));
}

TEST_F(DirectCastTest, AnsweringReceiverKeepsTheFirstConnection) {
    // Set before connecting, so that even the first heartbeat gets an answer.
    fake.answerHeartbeats = true;
    openAndConnect();
    // Twenty ticks go well past two limits of seven; a count that was not reset would have brought
    // new connections.
    for (int i = 1; i <= 20; ++i) {
        tick();
        // The first data of the connection is read under the first tag (two early answers may
        // arrive as one such read); every later answer resets the count.
        if (i >= 3) {
            ASSERT_TRUE(waitUntil([&] { return driver->directCastTimeout() == 0; })) << "tick " << i;
        }
    }
    EXPECT_EQ(fake.connectionCount(), 1);
}

TEST_F(DirectCastTest, StartAndStopCommandsReachThePageOnTheMainThread) {
    openAndConnect();
    // Three unanswered ticks bring the count to 3, so the checks below can tell a reset from a
    // count that never moved.
    tick();
    tick();
    tick();
    // The very first data of the connection is not examined, even a command.
    fake.push(R"({"command":768})");
    ASSERT_TRUE(waitUntil([&] { return log.contains("first data of the connection (15 bytes) not examined"); }));
    // A command wrongly passed on would be waiting in the main thread's event queue; this lets it
    // run before the list is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(commands.isEmpty());
    EXPECT_EQ(driver->directCastTimeout(), 3);

    fake.push(R"(RTSP/1.0 200 OK)" "\r\n\r\n" R"({"command":768})");
    ASSERT_TRUE(waitUntil([&] { return commands.size() == 1; }));
    EXPECT_EQ(commands.last(), 768);
    EXPECT_EQ(driver->directCastTimeout(), 0);

    // Split over two reads: the second half goes once the first has been read.
    tick();
    fake.push(R"(x{"comm)");
    // The tick above raised the count to 1, so 0 proves that the first half was read. Without this
    // wait both halves could arrive in one read and the split would go untested.
    ASSERT_TRUE(waitUntil([&] { return driver->directCastTimeout() == 0; }));
    fake.push(R"(and":769})");
    ASSERT_TRUE(waitUntil([&] { return commands.size() == 2; }));
    EXPECT_EQ(commands.last(), 769);
}

// Any data after the first shows that the receiver is alive, even when it holds no command the
// page can use.
TEST_F(DirectCastTest, OtherTextOnlyResetsTheCount) {
    openAndConnect();
    tick();
    tick();
    tick();
    fake.push("first");
    ASSERT_TRUE(waitUntil([&] { return log.contains("first data of the connection (5 bytes) not examined"); }));
    fake.push(R"(command but no object)");
    ASSERT_TRUE(waitUntil([&] { return driver->directCastTimeout() == 0; }));
    ASSERT_TRUE(waitUntil([&] { return log.contains("Not Found"); }));
    tick();
    // 770 is a number the reader reports but the callback must not get, and "start" is no number
    // at all.
    fake.push(R"({"command":770}{"command":"start"})");
    ASSERT_TRUE(waitUntil([&] { return driver->directCastTimeout() == 0; }));
    // A stop command read after them arrives behind anything they would have passed on.
    tick();
    fake.push(R"({"command":769})");
    ASSERT_TRUE(waitUntil([&] { return !commands.isEmpty(); }));
    EXPECT_EQ(commands, QList<qint64>{769});
}

TEST_F(DirectCastTest, AnUnfinishedObjectEndsWithItsConnection) {
    openAndConnect();
    tick();
    fake.push("first");
    ASSERT_TRUE(waitUntil([&] { return log.contains("first data of the connection (5 bytes) not examined"); }));
    tick();
    fake.push(R"({"note":")");  // the rest of this connection would be inside the text
    ASSERT_TRUE(waitUntil([&] { return driver->directCastTimeout() == 0; }));
    // The count stands at 0 here, so the seventh tick brings the new connection.
    for (int i = 1; i <= 7; ++i) tick();
    ASSERT_EQ(fake.connectionCount(), 2);
    // Uses up the first data of the second connection, which goes unexamined just as on the first.
    fake.push("second");
    ASSERT_TRUE(waitUntil([&] { return log.contains("first data of the connection (6 bytes) not examined"); }));
    tick();
    fake.push(R"({"command":769})");
    ASSERT_TRUE(waitUntil([&] { return !commands.isEmpty(); })) << "the new connection's command was read into the old text";
    EXPECT_EQ(commands, QList<qint64>{769});
}

TEST_F(DirectCastTest, NoReceiverMeansARetryEverySevenTicks) {
    // A port nothing listens on: the connect is refused, the heartbeat keeps ticking.
    quint16 port = 0;
    {
        // Listening on port 0 yields a free number. The fake goes away at the end of this scope,
        // which frees the port for the late receiver below.
        FakeDirectCast gone(QStringLiteral("127.0.0.4"), 0);
        ASSERT_TRUE(gone.isListening());
        port = gone.port();
    }
    auto refused = std::make_unique<DirectCastDriver>([](qint64) {}, [] { return false; }, port);
    refused->open("127.0.0.4");
    const std::string ended = "socket to 127.0.0.4:" + std::to_string(port) + " ended";
    // The first attempt must be over before anything listens on the port again, or it might still
    // reach the late receiver.
    ASSERT_TRUE(waitUntil([&] { return log.contains(ended); })) << "the connect was not refused";
    // tick() would not do here, since it waits for a request and no receiver exists yet.
    for (int i = 1; i <= 6; ++i) clock.advance(1000);
    EXPECT_EQ(refused->directCastTimeout(), 6);
    // A receiver that comes up now is reached by the seventh tick's new connection, not before.
    FakeDirectCast late(QStringLiteral("127.0.0.4"), port);
    ASSERT_TRUE(late.isListening());
    QCoreApplication::processEvents();
    EXPECT_EQ(late.connectionCount(), 0);
    clock.advance(1000);
    EXPECT_EQ(refused->directCastTimeout(), 0);
    EXPECT_TRUE(refused->timerActive());
    // The clock does not move again, so this request is the seventh tick's own heartbeat, carried
    // by the connection that tick opened.
    ASSERT_TRUE(waitUntil([&] { return late.requests().size() == 1; }));
    EXPECT_EQ(late.connectionCount(), 1);
    EXPECT_EQ(late.requestConnections(), QList<int>{1});
    // Ends the driver while its receiver still exists; at the end of the scope the receiver would
    // go first.
    refused.reset();
}

TEST_F(DirectCastTest, StoppingTheHeartbeatLeavesTheSocket) {
    openAndConnect();
    tick();
    driver->directCastStopTimer();
    EXPECT_FALSE(driver->timerActive());
    AsyncSocket* socket = driver->socket();
    // Ten seconds is past the seven-tick limit, so a timer still running would have replaced the
    // connection.
    clock.advance(10000);
    // No tick was counted (each one writes a heartbeat) and the connection was not rebuilt.
    EXPECT_EQ(driver->directCastTimeout(), 1);
    EXPECT_EQ(driver->socket(), socket);
    EXPECT_EQ(fake.requests().size(), 1);
    EXPECT_EQ(fake.connectionCount(), 1);
}
