// Logger, sockets and the SDP reader of the receiver library.
#include "AirplayTestSupport.h"
#include "airplay.h"
#include "internal/logger.h"
#include "internal/netutils.h"
#include "internal/sdp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

using airplaytest::LogLines;

namespace {

TEST(Logger, PassesMessagesUpToItsLevel) {
    struct Case {
        int loggerLevel;  // 0: as a new logger has it
        int messageLevel;
        bool passes;
    };
    const Case cases[] = {{8, 7, true}, {6, 7, false}, {4, 4, true}, {4, 6, false}, {3, 3, true},
                          {0, LOGGER_WARNING, true}, {0, LOGGER_INFO, false}};
    for (const Case& c : cases) {
        logger_t* logger = logger_init();
        LogLines log;
        logger_set_callback(logger, LogLines::callback, &log);
        if (c.loggerLevel) logger_set_level(logger, c.loggerLevel);
        logger_log(logger, c.messageLevel, "message %d", 42);
        ASSERT_EQ(log.lines.size(), c.passes ? 1u : 0u) << c.loggerLevel << " " << c.messageLevel;
        if (c.passes) {
            EXPECT_EQ(log.lines[0].first, c.messageLevel);
            EXPECT_EQ(log.lines[0].second, "message 42");
        }
        logger_destroy(logger);
    }
}

TEST(Logger, CutsLongMessages) {
    logger_t* logger = logger_init();
    LogLines log;
    logger_set_callback(logger, LogLines::callback, &log);
    const std::string text(5000, 'x');
    logger_log(logger, LOGGER_ERR, "%s", text.c_str());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, std::string(4095, 'x'));
    logger_destroy(logger);
}

struct Reentrant {
    logger_t* logger;
    std::vector<std::string> seen;
    static void callback(void* cls, int, const char* msg) {
        auto* self = static_cast<Reentrant*>(cls);
        self->seen.emplace_back(msg);
        // Logs again from inside the callback, without end.
        logger_log(self->logger, LOGGER_ERR, "again");
    }
};

TEST(Logger, CallbackThatLogsAgainDoesNotDeadlock) {
    Reentrant r{logger_init(), {}};
    logger_set_callback(r.logger, Reentrant::callback, &r);
    std::thread t([&] { logger_log(r.logger, LOGGER_ERR, "first"); });
    t.join();
    ASSERT_GE(r.seen.size(), 2u);
    EXPECT_EQ(r.seen[0], "first");
    EXPECT_EQ(r.seen[1], "again");
    // Nesting is bounded.
    EXPECT_LT(r.seen.size(), 10u);
    logger_destroy(r.logger);
}

// The budget per peer, step by step on the caller's clock: each row is one line asked for.
TEST(LogLimit, APeerGetsAFewLinesPerIntervalThenACount) {
    log_limit_t* limit = log_limit_init(2, 1000, 2);
    ASSERT_NE(limit, nullptr);
    struct Step {
        const char* peer;
        int64_t now;
        int admitted;
        int64_t held;  // told with an admitted line
    } steps[] = {
        {"a", 0, 1, 0},      {"a", 10, 1, 0},     {"a", 20, 0, 0},  {"a", 999, 0, 0},
        // Another peer has a budget of its own.
        {"b", 30, 1, 0},     {"b", 40, 1, 0},     {"b", 50, 0, 0},
        // The interval counts from a's first line; the two held lines are told.
        {"a", 1000, 1, 2},   {"a", 1001, 1, 0},   {"a", 1002, 0, 0},
        // Two peers are remembered: a third shares the budget of all the others...
        {"c", 1003, 1, 0},   {"d", 1004, 1, 0},   {"e", 1005, 0, 0},
        // ...until a remembered peer's interval is over with nothing left to tell: b (whose held
        // line is told at 1050) makes room for f, a (one line held) is kept.
        {"b", 1050, 1, 1},   {"f", 2100, 1, 0},
        // A clock that went back starts a new interval.
        {"a", 500, 1, 1},
    };
    for (const Step& s : steps) {
        int64_t held = -1;
        EXPECT_EQ(log_limit_admit(limit, s.peer, s.now, &held), s.admitted) << s.peer << " at " << s.now;
        if (s.admitted) {
            EXPECT_EQ(held, s.held) << s.peer << " at " << s.now;
        }
    }
    log_limit_destroy(limit);
    EXPECT_EQ(log_limit_init(0, 1000, 1), nullptr);
}

// What a peer makes the library log is bounded the same on the library's console and in a
// callback: LOG_LIMIT_BURST lines per interval, then the count with the next line.
TEST(Logger, LinesAboutAPeerAreBudgetedOnTheLoggersClock) {
    logger_t* logger = logger_init();
    LogLines log;
    logger_set_callback(logger, LogLines::callback, &log);
    int64_t now = 5000;
    logger_set_clock(logger, [](void* o) { return *static_cast<int64_t*>(o); }, &now);
    for (int i = 0; i < 100; ++i) logger_log_peer(logger, "192.0.2.7", LOGGER_WARNING, "refused %d", i);
    logger_log_peer(logger, "192.0.2.8", LOGGER_WARNING, "refused other");
    // Below the level nothing is spent.
    for (int i = 0; i < 10; ++i) logger_log_peer(logger, "192.0.2.9", LOGGER_DEBUG, "quiet %d", i);
    logger_log_peer(logger, "192.0.2.9", LOGGER_WARNING, "loud");
    ASSERT_EQ(log.lines.size(), size_t(LOG_LIMIT_BURST + 2));
    EXPECT_EQ(log.lines[LOG_LIMIT_BURST - 1].second, "refused 4");
    EXPECT_EQ(log.lines[LOG_LIMIT_BURST].second, "refused other");
    EXPECT_EQ(log.lines.back().second, "loud");

    now += LOG_LIMIT_INTERVAL_MS;
    logger_log_peer(logger, "192.0.2.7", LOGGER_ERR, "refused again");
    ASSERT_EQ(log.lines.size(), size_t(LOG_LIMIT_BURST + 4));
    EXPECT_EQ(log.lines[LOG_LIMIT_BURST + 2].second, "(95 lines about 192.0.2.7 not logged)");
    EXPECT_EQ(log.lines[LOG_LIMIT_BURST + 2].first, LOGGER_ERR);
    EXPECT_EQ(log.lines.back().second, "refused again");
    // Plain lines are not budgeted.
    for (int i = 0; i < 20; ++i) logger_log(logger, LOGGER_ERR, "own %d", i);
    EXPECT_EQ(log.lines.size(), size_t(LOG_LIMIT_BURST + 24));
    logger_destroy(logger);
}

TEST(Netutils, PortZeroGivesTheSystemsChoice) {
    for (int udp : {0, 1}) {
        unsigned short port = 0;
        const int fd = netutils_init_socket_on("127.0.0.1", &port, 0, udp);
        ASSERT_GE(fd, 0);
        EXPECT_NE(port, 0);
        sockaddr_in sin{};
        socklen_t len = sizeof sin;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len), 0);
        EXPECT_EQ(ntohs(sin.sin_port), port);
        EXPECT_EQ(sin.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        int type = 0;
        len = sizeof type;
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
        EXPECT_EQ(type, udp ? SOCK_DGRAM : SOCK_STREAM);
        close(fd);
    }
}

// A second socket asking the library's way for a port that one holds is refused: address reuse
// lets a TCP listener rebind past TIME_WAIT but share with no other listener, and a datagram
// socket asks for none.
TEST(Netutils, BindingATakenPortFails) {
    for (int udp : {0, 1}) {
        SCOPED_TRACE(udp ? "datagram socket" : "listener");
        unsigned short port = 0;
        const int fd = netutils_init_socket_on("127.0.0.1", &port, 0, udp);
        ASSERT_GE(fd, 0);
        if (!udp) {
            ASSERT_EQ(listen(fd, 1), 0);
        }
        unsigned short same = port;
        EXPECT_EQ(netutils_init_socket_on("127.0.0.1", &same, 0, udp), -1);
        close(fd);
    }
    unsigned short bad = 0;
    EXPECT_EQ(netutils_init_socket_on("not-an-address", &bad, 0, 0), -1);
}

TEST(Netutils, AddressBytesByFamily) {
    struct Case {
        const char* text;
        std::string bytes;
    };
    const Case cases[] = {
        {"10.1.2.3", std::string("\x0a\x01\x02\x03", 4)},
        {"::ffff:10.1.2.3", std::string("\x0a\x01\x02\x03", 4)},  // an IPv4-mapped form gives the IPv4 bytes
        {"fe80::1", std::string("\xfe\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16)},
    };
    for (const Case& c : cases) {
        sockaddr_storage address{};
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        if (inet_pton(AF_INET, c.text, &v4->sin_addr) == 1) {
            address.ss_family = AF_INET;
        } else {
            ASSERT_EQ(inet_pton(AF_INET6, c.text, &v6->sin6_addr), 1) << c.text;
            address.ss_family = AF_INET6;
        }
        int len = -1;
        const unsigned char* a = netutils_get_address(&address, &len);
        ASSERT_NE(a, nullptr) << c.text;
        ASSERT_EQ(len, int(c.bytes.size())) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(a), c.bytes.size()), c.bytes) << c.text;
    }

    sockaddr other{};
    other.sa_family = AF_UNIX;
    int len = -1;
    EXPECT_EQ(netutils_get_address(&other, &len), nullptr);
    EXPECT_EQ(len, 0);
}

TEST(Sdp, ReadsFieldsAndAttributes) {
    struct Case {
        const char* name;
        std::string text;
        const char* (*get)(sdp_t*);
        const char* expected;  // null: absent
    };
    const std::string announce =
        "v=0\r\no=iTunes 1 0 IN IP4 10.0.0.2\r\ns=iTunes\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
        "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 mpeg4-generic/44100/2\r\na=rtpmap:97 other\r\n"
        "a=fmtp:96 mode=AAC-eld\r\na=aesiv:first\r\na=aesiv:last\r\na=min-latency:11025\r\na=rsaaeskey:KEY";
    const Case cases[] = {
        {"version", announce, sdp_get_version, "0"},
        {"origin", announce, sdp_get_origin, "iTunes 1 0 IN IP4 10.0.0.2"},
        {"session", announce, sdp_get_session, "iTunes"},
        {"connection", announce, sdp_get_connection, "IN IP4 10.0.0.2"},
        {"time", announce, sdp_get_time, "0 0"},
        {"media", announce, sdp_get_media, "audio 0 RTP/AVP 96"},
        {"first rtpmap kept", announce, sdp_get_rtpmap, "96 mpeg4-generic/44100/2"},
        {"fmtp", announce, sdp_get_fmtp, "96 mode=AAC-eld"},
        {"last aesiv kept", announce, sdp_get_aesiv, "last"},
        {"min-latency", announce, sdp_get_min_latency, "11025"},
        {"last line without LF not read", announce, sdp_get_rsaaeskey, nullptr},
        {"last line with LF read", announce + "\n", sdp_get_rsaaeskey, "KEY"},
        {"attribute without colon", "a=rsaaeskey\n", sdp_get_rsaaeskey, nullptr},
        {"bare LF line ends", "c=IN IP4 1.2.3.4\nm=audio\n", sdp_get_connection, "IN IP4 1.2.3.4"},
        {"line without equals", "cIN IP4\n", sdp_get_connection, nullptr},
        {"fpaeskey", "a=fpaeskey:FP\r\n", sdp_get_fpaeskey, "FP"},
        {"empty", "", sdp_get_media, nullptr},
    };
    for (const Case& c : cases) {
        sdp_t* sdp = sdp_init(c.text.data(), int(c.text.size()));
        ASSERT_NE(sdp, nullptr);
        const char* got = c.get(sdp);
        if (c.expected) {
            ASSERT_NE(got, nullptr) << c.name;
            EXPECT_STREQ(got, c.expected) << c.name;
        } else {
            EXPECT_EQ(got, nullptr) << c.name;
        }
        sdp_destroy(sdp);
    }
}

}  // namespace
