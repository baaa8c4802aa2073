// The receiver's microphone as an input device of this machine, on a real, private PulseAudio
// server: what the forwarder sends is recorded from the device, which applications see as a
// microphone, and nothing of it stays behind.

#include "PrivatePulseServer.h"
#include "TestSupport.h"
#include "byom/BYOMAudioManager.h"
#include "core/LanguageManager.h"
#include "peers/FakeAudioSink.h"
#include "platform/linux/PulseRecorder.h"
#include "platform/linux/PulseSession.h"
#include "platform/linux/PulseVirtualMicrophone.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QUdpSocket>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace {

QString pactl(const QStringList& args) {
    QProcess p;
    p.start("pactl", args);
    if (!p.waitForFinished(10000)) return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The block of `pactl list sources` about one source; empty when there is none.
QString sourceBlock(const QString& name) {
    for (const QString& block : pactl({"list", "sources"}).split("\n\n")) {
        if (block.contains("\tName: " + name + "\n")) return block;
    }
    return QString();
}

// A sink's latency and the latency asked of it, in microseconds, as the server tells them over a
// session connected beforehand, so the answer comes right after what it is asked about.
OptionalError sinkLatency(PulseSession& session, const char* name, qint64& latency, qint64& configured) {
    struct Answer {
        bool found = false;
        qint64 latency = 0;
        qint64 configured = 0;
    } answer;
    pa_operation* op = pa_context_get_sink_info_by_name(
        session.context(), name,
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto* a = static_cast<Answer*>(user);
            if (eol != 0 || !info) return;
            a->found = true;
            a->latency = qint64(info->latency);
            a->configured = qint64(info->configured_latency);
        },
        &answer);
    if (auto err = session.wait(op, "sink info")) return err;
    if (!answer.found) return Error{PulseSession::kDomain, PA_ERR_NOENTITY, "no such sink"};
    latency = answer.latency;
    configured = answer.configured;
    return std::nullopt;
}

bool anyModuleOfOurs() {
    const QString modules = pactl({"list", "modules", "short"});
    return modules.contains(VirtualMicrophone::kSourceName);
}

QString defaultSource() {
    for (const QString& line : pactl({"info"}).split('\n')) {
        if (line.startsWith("Default Source: ")) return line.mid(16);
    }
    return QString();
}

quint16 freePort() {
    QUdpSocket s;
    s.bind(QHostAddress::LocalHost, 0);
    return s.localPort();
}

// Records a source as float stereo and keeps the left channel.
class Recording {
public:
    OptionalError start(const char* source) {
        PulseRecorder::Format format;
        format.sampleFormat = PA_SAMPLE_FLOAT32LE;
        format.sampleRate = 44100;
        format.channels = 2;
        format.fragmentBytes = 441 * 8;
        return recorder_.start("microphone test", QByteArray(source), format, 5000, [this](const uint8_t* d, size_t n) {
            std::lock_guard lock(mutex_);
            for (size_t i = 0; i + 8 <= n; i += 8) {
                float v;
                std::memcpy(&v, d + i, sizeof v);
                left_.push_back(v);
                if (v != 0) ++sounding_;
            }
        });
    }
    std::vector<float> left() const {
        std::lock_guard lock(mutex_);
        return left_;
    }
    size_t frames() const {
        std::lock_guard lock(mutex_);
        return left_.size();
    }
    // Frames that are not silence.
    size_t sounding() const {
        std::lock_guard lock(mutex_);
        return sounding_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<float> left_;
    size_t sounding_ = 0;
    // Last, so it stops (and its samples stop coming) before what they fill goes.
    PulseRecorder recorder_;
};

class VirtualMicrophoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.start()) GTEST_SKIP() << "PulseAudio cannot run on this machine: " << server.failure().toStdString();
        LanguageManager::sharedManager().setLanguage("en");
    }

    PrivatePulseServer server;
};

TEST_F(VirtualMicrophoneTest, AToneSentOverUdpIsRecordedFromAnInputThatIsNoMonitor) {
    const QString before = defaultSource();
    PulseVirtualMicrophone microphone;
    BYOMAudioManager manager(freePort(), &microphone);
    ASSERT_FALSE(manager.startMicrophone("127.0.0.2", "Room 1"));
    // Set up once the server answers.
    microphone.converseAndWait([](VirtualMicrophone&) {});
    ASSERT_TRUE(microphone.isRunning());
    manager.reInitResampleHandle(1);

    const QString block = sourceBlock(VirtualMicrophone::kSourceName);
    ASSERT_FALSE(block.isEmpty()) << pactl({"list", "sources"}).toStdString();
    EXPECT_TRUE(block.contains("Description: Room 1 Microphone\n")) << block.toStdString();
    EXPECT_TRUE(block.contains("Monitor of Sink: n/a\n")) << block.toStdString();
    EXPECT_EQ(defaultSource(), before);

    Recording recording;
    ASSERT_FALSE(recording.start(VirtualMicrophone::kSourceName));
    // Two seconds of a 1 kHz tone in 10 ms packets, sent as what is heard of it plays on: the
    // recording is the clock, as the receiver's would be. A packet goes once the bridge has taken
    // the one before and at most one other waits unheard, so a busy machine never brings the bridge
    // more than its queue holds; the tone's phase keeps every sample off zero, so the silence the
    // sink plays meanwhile counts for nothing. A sink that was idle may take a moment to wake, so
    // the tone is judged by its end.
    const int packetFrames = 441;
    const int toneFrames = 88200;
    const size_t start = recording.frames();
    for (int sent = 0; sent < toneFrames; sent += packetFrames) {
        ASSERT_TRUE(waitUntil([&] {
            return microphone.datagramsPlayed() + microphone.datagramsDropped() == quint64(sent / packetFrames) &&
                   recording.sounding() + packetFrames >= size_t(sent);
        })) << sent << " frames sent, " << recording.sounding() << " heard";
        QByteArray packet(packetFrames * 2, Qt::Uninitialized);
        auto* s = reinterpret_cast<qint16*>(packet.data());
        for (int i = 0; i < packetFrames; ++i) s[i] = qint16(16384 * std::sin(2 * M_PI * 1000 * (sent + i) / 44100.0 + 1));
        manager.sendAudioDataToDriver(packet, "127.0.0.2");
    }
    ASSERT_TRUE(waitUntil([&] { return recording.frames() >= start + toneFrames + 4410; }));
    const std::vector<float> left = recording.left();
    // Half a second at 0.5 has about 9040 samples above 0.4; at least that much must be there.
    EXPECT_GT(FakeAudioSink::countLouder(left, 0.4f), 9000u);
    size_t end = left.size();
    while (end > 0 && std::fabs(left[end - 1]) < 0.1f) --end;
    ASSERT_GT(end, 15000u);
    const std::vector<float> tail(left.begin() + ptrdiff_t(end - 15000), left.begin() + ptrdiff_t(end));
    EXPECT_NEAR(FakeAudioSink::toneFrequency(tail, 44100, 0), 1000.0, 10.0);
    // The level by its peak: a datagram dropped under load leaves a gap that would lower an average.
    float peak = 0;
    for (float v : tail) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 0.5f, 0.05f);

    manager.stopMicrophone();
    microphone.converseAndWait([](VirtualMicrophone&) {});
    EXPECT_FALSE(microphone.isRunning());
    EXPECT_TRUE(sourceBlock(VirtualMicrophone::kSourceName).isEmpty());
    EXPECT_FALSE(anyModuleOfOurs()) << pactl({"list", "modules", "short"}).toStdString();
    EXPECT_FALSE(pactl({"list", "sinks", "short"}).contains(VirtualMicrophone::kSinkName));
}

// Whoever speaks first must be heard: a sink that was just made has rendered a block of silence
// ahead (two seconds on some servers), and what the bridge played right after the start waited
// behind it, or was dropped as the queue filled meanwhile.
TEST_F(VirtualMicrophoneTest, TheFirstWordsAfterTheStartAreHeardAtOnce) {
    const quint16 port = freePort();
    PulseSession session(10000);
    ASSERT_FALSE(session.connect());
    PulseVirtualMicrophone microphone;
    ASSERT_FALSE(microphone.start("Room 1 Microphone", port));
    // How far ahead the sink has rendered, by the server's own clock: a sink renders at most the
    // latency asked for once it is due, so a busy machine only makes this less. Read at once, as
    // silence rendered ahead before the bridge's stream came plays out within the sink's first
    // block, and before the recording asks for a shorter latency.
    qint64 latency = -1, configured = -1;
    const OptionalError asked = sinkLatency(session, VirtualMicrophone::kSinkName, latency, configured);
    ASSERT_FALSE(asked) << describe(asked).toStdString();
    EXPECT_LE(configured, qint64(PulseVirtualMicrophone::kQueueMs) * 1000) << "the sink runs at another latency than the bridge's";
    EXPECT_LE(latency, configured) << "the sink has rendered silence ahead that the first words wait behind";

    Recording recording;
    ASSERT_FALSE(recording.start(VirtualMicrophone::kSourceName));
    // Half a second of a 1 kHz tone at 0.5, float stereo, in 10 ms datagrams from the start on.
    // What is heard of it is the clock, as the receiver's recording would be: a datagram goes once
    // the bridge has taken the one before and at most one other waits unheard, so neither a sender
    // nor a server held up by a busy machine ever brings more than the bridge's queue holds. The
    // tone's phase keeps every sample off zero, so the silence the sink plays while it waits for
    // the server counts for nothing.
    const int packetFrames = 441;
    const int packets = 50;
    QUdpSocket sender;
    std::vector<float> sentLeft;
    const auto send = [&](int index) {
        QByteArray packet(packetFrames * 8, Qt::Uninitialized);
        auto* f = reinterpret_cast<float*>(packet.data());
        for (int i = 0; i < packetFrames; ++i) {
            f[2 * i] = f[2 * i + 1] = float(0.5 * std::sin(2 * M_PI * 1000 * (index * packetFrames + i) / 44100.0 + 1));
            sentLeft.push_back(f[2 * i]);
        }
        sender.writeDatagram(packet, QHostAddress::LocalHost, port);
    };
    QElapsedTimer sinceFirst;
    qint64 heardAfter = -1;
    const auto heard = [&] {
        if (heardAfter < 0 && FakeAudioSink::countLouder(recording.left(), 0.4f) > 0) heardAfter = sinceFirst.elapsed();
        return heardAfter >= 0;
    };
    const auto taken = [&] { return microphone.datagramsPlayed() + microphone.datagramsDropped(); };
    const auto unheard = [&] { return qint64(sentLeft.size()) - qint64(recording.sounding()); };
    sinceFirst.start();
    for (int sent = 0; sent < packets; ++sent) {
        ASSERT_TRUE(waitUntil([&] {
            heard();
            return taken() == quint64(sent) && unheard() <= packetFrames;
        })) << "datagram " << sent << " was not taken, or the sink did not play on: " << taken() << " taken, "
            << unheard() << " frames unheard";
        send(sent);
    }
    ASSERT_TRUE(waitUntil([&] { return taken() == quint64(packets); }));
    ASSERT_TRUE(waitUntil(heard)) << "the tone was never heard";
    EXPECT_LT(heardAfter, 1000) << "the first words were held back";
    EXPECT_EQ(microphone.datagramsDropped(), 0u);
    // Every sample sent is heard.
    const size_t loud = FakeAudioSink::countLouder(sentLeft, 0.4f);
    EXPECT_TRUE(waitUntil([&] { return FakeAudioSink::countLouder(recording.left(), 0.4f) >= loud; }))
        << FakeAudioSink::countLouder(recording.left(), 0.4f) << " of " << loud << " loud samples heard";
}

TEST_F(VirtualMicrophoneTest, WhatACrashedRunLeftIsRemovedAtTheNextStart) {
    PulseVirtualMicrophone crashed;
    ASSERT_FALSE(crashed.start("Room 1 Microphone", freePort()));
    ASSERT_TRUE(anyModuleOfOurs());

    // The next run's manager cleans up as it is made, once the server answers.
    PulseVirtualMicrophone next;
    BYOMAudioManager manager(freePort(), &next);
    next.converseAndWait([](VirtualMicrophone&) {});
    EXPECT_FALSE(anyModuleOfOurs()) << pactl({"list", "modules", "short"}).toStdString();
    EXPECT_TRUE(sourceBlock(VirtualMicrophone::kSourceName).isEmpty());

    // And its own microphone comes up once, under the new name.
    ASSERT_FALSE(manager.startMicrophone("127.0.0.2", "Board room"));
    next.converseAndWait([](VirtualMicrophone&) {});
    EXPECT_TRUE(sourceBlock(VirtualMicrophone::kSourceName).contains("Description: Board room Microphone\n"));
    EXPECT_EQ(pactl({"list", "modules", "short"}).count("module-remap-source"), 1);
}

TEST_F(VirtualMicrophoneTest, AStartThatFailsLeavesNothingBehind) {
    QUdpSocket taken;
    ASSERT_TRUE(taken.bind(QHostAddress::LocalHost, 0));
    PulseVirtualMicrophone microphone;
    EXPECT_TRUE(microphone.start("Room 1 Microphone", taken.localPort()));
    EXPECT_FALSE(microphone.isRunning());
    EXPECT_FALSE(anyModuleOfOurs());
}

}  // namespace
