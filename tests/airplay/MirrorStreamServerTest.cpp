// The mirror stream server: reassembly of media packets, the server over loopback, and the
// receiver service's mapping of stream types to the application's video entry.
#include "AirplayTestSupport.h"
#include "TestKey.h"
#include "airplay.h"
#include "internal/clock.h"
#include "internal/logger.h"
#include "internal/raop_callbacks.h"
#include "internal/tcpserver.h"

#include "cast/MediaPacketHeader.h"
#include "cast/VideoConnection.h"
#include "cast/VideoSockListManager.h"
#include "core/Device.h"
#include "platform/fake/FakeWorkerClock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using airplaytest::Client;

namespace {

struct Packet {
    std::string peer;
    int type = 0;
    std::string payload;
    bool operator==(const Packet& o) const { return peer == o.peer && type == o.type && payload == o.payload; }
};

// What video_process_data received, from whichever thread.
struct Delivered {
    std::mutex mutex;
    std::vector<Packet> packets;
    std::atomic<int> count{0};

    static Delivered*& current() {
        static Delivered* d = nullptr;
        return d;
    }
    static void video(const char* peer, const uint8_t* payload, int length, int type) {
        Delivered* d = current();
        std::lock_guard<std::mutex> lock(d->mutex);
        d->packets.push_back({peer, type, std::string(reinterpret_cast<const char*>(payload), size_t(length))});
        d->count++;
    }
    std::vector<Packet> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets;
    }
};

std::string header(uint32_t length, uint16_t type) {
    std::string h(MEDIA_PACKET_HEADER_LEN, '\0');
    for (int i = 0; i < 4; ++i) h[size_t(i)] = char((length >> (8 * i)) & 0xff);
    h[4] = char(type & 0xff);
    h[5] = char(type >> 8);
    // The rest carries a timestamp the server does not read.
    for (size_t i = 8; i < h.size(); ++i) h[i] = char(0xa5);
    return h;
}

std::string payload(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + size_t(seed) * 13) & 0xff);
    return s;
}

class Reassembly : public ::testing::Test {
protected:
    void SetUp() override {
        Delivered::current() = &delivered;
        callbacks.video_process_data = &Delivered::video;
        handler = airplay_handler_init(&callbacks);
        ASSERT_NE(handler, nullptr);
    }
    void TearDown() override {
        airplay_handler_destroy(handler);
        Delivered::current() = nullptr;
    }
    int feed(const std::string& bytes) { return airplay_handler_add_data(handler, "10.1.2.3", bytes.data(), int(bytes.size())); }

    Delivered delivered;
    raop_callbacks_t callbacks{};
    airplay_handler_t* handler = nullptr;
};

TEST_F(Reassembly, PacketsSplitAtEveryByteBoundaryArriveWholeAndInOrder) {
    const std::vector<Packet> sent = {
        {"10.1.2.3", 256, payload(27, 1)}, {"10.1.2.3", 257, payload(1000, 2)}, {"10.1.2.3", 513, payload(3, 3)}};
    std::string stream;
    for (const auto& p : sent) stream += header(uint32_t(p.payload.size()), uint16_t(p.type)) + p.payload;

    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        delivered.packets.clear();
        ASSERT_EQ(feed(stream.substr(0, cut)), 0);
        ASSERT_EQ(feed(stream.substr(cut)), 0);
        ASSERT_EQ(delivered.packets, sent) << "cut at " << cut;
    }
}

TEST_F(Reassembly, AHeaderDeclaringAThousandBytesFedOneByteAtATimeIsDeliveredOnceAfterItsLastByte) {
    const std::string bytes = header(1000, 257) + payload(1000, 9);
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        ASSERT_EQ(feed(bytes.substr(i, 1)), 0);
        ASSERT_TRUE(delivered.packets.empty()) << "after byte " << i;
    }
    ASSERT_EQ(feed(bytes.substr(bytes.size() - 1)), 0);
    ASSERT_EQ(delivered.packets.size(), 1u);
    EXPECT_EQ(delivered.packets[0].payload, payload(1000, 9));
}

TEST_F(Reassembly, AnEmptyPacketIsSkippedAndTheNextOneReadNormally) {
    ASSERT_EQ(feed(header(0, 257) + header(5, 256) + "abcde"), 0);
    ASSERT_EQ(delivered.packets.size(), 1u);
    EXPECT_EQ(delivered.packets[0], (Packet{"10.1.2.3", 256, "abcde"}));
}

TEST_F(Reassembly, ALongStreamOfMixedSizesArrivesWholeWhateverTheChunkSize) {
    // Several MB, so the pending bytes move back to the buffer's front many times, some of them
    // in the middle of a large packet.
    std::vector<Packet> sent;
    std::string stream;
    const size_t sizes[] = {3000, 150000, 777, 1500000, 40000, 1};
    for (int i = 0; i < 24; ++i) {
        sent.push_back({"10.1.2.3", 256 + i % 2, payload(sizes[i % std::size(sizes)], i)});
        stream += header(uint32_t(sent.back().payload.size()), uint16_t(sent.back().type)) + sent.back().payload;
    }
    for (const size_t chunk : {size_t(1000), size_t(65537), size_t(300000), size_t(3000000)}) {
        delivered.packets.clear();
        for (size_t at = 0; at < stream.size(); at += chunk) ASSERT_EQ(feed(stream.substr(at, chunk)), 0);
        ASSERT_EQ(delivered.packets.size(), sent.size()) << "chunks of " << chunk;
        EXPECT_TRUE(delivered.packets == sent) << "chunks of " << chunk;
    }
}

TEST_F(Reassembly, PacketsOfTheLargestSizeArriveEvenInOneChunkLargerThanTheBuffer) {
    const size_t largest = DATA_MEMORY_LEN - MEDIA_PACKET_HEADER_LEN;
    const std::string big = payload(largest, 4);
    const std::string stream = header(5, 256) + "hello" + header(uint32_t(largest), 257) + big + header(2, 512) + "ok";
    ASSERT_GT(stream.size(), size_t(DATA_MEMORY_LEN));
    ASSERT_EQ(feed(stream), 0);
    ASSERT_EQ(delivered.packets.size(), 3u);
    EXPECT_EQ(delivered.packets[1].payload.size(), largest);
    EXPECT_TRUE(delivered.packets[1].payload == big);
    EXPECT_EQ(delivered.packets[2].payload, "ok");
}

TEST_F(Reassembly, ALengthBeyondThePacketLimitBreaksTheStreamWithoutWrapping) {
    // Near 2^32 a 32-bit sum with the header size would wrap to a small number.
    for (const uint32_t length : {0xFFFFFFFFu, 0xFFFFFF90u, 0xFFFFFF80u, uint32_t(DATA_MEMORY_LEN - MEDIA_PACKET_HEADER_LEN + 1)}) {
        SCOPED_TRACE(length);
        airplay_handler_destroy(handler);
        handler = airplay_handler_init(&callbacks);
        delivered.packets.clear();
        EXPECT_EQ(feed(header(length, 257) + payload(4000, 1)), -1);
        // Broken for good: a well-formed packet after it is not taken either.
        EXPECT_EQ(feed(header(3, 256) + "abc"), -1);
        EXPECT_TRUE(delivered.packets.empty());
    }
}

TEST_F(Reassembly, AResetRecordDropsAPartialPacketAndABrokenStateAndTakesANewStream) {
    // A partial packet pending, then a stream broken by an oversized length.
    for (const std::string& before : {header(10, 256) + "abc", header(0xFFFFFFFFu, 257)}) {
        SCOPED_TRACE(before.size());
        delivered.packets.clear();
        feed(before);
        airplay_handler_reset(handler);
        ASSERT_EQ(feed(header(4, 512) + "wxyz" + header(2, 256)), 0);
        ASSERT_EQ(feed("ok"), 0);
        EXPECT_EQ(delivered.packets, (std::vector<Packet>{{"10.1.2.3", 512, "wxyz"}, {"10.1.2.3", 256, "ok"}}));
    }
}

TEST_F(Reassembly, NullRecordOrPeerDropsTheData) {
    const std::string bytes = header(3, 256) + "abc";
    EXPECT_EQ(airplay_handler_add_data(nullptr, "10.1.2.3", bytes.data(), int(bytes.size())), 0);
    EXPECT_EQ(airplay_handler_add_data(handler, nullptr, bytes.data(), int(bytes.size())), 0);
    EXPECT_TRUE(delivered.packets.empty());
}

// --- the server over loopback -------------------------------------------------------------

bool waitFor(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class MirrorServer : public ::testing::Test {
protected:
    void SetUp() override {
        Delivered::current() = &delivered;
        callbacks.video_process_data = &Delivered::video;
        server = tcpserver_init(0, &callbacks);
        tcpserver_set_bind_address(server, "127.0.0.1");
        // Header deadlines run on the test's clock: they pass only when a test moves it.
        const airplay_clock_t c{
            &clock, [](void* o) -> int64_t { return static_cast<FakeWorkerClock*>(o)->nowMs(); },
            [](void* o, pollfd* fds, int count, int64_t deadline) {
                return static_cast<FakeWorkerClock*>(o)->pollUntil(fds, count, deadline);
            }};
        tcpserver_set_clock(server, &c);
        ASSERT_EQ(tcpserver_start(server), 0);
        port = tcpserver_listening_port(server);
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        tcpserver_destroy(server);
        Delivered::current() = nullptr;
    }
    bool waitConnections(int n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (tcpserver_connection_count(server) != n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Moves the server's clock to ms and waits until its thread waits with a deadline ahead
    // (a wait whose deadline did not pass goes on).
    void advanceTo(int64_t ms) {
        clock.advance(ms - clock.nowMs());
        ASSERT_TRUE(waitFor([&] { return clock.timedWaiters() == 1; }));
    }
    // Sends bytes and waits until the server has read them and waits again with a deadline
    // (without one before, the deadline shows they were read).
    void sendAndSettle(Client& c, const std::string& bytes) {
        const bool timedBefore = clock.timedWaiters() == 1;
        const int before = clock.completedWaits();
        ASSERT_TRUE(c.send(bytes));
        ASSERT_TRUE(waitFor([&] { return (!timedBefore || clock.completedWaits() > before) && clock.timedWaiters() == 1; }));
    }

    // Outlives the server, whose thread may wait on it until TearDown stops it.
    FakeWorkerClock clock;
    Delivered delivered;
    raop_callbacks_t callbacks{};
    tcpserver_t* server = nullptr;
    unsigned short port = 0;
};

TEST_F(MirrorServer, TwoPacketsInOneWriteArriveInOrderWithThePeerAddress) {
    Client c(port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(header(3, 256) + "abc" + header(4, 257) + "defg"));
    ASSERT_TRUE(waitFor([&] { return delivered.count.load() == 2; }));
    const auto got = delivered.snapshot();
    EXPECT_EQ(got[0], (Packet{"127.0.0.1", 256, "abc"}));
    EXPECT_EQ(got[1], (Packet{"127.0.0.1", 257, "defg"}));
}

TEST_F(MirrorServer, AnOversizedHeaderClosesOnlyThatConnection) {
    Client good(port);
    Client bad(port);
    ASSERT_TRUE(waitConnections(2));
    ASSERT_TRUE(bad.send(header(0xFFFFFF90u, 257) + payload(500, 1)));
    EXPECT_TRUE(bad.waitClosed());
    ASSERT_TRUE(waitConnections(1));
    ASSERT_TRUE(good.send(header(2, 513) + "ok"));
    ASSERT_TRUE(waitFor([&] { return delivered.count.load() == 1; }));
    EXPECT_EQ(delivered.snapshot()[0].payload, "ok");
}

TEST_F(MirrorServer, ASecondSenderIsTakenWhileTheFirstKeepsSendingAndWhileItIsQuiet) {
    for (const bool firstSends : {true, false}) {
        SCOPED_TRACE(firstSends ? "first sending" : "first quiet");
        {
            std::lock_guard<std::mutex> lock(delivered.mutex);
            delivered.packets.clear();
            delivered.count = 0;
        }
        Client first(port);
        ASSERT_TRUE(first.connected());
        ASSERT_TRUE(first.send(header(1, 256) + "1"));
        ASSERT_TRUE(waitFor([&] { return delivered.count.load() == 1; }));
        std::atomic<bool> sending{firstSends};
        std::thread stream([&] {
            const std::string packet = header(1000, 256) + payload(1000, 1);
            while (sending.load() && first.send(packet)) {
            }
        });
        Client second(port);
        ASSERT_TRUE(second.send(header(6, 513) + "second"));
        const bool arrived = waitFor([&] {
            for (const Packet& p : delivered.snapshot())
                if (p.type == 513) return true;
            return false;
        });
        sending = false;
        stream.join();
        first.close();
        EXPECT_TRUE(arrived);
        second.close();
        ASSERT_TRUE(waitConnections(0));
    }
}

// With the slots full, a ninth connection of a loopback peer's is closed; the receiver's takes the
// place of the oldest of the loopback peer's.
TEST_F(MirrorServer, WhenFullOnlyTheReceiversNinthConnectionIsServedInPlaceOfALoopbackOne) {
    tcpserver_set_allowed_peer(server, "127.0.0.2");
    std::vector<std::unique_ptr<Client>> local, receiver;
    for (int i = 0; i < 3; ++i) {
        local.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(waitConnections(i + 1));
    }
    for (int i = 0; i < TCPSERVER_MAX_CONNECTIONS - 3; ++i) receiver.push_back(std::make_unique<Client>(port, "127.0.0.1", 0, "127.0.0.2"));
    ASSERT_TRUE(waitConnections(TCPSERVER_MAX_CONNECTIONS));
    Client ninth(port);
    EXPECT_TRUE(ninth.waitClosed());
    EXPECT_EQ(tcpserver_connection_count(server), TCPSERVER_MAX_CONNECTIONS);
    Client own(port, "127.0.0.1", 0, "127.0.0.2");
    ASSERT_TRUE(own.send(header(1, 256) + "9"));
    ASSERT_TRUE(waitFor([&] { return delivered.count.load() == 1; }));
    EXPECT_EQ(delivered.snapshot()[0], (Packet{"127.0.0.2", 256, "9"}));
    EXPECT_TRUE(local[0]->waitClosed());
    EXPECT_EQ(tcpserver_connection_count(server), TCPSERVER_MAX_CONNECTIONS);
}

// The receiver can always open its eight connections: loopback peers' give way to them, however
// many loopback addresses they use, and so do the receiver's own silent longest, such as those a
// dropped link left half-open (the server cannot tell them from quiet ones).
TEST_F(MirrorServer, TheReceiverAlwaysGetsItsEightConnections) {
    tcpserver_set_allowed_peer(server, "127.0.0.2");
    std::vector<std::unique_ptr<Client>> local;
    for (int i = 0; i < 6 * TCPSERVER_MAX_CONNECTIONS; ++i) {
        const std::string from = "127.0.0." + std::to_string(3 + i % 6);
        local.push_back(std::make_unique<Client>(port, "127.0.0.1", 0, from.c_str()));
        local.back()->send(header(0, 256));
    }
    ASSERT_TRUE(waitConnections(TCPSERVER_MAX_CONNECTIONS_PER_ADDRESS));
    std::vector<std::unique_ptr<Client>> leftOpen;
    for (const int round : {1, 2}) {
        SCOPED_TRACE(round == 1 ? "beside loopback peers'" : "beside its own left open");
        std::vector<std::unique_ptr<Client>> receiver;
        const int before = delivered.count.load();
        for (int i = 0; i < TCPSERVER_MAX_CONNECTIONS; ++i) {
            // A second apart: the server takes only a few slots a second.
            clock.advance(1000);
            receiver.push_back(std::make_unique<Client>(port, "127.0.0.1", 0, "127.0.0.2"));
            ASSERT_TRUE(receiver.back()->send(header(1, 256) + char('a' + i)));
            ASSERT_TRUE(waitFor([&] { return delivered.count.load() == before + i + 1; })) << i;
        }
        EXPECT_EQ(tcpserver_connection_count(server), TCPSERVER_MAX_CONNECTIONS);
        for (const Packet& p : delivered.snapshot()) EXPECT_EQ(p.peer, "127.0.0.2");
        // The connections that gave way were closed.
        for (auto& c : round == 1 ? local : leftOpen) {
            EXPECT_TRUE(c->waitClosed() || !c->connected());
        }
        // This round's stay open for the next, as a link that dropped leaves them.
        leftOpen = std::move(receiver);
    }
}

// The receiver's live stream outlasts newer connections of its own that send nothing, whether it
// goes on between their arrivals or pauses (a still screen) long before them: they give way, the
// oldest first.
TEST_F(MirrorServer, ALiveStreamOutlastsNewerSilentConnections) {
    tcpserver_set_allowed_peer(server, "127.0.0.2");
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused before they came" : "going on between them");
        const int before = delivered.count.load();
        Client live(port, "127.0.0.1", 0, "127.0.0.2");
        ASSERT_TRUE(live.send(header(1, 257) + "0"));
        ASSERT_TRUE(waitFor([&] { return delivered.count.load() == before + 1; }));
        // Quiet between whole packets: nothing is due, the clock moves on.
        if (paused) clock.advance(10000);
        std::vector<std::unique_ptr<Client>> silent;
        for (int i = 0; i < TCPSERVER_MAX_CONNECTIONS; ++i) {
            if (!paused) {
                clock.advance(100);
                ASSERT_TRUE(live.send(header(1, 257) + char('1' + i)));
                ASSERT_TRUE(waitFor([&] { return delivered.count.load() == before + i + 2; })) << i;
            }
            silent.push_back(std::make_unique<Client>(port, "127.0.0.1", 0, "127.0.0.2"));
            ASSERT_TRUE(waitConnections(std::min(i + 2, TCPSERVER_MAX_CONNECTIONS))) << i;
        }
        // The last took the place of the first.
        EXPECT_TRUE(silent[0]->waitClosed());
        ASSERT_TRUE(live.send(header(3, 257) + "end"));
        ASSERT_TRUE(waitFor([&] { return delivered.snapshot().back().payload == "end"; }));
        EXPECT_EQ(tcpserver_connection_count(server), TCPSERVER_MAX_CONNECTIONS);
        live.close();
        silent.clear();
        ASSERT_TRUE(waitConnections(0));
    }
}

// The receiver's new connections take at most a few places a second; the rest wait in the
// backlog until the next second, so a peer that reopens every connection closed for it cannot
// make the server spin.
TEST_F(MirrorServer, TheReceiverTakesAtMostAFewPlacesASecond) {
    tcpserver_set_allowed_peer(server, "127.0.0.2");
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < TCPSERVER_MAX_CONNECTIONS + 2 * TCPSERVER_MAX_TAKES_PER_WINDOW; ++i) {
        clients.push_back(std::make_unique<Client>(port, "127.0.0.1", 0, "127.0.0.2"));
        ASSERT_TRUE(clients.back()->send(header(1, 256) + char('a' + i)));
    }
    for (const int second : {1, 2}) {
        SCOPED_TRACE(second);
        // Done for this second: the listener rests until the next, and the server waits for it.
        ASSERT_TRUE(waitFor([&] {
            return delivered.count.load() == TCPSERVER_MAX_CONNECTIONS + second * TCPSERVER_MAX_TAKES_PER_WINDOW &&
                   clock.timedWaiters(TCPSERVER_TAKE_WINDOW_MS) == 1;
        }));
        EXPECT_EQ(tcpserver_connection_count(server), TCPSERVER_MAX_CONNECTIONS);
        clock.advance(TCPSERVER_TAKE_WINDOW_MS);
    }
    // The newest hold the places; the first gave way, oldest first, as all were silent as long.
    for (int i = 0; i < 2 * TCPSERVER_MAX_TAKES_PER_WINDOW; ++i) EXPECT_TRUE(clients[size_t(i)]->waitClosed()) << i;
}

// A connection has TCPSERVER_HEADER_DEADLINE_MS to complete a header and
// TCPSERVER_PACKET_DEADLINE_MS to complete its packet: from the accept for its first, from the
// first byte of each later one. A trickle does not stretch them; quiet between whole packets (a
// paused sender) is no fault, and an empty packet is a whole one.
TEST_F(MirrorServer, APacketNotCompleteInTimeClosesTheConnection) {
    const std::string whole = header(1, 256) + "p";
    struct Case {
        const char* name;
        std::string first;   // sent at once
        int64_t laterAt;     // then, this long after the accept,
        std::string later;   // this
        int64_t closesAt;    // closed this long after the accept
    } cases[] = {
        {"nothing", "", 0, "", 5000},
        {"a trickle of header bytes", whole.substr(0, 1), 4000, whole.substr(1, 1), 5000},
        {"half a header after a packet", whole, 3000, whole.substr(0, 64), 8000},
        {"a header split across two writes", whole.substr(0, 100), 4999, whole.substr(100) + whole.substr(0, 1), 9999},
        {"a header and part of its payload", header(1000, 257) + payload(10, 1), 0, "", 30000},
        {"a payload trickling in", header(1000, 257) + payload(10, 1), 20000, payload(500, 2), 30000},
    };
    static_assert(TCPSERVER_HEADER_DEADLINE_MS == 5000);
    static_assert(TCPSERVER_PACKET_DEADLINE_MS == 30000);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int64_t start = clock.nowMs();
        Client c(port);
        ASSERT_TRUE(waitConnections(1));
        ASSERT_TRUE(waitFor([&] { return clock.timedWaiters() == 1; }));
        const bool firstIsWhole = k.first == whole;
        if (firstIsWhole) {
            // Nothing is due after a whole packet: the server waits without a deadline.
            const size_t got = delivered.snapshot().size();
            ASSERT_TRUE(c.send(k.first));
            ASSERT_TRUE(waitFor([&] { return delivered.snapshot().size() == got + 1 && clock.timedWaiters() == 0; }));
            clock.advance(k.laterAt);
        } else {
            if (!k.first.empty()) sendAndSettle(c, k.first);
            if (!k.later.empty()) advanceTo(start + k.laterAt);
        }
        if (!k.later.empty()) sendAndSettle(c, k.later);
        // One millisecond short: still open.
        advanceTo(start + k.closesAt - 1);
        EXPECT_EQ(tcpserver_connection_count(server), 1);
        clock.advance(1);
        EXPECT_TRUE(c.waitClosed());
        ASSERT_TRUE(waitConnections(0));
    }
    // Whole packets with long quiet between them keep the connection.
    Client steady(port);
    ASSERT_TRUE(waitConnections(1));
    ASSERT_TRUE(waitFor([&] { return clock.timedWaiters() == 1; }));
    const size_t got = delivered.snapshot().size();
    ASSERT_TRUE(steady.send(whole));
    ASSERT_TRUE(waitFor([&] { return delivered.snapshot().size() == got + 1 && clock.timedWaiters() == 0; }));
    clock.advance(3600 * 1000);
    ASSERT_TRUE(steady.send(header(5, 257) + "later"));
    ASSERT_TRUE(waitFor([&] { return delivered.snapshot().size() == got + 2; }));
    EXPECT_EQ(delivered.snapshot().back(), (Packet{"127.0.0.1", 257, "later"}));
    EXPECT_EQ(tcpserver_connection_count(server), 1);
}

// An empty packet carries nothing and leaves nothing pending: an hour of quiet after it is a
// pause, and the next packet is delivered.
TEST_F(MirrorServer, AnEmptyPacketStartsNoDeadline) {
    const std::string whole = header(1, 256) + "p";
    for (const std::string& before : {std::string(), whole}) {
        SCOPED_TRACE(before.empty() ? "first" : "after a packet");
        // A connection that never sends its header keeps the server's waits timed, so they show
        // when it has read what the other sent; the hour closes it.
        Client idle(port);
        ASSERT_TRUE(waitConnections(1));
        ASSERT_TRUE(waitFor([&] { return clock.timedWaiters() == 1; }));
        Client c(port);
        ASSERT_TRUE(waitConnections(2));
        if (!before.empty()) sendAndSettle(c, before);
        sendAndSettle(c, header(0, 257));
        clock.advance(3600 * 1000);
        EXPECT_TRUE(idle.waitClosed());
        const size_t got = delivered.snapshot().size();
        ASSERT_TRUE(c.send(header(5, 257) + "later"));
        ASSERT_TRUE(waitFor([&] { return delivered.snapshot().size() == got + 1; }));
        EXPECT_EQ(delivered.snapshot().back(), (Packet{"127.0.0.1", 257, "later"}));
        EXPECT_EQ(tcpserver_connection_count(server), 1);
        c.close();
        ASSERT_TRUE(waitConnections(0));
    }
}

// The receiver still finds a slot when loopback peers have taken their share, from any loopback
// addresses: they all count as one peer.
TEST_F(MirrorServer, ThisMachineHoldsAtMostItsShareOfTheSlotsFromAnyOfItsAddresses) {
    tcpserver_set_allowed_peer(server, "127.0.0.2");
    std::vector<std::unique_ptr<Client>> local;
    for (int i = 0; i < TCPSERVER_MAX_CONNECTIONS_PER_ADDRESS; ++i) local.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(waitConnections(TCPSERVER_MAX_CONNECTIONS_PER_ADDRESS));
    for (const char* from : {"127.0.0.1", "127.0.0.3", "127.255.0.9"}) {
        Client extra(port, "127.0.0.1", 0, from);
        EXPECT_TRUE(extra.waitClosed()) << from;
    }
    EXPECT_EQ(tcpserver_connection_count(server), TCPSERVER_MAX_CONNECTIONS_PER_ADDRESS);
    Client receiver(port, "127.0.0.1", 0, "127.0.0.2");
    ASSERT_TRUE(receiver.send(header(2, 256) + "ok"));
    ASSERT_TRUE(waitFor([&] { return delivered.count.load() == 1; }));
    EXPECT_EQ(delivered.snapshot()[0], (Packet{"127.0.0.2", 256, "ok"}));
    // A freed slot is the address's again.
    local[0]->close();
    ASSERT_TRUE(waitConnections(TCPSERVER_MAX_CONNECTIONS_PER_ADDRESS));
    Client again(port);
    ASSERT_TRUE(again.send(header(1, 256) + "1"));
    ASSERT_TRUE(waitFor([&] { return delivered.count.load() == 2; }));
}

// What a peer can make the server print keeps to a line budget per peer: strangers are refused
// before anything else is printed about them, each address with a budget of its own however the
// addresses take turns; the receiver's connections and the loopback peers' (every loopback
// address one peer), opened and closed as fast as they go, with or without a header too long to
// frame, print no more than one budget between them.
TEST(MirrorServerLines, KeepToABudgetPerPeer) {
    constexpr int kStrangers = 38;
    const std::vector<std::string> strangers = airplaytest::strangerAddresses(kStrangers);
    std::vector<std::string> loopback;
    for (int i = 1; i <= 5; ++i) loopback.push_back("127.0.0." + std::to_string(i));
    const std::string receiver = "10.200.1.2";
    struct Row {
        const char* name;
        std::vector<std::string> from;  // taking turns
        int connections;
        std::string sends = {};  // on each connection before closing it
    } rows[] = {
        {"strangers", strangers, 2 * LOG_LIMIT_BURST * kStrangers},
        {"the receiver", {receiver}, 500},
        {"loopback peers", loopback, 500},
        {"the receiver's headers too long", {receiver}, 500, header(0xFFFFFF90u, 257)},
    };
    std::vector<std::string> addresses = strangers;
    addresses.push_back("10.200.1.1");  // the server's
    addresses.push_back(receiver);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string out;
        const bool ran = airplaytest::inPrivateNetwork(addresses, [&] {
            raop_callbacks_t callbacks{};
            callbacks.video_process_data = [](const char*, const uint8_t*, int, int) {};
            FakeWorkerClock clock;  // never moved: every line falls in one interval
            const airplay_clock_t c{
                &clock, [](void* o) -> int64_t { return static_cast<FakeWorkerClock*>(o)->nowMs(); },
                [](void* o, pollfd* fds, int count, int64_t deadline) {
                    return static_cast<FakeWorkerClock*>(o)->pollUntil(fds, count, deadline);
                }};
            tcpserver_t* server = tcpserver_init(0, &callbacks);
            tcpserver_set_clock(server, &c);
            tcpserver_set_allowed_peer(server, receiver.c_str());
            ASSERT_EQ(tcpserver_start(server), 0);
            const unsigned short port = tcpserver_listening_port(server);
            testing::internal::CaptureStdout();
            for (int i = 0; i < row.connections; ++i) {
                const std::string& from = row.from[size_t(i) % row.from.size()];
                Client peer(port, from.rfind("127.", 0) == 0 ? "127.0.0.1" : "10.200.1.1", 0, from.c_str());
                if (!row.sends.empty()) {
                    ASSERT_TRUE(peer.send(row.sends));
                }
                // Closed by the peer (the server reads the end) or refused by the server.
                ::shutdown(peer.fd(), SHUT_WR);
                EXPECT_TRUE(peer.waitClosed());
            }
            while (tcpserver_connection_count(server) != 0) std::this_thread::yield();
            tcpserver_destroy(server);
            out = testing::internal::GetCapturedStdout();
        });
        if (!ran) GTEST_SKIP() << "no network namespace of our own here";
        if (row.from == strangers) {
            for (const std::string& a : strangers) {
                const std::string line = "tcpserver refused connection from " + a + "\n";
                size_t lines = 0;
                for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++lines;
                EXPECT_EQ(lines, size_t(LOG_LIMIT_BURST)) << a;
            }
            EXPECT_EQ(out.find("Accepted"), std::string::npos);
            EXPECT_EQ(out.find("new connection"), std::string::npos);
        } else {
            // The thread's own first line may come after the capture began.
            const size_t start = out.find("tcpserver task start");
            if (start != std::string::npos) out.erase(start, out.find('\n', start) + 1 - start);
            EXPECT_LE(std::count(out.begin(), out.end(), '\n'), LOG_LIMIT_BURST) << out.substr(0, 2000);
            if (!row.sends.empty()) {
                EXPECT_NE(out.find("bytes is too long"), std::string::npos) << out.substr(0, 2000);
            }
        }
    }
}

TEST_F(MirrorServer, StopClosesTheSenderAndTheSamePortStartsAgain) {
    Client c(port);
    ASSERT_TRUE(waitConnections(1));
    tcpserver_stop(server);
    EXPECT_EQ(tcpserver_listening_port(server), 0);
    EXPECT_TRUE(c.waitClosed());
    tcpserver_destroy(server);

    server = tcpserver_init(port, &callbacks);
    tcpserver_set_bind_address(server, "127.0.0.1");
    ASSERT_EQ(tcpserver_start(server), 0);
    EXPECT_EQ(tcpserver_listening_port(server), port);
    Client again(port);
    ASSERT_TRUE(again.send(header(1, 512) + "x"));
    ASSERT_TRUE(waitFor([&] { return delivered.count.load() == 1; }));
}

TEST_F(MirrorServer, APortHeldElsewhereFailsToStartWithAddressInUse) {
    tcpserver_t* second = tcpserver_init(port, &callbacks);
    tcpserver_set_bind_address(second, "127.0.0.1");
    // Our own listener has address reuse, which does not share a port being listened on.
    errno = 0;
    EXPECT_EQ(tcpserver_start(second), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(tcpserver_listening_port(second), 0);
    tcpserver_stop(second);  // nothing running: returns at once
    tcpserver_destroy(second);
}

// --- our own video connection as the sender ------------------------------------------------

TEST_F(MirrorServer, OurVideoConnectionsPacketsAllArriveWhole) {
    auto device = std::make_shared<Device>();
    device->mHostIp = "127.0.0.1";
    VideoSockListManager socks;
    auto connection = std::make_shared<VideoConnection>(device, nullptr, port, &socks);
    connection->startMrror();
    ASSERT_TRUE(waitUntil([&] { return tcpserver_connection_count(server) == 1 && connection->videoSocket->socket().isConnected(); }));

    // Frames of the sizes a 1080p stream has, from parameter sets to a key frame.
    std::vector<Packet> sent;
    const size_t sizes[] = {31, 180000, 9000, 24000, 1, 1400000, 65536, 700};
    for (int i = 0; i < 40; ++i) {
        const size_t n = sizes[size_t(i) % std::size(sizes)];
        const int type = i % 5 == 0 ? 256 : (i % 7 == 0 ? 513 : 257);
        sent.push_back({"127.0.0.1", type, payload(n, i)});
        // One waiting at a time keeps the connection's queue below its dropping bound.
        ASSERT_TRUE(waitUntil([&] { return connection->socketWriteQueueCount() == 0; }));
        connection->sendVideoPacket(MediaPacketHeader::frame(type, QByteArray::fromStdString(sent.back().payload)), i);
    }
    ASSERT_TRUE(waitUntil([&] { return delivered.count.load() == int(sent.size()); }, 20000));
    EXPECT_EQ(connection->videoSocket->droppedPackets(), 0u);
    const auto got = delivered.snapshot();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << "packet " << i;
    connection->stopMirror();
}

// --- the receiver service -------------------------------------------------------------------

struct VideoCall {
    int kind;
    int flag;
    size_t length;
    std::string peer;
};

struct App {
    std::mutex mutex;
    std::vector<VideoCall> calls;
    std::atomic<int> count{0};
    static void video(int kind, const uint8_t*, uint32_t length, int flag, void* context, const char* peer) {
        auto* app = static_cast<App*>(context);
        std::lock_guard<std::mutex> lock(app->mutex);
        app->calls.push_back({kind, flag, length, peer});
        app->count++;
    }
};

TEST(ReceiverService, MapsStreamTypesToKindAndFlagAndDropsTheRest) {
    App app;
    IFPCallBack ifp{};
    ifp.context = &app;
    ifp.video_data = &App::video;
    airplay_raopservice_config_t config;
    airplay_raopservice_config_default(&config);
    config.bind_address = "127.0.0.1";
    config.mirror_port = 0;
    config.rtsp_port = 0;
    config.pem_key = airplaytest::testKeyPem().c_str();
    airplay_raopservice_t* service = airplay_raopservice_init(&ifp, &config);
    airplay_raopservice_start(service);
    const unsigned short port = airplay_raopservice_mirror_port(service);
    ASSERT_NE(port, 0);
    EXPECT_NE(airplay_raopservice_rtsp_port(service), 0);

    Client c(port);
    std::string stream;
    struct Case {
        uint16_t type;
        size_t length;
    };
    // Delivered: 256 (short), 257, 512 (long too), 513; dropped: 256 of 1024 bytes, 259, 514, 1.
    const Case cases[] = {{256, 1023}, {256, 1024}, {259, 10}, {257, 50}, {514, 10}, {512, 5000}, {1, 4}, {513, 7}};
    for (const auto& k : cases) stream += header(uint32_t(k.length), k.type) + payload(k.length, k.type);
    ASSERT_TRUE(c.send(stream));
    ASSERT_TRUE(waitFor([&] { return app.count.load() == 4; }));
    airplay_raopservice_stop(service);
    airplay_raopservice_destroy(service);

    std::lock_guard<std::mutex> lock(app.mutex);
    ASSERT_EQ(app.calls.size(), 4u);
    const VideoCall want[] = {{0, 0, 1023, "127.0.0.1"}, {0, 1, 50, "127.0.0.1"}, {1, 0, 5000, "127.0.0.1"}, {1, 1, 7, "127.0.0.1"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(app.calls[i].kind, want[i].kind) << i;
        EXPECT_EQ(app.calls[i].flag, want[i].flag) << i;
        EXPECT_EQ(app.calls[i].length, want[i].length) << i;
        EXPECT_EQ(app.calls[i].peer, want[i].peer) << i;
    }
}

TEST(ReceiverService, WithoutAKeyOnlyTheMirrorStreamServerRuns) {
    IFPCallBack ifp{};
    airplay_raopservice_config_t config;
    airplay_raopservice_config_default(&config);
    config.bind_address = "127.0.0.1";
    config.mirror_port = 0;
    config.rtsp_port = 0;
    airplay_raopservice_t* service = airplay_raopservice_init(&ifp, &config);
    airplay_raopservice_start(service);
    EXPECT_NE(airplay_raopservice_mirror_port(service), 0);
    EXPECT_EQ(airplay_raopservice_rtsp_port(service), 0);
    airplay_raopservice_stop(service);
    EXPECT_EQ(airplay_raopservice_mirror_port(service), 0);
    airplay_raopservice_destroy(service);
    // Null services are ignored.
    airplay_raopservice_start(nullptr);
    airplay_raopservice_stop(nullptr);
    airplay_raopservice_destroy(nullptr);
}

}  // namespace
