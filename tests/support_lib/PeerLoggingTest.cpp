// What a peer sends reaches the log bounded: a prefix with the length, a limited number of
// repeated lines, and per-record input only when asked for.
#include "platform/FreshStart.h"
#include "platform/Log.h"
#include "platform/fake/FakeClock.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace {

TEST(PeerLogging, PeerDataIsAnEscapedPrefixWithTheLength) {
    struct Case {
        QByteArray bytes;
        qsizetype max;
        QString expected;
    };
    const Case cases[] = {
        {"{\"a\":1}", 256, "{\"a\":1} (7 bytes)"},
        {"CHECKPASSWORD\r\nsuccess\r\n\r\n", 256, "CHECKPASSWORD\\r\\nsuccess\\r\\n\\r\\n (26 bytes)"},
        {QByteArray(300 * 1024, 'z'), 8, "zzzzzzzz... (307200 bytes)"},
        {QByteArray("a\0b\x1b\x7f", 5), 256, "a\\x00b\\x1b\\x7f (5 bytes)"},
        {"caf\xC3\xA9", 256, QString::fromUtf8("caf\xC3\xA9 (5 bytes)")},
        // A character cut by the prefix, and bytes that are no UTF-8, show as U+FFFD.
        {"caf\xC3\xA9", 4, QString::fromUtf8("caf\xEF\xBF\xBD... (5 bytes)")},
        {"\xFF", 256, QString::fromUtf8("\xEF\xBF\xBD (1 bytes)")},
        {{}, 256, " (0 bytes)"},
    };
    for (const Case& c : cases) EXPECT_EQ(qvlog::peerData(c.bytes, c.max), c.expected) << c.bytes.left(20).toHex().toStdString();
    EXPECT_EQ(qvlog::peerData(QByteArray(1000, 'q')).size(), qvlog::kPeerDataPrefixBytes + QString("... (1000 bytes)").size());
}

TEST(PeerLogging, RepeatedLinesAreLimitedPerCallSiteAndTheRestCounted) {
    FakeClock clock;
    clock.install();
    LogCapture log;
    const auto flood = [](int i) { QVLogWarnLimited("bad reply number {}", i); };
    for (int i = 0; i < 100; ++i) flood(i);
    // Another call site has a gate of its own.
    QVLogWarnLimited("another warning");
    EXPECT_EQ(log.count("bad reply number"), qvlog::RepeatGate::kBurst);
    EXPECT_TRUE(log.contains("bad reply number 4"));
    EXPECT_FALSE(log.contains("bad reply number 5"));
    EXPECT_TRUE(log.contains("another warning"));

    clock.advance(qvlog::RepeatGate::kIntervalMs - 1);
    flood(100);
    EXPECT_FALSE(log.contains("bad reply number 100"));
    clock.advance(1);
    flood(101);
    EXPECT_TRUE(log.contains("warning (96 similar lines not logged)"));
    EXPECT_TRUE(log.contains("bad reply number 101"));
    EXPECT_EQ(log.count("similar lines not logged"), 1);
}

// A call site used up in one test logs again in the next, which starts on a clock of its own at
// the same time.
TEST(PeerLogging, AFreshStartOpensEveryGate) {
    LogCapture log;
    const auto flood = [](int i) { QVLogWarnLimited("unanswered request {}", i); };
    {
        FakeClock earlier;
        earlier.install();
        for (int i = 0; i < 2 * qvlog::RepeatGate::kBurst; ++i) flood(i);
    }
    ASSERT_EQ(log.count("unanswered request"), qvlog::RepeatGate::kBurst);
    FreshStart::resetAll();
    FakeClock clock;
    clock.install();
    flood(100);
    EXPECT_TRUE(log.contains("unanswered request 100"));
    // What was held back belonged to the earlier start.
    EXPECT_FALSE(log.contains("similar lines not logged"));
}

TEST(PeerLogging, InputRecordsAreLoggedOnlyWhenAsked) {
    LogCapture log;
    qvlog::setRemoteInputRecordsLogged(false);
    QVLogInputRecord("touch record {}", 1);
    EXPECT_FALSE(log.contains("touch record"));
    qvlog::setRemoteInputRecordsLogged(true);
    QVLogInputRecord("touch record {}", 2);
    qvlog::setRemoteInputRecordsLogged(false);
    EXPECT_TRUE(log.contains("debug touch record 2"));
    EXPECT_EQ(log.count("touch record"), 1);
}

}  // namespace
