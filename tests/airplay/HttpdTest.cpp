// The RTSP connection server, over loopback.
#include "AirplayTestSupport.h"
#include "internal/clock.h"
#include "internal/http_request.h"
#include "internal/httpd.h"
#include "internal/logger.h"

#include "platform/fake/FakeWorkerClock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

using airplaytest::Client;
using airplaytest::LogLines;

namespace {

// A handler that answers each request with its URL as the body, refuses peers on demand, sends
// a large body for "/big" and closes after TEARDOWN. It records what happened, in order.
struct Handler : airplaytest::EventLog {
    std::atomic<bool> refuse{false};
    // The address taken as the receiver's (its connections are not capped).
    std::string receiver;
    int next_id = 0;

    static int conn_peer(void* opaque, const unsigned char* remote, int remotelen) {
        auto* h = static_cast<Handler*>(opaque);
        char text[INET_ADDRSTRLEN] = {};
        if (remotelen == 4) inet_ntop(AF_INET, remote, text, sizeof text);
        return text == h->receiver ? HTTPD_PEER_RECEIVER : HTTPD_PEER_OTHER;
    }

    static void* conn_init(void* opaque, const unsigned char*, int locallen, const unsigned char* remote, int remotelen) {
        auto* h = static_cast<Handler*>(opaque);
        if (h->refuse) return nullptr;
        EXPECT_EQ(locallen, 4);
        EXPECT_EQ(remotelen, 4);
        EXPECT_EQ(remote[0], 127);
        auto* id = new int;
        {
            std::lock_guard<std::mutex> lock(h->mutex);
            *id = h->next_id++;
        }
        h->add("init " + std::to_string(*id));
        return new std::pair<Handler*, int*>(h, id);
    }
    static void conn_request(void* ptr, http_request_t* request, http_response_t** response) {
        auto* c = static_cast<std::pair<Handler*, int*>*>(ptr);
        const std::string url = http_request_get_url(request);
        c->first->add("request " + std::to_string(*c->second) + " " + url);
        if (url == "/silent") return;
        http_response_t* r = http_response_init("RTSP/1.0", 200, "OK");
        const char* cseq = http_request_get_header(request, "CSeq");
        http_response_add_header(r, "CSeq", cseq ? cseq : "-");
        if (std::string(http_request_get_method(request)) == "TEARDOWN") http_response_set_disconnect(r, 1);
        const std::string body = url == "/big" ? std::string(256 * 1024, 'b') : url;
        http_response_finish(r, body.data(), int(body.size()));
        *response = r;
    }
    static void conn_destroy(void* ptr) {
        auto* c = static_cast<std::pair<Handler*, int*>*>(ptr);
        c->first->add("destroy " + std::to_string(*c->second));
        delete c->second;
        delete c;
    }
};

class HttpdTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger = logger_init();
        logger_set_level(logger, 8);
        logger_set_callback(logger, LogLines::callback, &log);
        callbacks.opaque = &handler;
        callbacks.conn_init = Handler::conn_init;
        callbacks.conn_request = Handler::conn_request;
        callbacks.conn_destroy = Handler::conn_destroy;
        callbacks.conn_peer = Handler::conn_peer;
    }
    void TearDown() override {
        httpd_destroy(httpd);
        logger_destroy(logger);
    }
    void start(int max, int idleMs = 0, FakeWorkerClock* clock = nullptr) {
        httpd = httpd_init(logger, &callbacks, max);
        httpd_set_bind_address(httpd, "127.0.0.1");
        if (idleMs) httpd_set_idle_timeout(httpd, idleMs);
        if (clock) {
            const airplay_clock_t c{
                clock, [](void* o) -> int64_t { return static_cast<FakeWorkerClock*>(o)->nowMs(); },
                [](void* o, pollfd* fds, int count, int64_t deadline) {
                    return static_cast<FakeWorkerClock*>(o)->pollUntil(fds, count, deadline);
                }};
            httpd_set_clock(httpd, &c);
            logger_set_clock(logger, c.now_ms, clock);
        }
        port = 0;
        ASSERT_EQ(httpd_start(httpd, &port), 1);
        ASSERT_NE(port, 0);
    }
    // Sends a request on c; its reply must come next.
    static ::testing::AssertionResult answered(Client& c, const std::string& url, int cseq = 1) {
        if (!c.send(request(url, cseq))) return ::testing::AssertionFailure() << "the request for " << url << " was not sent";
        const std::string got = c.readResponse();
        if (got != reply(url, cseq)) return ::testing::AssertionFailure() << "the reply for " << url << " was: " << got;
        return ::testing::AssertionSuccess();
    }
    // A peer that connects now gets its request answered.
    void expectANewPeerServed(const std::string& url, int cseq = 1) {
        Client c(port);
        EXPECT_TRUE(answered(c, url, cseq));
    }
    static std::string request(const std::string& url, int cseq, const char* method = "OPTIONS") {
        return std::string(method) + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
    }
    static std::string reply(const std::string& body, int cseq) {
        return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    // A connection still open one millisecond short of its limit is closed by that millisecond,
    // its slot freed, and the log says why.
    void expectClosedByTheLastMillisecond(Client& c, const std::string& destroyed, const std::string& why) {
        EXPECT_FALSE(handler.contains(destroyed));
        clock.advance(1);
        ASSERT_TRUE(handler.waitEvent(destroyed));
        EXPECT_TRUE(c.waitClosed());
        EXPECT_TRUE(log.contains(why));
    }

    LogLines log;
    logger_t* logger = nullptr;
    Handler handler;
    httpd_callbacks_t callbacks{};
    httpd_t* httpd = nullptr;
    unsigned short port = 0;
    // Outlives the server, whose thread waits on it until TearDown stops it.
    FakeWorkerClock clock;
};

TEST_F(HttpdTest, AnswersTwoRequestsOfOneChunkInOrder) {
    start(4);
    Client c(port);
    ASSERT_TRUE(c.send(request("/one", 1) + request("/two", 2)));
    EXPECT_EQ(c.readResponse(), reply("/one", 1));
    EXPECT_EQ(c.readResponse(), reply("/two", 2));
}

TEST_F(HttpdTest, AnswersASplitRequestOnceAfterItsLastByte) {
    start(4);
    Client c(port);
    const std::string r = request("/split", 5);
    for (size_t i = 0; i < r.size(); i += 7) ASSERT_TRUE(c.send(r.substr(i, 7)));
    EXPECT_EQ(c.readResponse(), reply("/split", 5));
    // The next reply belongs to the next request: nothing extra came in between.
    EXPECT_TRUE(answered(c, "/next", 6));
    const auto events = handler.snapshot();
    EXPECT_EQ(std::count(events.begin(), events.end(), "request 0 /split"), 1);
}

TEST_F(HttpdTest, RequestWithoutReplyKeepsTheConnection) {
    start(4);
    Client c(port);
    ASSERT_TRUE(c.send(request("/silent", 1) + request("/after", 2)));
    EXPECT_EQ(c.readResponse(), reply("/after", 2));
    EXPECT_TRUE(log.contains("Raop Didn't get response"));
}

TEST_F(HttpdTest, LeavesAConnectionBeyondTheLimitWaitingUntilASlotFrees) {
    start(2);
    Client a(port), b(port);
    ASSERT_TRUE(answered(a, "/a"));
    ASSERT_TRUE(answered(b, "/b"));
    Client third(port);  // completes in the backlog
    ASSERT_TRUE(third.connected());
    ASSERT_TRUE(third.send(request("/third", 1)));
    a.close();
    EXPECT_EQ(third.readResponse(), reply("/third", 1));
    const auto events = handler.snapshot();
    const auto destroyed = std::find(events.begin(), events.end(), "destroy 0");
    const auto thirdInit = std::find(events.begin(), events.end(), "init 2");
    ASSERT_NE(destroyed, events.end());
    ASSERT_NE(thirdInit, events.end());
    EXPECT_LT(destroyed, thirdInit);
}

TEST_F(HttpdTest, StopClosesEverythingAndTheSamePortStartsAgain) {
    start(4);
    Client c(port);
    ASSERT_TRUE(answered(c, "/x"));
    httpd_stop(httpd);
    // Stop returned after the connection went.
    EXPECT_EQ(handler.snapshot().back(), "destroy 0");
    EXPECT_TRUE(c.waitClosed());
    EXPECT_FALSE(httpd_is_running(httpd));
    unsigned short again = port;
    ASSERT_EQ(httpd_start(httpd, &again), 1);
    EXPECT_EQ(again, port);
    EXPECT_EQ(httpd_start(httpd, &again), 0);  // already running
    expectANewPeerServed("/y", 2);
}

TEST_F(HttpdTest, StartOnAPortInUseFails) {
    start(1);
    httpd_t* other = httpd_init(logger, &callbacks, 1);
    httpd_set_bind_address(other, "127.0.0.1");
    unsigned short same = port;
    EXPECT_EQ(httpd_start(other, &same), -1);
    EXPECT_TRUE(log.contains("Raop Error initialising socket"));
    httpd_destroy(other);
}

TEST_F(HttpdTest, TeardownClosesAndIgnoresWhatFollows) {
    start(4);
    Client c(port);
    ASSERT_TRUE(c.send(request("/td", 3, "TEARDOWN") + request("/ignored", 4)));
    EXPECT_EQ(c.readResponse(), reply("/td", 3));
    EXPECT_TRUE(c.waitClosed());
    ASSERT_TRUE(handler.waitEvent("destroy 0"));
    const auto events = handler.snapshot();
    EXPECT_EQ(std::count(events.begin(), events.end(), "request 0 /ignored"), 0);
    EXPECT_TRUE(log.contains("Raop Disconnecting on software request"));
}

TEST_F(HttpdTest, MalformedRequestsCloseWithALoggedError) {
    struct Case {
        std::string bytes;
        std::string logged;
    };
    const Case cases[] = {
        {"SETUP rtsp://10.0.0.1/x RTSP/1.0\r\nC Seq: 1\r\n\r\n", "Raop Error in parsing: HPE_INVALID_HEADER_TOKEN 0"},
        {"SET_PARAMETER / RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 999999999\r\n\r\n", "body above"},
    };
    start(4);
    int id = 0;
    for (const Case& k : cases) {
        Client c(port);
        ASSERT_TRUE(c.send(k.bytes));
        EXPECT_TRUE(c.waitClosed());
        EXPECT_TRUE(c.pending().empty());
        ASSERT_TRUE(handler.waitEvent("destroy " + std::to_string(id++)));
        EXPECT_TRUE(log.contains(k.logged)) << k.logged;
    }
}

// A peer that holds a request body open and feeds it slowly writes a few lines, not one per
// chunk read; once the interval is over, what was held back is counted.
TEST_F(HttpdTest, AHeldRequestBodyLogsAFewLinesAndThenACount) {
    start(4, 60000, &clock);
    Client c(port);
    const std::string body(64 * 1024, 'x');
    ASSERT_TRUE(c.send("SET_PARAMETER / RTSP/1.0\r\nCSeq: 1\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n"));
    for (size_t at = 0; at < body.size(); at += 1024) ASSERT_TRUE(c.send(body.substr(at, 1024)));
    EXPECT_EQ(c.readResponse(), reply("/", 1));
    const auto count = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(log.mutex);
        return std::count_if(log.lines.begin(), log.lines.end(),
                             [&](const auto& l) { return l.second.find(text) != std::string::npos; });
    };
    // The accept line took one of the peer's lines.
    EXPECT_EQ(count("Raop Request not complete"), LOG_LIMIT_BURST - 1);
    EXPECT_FALSE(log.contains("not logged"));
    clock.advance(LOG_LIMIT_INTERVAL_MS);
    ASSERT_TRUE(c.send("OPTIONS * RTSP/1.0\r\nCSe"));
    ASSERT_TRUE(log.waitFor("lines about 127.0.0.1 not logged)"));
    EXPECT_EQ(count("Raop Request not complete"), LOG_LIMIT_BURST);
}

TEST_F(HttpdTest, RefusedPeerIsClosedAtOnce) {
    start(4);
    handler.refuse = true;
    Client c(port);
    EXPECT_TRUE(c.waitClosed());
    handler.refuse = false;
    expectANewPeerServed("/ok");
}

// The peer is asked about before anything is logged: a refused one leaves no line at all, and
// the receiver may take more than another peer's share.
TEST_F(HttpdTest, ARefusedPeerLeavesNoLineAndTheReceiverIsNotCapped) {
    callbacks.conn_peer = [](void*, const unsigned char* remote, int) -> int {
        return remote[3] == 5 ? HTTPD_PEER_REFUSED : remote[3] == 2 ? HTTPD_PEER_RECEIVER : HTTPD_PEER_OTHER;
    };
    start(HTTPD_MAX_CONNECTIONS_PER_ADDRESS + 4);
    Client stranger(port, "127.0.0.1", 0, "127.0.0.5");
    EXPECT_TRUE(stranger.waitClosed());
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        for (const auto& l : log.lines) EXPECT_EQ(l.second, "Raop Initialized server socket success");
    }
    std::vector<std::unique_ptr<Client>> receiver;
    for (int i = 0; i < HTTPD_MAX_CONNECTIONS_PER_ADDRESS + 4; ++i) {
        receiver.push_back(std::make_unique<Client>(port, "127.0.0.1", 0, "127.0.0.2"));
        ASSERT_TRUE(receiver.back()->send(request("/r", i)));
        EXPECT_EQ(receiver.back()->readResponse(), reply("/r", i)) << i;
    }
    EXPECT_FALSE(handler.contains("init " + std::to_string(HTTPD_MAX_CONNECTIONS_PER_ADDRESS + 4)));
}

// What one peer's unfinished requests hold together is bounded: of three loopback connections
// each three quarters through a large body, the one whose bytes go beyond is closed; the others
// finish.
TEST_F(HttpdTest, OnePeersUnfinishedRequestsHoldABoundedAmount) {
    start(8, 0, &clock);
    const int length = HTTP_REQUEST_MAX_BODY;
    const std::string head = "SETUP /big-body RTSP/1.0\r\nCSeq: 1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    const std::string first(size_t(length) * 3 / 4, 'p');
    std::vector<std::unique_ptr<Client>> local;
    for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        local.push_back(std::make_unique<Client>(port, "127.0.0.1", 0, from));
        local.back()->send(head + first);
    }
    std::vector<Client*> open;
    const auto stillOpen = [&] {
        open.clear();
        for (const auto& c : local) {
            char b;
            if (::recv(c->fd(), &b, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN) open.push_back(c.get());
        }
        return open.size() < local.size();
    };
    ASSERT_TRUE(waitUntil(stillOpen, 10000));
    ASSERT_EQ(open.size(), 2u);
    for (Client* c : open) {
        ASSERT_TRUE(c->send(std::string(size_t(length) - first.size(), 'p')));
        EXPECT_EQ(c->readResponse(), reply("/big-body", 1));
    }
}

TEST_F(HttpdTest, PeersThatOweARequestAreTimedOut) {
    // Nothing at all, then half a request: each loses the only slot to the idle timeout.
    const std::string sent[] = {"", "OPTIONS * RTSP/1.0\r\nCSe"};
    start(1, 150);
    int id = 0;
    for (const std::string& bytes : sent) {
        Client c(port);
        if (!bytes.empty()) {
            ASSERT_TRUE(c.send(bytes));
        }
        EXPECT_TRUE(c.waitClosed()) << bytes;
        ASSERT_TRUE(handler.waitEvent("destroy " + std::to_string(id++)));
    }
    // The slot is free again for the next peer.
    expectANewPeerServed("/n");
}

// A peer that stops without closing, whatever it last did, loses its slot once the idle time
// has passed on the server's clock, and not a millisecond before.
TEST_F(HttpdTest, SilentPeersAreClosedOnTheServersClock) {
    struct Case {
        const char* name;
        std::string sent;  // what the peer sends before it falls silent
        int replies;       // the replies it reads first
    } cases[] = {
        {"answered, then silent", request("/a", 1), 1},
        {"two answered requests, then silent", request("/a", 1) + request("/b", 2), 2},
    };
    start(1, 60000, &clock);
    int id = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string destroyed = "destroy " + std::to_string(id);
        Client c(port);
        ASSERT_TRUE(handler.waitEvent("init " + std::to_string(id)));
        if (!k.sent.empty()) {
            ASSERT_TRUE(c.send(k.sent));
        }
        for (int i = 0; i < k.replies; ++i) {
            ASSERT_FALSE(c.readResponse().empty());
        }
        if (!k.sent.empty() && k.replies == 0) {
            ASSERT_TRUE(log.waitFor("Raop Request not complete"));
        }
        // One millisecond short: the server looks again and keeps the connection.
        ASSERT_TRUE(waitUntil([&] { return clock.timedWaiters() == 1; }));
        const int before = clock.completedWaits();
        clock.advance(59999);
        ASSERT_TRUE(waitUntil([&] { return clock.completedWaits() > before && clock.timedWaiters(1) == 1; }));
        expectClosedByTheLastMillisecond(c, destroyed, "idle for 60000 ms, closed");
        ++id;
    }
    expectANewPeerServed("/n");
}

// A connection has HTTPD_REQUEST_DEADLINE_MS to send a whole request: from the accept for its
// first, from the first byte of each later one. A trickle of bytes does not stretch it.
TEST_F(HttpdTest, ARequestNotCompleteInTimeClosesTheConnection) {
    struct Case {
        const char* name;
        std::string first;  // sent at once
        int replies;        // replies it reads to that
        int64_t laterAt;    // then, this long after the accept,
        std::string later;  // this
        int64_t closesAt;   // closed this long after the accept
    } cases[] = {
        {"nothing at all", "", 0, 0, "", 5000},
        {"half a request", "OPTIONS * RTSP/1.0\r\nCSe", 0, 0, "", 5000},
        {"a byte now and then", "O", 0, 4000, "P", 5000},
        {"answered, then half a request", request("/a", 1), 1, 3000, "OPTIONS * RTSP/1.0\r\n", 8000},
    };
    static_assert(HTTPD_REQUEST_DEADLINE_MS == 5000);
    start(1, 60000, &clock);
    // Sends and waits until the server has read it and waits again.
    auto send = [&](Client& c, const std::string& bytes) {
        const int before = clock.completedWaits();
        ASSERT_TRUE(c.send(bytes));
        ASSERT_TRUE(waitUntil([&] { return clock.completedWaits() > before && clock.timedWaiters() == 1; }));
    };
    // Moves the clock to ms and waits until the server waits with a deadline ahead (a wait whose
    // deadline did not pass goes on).
    auto advanceTo = [&](int64_t ms) {
        clock.advance(ms - clock.nowMs());
        ASSERT_TRUE(waitUntil([&] { return clock.timedWaiters() == 1; }));
    };
    int id = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int64_t start = clock.nowMs();
        const std::string destroyed = "destroy " + std::to_string(id);
        const int waitsBefore = clock.completedWaits();
        Client c(port);
        ASSERT_TRUE(handler.waitEvent("init " + std::to_string(id)));
        // The server stamps the connection after its handler saw it: time moves only once it
        // waits again.
        ASSERT_TRUE(waitUntil([&] { return clock.completedWaits() > waitsBefore && clock.timedWaiters() == 1; }));
        if (!k.first.empty()) send(c, k.first);
        for (int i = 0; i < k.replies; ++i) ASSERT_FALSE(c.readResponse().empty());
        if (!k.later.empty()) {
            advanceTo(start + k.laterAt);
            send(c, k.later);
        }
        advanceTo(start + k.closesAt - 1);
        expectClosedByTheLastMillisecond(c, destroyed, "sent no whole request in 5000 ms, closed");
        ++id;
    }
}

// The receiver still finds a slot when loopback peers have taken their share, from any loopback
// addresses: they all count as one peer.
TEST_F(HttpdTest, ThisMachineHoldsAtMostItsShareOfTheSlotsFromAnyOfItsAddresses) {
    handler.receiver = "127.0.0.2";
    start(HTTPD_MAX_CONNECTIONS_PER_ADDRESS + 1);
    std::vector<std::unique_ptr<Client>> local;
    for (int i = 0; i < HTTPD_MAX_CONNECTIONS_PER_ADDRESS; ++i) {
        local.push_back(std::make_unique<Client>(port, "127.0.0.1", 0, i % 2 ? "127.0.0.3" : "127.0.0.1"));
        ASSERT_TRUE(handler.waitEvent("init " + std::to_string(i)));
    }
    for (const char* from : {"127.0.0.1", "127.0.0.4", "127.255.0.9"}) {
        Client extra(port, "127.0.0.1", 0, from);
        EXPECT_TRUE(extra.waitClosed()) << from;
    }
    Client other(port, "127.0.0.1", 0, "127.0.0.2");
    EXPECT_TRUE(answered(other, "/o"));
    EXPECT_EQ(handler.snapshot().back(), "request " + std::to_string(HTTPD_MAX_CONNECTIONS_PER_ADDRESS) + " /o");
}

// A sender's heartbeat (a request every second) keeps its connection however long it lasts.
TEST_F(HttpdTest, AHeartbeatKeepsTheConnection) {
    start(1, 60000, &clock);
    Client c(port);
    for (int cseq = 1; cseq <= 180; ++cseq) {
        ASSERT_TRUE(c.send(request("/hb", cseq)));
        ASSERT_EQ(c.readResponse(), reply("/hb", cseq));
        clock.advance(1000);
    }
    EXPECT_FALSE(handler.contains("destroy 0"));
    EXPECT_TRUE(answered(c, "/last", 181));
    ASSERT_TRUE(waitUntil([&] { return clock.timedWaiters() == 1; }));
    clock.advance(60000);
    EXPECT_TRUE(handler.waitEvent("destroy 0"));
    EXPECT_TRUE(c.waitClosed());
}

TEST_F(HttpdTest, PeerThatDoesNotReadBlocksNobody) {
    start(4, 400);
    Client slow(port, "127.0.0.1", 4096);
    std::string many;
    for (int i = 0; i < 64; ++i) many += request("/big", i);
    ASSERT_TRUE(slow.send(many));
    ASSERT_TRUE(handler.waitEvent("request 0 /big"));
    // Another peer is served while the slow one's replies wait.
    expectANewPeerServed("/quick");
    // The slow peer makes no progress and loses its slot.
    EXPECT_TRUE(handler.waitEvent("destroy 0"));
}

TEST_F(HttpdTest, ResetClosesEveryConnection) {
    start(4);
    Client c(port);
    ASSERT_TRUE(answered(c, "/x"));
    httpd_reset(httpd);
    EXPECT_TRUE(c.waitClosed());
    EXPECT_TRUE(log.contains("Raop http reset and clear connections"));
}

}  // namespace
