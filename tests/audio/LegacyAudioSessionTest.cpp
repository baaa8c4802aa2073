// The older audio sender that records the virtual output device itself: against a fake capture,
// and on a private PulseAudio server, checked at the fake receiver with FFmpeg's AAC decoder.

#include "PrivatePulseServer.h"
#include "TestSupport.h"
#include "cast/AudioConnection.h"
#include "cast/AudioOutputSwitching.h"
#include "cast/AudioSession.h"
#include "peers/FakeAudioSink.h"
#include "platform/AudioCapture.h"
#include "platform/VirtualAudioDevice.h"
#include "platform/fake/FakeAudioCapture.h"
#include "platform/linux/PulseAudioCapture.h"

#include <cmath>
#include <memory>
#include <gtest/gtest.h>

namespace {

// Interleaved 16-bit stereo of a sine tone, continuing from frame start.
QByteArray tone16(double hz, int frames, qint64 start = 0) {
    QByteArray out(frames * 4, Qt::Uninitialized);
    auto* s = reinterpret_cast<qint16*>(out.data());
    for (int i = 0; i < frames; ++i) {
        const auto v = qint16(16000 * std::sin(2 * 3.14159265358979323846 * hz * double(start + i) / 44100.0));
        s[2 * i] = v;
        s[2 * i + 1] = v;
    }
    return out;
}

Device receiverAt(const FakeAudioSink& sink) {
    Device d;
    d.mHostIp = sink.address().toString();
    return d;
}

const QString kMonitor = AudioCapture::monitorOf(kDoraZivuvDeviceName);

// Sessions live on the heap, as the program keeps them: ThreadSanitizer takes the audio queue's
// reads of a session on the main thread's stack for races with that thread's earlier frames.
class LegacyAudioSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture.ids = {"QuorviTestSpeakers.monitor", kMonitor};
        capture.install();
    }

    // Hands count chunks of 480 tone frames to the capture, each once the last one's packet
    // arrived (the encoder holds back a granule or two at the start).
    void record(int count) {
        for (int i = 0; i < count; ++i) {
            const qsizetype before = sink.packetCount();
            ASSERT_TRUE(capture.deliver(tone16(1000, 480, frame)));
            frame += 480;
            if (i > 3) {
                ASSERT_TRUE(waitUntil([&] { return sink.packetCount() > before; })) << i;
            }
        }
    }

    FakeAudioCapture capture;
    FakeAudioSink sink{QHostAddress("127.0.0.2")};
    qint64 frame = 0;
};

TEST_F(LegacyAudioSessionTest, RecordedToneReachesItsReceiverAsDecodableAacEld) {
    // Only the low 16 bits of the data port count.
    auto session = std::make_unique<AudioSession>(receiverAt(sink), qint64(0x30000) | sink.port());
    EXPECT_EQ(AudioSession::getRecordingAudioDevice(), kMonitor);
    session->start();
    ASSERT_TRUE(session->isRunning());
    EXPECT_EQ(capture.lastDeviceId, kMonitor);
    EXPECT_EQ(capture.lastFormat.sampleRate, 44100);
    EXPECT_EQ(capture.lastFormat.channels, 2);

    record(60);
    EXPECT_TRUE(sink.faults().isEmpty()) << sink.faults().join("; ").toStdString();
    EXPECT_GE(sink.packetCount(), 55);
    EXPECT_EQ(sink.sequenceNumbers().first(), 0);
    EXPECT_EQ(sink.decodedSampleRate(), 44100);
    EXPECT_EQ(sink.decodedChannels(), 2);
    EXPECT_NEAR(FakeAudioSink::toneFrequency(sink.leftSamples(), 44100, 4800), 1000.0, 5.0);

    session->stop();
    EXPECT_FALSE(session->isRunning());
    EXPECT_FALSE(capture.isCapturing());
}

TEST_F(LegacyAudioSessionTest, PauseSendsNothingAndResumeGoesOn) {
    auto session = std::make_unique<AudioSession>(receiverAt(sink), sink.port());
    session->start();
    record(10);
    session->setPauseResumeMark(true);
    EXPECT_TRUE(session->getPauseMark());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(capture.deliver(tone16(1000, 480, i * 480)));
    session->setPauseResumeMark(false);
    // Each of these waits for its own packet, which leaves after anything the paused chunks
    // could have made.
    record(10);
    // 20 chunks of one granule each made packets, less the granules the encoder holds back; the
    // 20 paused ones made none, and the sequence has no gap.
    EXPECT_GE(sink.packetCount(), 15);
    EXPECT_LE(sink.packetCount(), 20);
    EXPECT_TRUE(sink.faults().isEmpty()) << sink.faults().join("; ").toStdString();
}

TEST_F(LegacyAudioSessionTest, WithoutTheDeviceOrWithARefusedStartNothingRuns) {
    struct Case {
        const char* name;
        QStringList ids;
        bool failList;
        bool failStart;
        int starts;
    };
    const QList<Case> cases = {
        {"no virtual device", {"QuorviTestSpeakers.monitor"}, false, false, 0},
        {"no device list", {kMonitor}, true, false, 0},
        {"recording refused", {kMonitor}, false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.ids = c.ids;
        capture.failList = c.failList;
        capture.failStart = c.failStart;
        capture.starts = 0;
        auto session = std::make_unique<AudioSession>(receiverAt(sink), sink.port());
        session->start();
        EXPECT_FALSE(session->isRunning());
        EXPECT_EQ(capture.starts, c.starts);
        EXPECT_FALSE(capture.deliver(tone16(1000, 480)));
    }
}

TEST(PulseAudioCapture, SoundPlayedIntoTheVirtualDeviceIsRecordedByTheAudioSession) {
    PrivatePulseServer server;
    if (!server.start()) GTEST_SKIP() << "PulseAudio cannot run on this machine: " << server.failure().toStdString();
    VirtualAudioDevice device(kDoraZivuvDeviceName, 9);
    ASSERT_FALSE(device.install(AudioDevices::current()));

    QStringList ids;
    ASSERT_FALSE(PulseAudioCapture().captureDeviceIds(ids));
    EXPECT_TRUE(ids.contains(kMonitor)) << ids.join(", ").toStdString();
    std::unique_ptr<AudioCaptureSession> refused;
    EXPECT_TRUE(PulseAudioCapture().startCapture("NoSuchSource", {}, [](const QByteArray&) {}, refused));
    EXPECT_EQ(refused, nullptr);

    FakeAudioSink sink(QHostAddress("127.0.0.2"));
    auto session = std::make_unique<AudioSession>(receiverAt(sink), sink.port());
    session->start();
    ASSERT_TRUE(session->isRunning());
    ASSERT_TRUE(server.play(kDoraZivuvDeviceName, tone16(1000, 44100)));
    // Nearly all of the second of tone arrives (a sine is above half its peak 2/3 of the time).
    ASSERT_TRUE(waitUntil(
        [&] {
            return FakeAudioSink::countLouder(sink.leftSamples(), 0.5f * 16000 / 32768) > size_t(0.9 * 44100 * 2 / 3);
        },
        10000));
    EXPECT_TRUE(sink.faults().isEmpty()) << sink.faults().join("; ").toStdString();
    EXPECT_NEAR(FakeAudioSink::toneFrequency(sink.leftSamples(), 44100, 0), 1000.0, 5.0);
    session->stop();
    EXPECT_FALSE(session->isRunning());
}

}  // namespace
