// The reorder buffer, the AAC-ELD decoding and the RTP audio session over loopback.
#include "AacEld.h"
#include "AirplayTestSupport.h"
#include "airplay.h"
#include "internal/logger.h"
#include "internal/raop_callbacks.h"
#include "internal/raop_rtp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

using airplaytest::encodeEldTone;
using airplaytest::leftFrequency;
using airplaytest::LogLines;
using airplaytest::rtpPacket;

namespace {

// What comes out of a raw buffer: the first payload byte of each delivery, or 0 with length
// 2048 for silence.
std::vector<std::string> drain(raop_buffer_t* b, int no_resend = 1) {
    std::vector<std::string> out;
    int len = 0;
    // The loop ends at the first null, which means nothing more is ready. With no_resend at 1 a
    // gap comes out as a filler slot and draining goes on; with 0 the buffer stops at the gap and
    // keeps what lies behind it.
    while (const void* p = raop_buffer_dequeue(b, &len, no_resend)) {
        const std::string bytes(static_cast<const char*>(p), size_t(len));
        // Silence needs both the full slot length and all-zero content, so a shorter payload of
        // zeros is still reported as its own bytes.
        if (len == RAOP_SLOT_SIZE && bytes == std::string(RAOP_SLOT_SIZE, '\0')) out.push_back("silence");
        else out.push_back(bytes);
    }
    return out;
}

// Wraps the payload in an RTP packet and passes on the buffer's own result: the tests below expect
// 1 for a stored packet and -1 for a refused one. The length is narrowed to 16 bits, so header and
// payload together must stay under 65536 bytes.
int queue(raop_buffer_t* b, uint16_t seq, const std::string& payload) {
    const std::string p = rtpPacket(seq, payload);
    return raop_buffer_queue(b, reinterpret_cast<const unsigned char*>(p.data()), uint16_t(p.size()), 1);
}

TEST(RaopBuffer, OrdersFillsGapsAndDropsLateAndDuplicatePackets) {
    struct Step {
        uint16_t seq;  // 0xffff with flush set: a flush
        int expectQueued;
        std::vector<std::string> expectOut;
    };
    // The steps of a case share one buffer, so what a step drains depends on those before it.
    struct Case {
        const char* name;
        // The number also serves as the payload text, so the expected output names the packet it
        // came from.
        std::vector<std::pair<int, std::vector<std::string>>> steps;  // seq queued, then what drains
    };
    const std::vector<std::string> S = {"silence"};
    // Builds a run of fillers: going from 1 to 10 leaves 2 to 9 missing, hence s(8).
    auto s = [](int n) { return std::vector<std::string>(size_t(n), "silence"); };
    // The first list is taken by value, so appending changes only the copy.
    auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Small gaps are filled, large jumps are not: 4 after 2 gives one silence, while 41 after 1
    // gives just "41" and numbering goes on from there. In the wrapping case 0 follows 65535
    // directly, so no filler may appear.
    const Case cases[] = {
        {"1 2 4", {{1, {"1"}}, {2, {"2"}}, {4, {"silence", "4"}}}},
        {"1 then 10", {{1, {"1"}}, {10, cat(s(8), {"10"})}}},
        {"late 3 after 4", {{1, {"1"}}, {2, {"2"}}, {4, {"silence", "4"}}, {3, {}}, {5, {"5"}}}},
        {"duplicate", {{7, {"7"}}, {7, {}}, {8, {"8"}}}},
        {"40 ahead restarts", {{1, {"1"}}, {41, {"41"}}, {42, {"42"}}}},
        {"wraps", {{65534, {"65534"}}, {65535, {"65535"}}, {0, {"0"}}, {1, {"1"}}}},
    };
    for (const Case& c : cases) {
        // A buffer of this type hands payloads back byte for byte, which lets plain text stand in
        // for audio. Each case gets a new one, so no expected number carries over.
        raop_buffer_t* b = raop_buffer_init(RAOP_AUDIO_MICROPHONE);
        for (const auto& [seq, out] : c.steps) {
            queue(b, uint16_t(seq), std::to_string(seq));
            // Draining after every packet is what makes 3 late in the third case: its place was
            // already given out as silence when 4 arrived, so it must yield nothing.
            EXPECT_EQ(drain(b), out) << c.name << " at " << seq;
        }
        raop_buffer_destroy(b);
    }
}

TEST(RaopBuffer, WaitsForAGapWhenResendsAreWanted) {
    raop_buffer_t* b = raop_buffer_init(RAOP_AUDIO_MICROPHONE);
    queue(b, 1, "1");
    queue(b, 3, "3");
    // Packet 3 is already stored, but with no_resend at 0 it is held back behind the missing 2.
    EXPECT_EQ(drain(b, 0), std::vector<std::string>{"1"});
    std::vector<std::pair<int, int>> asked;
    // The callback is a plain function pointer, so the lambda captures nothing and reaches the
    // vector through the opaque argument.
    raop_buffer_handle_resends(
        b, [](void* o, unsigned short seq, unsigned short n) { static_cast<decltype(asked)*>(o)->emplace_back(seq, n); },
        &asked);
    // A request is the first missing number and how many are missing: 2 and 1 here.
    EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{2, 1}}));
    queue(b, 2, "2");
    // Filling the gap releases the packet waiting behind it in the same drain.
    EXPECT_EQ(drain(b, 0), (std::vector<std::string>{"2", "3"}));
    raop_buffer_destroy(b);
}

TEST(RaopBuffer, FlushRestartsOrEmpties) {
    raop_buffer_t* b = raop_buffer_init(RAOP_AUDIO_MICROPHONE);
    queue(b, 100, "100");
    queue(b, 102, "102");
    // At this point 100 is ready and 102 waits behind the missing 101. Neither was drained, so
    // their absence below shows that a flush discards stored packets as well as moving the start.
    raop_buffer_flush(b, 200);
    queue(b, 150, "150");  // before the new start: late
    queue(b, 200, "200");
    EXPECT_EQ(drain(b), std::vector<std::string>{"200"});
    // A negative number empties the buffer without naming the next packet, unlike the flush to 200
    // above.
    raop_buffer_flush(b, -1);
    EXPECT_TRUE(drain(b).empty());
    queue(b, 5, "5");  // an emptied buffer restarts at any number
    EXPECT_EQ(drain(b), std::vector<std::string>{"5"});
    raop_buffer_destroy(b);
}

TEST(RaopBuffer, RefusesOddLengthsAndNeverOverrunsASlot) {
    raop_buffer_t* b = raop_buffer_init(RAOP_AUDIO_MICROPHONE);
    // One byte short of the 12-byte fixed RTP header.
    const unsigned char tiny[11] = {};
    EXPECT_EQ(raop_buffer_queue(b, tiny, sizeof tiny, 1), -1);
    // One byte more than 32768. The 0x80 fill keeps RTP version 2 in the first byte.
    std::vector<unsigned char> huge(32769, 0x80);
    EXPECT_EQ(raop_buffer_queue(b, huge.data(), 32769, 1) , -1);
    // An oversized payload is accepted but cut: only the first RAOP_SLOT_SIZE bytes of the 5000
    // come out.
    const std::string big(5000, 'p');
    EXPECT_EQ(queue(b, 1, big), 1);
    int len = 0;
    const void* p = raop_buffer_dequeue(b, &len, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, RAOP_SLOT_SIZE);
    EXPECT_EQ(std::string(static_cast<const char*>(p), size_t(len)), big.substr(0, RAOP_SLOT_SIZE));
    raop_buffer_destroy(b);
}

TEST(RaopBuffer, DecodesAacEldToTheTone) {
    const auto frames = encodeEldTone(1000.0, 60);
    ASSERT_EQ(frames.size(), 60u);
    raop_buffer_t* b = raop_buffer_init(RAOP_AUDIO_PREVIEW);
    // Without a decoder the encoded bytes would come out instead of PCM, and the checks below
    // would mean nothing.
    ASSERT_TRUE(raop_buffer_has_decoder(b));
    std::string pcm;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(queue(b, uint16_t(i), frames[i]), 1);
        int len = 0;
        const void* p = raop_buffer_dequeue(b, &len, 1);
        ASSERT_NE(p, nullptr);
        // 480 samples in 2 channels of 2 bytes each make 1920 bytes.
        ASSERT_EQ(len, 1920) << "frame " << i;
        // The first ten frames are left out so that the codec's start-up does not disturb the
        // measured pitch. The other 50 give 24000 samples per channel.
        if (i >= 10) pcm.append(static_cast<const char*>(p), size_t(len));
    }
    EXPECT_NEAR(leftFrequency(pcm), 1000.0, 20.0);

    // A frame that cannot be decoded comes out empty, and the next good one still decodes.
    queue(b, 60, std::string(6, '\xff'));
    // Starts at -1 so that the 0 checked below must have been written by the dequeue.
    int len = -1;
    // A failed decode still returns a pointer, with length 0. Null is kept for "nothing ready", so
    // a caller must check both.
    ASSERT_NE(raop_buffer_dequeue(b, &len, 1), nullptr);
    EXPECT_EQ(len, 0);
    const auto more = encodeEldTone(1000.0, 1);
    queue(b, 61, more.at(0));
    ASSERT_NE(raop_buffer_dequeue(b, &len, 1), nullptr);
    EXPECT_EQ(len, 1920);
    raop_buffer_destroy(b);
}

// Records the audio entries, in order, for a session under test.
struct AudioSink : airplaytest::EventLog {
    // Appended to on the session's receive thread, so tests hold the mutex while reading it.
    std::string pcm;
    int inits = 0;
    int destroys = 0;
    RaopAudioType lastType = 0;
    // While set, the receive thread waits in audio_init: the session reads nothing.
    bool holdInit = false;

    // The flag changes under the mutex so the waiting thread cannot miss the wake-up between its
    // check and its sleep. Calling it with nothing held does no harm, and TearDown relies on that.
    void releaseInit() {
        std::lock_guard<std::mutex> lock(mutex);
        holdInit = false;
        changed.notify_all();
    }

    // Both context pointers lead to the same sink: the init, process and destroy entries receive
    // cls, the setters and flush cls2. The pointers are raw, so the sink must outlive the session.
    static raop_callbacks_t callbacks(AudioSink* sink) {
        raop_callbacks_t cb{};
        cb.cls = sink;
        cb.cls2 = sink;
        cb.audio_init = [](void* cls, void*, int bits, int channels, int rate, const char* peer, RaopAudioType type) -> void* {
            auto* s = static_cast<AudioSink*>(cls);
            {
                std::lock_guard<std::mutex> lock(s->mutex);
                ++s->inits;
                s->lastType = type;
            }
            // Recorded before the wait below, so a test that sees this event knows the thread has
            // reached audio_init.
            s->add("init " + std::to_string(bits) + "/" + std::to_string(channels) + "/" + std::to_string(rate) + " [" +
                   peer + "] type " + std::to_string(type));
            std::unique_lock<std::mutex> lock(s->mutex);
            s->changed.wait(lock, [s] { return !s->holdInit; });
            // The returned pointer is the session handle, which audio_process checks it gets back.
            return s;
        };
        cb.audio_process = [](void* cls, void*, void* session, const char* peer, const void* data, int len, RaopAudioType) {
            auto* s = static_cast<AudioSink*>(cls);
            EXPECT_EQ(session, s);
            {
                std::lock_guard<std::mutex> lock(s->mutex);
                s->pcm.append(static_cast<const char*>(data), size_t(len));
            }
            const std::string bytes(static_cast<const char*>(data), size_t(len));
            // At most eight bytes of payload label the event: "good one" fits exactly, and a
            // payload of 200 e's shows as "eeeeeeee".
            s->add("audio " + std::string(peer) + " " + (len == RAOP_SLOT_SIZE && bytes == std::string(RAOP_SLOT_SIZE, '\0') ? "silence" : bytes.substr(0, 8)));
        };
        cb.audio_destroy = [](void* cls, void*, void*, const char*, RaopAudioType) {
            auto* s = static_cast<AudioSink*>(cls);
            {
                std::lock_guard<std::mutex> lock(s->mutex);
                ++s->destroys;
            }
            s->add("destroy");
        };
        cb.audio_set_volume = [](void* cls2, void*, float v) { static_cast<AudioSink*>(cls2)->add("volume " + std::to_string(int(v))); };
        cb.audio_flush = [](void* cls2, void*) { static_cast<AudioSink*>(cls2)->add("flush"); };
        cb.audio_set_metadata = [](void* cls2, void*, const void* d, int n) {
            // The data comes with a length and is not taken to be zero-terminated.
            static_cast<AudioSink*>(cls2)->add("metadata " + std::string(static_cast<const char*>(d), size_t(n)));
        };
        cb.audio_set_coverart = [](void* cls2, void*, const void* d, int n) {
            static_cast<AudioSink*>(cls2)->add("coverart " + std::string(static_cast<const char*>(d), size_t(n)));
        };
        cb.audio_set_progress = [](void* cls2, void*, unsigned a, unsigned b, unsigned c) {
            static_cast<AudioSink*>(cls2)->add("progress " + std::to_string(a) + "/" + std::to_string(b) + "/" + std::to_string(c));
        };
        return cb;
    }
};

// A UDP sender bound to a chosen loopback address.
struct UdpSender {
    int fd;
    explicit UdpSender(const char* from = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, from, &sin.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    }
    ~UdpSender() { close(fd); }
    void send(unsigned short port, const std::string& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
};

class RtpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger = logger_init();
        logger_set_level(logger, 8);
        // Log lines are captured because some tests wait for them to learn what the session has
        // read.
        logger_set_callback(logger, LogLines::callback, &log);
        callbacks = AudioSink::callbacks(&sink);
    }
    void TearDown() override {
        // A test that fails early may leave the receive thread held in audio_init. It must be let
        // go before the session is destroyed, and the logger goes last because the session uses
        // it.
        sink.releaseInit();
        raop_rtp_destroy(rtp);
        logger_destroy(logger);
    }
    // The bind address and the optional remote are set before starting, which opens the sockets
    // and fills in the three ports. Without a remote, packets are not tied to one sender.
    void start(RaopAudioType type, const unsigned char* remote = nullptr) {
        rtp = raop_rtp_init(logger, &callbacks, type);
        ASSERT_NE(rtp, nullptr);
        raop_rtp_set_bind_address(rtp, "127.0.0.1");
        if (remote) raop_rtp_set_remote(rtp, remote, 4);
        raop_rtp_start(rtp, 1, 0, 0, &cport, &tport, &dport);
        ASSERT_TRUE(raop_rtp_is_running(rtp));
        ASSERT_NE(cport, 0);
        ASSERT_NE(tport, 0);
        ASSERT_NE(dport, 0);
    }
    bool waitEvent(const std::string& e) { return sink.waitEvent(e); }

    LogLines log;
    logger_t* logger = nullptr;
    AudioSink sink;
    raop_callbacks_t callbacks{};
    raop_rtp_t* rtp = nullptr;
    unsigned short cport = 0, tport = 0, dport = 0;
};

TEST_F(RtpSessionTest, DeliversInOrderWithSilenceForLostPackets) {
    start(RAOP_AUDIO_MICROPHONE);
    // The brackets are empty because no remote was set and no packet has arrived yet.
    ASSERT_TRUE(waitEvent("init 16/2/44100 [] type 4"));
    UdpSender tx;
    tx.send(dport, rtpPacket(1, "one"));
    tx.send(dport, rtpPacket(2, "two"));
    tx.send(dport, rtpPacket(4, "four"));
    ASSERT_TRUE(waitEvent("audio 127.0.0.1 four"));
    // A resent packet on the control socket, its type byte with the top bit set; it is
    // delivered with the next data packet.
    const std::string resent = std::string("\x80\xd6\x00\x05", 4) + rtpPacket(5, "five");
    tx.send(cport, resent);
    // Arrival order is not defined between two sockets. Without this wait, 6 could be read before
    // the resent 5, and the gap would come out as silence. The type byte 0xd6 without its top bit
    // is the 0x56 in the log.
    ASSERT_TRUE(log.waitFor("Got control packet of type 0x56"));
    tx.send(dport, rtpPacket(6, "six"));
    ASSERT_TRUE(waitEvent("audio 127.0.0.1 six"));
    // Stopping first puts "destroy" in the list, and the full comparison then also catches extra
    // or repeated deliveries.
    raop_rtp_stop(rtp);
    std::lock_guard<std::mutex> lock(sink.mutex);
    const std::vector<std::string> expected = {"init 16/2/44100 [] type 4", "audio 127.0.0.1 one", "audio 127.0.0.1 two",
                                               "audio 127.0.0.1 silence", "audio 127.0.0.1 four",
                                               "audio 127.0.0.1 five", "audio 127.0.0.1 six", "destroy"};
    EXPECT_EQ(sink.list, expected);
}

TEST_F(RtpSessionTest, DeliversSettersOnItsThread) {
    start(RAOP_AUDIO_MICROPHONE);
    raop_rtp_set_volume(rtp, 3.0f);
    // Volume is clamped to the range -144 to 0, so 3 becomes 0 and -200 becomes -144.
    ASSERT_TRUE(waitEvent("volume 0"));
    raop_rtp_set_volume(rtp, -200.0f);
    ASSERT_TRUE(waitEvent("volume -144"));
    raop_rtp_set_metadata(rtp, "meta", 4);
    raop_rtp_set_metadata(rtp, "", 0);  // ignored
    ASSERT_TRUE(waitEvent("metadata meta"));
    raop_rtp_set_coverart(rtp, "jpeg", 4);
    ASSERT_TRUE(waitEvent("coverart jpeg"));
    raop_rtp_set_progress(rtp, 1, 2, 3);
    ASSERT_TRUE(waitEvent("progress 1/2/3"));

    // A flush to 50: older numbers are late, 50 comes out first.
    UdpSender tx;
    tx.send(dport, rtpPacket(10, "ten"));
    ASSERT_TRUE(waitEvent("audio 127.0.0.1 ten"));
    raop_rtp_flush(rtp, 50);
    // Waiting here ensures the flush has taken effect before 11 is sent; otherwise 11 could be
    // delivered as a normal packet.
    ASSERT_TRUE(waitEvent("flush"));
    tx.send(dport, rtpPacket(11, "eleven"));
    tx.send(dport, rtpPacket(50, "fifty"));
    ASSERT_TRUE(waitEvent("audio 127.0.0.1 fifty"));
    // 11 went out before 50 on the same socket, so once 50 is delivered 11 has already been dealt
    // with.
    EXPECT_FALSE(sink.contains("audio 127.0.0.1 eleven"));
}

TEST_F(RtpSessionTest, TakesAudioOnlyFromItsSender) {
    const unsigned char remote[4] = {127, 0, 0, 1};
    start(RAOP_AUDIO_MICROPHONE, remote);
    UdpSender stranger("127.0.0.2");
    UdpSender receiver("127.0.0.1");
    stranger.send(dport, rtpPacket(1, "evil"));
    stranger.send(dport, rtpPacket(2, "evil"));
    // The first accepted packet sets the start, so 3 arrives without silence for 1 and 2.
    receiver.send(dport, rtpPacket(3, "good"));
    ASSERT_TRUE(waitEvent("audio 127.0.0.1 good"));
    EXPECT_FALSE(sink.contains("audio 127.0.0.2 evil"));
    // The sockets' filter drops them before they are queued: the session never reads them.
    EXPECT_FALSE(log.contains("Dropped audio datagram"));
}

// A stranger's datagrams are dropped before the kernel queues them: a flood far beyond a
// socket's buffer, sent while the session reads nothing, leaves room for the receiver's audio.
TEST_F(RtpSessionTest, AStrangersFloodTakesNoRoomFromTheReceiversAudio) {
    const unsigned char remote[4] = {127, 0, 0, 1};
    // Set before the thread exists, so no lock is needed, and it must be set by then because the
    // thread enters audio_init soon after starting.
    sink.holdInit = true;
    start(RAOP_AUDIO_MICROPHONE, remote);
    ASSERT_TRUE(waitEvent("init 16/2/44100 [] type 4"));
    UdpSender stranger("127.0.0.2");
    UdpSender receiver("127.0.0.1");
    const std::string evil = rtpPacket(1, std::string(200, 'e'));
    // 5000 datagrams with 200 bytes of payload put 1,000,000 bytes on each port.
    for (int i = 0; i < 5000; ++i)
        for (const unsigned short port : {cport, tport, dport}) stranger.send(port, evil);
    // Uses the same number as the flood, so had a stranger's packet been stored, this one would be
    // dropped as a duplicate.
    receiver.send(dport, rtpPacket(1, "good one"));
    receiver.send(dport, rtpPacket(2, "good two"));
    sink.releaseInit();
    ASSERT_TRUE(waitEvent("audio 127.0.0.1 good two"));
    EXPECT_TRUE(sink.contains("audio 127.0.0.1 good one"));
    EXPECT_FALSE(sink.contains("audio 127.0.0.2 eeeeeeee"));
}

// Timing datagrams are not answered. A stranger's are dropped unread on every port; the
// receiver's are counted in a line logged on the 1st, 2nd, 4th, ... only, and its audio
// still flows while a stranger floods the ports.
TEST_F(RtpSessionTest, AStrangerFloodingThePortsIsDroppedAndTheTimingNoteIsRateLimited) {
    const unsigned char remote[4] = {127, 0, 0, 1};
    start(RAOP_AUDIO_MICROPHONE, remote);
    UdpSender stranger("127.0.0.2");
    UdpSender receiver("127.0.0.1");
    // Within a socket's receive buffer, so the receiver's datagrams are not lost behind them.
    for (int i = 0; i < 100; ++i) {
        stranger.send(tport, "x");
        stranger.send(cport, std::string("\x80\xd6\x00\x01", 4) + rtpPacket(1, "evil"));
        stranger.send(dport, rtpPacket(uint16_t(i), "evil"));
    }
    // Five datagrams produce three lines, at counts 1, 2 and 4; the fifth adds none.
    for (int i = 0; i < 5; ++i) receiver.send(tport, "t");
    receiver.send(dport, rtpPacket(1, "good"));
    ASSERT_TRUE(waitEvent("audio 127.0.0.1 good"));
    // The last timing datagram was sent before the data packet; it is read by the time that is.
    ASSERT_TRUE(log.waitFor("Would have timing packet in queue (4 so far)"));
    raop_rtp_stop(rtp);
    std::vector<std::string> timing;
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        for (const auto& l : log.lines)
            if (l.second.find("timing packet") != std::string::npos) timing.push_back(l.second);
    }
    const std::vector<std::string> expected = {"Would have timing packet in queue (1 so far)",
                                               "Would have timing packet in queue (2 so far)",
                                               "Would have timing packet in queue (4 so far)"};
    EXPECT_EQ(timing, expected);
    EXPECT_FALSE(sink.contains("audio 127.0.0.2 evil"));
    // Reading a control datagram logs this line, so its absence shows that the stranger's were
    // never read.
    EXPECT_FALSE(log.contains("Got control packet"));
}

TEST_F(RtpSessionTest, DecodesTheReceiversSound) {
    start(RAOP_AUDIO_PREVIEW);
    const auto frames = encodeEldTone(440.0, 40);
    ASSERT_EQ(frames.size(), 40u);
    UdpSender tx;
    // Paced by what arrived, so no datagram is lost to a full socket buffer.
    for (size_t i = 0; i < frames.size(); ++i) {
        // Numbering may start anywhere, here at 1000, and the timestamp advances by the 480
        // samples of a frame.
        tx.send(dport, rtpPacket(uint16_t(1000 + i), frames[i], uint32_t(i * 480)));
        ASSERT_TRUE(sink.waitFor([&] { return sink.pcm.size() >= (i + 1) * 1920; })) << i;
    }
    raop_rtp_stop(rtp);
    std::lock_guard<std::mutex> lock(sink.mutex);
    // An exact total of 76800 bytes rules out silence fillers, which would add to it.
    EXPECT_EQ(sink.pcm.size(), 40u * 1920);
    EXPECT_NEAR(leftFrequency(sink.pcm.substr(10 * 1920)), 440.0, 15.0);
    EXPECT_EQ(sink.inits, 1);
    EXPECT_EQ(sink.destroys, 1);
}

TEST_F(RtpSessionTest, StoppingAnUnstartedSessionDoesNothing) {
    rtp = raop_rtp_init(logger, &callbacks, RAOP_AUDIO_PREVIEW);
    ASSERT_NE(rtp, nullptr);
    // No thread was started, so stopping must return without calling audio_init or audio_destroy.
    raop_rtp_stop(rtp);
    EXPECT_FALSE(raop_rtp_is_running(rtp));
    std::lock_guard<std::mutex> lock(sink.mutex);
    EXPECT_EQ(sink.inits, 0);
    EXPECT_EQ(sink.destroys, 0);
}

}  // namespace
