// The receiver's microphone on its way to the virtual microphone: conversion by control type,
// datagram sizes, and which audio is taken at all.

#include "TestSupport.h"
#include "byom/BYOMAudioManager.h"
#include "core/LanguageManager.h"
#include "platform/VirtualMicrophone.h"
#include "platform/fake/FakeVirtualMicrophone.h"

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Mono 16-bit PCM of a sine tone at the given rate.
QByteArray monoTone(int rate, double hz, int frames, double level = 0.5) {
    // The buffer may start uninitialized because the loop writes every sample. At the default
    // level of 0.5 the tone peaks near 16383, half of full scale, and its phase starts at zero, so
    // the first sample is 0.
    QByteArray out(frames * 2, Qt::Uninitialized);
    auto* s = reinterpret_cast<qint16*>(out.data());
    for (int i = 0; i < frames; ++i) s[i] = qint16(32767 * level * std::sin(2 * M_PI * hz * i / rate));
    return out;
}

std::vector<float> floats(const QByteArray& data) {
    // The division drops trailing bytes that don't make up a whole float, and copying avoids
    // reading floats through a pointer that may not be aligned for them.
    std::vector<float> out(size_t(data.size()) / sizeof(float));
    std::memcpy(out.data(), data.constData(), out.size() * sizeof(float));
    return out;
}

// The virtual microphone's port, taken by the test.
class MicPort {
public:
    // Port 0 lets the system pick a free port. The socket stays bound as long as the object lives,
    // so datagrams that arrive before next() is called wait in its queue.
    MicPort() { socket.bind(QHostAddress::LocalHost, 0); }
    quint16 port() const { return socket.localPort(); }
    // The next datagram, waited for with a generous deadline; empty when none came.
    QByteArray next() {
        if (!waitUntil([&] { return socket.hasPendingDatagrams(); })) return QByteArray();
        return socket.receiveDatagram().data();
    }
    QUdpSocket socket;
};

class BYOMAudioManagerTest : public ::testing::Test {
protected:
    void SetUp() override { LanguageManager::sharedManager().setLanguage("en"); }

    // Starting returns an optional error, so false means success. The check is an EXPECT because
    // gtest's fatal ASSERT macros only work in functions that return void.
    BYOMAudioManager& onFor(const QString& receiver) {
        EXPECT_FALSE(manager.startMicrophone(receiver, "Room 1"));
        return manager;
    }

    // The declaration order matters: the manager is built from the port and the microphone above
    // it, and it is destroyed before them, while the microphone it stops on its way out still
    // exists.
    MicPort driver;
    FakeVirtualMicrophone microphone;
    BYOMAudioManager manager{driver.port(), &microphone};
};

TEST_F(BYOMAudioManagerTest, ConversionByControlType) {
    struct Case {
        qint64 type;
        int inputRate;
        int inputFrames;
        bool sent;
        int outputFrames;  // exact for type 1; type 2 is checked over a run below
    };
    const Case cases[] = {
        {1, 44100, 480, true, 480},  // 960 bytes in, 3840 out
        {2, 22050, 441, true, 0},
        {0, 44100, 480, false, 0},   // no set-up yet
        {3, 44100, 480, false, 0},   // neither channel
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Each case makes its own port, microphone and manager instead of using the fixture's, so
        // the sent counter starts at zero and no conversion state carries over from the case
        // before.
        MicPort port;
        FakeVirtualMicrophone mic;
        BYOMAudioManager m(port.port(), &mic);
        ASSERT_FALSE(m.startMicrophone("127.0.0.2"));
        m.reInitResampleHandle(c.type);
        EXPECT_EQ(m.currentControlType(), c.type);
        m.sendAudioDataToDriver(monoTone(c.inputRate, 1000, c.inputFrames));
        // Refused audio is judged by the counter, since waiting for a datagram that must not come
        // would use up the whole deadline.
        if (!c.sent) {
            EXPECT_EQ(m.byomAudioUdpClient().datagramsSent(), 0u);
            continue;
        }
        EXPECT_EQ(m.byomAudioUdpClient().datagramsSent(), 1u);
        const QByteArray got = port.next();
        ASSERT_FALSE(got.isEmpty());
        // A stereo frame is two 4-byte floats, so a remainder would mean a frame cut in half.
        EXPECT_EQ(got.size() % 8, 0);
        if (c.outputFrames) {
            EXPECT_EQ(got.size(), c.outputFrames * 8);
        }
        // For type 2, 441 frames at the doubled rate become at most 882 stereo frames, or 7056
        // bytes, which is exactly this bound.
        EXPECT_LE(got.size(), c.inputFrames * 2 * 8);  // at most 8 times the input's bytes
    }
}

TEST_F(BYOMAudioManagerTest, NewerChannelKeepsTheSamplesAndPutsThemOnBothSides) {
    onFor("127.0.0.2").reInitResampleHandle(1);
    QByteArray in(4 * 2, Qt::Uninitialized);
    const qint16 samples[4] = {16384, -16384, 0, 32767};
    std::memcpy(in.data(), samples, sizeof samples);
    manager.sendAudioDataToDriver(in);
    const std::vector<float> out = floats(driver.next());
    ASSERT_EQ(out.size(), 8u);
    // Samples are scaled by 1/32768, so 16384 gives 0.5 and 32767 stays just below 1. The
    // tolerance of 0.0001 is about three 16-bit steps.
    const float expected[4] = {0.5f, -0.5f, 0.0f, 32767.0f / 32768.0f};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(out[2 * i], expected[i], 1e-4) << i;
        EXPECT_NEAR(out[2 * i + 1], expected[i], 1e-4) << i;
    }
}

TEST_F(BYOMAudioManagerTest, OlderChannelDoublesTheRateAndKeepsTheTone) {
    onFor("127.0.0.2").reInitResampleHandle(2);
    const QByteArray tone = monoTone(22050, 1000, 22050);  // one second
    // 882 bytes are 441 mono frames, so the second of tone goes out in 50 chunks. Each becomes at
    // most 7056 bytes and fits one datagram, which is why a single next() per chunk collects
    // everything.
    const int chunk = 441 * 2;
    std::vector<float> left;
    for (int off = 0; off < tone.size(); off += chunk) {
        manager.sendAudioDataToDriver(tone.mid(off, chunk));
        const std::vector<float> out = floats(driver.next());
        ASSERT_FALSE(out.empty());
        for (size_t i = 0; i < out.size(); i += 2) {
            EXPECT_EQ(out[i], out[i + 1]);
            left.push_back(out[i]);
        }
    }
    // The converter holds back a few samples for its filter, never more.
    EXPECT_GT(left.size(), 44100u - 64);
    EXPECT_LE(left.size(), 44100u);
    // A rising zero crossing marks one cycle. The first 1000 samples are skipped to leave out the
    // converter's start; of a full 44100, the other 43100 should hold about 977 crossings.
    int crossings = 0;
    for (size_t i = 1000; i < left.size(); ++i) crossings += left[i - 1] < 0 && left[i] >= 0;
    EXPECT_NEAR(crossings, 1000.0 * double(left.size() - 1000) / 44100.0, 3);
}

TEST_F(BYOMAudioManagerTest, BuffersOverTheDatagramLimitAreSplitNotLost) {
    onFor("127.0.0.2").reInitResampleHandle(1);
    // 20000 mono frames become 160000 bytes: three datagrams.
    const QByteArray in = monoTone(44100, 440, 20000);
    manager.sendAudioDataToDriver(in);
    QByteArray joined;
    std::vector<int> sizes;
    while (joined.size() < 160000) {
        const QByteArray d = driver.next();
        ASSERT_FALSE(d.isEmpty()) << "after " << joined.size() << " bytes";
        sizes.push_back(int(d.size()));
        joined += d;
    }
    // 65507 bytes is the largest UDP payload over IPv4, and a multiple of 8 puts every split
    // between two stereo frames.
    const int limit = int(BYOMAudioUdpClient::kMaxDatagramBytes);
    EXPECT_LE(limit, 65507);
    EXPECT_EQ(limit % 8, 0);
    EXPECT_EQ(sizes, (std::vector<int>{limit, limit, 160000 - 2 * limit}));
    // In order: the joined stream is the whole conversion.
    const std::vector<float> out = floats(joined);
    const auto* s = reinterpret_cast<const qint16*>(in.constData());
    // Steps of 997 frames give 21 samples spread over all three datagrams.
    for (int i = 0; i < 20000; i += 997) EXPECT_NEAR(out[2 * size_t(i)], s[i] / 32768.0, 1e-4) << i;
}

TEST_F(BYOMAudioManagerTest, AudioIsTakenOnlyFromTheReceiverWhileTheMicrophoneIsOn) {
    manager.reInitResampleHandle(1);
    const QByteArray packet = monoTone(44100, 1000, 480);
    manager.sendAudioDataToDriver(packet);  // off: nothing
    EXPECT_EQ(manager.byomAudioUdpClient().datagramsSent(), 0u);

    // The control type was set while the microphone was off and isn't set again, so it has to
    // survive the start for the accepted packet below to be converted.
    onFor("127.0.0.2");
    EXPECT_TRUE(microphone.running);
    EXPECT_EQ(microphone.port, driver.port());
    EXPECT_EQ(microphone.description, "Room 1 Microphone");
    manager.sendAudioDataToDriver(packet, "127.0.0.3");
    EXPECT_EQ(manager.byomAudioUdpClient().datagramsSent(), 0u);
    manager.sendAudioDataToDriver(packet, "127.0.0.2");
    EXPECT_EQ(manager.byomAudioUdpClient().datagramsSent(), 1u);
    EXPECT_EQ(driver.next().size(), 3840);

    manager.stopMicrophone();
    EXPECT_FALSE(manager.isMicrophoneOn());
    EXPECT_FALSE(microphone.running);
    manager.sendAudioDataToDriver(packet, "127.0.0.2");
    // Audio without a sender address is taken while the microphone is on, as the conversion tests
    // rely on, but not after the stop.
    manager.sendAudioDataToDriver(packet);
    EXPECT_EQ(manager.byomAudioUdpClient().datagramsSent(), 1u);
}

TEST_F(BYOMAudioManagerTest, AFailedMicrophoneStaysOffAndTakesNothing) {
    manager.reInitResampleHandle(1);
    // The control type is already valid, so only the failed start can be holding the audio back.
    microphone.failStart = true;
    EXPECT_TRUE(manager.startMicrophone("127.0.0.2", "Room 1"));
    EXPECT_FALSE(manager.isMicrophoneOn());
    manager.sendAudioDataToDriver(monoTone(44100, 1000, 480), "127.0.0.2");
    EXPECT_EQ(manager.byomAudioUdpClient().datagramsSent(), 0u);
}

TEST_F(BYOMAudioManagerTest, TheMicrophoneIsNamedForTheReceiverOrItsAddress) {
    EXPECT_FALSE(manager.startMicrophone("127.0.0.9"));
    EXPECT_EQ(microphone.description, "127.0.0.9 Microphone");
    EXPECT_FALSE(manager.startMicrophone("127.0.0.2", "Board room"));  // moves to the other receiver
    EXPECT_EQ(microphone.description, "Board room Microphone");
    // Moving to another receiver needs no stop by the caller; the second start is what brings in
    // the new name.
    EXPECT_EQ(microphone.starts, 2);
}

TEST(BYOMAudioManagerLifetime, LeftoversGoAtStartAndTheMicrophoneAtQuit) {
    FakeVirtualMicrophone microphone;
    microphone.leftover = true;
    {
        // The inner scope destroys the manager while the fake lives on, so the effects of its
        // destructor can still be read.
        BYOMAudioManager manager(0, &microphone);
        EXPECT_EQ(microphone.cleanups, 1);
        EXPECT_FALSE(microphone.leftover);
        ASSERT_FALSE(manager.startMicrophone("127.0.0.2"));
    }
    EXPECT_FALSE(microphone.running);
    EXPECT_EQ(microphone.stops, 1);
}

TEST(VirtualMicrophoneName, OnlyPlainTextReachesTheSoundServer) {
    // Quotes, backslash, equals sign, tab and newline each become a space, other scripts pass
    // unchanged, and a name of blanks alone comes out empty.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Room 1 Microphone", "Room 1 Microphone"},
        {"A'b\"c\\d=e Microphone", "A b c d e Microphone"},
        {"x\ny\tz", "x y z"},
        {"会议室 Microphone", "会议室 Microphone"},
        {"  ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(VirtualMicrophone::cleanDescription(QString::fromUtf8(c.in)), QString::fromUtf8(c.out));
    EXPECT_EQ(VirtualMicrophone::cleanDescription(QString(100, QChar('a'))).size(), 64);
}

}  // namespace
