// The cast's sound path, fed with PCM datagrams as the virtual output device sends them and
// checked at fake receivers with FFmpeg's AAC decoder.

#include "peers/FakeAudioSink.h"
#include "TestSupport.h"
#include "cast/AudioConnection.h"
#include "cast/AudioStream.h"
#include "cast/FdkAACEncoder.h"
#include "cast/QVAudioResampleHandle.h"
#include "cast/QVAudioUdpServer.h"
#include "cast/QVAudioSession.h"
#include "platform/fake/FakeClock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Interleaved stereo float PCM of a sine tone, continuing from frame `start`.
QByteArray tone(double hz, int frames, qint64 start, float amplitude = 0.5f) {
    QByteArray out(frames * 8, Qt::Uninitialized);
    auto* f = reinterpret_cast<float*>(out.data());
    for (int i = 0; i < frames; ++i) {
        const float v = amplitude * float(std::sin(2 * kPi * hz * double(start + i) / 44100.0));
        f[2 * i] = v;
        f[2 * i + 1] = v;
    }
    return out;
}

struct Recorder final : AudioStreamOperator {
    QList<QByteArray> packets;
    void sendData(const QByteArray& packet, qint64 tag) override {
        EXPECT_EQ(tag, 0);
        packets << packet;
    }
};

quint16 seqOf(const QByteArray& p) { return quint16((uint8_t(p[2]) << 8) | uint8_t(p[3])); }

class AudioPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        stream = std::make_shared<AudioStream>(0);
        stream->setDelegate(stream->multiDelegate());
        stream->start();
        ASSERT_TRUE(stream->audioUdpServer()->isRunning());
        // The fixture's socket stands in for the virtual output device's forwarder.
        ASSERT_TRUE(sender.bind(QHostAddress::LocalHost, 0));
        stream->audioUdpServer()->takeOnlyFrom(QHostAddress::LocalHost, sender.localPort());
    }
    void TearDown() override { stream->stop(); }

    std::shared_ptr<AudioConnection> join(FakeAudioSink& sink) {
        Device d;
        d.mHostIp = sink.address().toString();
        // Only the low 16 bits of the data port count.
        auto c = std::make_shared<AudioConnection>(d, qint64(0x70000) | sink.port(), stream);
        stream->multiDelegate()->addDelegate(c);
        return c;
    }

    // Sends `count` datagrams of 480 tone frames and waits until the sink has seen about as many
    // packets (the encoder holds back a frame or two at the start).
    // The intake is the fixture's stream unless another is named.
    void sendTone(int count, FakeAudioSink& sink, double hz = 1000, quint16 intakePort = 0) {
        const quint16 port = intakePort ? intakePort : stream->audioUdpServer()->localPort();
        for (int i = 0; i < count; ++i) {
            const qsizetype before = sink.packetCount();
            sender.writeDatagram(tone(hz, 480, frame), QHostAddress::LocalHost, port);
            frame += 480;
            ++sent;
            if (sent > 3) {
                ASSERT_TRUE(waitUntil([&] { return sink.packetCount() > before; }, 3000)) << "datagram " << sent;
            }
        }
    }

    std::shared_ptr<AudioStream> stream;
    QUdpSocket sender;
    qint64 frame = 0;
    int sent = 0;
};

TEST_F(AudioPipelineTest, OlderSingleReceiverSessionSendsItsReceiverDecodableTone) {
    FakeAudioSink mine(QHostAddress("127.0.0.2"));
    Device d;
    d.mHostIp = mine.address().toString();
    QVAudioSession session(d, mine.port(), 0);
    session.start();
    ASSERT_TRUE(session.stream()->audioUdpServer()->isRunning());
    session.stream()->audioUdpServer()->takeOnlyFrom(QHostAddress::LocalHost, sender.localPort());

    sendTone(60, mine, 1000, session.stream()->audioUdpServer()->localPort());
    EXPECT_TRUE(mine.faults().isEmpty()) << mine.faults().join("; ").toStdString();
    EXPECT_GE(mine.packetCount(), 55);
    EXPECT_EQ(mine.decodedSampleRate(), 44100);
    EXPECT_NEAR(FakeAudioSink::toneFrequency(mine.leftSamples(), 44100, 4800), 1000.0, 5.0);
    session.stop();
}

TEST_F(AudioPipelineTest, ToneReachesTwoReceiversAsIdenticalDecodable1kHzRtp) {
    FakeAudioSink a(QHostAddress("127.0.0.2"));
    FakeAudioSink b(QHostAddress("127.0.0.3"));
    ASSERT_TRUE(a.isListening() && b.isListening());
    auto ca = join(a);
    auto cb = join(b);

    sendTone(100, a);
    ASSERT_TRUE(waitUntil([&] { return b.packetCount() == a.packetCount(); }));

    EXPECT_TRUE(a.faults().isEmpty()) << a.faults().join("; ").toStdString();
    EXPECT_TRUE(b.faults().isEmpty()) << b.faults().join("; ").toStdString();
    ASSERT_GE(a.packetCount(), 95);
    EXPECT_EQ(a.sequenceNumbers().first(), 0);
    EXPECT_EQ(a.packets(), b.packets());

    EXPECT_EQ(a.decodedSampleRate(), 44100);
    EXPECT_EQ(a.decodedChannels(), 2);
    EXPECT_EQ(size_t(a.decodedFrames()) * 480, a.leftSamples().size());
    EXPECT_GT(FakeAudioSink::rms(a.leftSamples(), 4800), 0.2);
    EXPECT_NEAR(FakeAudioSink::toneFrequency(a.leftSamples(), 44100, 4800), 1000.0, 5.0);
}

TEST_F(AudioPipelineTest, PauseSendsNothingAndResumeContinuesTheSequence) {
    FakeAudioSink a(QHostAddress("127.0.0.2"));
    auto ca = join(a);
    sendTone(20, a);
    ASSERT_TRUE(waitUntil([&] { return stream->fdkEncoder()->pcmData().isEmpty(); }));
    const qsizetype beforePause = a.packetCount();
    const quint16 nextSeq = stream->seqno();

    stream->setPauseResumeMark(true);
    EXPECT_TRUE(stream->getPauseMark());
    QVAudioUdpServer* server = stream->audioUdpServer();
    for (int i = 0; i < 10; ++i)
        server->didReceiveData(tone(1000, 480, i * 480), QHostAddress::LocalHost, sender.localPort());
    EXPECT_EQ(stream->seqno(), nextSeq);
    EXPECT_TRUE(stream->fdkEncoder()->pcmData().isEmpty());
    QCoreApplication::processEvents();
    EXPECT_EQ(a.packetCount(), beforePause);

    stream->setPauseResumeMark(false);
    sendTone(10, a);
    ASSERT_GT(a.packetCount(), beforePause);
    EXPECT_EQ(seqOf(a.packets()[beforePause]), nextSeq);
    EXPECT_TRUE(a.faults().isEmpty()) << a.faults().join("; ").toStdString();
}

TEST_F(AudioPipelineTest, ReceiverJoiningLateGetsTheRunningSequence) {
    FakeAudioSink a(QHostAddress("127.0.0.2"));
    auto ca = join(a);
    sendTone(15, a);
    FakeAudioSink late(QHostAddress("127.0.0.3"));
    auto cl = join(late);
    const quint16 expected = stream->seqno();
    sendTone(10, a);
    ASSERT_TRUE(waitUntil([&] { return late.packetCount() > 0; }));
    EXPECT_EQ(late.sequenceNumbers().first(), expected);
    EXPECT_NE(expected, 0);
}

TEST_F(AudioPipelineTest, ConnectionThatIsGoneReceivesNothingMore) {
    FakeAudioSink a(QHostAddress("127.0.0.2"));
    FakeAudioSink b(QHostAddress("127.0.0.3"));
    auto ca = join(a);
    auto cb = join(b);
    sendTone(10, a);
    ASSERT_TRUE(waitUntil([&] { return b.packetCount() == a.packetCount(); }));
    cb.reset();
    const qsizetype bBefore = b.packetCount();
    sendTone(10, a);
    EXPECT_EQ(stream->multiDelegate()->count(), 1u);
    EXPECT_EQ(b.packetCount(), bBefore);
}

// A packet from the main thread is on its way when the call returns, without a turn of the event
// loop; one from another thread (the older session's queue) waits for the main thread.
TEST(AudioConnectionSend, FromTheMainThreadAtOnceFromAnotherThreadQueued) {
    QUdpSocket receiver;
    ASSERT_TRUE(receiver.bind(QHostAddress("127.0.0.2"), 0));
    Device d;
    d.mHostIp = "127.0.0.2";
    auto connection = std::make_shared<AudioConnection>(d, receiver.localPort(), nullptr);
    const auto arrived = [&](const QByteArray& packet) {
        return receiver.hasPendingDatagrams() && receiver.receiveDatagram().data() == packet;
    };

    connection->sendData("main", 0);
    // Waits on the socket alone: no event of the main thread runs meanwhile.
    EXPECT_TRUE(receiver.waitForReadyRead(5000) && arrived("main")) << "the packet waited for the event loop";

    std::thread([&] { connection->sendData("queue", 0); }).join();
    EXPECT_FALSE(receiver.hasPendingDatagrams()) << "a packet from another thread was sent on that thread";
    EXPECT_TRUE(waitUntil([&]() -> bool { return arrived("queue"); }));
}

// Only the virtual output device's forwarder feeds the cast: a datagram from any other address or
// port, of this machine or not, is not encoded.
TEST_F(AudioPipelineTest, OnlyTheDevicesDatagramsAreEncoded) {
    QVAudioUdpServer* server = stream->audioUdpServer();
    const QByteArray pcm = tone(1000, 100, 0);
    const quint16 device = sender.localPort();
    const struct {
        const char* name;
        QHostAddress from;
        quint16 port;
    } others[] = {
        {"another host", QHostAddress("192.0.2.7"), device},
        {"another loopback address", QHostAddress("127.0.0.2"), device},
        {"another port of this machine", QHostAddress(QHostAddress::LocalHost), quint16(device ^ 1)},
    };
    for (const auto& other : others) {
        server->didReceiveData(pcm, other.from, other.port);
        EXPECT_TRUE(stream->fdkEncoder()->pcmData().isEmpty()) << other.name;
    }
    server->didReceiveData(pcm, QHostAddress::LocalHost, device);
    EXPECT_EQ(stream->fdkEncoder()->pcmData().size(), 400);

    // Before the device is known, nothing is.
    QVAudioUdpServer unknown;
    OptionalError err;
    ASSERT_TRUE(unknown.start(0, &err));
    unknown.didReceiveData(pcm, QHostAddress::LocalHost, device);
    EXPECT_EQ(unknown.datagramsReceived(), 0u);
}

// Another program of this machine sends to the intake, more than its socket holds before each of
// the device's datagrams: none of it is sent on, and none of the device's sound is crowded out.
TEST_F(AudioPipelineTest, DatagramsFromAnotherLocalSocketAreNotSentOn) {
    FakeAudioSink a(QHostAddress("127.0.0.2"));
    auto ca = join(a);
    QUdpSocket stranger;
    ASSERT_TRUE(stranger.bind(QHostAddress::LocalHost, 0));
    const quint16 port = stream->audioUdpServer()->localPort();
    constexpr int kDeviceDatagrams = 40;
    qint64 noise = 0;
    for (int i = 0; i < kDeviceDatagrams; ++i) {
        for (int k = 0; k < 30; ++k, noise += 480) stranger.writeDatagram(tone(3000, 480, noise), QHostAddress::LocalHost, port);
        sendTone(1, a);
    }
    EXPECT_EQ(stream->audioUdpServer()->datagramsReceived(), quint64(kDeviceDatagrams));
    ASSERT_TRUE(waitUntil([&] { return a.packetCount() >= kDeviceDatagrams - 3; }));
    EXPECT_LE(a.packetCount(), kDeviceDatagrams);
    EXPECT_TRUE(a.faults().isEmpty()) << a.faults().join("; ").toStdString();
    EXPECT_NEAR(FakeAudioSink::toneFrequency(a.leftSamples(), 44100, 4800), 1000.0, 5.0);
}

TEST_F(AudioPipelineTest, DatagramsAccumulateToWholeGranules) {
    // 1000-byte datagrams give 500 bytes each: the fourth completes a 1920-byte granule.
    const struct {
        int datagrams;
        int pending;
    } cases[] = {{1, 500}, {3, 1500}, {4, 80}, {8, 160}};
    int done = 0;
    for (const auto& c : cases) {
        for (; done < c.datagrams; ++done) {
            sender.writeDatagram(tone(1000, 125, done * 125), QHostAddress::LocalHost, stream->audioUdpServer()->localPort());
        }
        ASSERT_TRUE(waitUntil([&] { return stream->fdkEncoder()->pcmData().size() == c.pending; }))
            << c.datagrams << " datagrams leave " << stream->fdkEncoder()->pcmData().size();
    }
}

TEST_F(AudioPipelineTest, StopClosesThePort) {
    const quint16 port = stream->audioUdpServer()->localPort();
    stream->stop();
    EXPECT_FALSE(stream->audioUdpServer()->isRunning());
    QUdpSocket again;
    EXPECT_TRUE(again.bind(QHostAddress::LocalHost, port));
}

TEST(AudioUdpServer, ListensOnLoopbackOnly) {
    QVAudioUdpServer server;
    OptionalError err;
    ASSERT_TRUE(server.start(0, &err));
    QUdpSocket probe;
    // The port is free on every other address of the machine.
    EXPECT_TRUE(probe.bind(QHostAddress("127.0.0.5"), server.localPort()));
    server.stopAudioUdpServer();
    EXPECT_FALSE(server.isRunning());
}

// The intake holds its port alone: no other socket (another account's neither) binds it and takes
// the desktop's sound, whatever sharing it asks for.
TEST(AudioUdpServer, NoOtherSocketBindsItsPort) {
    QVAudioUdpServer server;
    OptionalError err;
    ASSERT_TRUE(server.start(0, &err));
    const struct {
        const char* name;
        quint32 address;
        int sharing;
    } rows[] = {
        {"its address, sharing the address", INADDR_LOOPBACK, SO_REUSEADDR},
        {"its address, sharing the port", INADDR_LOOPBACK, SO_REUSEPORT},
        {"every address, sharing the address", INADDR_ANY, SO_REUSEADDR},
        {"every address, sharing the port", INADDR_ANY, SO_REUSEPORT},
    };
    for (const auto& row : rows) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const int on = 1;
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, row.sharing, &on, sizeof on), 0) << row.name;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(server.localPort());
        at.sin_addr.s_addr = htonl(row.address);
        const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        const int code = errno;
        ::close(fd);
        EXPECT_NE(bound, 0) << row.name << ": a second socket took the port";
        if (bound != 0) {
            EXPECT_EQ(code, EADDRINUSE) << row.name;
        }
    }
}

TEST(AudioUdpServer, PortInUseIsReported) {
    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, 0));
    QVAudioUdpServer server;
    OptionalError err;
    EXPECT_FALSE(server.start(holder.localPort(), &err));
    EXPECT_TRUE(err.has_value());
}

TEST(AudioStreamRtp, HeaderSequenceAndTimestamp) {
    FakeClock clock;
    clock.install();
    clock.advance(5'000'000'123);  // past 2^32 ms: only the low 32 bits are sent
    AudioStream stream(0);
    auto rec = std::make_shared<Recorder>();
    stream.setDelegate(rec);
    stream.setSeqno(65534);
    const uint8_t au[3] = {0xAA, 0xBB, 0xCC};
    for (int i = 0; i < 3; ++i) stream.RTPPackAndSend(au, 3);

    ASSERT_EQ(rec->packets.size(), 3);
    const quint32 ts = quint32(5'000'000'123LL & 0xFFFFFFFF);
    const QByteArray expected = QByteArray::fromHex("8060fffe") +
                                QByteArray::fromHex(QByteArray::number(ts, 16).rightJustified(8, '0')) +
                                QByteArray::fromHex("01000000aabbcc");
    EXPECT_EQ(rec->packets[0].toHex(), expected.toHex());
    EXPECT_EQ(seqOf(rec->packets[1]), 65535);
    EXPECT_EQ(seqOf(rec->packets[2]), 0);  // wraps
}

TEST(AudioStreamRtp, TimestampIsTheTimeSinceBoot) {
    // The system clock, not a test clock: receivers read the value as the sender's uptime.
    auto uptimeMs = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return quint64(ts.tv_sec) * 1000 + quint64(ts.tv_nsec) / 1000000;
    };
    AudioStream stream(0);
    auto rec = std::make_shared<Recorder>();
    stream.setDelegate(rec);
    const uint8_t au[1] = {0x11};
    const quint64 before = uptimeMs();
    stream.RTPPackAndSend(au, 1);
    const quint64 after = uptimeMs();

    ASSERT_EQ(rec->packets.size(), 1);
    const QByteArray& p = rec->packets[0];
    const quint32 ts = (quint32(uint8_t(p[4])) << 24) | (quint32(uint8_t(p[5])) << 16) |
                       (quint32(uint8_t(p[6])) << 8) | quint32(uint8_t(p[7]));
    // Low 32 bits on the wire: compare as distances modulo 2^32.
    EXPECT_LE(quint32(ts - quint32(before)), quint32(after - before));
}

TEST(AudioStreamRtp, AccessUnitTooLargeForThePacketIsDropped) {
    AudioStream stream(0);
    auto rec = std::make_shared<Recorder>();
    stream.setDelegate(rec);
    const QByteArray fits(AudioStream::kMaxAccessUnitBytes, '\x5a');
    const QByteArray tooLarge(AudioStream::kMaxAccessUnitBytes + 1, '\x5a');
    stream.gotAACEncodedData(tooLarge);
    EXPECT_TRUE(rec->packets.isEmpty());
    EXPECT_EQ(stream.seqno(), 0);
    stream.gotAACEncodedData(fits);
    ASSERT_EQ(rec->packets.size(), 1);
    EXPECT_EQ(rec->packets[0].size(), 2048);
    EXPECT_EQ(rec->packets[0].mid(12), fits);
}

TEST(AudioStreamRtp, NoDelegateNoPacketButTheSequenceMoves) {
    AudioStream stream(0);
    const uint8_t au[1] = {1};
    stream.RTPPackAndSend(au, 1);
    EXPECT_EQ(stream.seqno(), 1);
}

// The sound of one unit (480 frames), in ms.
constexpr double kUnitMs = 480 * 1000.0 / 44100;

// A packet's stamp: its time of leaving, on the clock.
quint32 stampOf(const QByteArray& p) {
    return (quint32(uint8_t(p[4])) << 24) | (quint32(uint8_t(p[5])) << 16) | (quint32(uint8_t(p[6])) << 8) |
           quint32(uint8_t(p[7]));
}

// Each packet's stamp (its time of leaving, on the clock); in order, numbered in turn, one a unit.
std::vector<double> leavingTimes(const QList<QByteArray>& packets) {
    std::vector<double> out;
    for (qsizetype i = 0; i < packets.size(); ++i) {
        const QByteArray& p = packets[i];
        EXPECT_EQ(seqOf(p), i) << "packet " << i;
        EXPECT_EQ(p.mid(AudioStream::kRtpHeaderBytes), QByteArray(3, char(i))) << "packet " << i << " out of order";
        out.push_back(stampOf(p));
    }
    return out;
}

// A stream started on a fake clock, its packets recorded, with a socket of the test's as the
// virtual device's forwarder.
struct StartedStream {
    StartedStream() {
        clock.install();
        stream.setDelegate(rec);
        stream.start();
        EXPECT_TRUE(device.bind(QHostAddress::LocalHost, 0));
        intake()->takeOnlyFrom(QHostAddress::LocalHost, device.localPort());
    }
    ~StartedStream() { stream.stop(); }
    QVAudioUdpServer* intake() const { return stream.audioUdpServer(); }
    qint64 lastStamp() const { return stampOf(rec->packets.last()); }
    // A datagram as the device sends it, taken without the socket.
    void fromDevice(const QByteArray& pcm, qint64 waitedUs = 0) {
        intake()->didReceiveData(pcm, QHostAddress::LocalHost, device.localPort(), waitedUs);
    }
    // Sends one datagram from the device.
    void send(const QByteArray& pcm) {
        ASSERT_EQ(device.writeDatagram(pcm, QHostAddress::LocalHost, intake()->localPort()), pcm.size());
    }

    FakeClock clock;
    AudioStream stream{0};
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    QUdpSocket device;
};

// The units come as the virtual device hands its samples on (two at once, about every 22 ms, as
// its thread wakes a few ms early or late) and leave at the pace of their sound (480 frames:
// 10.9 ms), each stamped as it leaves.
TEST(AudioStreamRtp, UnitsLeaveAtThePaceOfTheirSound) {
    struct Row {
        const char* name;
        std::vector<std::pair<qint64, int>> arrivals;  // ms on the clock, units arriving together
        bool stopAfter;                                // the stream stops 1 ms after the last arrival
        std::vector<double> sentAtMs;                  // each within a ms (the clock's step)
        double mostWaitMs = 0;                         // from a unit's arrival to its packet; 0: any
    };
    const double u = kUnitMs;
    // A second of pairs, each up to 6 ms earlier than the latest (the first): the device's jitter
    // as it runs. The cadence holds, and no unit waits longer than a unit's sound and the jitter,
    // give or take the clock's steps (the arrival's and the turn's).
    constexpr qint64 kJitterMs[] = {0, -6, -3, -5, -1, -4, -2};
    Row jitter{"a steady jitter of the pairs", {}, false, {}, u + 6 + 2};
    for (int k = 0; k < 46; ++k) {
        const auto turnMs = qint64(std::floor(2 * k * u));
        jitter.arrivals.emplace_back(3 + turnMs + kJitterMs[k % std::size(kJitterMs)], 2);
        jitter.sentAtMs.push_back(3 + 2 * k * u);
        jitter.sentAtMs.push_back(3 + (2 * k + 1) * u);
    }
    const Row rows[] = {
        {"pairs as the device hands them on", {{0, 2}, {22, 2}, {44, 2}}, false, {0, u, 2 * u, 3 * u, 4 * u, 5 * u}},
        {"pairs a few ms early and late keep the cadence",
         {{0, 2}, {17, 2}, {44, 2}, {61, 2}},
         false,
         {0, u, 2 * u, 3 * u, 4 * u, 5 * u, 6 * u, 7 * u}},
        {"a pair after its turn moves the cadence to it",
         {{0, 2}, {25, 2}, {44, 2}, {68, 2}},
         false,
         {0, u, 25, 25 + u, 25 + 2 * u, 25 + 3 * u, 25 + 4 * u, 25 + 5 * u}},
        {"a hold-up's backlog at once but for the last three",
         {{0, 1}, {100, 6}},
         false,
         {0, 100, 100, 100, 100 + u, 100 + 2 * u, 100 + 3 * u}},
        {"one after a pause at once", {{0, 1}, {500, 1}}, false, {0, 500}},
        {"the waiting ones when the stream stops", {{0, 3}}, true, {0, 1, 1}},
        jitter,
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeClock clock;
        clock.install();
        AudioStream stream(0);
        auto rec = std::make_shared<Recorder>();
        stream.setDelegate(rec);
        char unit = 0;
        std::vector<qint64> cameAtMs;
        for (const auto& [atMs, count] : row.arrivals) {
            clock.advance(atMs - clock.monotonicMs());
            for (int i = 0; i < count; ++i) {
                stream.gotAACEncodedData(QByteArray(3, unit++));
                cameAtMs.push_back(atMs);
            }
        }
        if (row.stopAfter) {
            clock.advance(1);
            stream.stop();
        }
        clock.advance(1000);
        ASSERT_EQ(rec->packets.size(), qsizetype(row.sentAtMs.size()));
        const std::vector<double> sent = leavingTimes(rec->packets);
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_NEAR(sent[i], row.sentAtMs[i], 1.0) << "packet " << i;
        for (size_t i = 0; row.mostWaitMs > 0 && i < sent.size(); ++i) {
            EXPECT_LE(sent[i] - double(cameAtMs[i]), row.mostWaitMs) << "packet " << i;
        }
    }
}

// A late pair moves the cadence later, so units wait longer; while the pairs come on time again,
// the cadence comes back to them, the packets still evenly spaced.
TEST(AudioStreamRtp, AfterALatePairTheUnitsWaitNoLongerThanTheyMust) {
    FakeClock clock;
    clock.install();
    AudioStream stream(0);
    auto rec = std::make_shared<Recorder>();
    stream.setDelegate(rec);
    constexpr int kPairs = 120, kLatePair = 5;
    constexpr qint64 kLateMs = 8;
    std::vector<qint64> cameAt;
    for (int k = 0; k < kPairs; ++k) {
        const qint64 at = std::llround(2 * k * kUnitMs) + (k == kLatePair ? kLateMs : 0);
        clock.advance(at - clock.monotonicMs());
        for (int i = 0; i < 2; ++i) {
            stream.gotAACEncodedData(QByteArray(3, char(2 * k + i)));
            cameAt.push_back(at);
        }
    }
    clock.advance(1000);
    ASSERT_EQ(rec->packets.size(), 2 * kPairs);
    const std::vector<double> sent = leavingTimes(rec->packets);
    // Each leaves within a ms (the clock's step) of its turn, so a gap is within 2 ms of a unit.
    for (size_t i = 1; i < sent.size(); ++i) {
        const double most = i == 2 * kLatePair ? kUnitMs + kLateMs + 2 : kUnitMs + 2;
        EXPECT_GE(sent[i] - sent[i - 1], kUnitMs - 2) << "packet " << i;
        EXPECT_LE(sent[i] - sent[i - 1], most) << "packet " << i;
    }
    const size_t afterTheLatePair = 2 * kLatePair + 2;
    EXPECT_GE(sent[afterTheLatePair] - double(cameAt[afterTheLatePair]), kLateMs - 2) << "the late pair moved nothing";
    // The cadence comes back within a second: the first of each pair leaves as it comes.
    for (int k = kPairs - 10; k < kPairs; ++k)
        EXPECT_LE(sent[size_t(2 * k)] - double(cameAt[size_t(2 * k)]), 1.0) << "pair " << k;
}

// While the sound comes the stream reads the device's datagrams at its own turns, not as each
// comes: one that comes before the next unit's turn waits in the intake until that turn, whose
// unit then leaves. A turn that finds nothing lets the next datagram wake the stream as it comes.
TEST(AudioStreamIntake, WhileTheSoundComesTheDeviceIsReadAtTheTurns) {
    StartedStream started;
    FakeClock& clock = started.clock;
    const auto& rec = started.rec;
    QVAudioUdpServer* intake = started.intake();
    ASSERT_TRUE(intake->isRunning());
    qint64 frame = 0;
    // Two units' sound, as the device hands it on.
    const auto sendPair = [&] {
        started.send(tone(1000, 960, frame));
        frame += 960;
    };
    const auto stepClock = [&](int ms) {
        for (int i = 0; i < ms; ++i) {
            clock.advance(1);
            QCoreApplication::processEvents();
        }
    };
    const auto lastStamp = [&] { return started.lastStamp(); };
    // Silence ahead: each datagram wakes the stream as it comes, until the encoder puts units out.
    for (quint64 pairs = 1; rec->packets.isEmpty() && pairs <= 4; ++pairs) {
        EXPECT_FALSE(intake->isHoldingReceiving());
        sendPair();
        ASSERT_TRUE(waitUntil([&] { return intake->datagramsReceived() == pairs; })) << "pair " << pairs;
        stepClock(30);
    }
    ASSERT_FALSE(rec->packets.isEmpty()) << "the encoder put nothing out";
    // The last turn found nothing: the intake is watched again.
    EXPECT_FALSE(intake->isHoldingReceiving());

    // A pair after a pause wakes the stream and its first unit leaves as it comes.
    const qsizetype before = rec->packets.size();
    sendPair();
    ASSERT_TRUE(waitUntil([&] { return rec->packets.size() > before; }));
    EXPECT_EQ(lastStamp(), clock.monotonicMs());
    const quint64 read = intake->datagramsReceived();
    EXPECT_TRUE(intake->isHoldingReceiving()) << "with the sound coming, the intake woke the stream for each datagram";

    // The next pair, early: it waits in the intake, however long the event loop turns.
    sendPair();
    const qsizetype sentBefore = rec->packets.size();
    QElapsedTimer since;
    since.start();
    while (since.elapsed() < 40) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(intake->datagramsReceived(), read) << "the datagram was read before its turn";
    EXPECT_EQ(rec->packets.size(), sentBefore);

    // It is read at the stream's next turn, the pair before's second unit's, which leaves then...
    for (int steps = 0; steps < 40 && intake->datagramsReceived() == read; ++steps) stepClock(1);
    ASSERT_EQ(intake->datagramsReceived(), read + 1) << "the datagram was not read at a turn";
    ASSERT_EQ(rec->packets.size(), sentBefore + 1);
    EXPECT_EQ(lastStamp(), clock.monotonicMs()) << "the datagram was read when no unit's turn came";
    // ...and its first unit leaves at its own turn, a unit's sound later.
    const qint64 previousStamp = lastStamp();
    for (int steps = 0; steps < 40 && rec->packets.size() == sentBefore + 1; ++steps) stepClock(1);
    ASSERT_EQ(rec->packets.size(), sentBefore + 2);
    EXPECT_NEAR(double(lastStamp() - previousStamp), kUnitMs, 1.0);
}

// The device's datagrams come far faster than its sound, thousands, more than the socket holds:
// each reading takes a turn's worth at most, so the thread goes on to its other work with the rest
// still waiting, and the receiver gets no more than the sound's pace.
TEST(AudioStreamIntake, AQueueOfThousandsIsReadATurnsWorthAtATime) {
    StartedStream started;
    FakeClock& clock = started.clock;
    QVAudioUdpServer* intake = started.intake();
    qint64 frame = 0;
    // Datagrams of a few frames, hundreds of which the socket holds.
    for (int i = 0; i < 2000; ++i, frame += 8) started.send(tone(1000, 8, frame));
    QCoreApplication::processEvents();
    const quint64 firstReading = intake->datagramsReceived();
    EXPECT_GT(firstReading, 0u);
    EXPECT_LE(firstReading, quint64(QVAudioUdpServer::kMostDatagramsPerReading)) << "one reading took the whole queue";
    QCoreApplication::processEvents();
    EXPECT_GT(intake->datagramsReceived(), firstReading) << "nothing waited for the next reading";

    // Then whole datagrams, five every millisecond for two seconds (a hundred times the sound).
    const qsizetype before = started.rec->packets.size();
    const qint64 startMs = clock.monotonicMs();
    constexpr qint64 kRunMs = 2000;
    for (qint64 ms = 0; ms < kRunMs; ++ms) {
        for (int k = 0; k < 5; ++k, frame += 960) started.send(tone(1000, 960, frame));
        clock.advance(1);
        QCoreApplication::processEvents();
    }
    const QList<QByteArray> sent = started.rec->packets.mid(before);
    // At most the sound of the run and of one reading's bound, with the units the stream holds.
    const double mostUnits = double(kRunMs * 1000 + QVAudioUdpServer::kMostSoundPerReadingUs) / 1000 / kUnitMs +
                             double(AudioStream::kMaxWaitingUnits) + 1;
    EXPECT_LE(double(sent.size()), mostUnits);
    // Over the last second, the sound's pace.
    const qint64 lastSecondFrom = startMs + kRunMs - 1000;
    const auto lastSecond = std::count_if(sent.begin(), sent.end(), [&](const QByteArray& p) {
        return qint64(stampOf(p)) > lastSecondFrom;
    });
    EXPECT_NEAR(double(lastSecond), 1000 / kUnitMs, 3.0);
}

// A datagram read some time after it came counts from when it came: read 8 ms late, its units
// keep the cadence of their sound instead of moving it to the reading.
TEST(AudioStreamIntake, ADatagramReadLateKeepsTheCadenceOfWhenItCame) {
    const struct {
        const char* name;
        qint64 waitedUs;
        double secondLeavesAtMs;  // the second unit of the late-read pair
    } rows[] = {
        {"read as it came", 0, 30 + kUnitMs},
        {"came at 22 ms, read at 30", 8000, 22 + kUnitMs},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StartedStream started;
        const auto& rec = started.rec;
        started.fromDevice(tone(1000, 960, 0));
        ASSERT_EQ(rec->packets.size(), 1) << "the encoder held the first unit back";
        started.clock.advance(30);
        ASSERT_EQ(rec->packets.size(), 2);
        started.fromDevice(tone(1000, 960, 960), row.waitedUs);
        // Its first unit is behind its turn, so it leaves at once.
        ASSERT_EQ(rec->packets.size(), 3);
        started.clock.advance(30);
        ASSERT_EQ(rec->packets.size(), 4);
        EXPECT_NEAR(double(started.lastStamp()), row.secondLeavesAtMs, 1.0);
    }
}

TEST(FdkAACEncoderTest, ConfiguredForAacEldAsReceiversExpect) {
    FdkAACEncoder enc;
    ASSERT_TRUE(enc.isOpen());
    EXPECT_EQ(enc.info().frameLength, 480u);
    EXPECT_EQ(enc.info().inputChannels, 2u);
    // The stream's AudioSpecificConfig: AAC-ELD, 44100 Hz, 2 channels, 480-sample frames.
    ASSERT_GE(enc.info().confSize, 4u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(enc.info().confBuf), 4).toHex(), "f8e85000");
}

TEST(FdkAACEncoderTest, FailingEncoderKeepsOnlyTheNewestSamples) {
    FdkAACEncoder enc;
    enc.finish();  // every encode now fails
    QByteArray last;
    for (int i = 0; i < 100; ++i) {
        last = QByteArray(1000, char(i));
        enc.encode(last);
    }
    EXPECT_LE(enc.pcmData().size(), FdkAACEncoder::kMaxPendingBytes);
    EXPECT_GE(enc.pcmData().size(), FdkAACEncoder::kMaxPendingBytes - 4);
    EXPECT_EQ(enc.pcmData().right(1000), last);
    EXPECT_EQ(enc.pcmData().size() % 4, 0);
}

TEST(QVAudioResampleHandleTest, FloatToSixteenBitAsTheCastUsesIt) {
    QVAudioResampleHandle h;
    h.initWithInputSampleRate(44100, 2, 32, 2, 44100, 2, 16, 1);
    ASSERT_NE(h.audioConverter(), nullptr);
    EXPECT_EQ(h.inputFormat().mFormatFlags, 9u);
    EXPECT_EQ(h.outputFormat().mFormatFlags, 12u);
    EXPECT_EQ(h.inputFormat().mBytesPerFrame, 8u);
    EXPECT_EQ(h.outputFormat().mBytesPerFrame, 4u);

    const float in[] = {0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -2.0f, 0.0f, 0.25f};
    QByteArray data(reinterpret_cast<const char*>(in), sizeof in);
    data.append("xyz");  // a partial frame is not converted
    const QByteArray out1 = h.resamplePCMData1(data);
    const QByteArray out3 = h.resamplePCMData3(data);
    ASSERT_EQ(out1.size(), 16);
    EXPECT_EQ(out1, out3);
    const auto* s = reinterpret_cast<const qint16*>(out1.constData());
    const qint16 expected[] = {16384, -16384, 32767, -32768, 32767, -32768, 0, 8192};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s[i], expected[i]) << i;
}

TEST(QVAudioResampleHandleTest, MonoSixteenBitToStereoFloatAtTwiceTheRate) {
    QVAudioResampleHandle h;
    h.initWithInputSampleRate(22050, 1, 16, 1, 44100, 2, 32, 2);
    ASSERT_NE(h.audioConverter(), nullptr);
    QByteArray in(2205 * 2, Qt::Uninitialized);
    auto* s = reinterpret_cast<qint16*>(in.data());
    for (int i = 0; i < 2205; ++i) s[i] = qint16(16000 * std::sin(2 * kPi * 500 * i / 22050.0));
    QByteArray out;
    for (int k = 0; k < 4; ++k) out += h.resamplePCMData2(in);
    ASSERT_GT(out.size(), 4 * 2205 * 2 * 8 * 9 / 10);
    EXPECT_LE(out.size(), 4 * 2205 * 2 * 8);
    const auto* f = reinterpret_cast<const float*>(out.constData());
    std::vector<float> left;
    for (qsizetype i = 0; i < out.size() / 8; ++i) {
        EXPECT_FLOAT_EQ(f[2 * i], f[2 * i + 1]);
        left.push_back(f[2 * i]);
    }
    EXPECT_NEAR(FakeAudioSink::toneFrequency(left, 44100, 1000), 500.0, 3.0);
    EXPECT_NEAR(FakeAudioSink::rms(left, 1000), 16000.0 / 32768.0 / std::sqrt(2.0), 0.03);
}

TEST(QVAudioResampleHandleTest, UnsupportedFormatGivesNoConverterAndNoData) {
    QVAudioResampleHandle h;
    h.initWithInputSampleRate(44100, 2, 24, 7, 44100, 2, 16, 1);
    EXPECT_EQ(h.audioConverter(), nullptr);
    EXPECT_TRUE(h.resamplePCMData1(QByteArray(64, '\0')).isNull());
    EXPECT_TRUE(h.resamplePCMData2(QByteArray(64, '\0')).isNull());
}

}  // namespace
