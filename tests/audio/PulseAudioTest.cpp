// The virtual output device and output switching on a real, private PulseAudio server.

#include "LoopStalls.h"
#include "PrivatePulseServer.h"
#include "TestSupport.h"
#include "cast/AudioConnection.h"
#include "cast/AudioOutputSwitching.h"
#include "cast/AudioStream.h"
#include "cast/QVAudioUdpServer.h"
#include "cast/VirtualOutputLifetime.h"
#include "peers/FakeAudioSink.h"
#include "platform/DatagramReceiver.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualAudioDevice.h"
#include "platform/fake/FakeAudioDevices.h"
#include "platform/fake/FakeClock.h"
#include "platform/linux/PulseAudioDevices.h"

#include <QNetworkDatagram>
#include <QProcess>
#include <QUdpSocket>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <gtest/gtest.h>
#include <tuple>

namespace {

// Interleaved 16-bit stereo of a sine tone.
QByteArray tone16(double hz, double seconds) {
    const int frames = int(44100 * seconds);
    QByteArray out(frames * 4, Qt::Uninitialized);
    auto* s = reinterpret_cast<qint16*>(out.data());
    for (int i = 0; i < frames; ++i) {
        const auto v = qint16(16000 * std::sin(2 * 3.14159265358979323846 * hz * i / 44100.0));
        s[2 * i] = v;
        s[2 * i + 1] = v;
    }
    return out;
}

// Starts the device's recording as a cast does, and waits until it runs.
bool startedForwarding(VirtualAudioDevice& device) {
    device.startForwardingLater(AudioDevices::current());
    return waitUntil([&] { return device.isForwarding(); }, 10000);
}

QStringList sinks() {
    QStringList names;
    PulseAudioDevices().deviceNames(names);
    return names;
}

QString defaultSink() {
    QString name;
    PulseAudioDevices().defaultOutput(name);
    return name;
}

// What the server lists of a kind (modules, sinks, source-outputs), one line apiece.
QStringList pactlShort(const QString& kind) {
    QProcess pactl;
    pactl.start("pactl", {"list", "short", kind});
    if (!pactl.waitForFinished(5000)) return {};
    return QString::fromUtf8(pactl.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// The index of the module that made the virtual device, empty when there is none.
QString virtualDeviceModule() {
    for (const QString& line : pactlShort("modules"))
        if (line.contains(QStringLiteral("sink_name=%1").arg(kDoraZivuvDeviceName))) return line.section('\t', 0, 0);
    return {};
}

// Whether the server records at least one stream and holds every one paused ("Corked: yes") or
// every one running ("Corked: no").
bool everyRecording(bool paused) {
    QProcess pactl;
    pactl.start("pactl", {"list", "source-outputs"});
    if (!pactl.waitForFinished(5000)) return false;
    const QString all = QString::fromUtf8(pactl.readAllStandardOutput());
    const int inState = all.count(paused ? "Corked: yes" : "Corked: no");
    const int otherwise = all.count(paused ? "Corked: no" : "Corked: yes");
    return inState > 0 && otherwise == 0;
}
bool recordingsPaused() { return everyRecording(true); }

// The left channel of interleaved 16-bit stereo, as floats.
std::vector<float> leftOf(const QByteArray& pcm) {
    std::vector<float> left(size_t(pcm.size() / 4));
    const auto* s = reinterpret_cast<const qint16*>(pcm.constData());
    for (size_t i = 0; i < left.size(); ++i) left[i] = s[2 * i] / 32768.0f;
    return left;
}

// Float datagrams arriving on a loopback port.
struct PcmIntake {
    PcmIntake() {
        socket.bind(QHostAddress::LocalHost, 0);
        socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(4 << 20));
        QObject::connect(&socket, &QUdpSocket::readyRead, [this] {
            while (socket.hasPendingDatagrams()) {
                const QByteArray d = socket.receiveDatagram().data();
                if (d.count('\0') == d.size()) ++silentDatagrams;
                const auto* f = reinterpret_cast<const float*>(d.constData());
                for (qsizetype i = 0; i < d.size() / 8; ++i) left.push_back(f[2 * i]);
            }
        });
    }
    QUdpSocket socket;
    std::vector<float> left;
    int silentDatagrams = 0;
};

// Datagrams arriving on a loopback port, each with the time the kernel took it in (so a busy
// test thread that reads several at once does not make them look bunched).
struct TimedIntake {
    TimedIntake() {
        if (socket.bind(QHostAddress::LocalHost, 0)) return;
        port = socket.localPort();
        socket.setOnReadable([this] { drain(); });
    }
    void drain() {
        DatagramReceiver::Datagram d;
        while (socket.receive(d)) {
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            arrivals.push_back(qint64(now.tv_sec) * 1000000000 + now.tv_nsec - d.waitedUs * 1000);
            heads.push_back(d.data.left(AudioStream::kRtpHeaderBytes));
        }
    }
    DatagramReceiver socket;
    quint16 port = 0;
    std::vector<qint64> arrivals;   // ns on the wall clock
    std::vector<QByteArray> heads;  // the first bytes of each (an RTP packet's header)
};

class PulseAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.start()) GTEST_SKIP() << "PulseAudio cannot run on this machine: " << server.failure().toStdString();
        UserDefaults::standard().removeObject(kAudioDeviceToRestoreKey);
    }

    PrivatePulseServer server;
};

TEST_F(PulseAudioTest, InstallingTheVirtualDeviceAddsItOnceAndKeepsTheDefault) {
    EXPECT_EQ(AudioDeviceExistsWithName(kDoraZivuvDeviceName), 0);
    VirtualAudioDevice device(kDoraZivuvDeviceName, 9);
    ASSERT_FALSE(device.install(AudioDevices::current()));
    ASSERT_FALSE(device.install(AudioDevices::current()));
    EXPECT_EQ(sinks().count(kDoraZivuvDeviceName), 1);
    EXPECT_EQ(AudioDeviceExistsWithName(kDoraZivuvDeviceName), 1);
    EXPECT_EQ(defaultSink(), PrivatePulseServer::kSpeakers);
}

TEST_F(PulseAudioTest, SwitchingToTheVirtualDeviceAndBackRestoresTheFormerDefault) {
    VirtualAudioDevice device(kDoraZivuvDeviceName, 9);
    ASSERT_FALSE(device.install(AudioDevices::current()));

    const QString saved = GetDefaultOutputDevice();  // what the cast remembers
    EXPECT_EQ(saved, PrivatePulseServer::kSpeakers);
    EXPECT_EQ(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0);
    EXPECT_EQ(defaultSink(), kDoraZivuvDeviceName);

    EXPECT_EQ(SetDefaultOutputDevice(saved), 0);
    EXPECT_EQ(defaultSink(), PrivatePulseServer::kSpeakers);
    EXPECT_TRUE(UserDefaults::standard().stringForKey(kAudioDeviceToRestoreKey).isEmpty());
}

TEST_F(PulseAudioTest, NextStartRestoresWhatAnAbortedCastLeftOnTheVirtualDevice) {
    VirtualAudioDevice device(kDoraZivuvDeviceName, 9);
    ASSERT_FALSE(device.install(AudioDevices::current()));
    ASSERT_EQ(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0);
    UserDefaults::resetStandard();  // the run ends without restoring

    RestoreAudioOutputLeftBehindLater();
    EXPECT_TRUE(waitUntil([] { return defaultSink() == PrivatePulseServer::kSpeakers; }, 10000))
        << defaultSink().toStdString();
}

TEST_F(PulseAudioTest, CastStartSetsUpAVirtualDeviceTheServerLost) {
    // The device went away after start-up (here: its module unloaded behind our back).
    VirtualAudioDevice device(kDoraZivuvDeviceName, 9);
    ASSERT_FALSE(device.install(AudioDevices::current()));
    QProcess pactl;
    pactl.start("pactl", {"list", "short", "modules"});
    ASSERT_TRUE(pactl.waitForFinished(5000));
    QString module;
    for (const QString& line : QString::fromUtf8(pactl.readAllStandardOutput()).split('\n')) {
        if (line.contains(QStringLiteral("sink_name=%1").arg(kDoraZivuvDeviceName))) module = line.section('\t', 0, 0);
    }
    ASSERT_FALSE(module.isEmpty());
    pactl.start("pactl", {"unload-module", module});
    ASSERT_TRUE(pactl.waitForFinished(5000));
    ASSERT_FALSE(sinks().contains(kDoraZivuvDeviceName));

    SetVirtualOutputPreparer([&](AudioDevices& devices) { return device.install(devices); });
    const QString saved = GetDefaultOutputDevice();
    const int status = SetDefaultOutputDeviceByName(kDoraZivuvDeviceName);
    SetVirtualOutputPreparer({});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(defaultSink(), kDoraZivuvDeviceName);
    EXPECT_EQ(SetDefaultOutputDevice(saved), 0);
    EXPECT_EQ(defaultSink(), saved);
}

TEST_F(PulseAudioTest, SettingAnUnknownDeviceFailsAndChangesNothing) {
    EXPECT_NE(SetDefaultOutputDevice("NoSuchSink"), 0);
    EXPECT_NE(SetDefaultOutputDeviceByName("NoSuchSink"), 0);
    EXPECT_EQ(defaultSink(), PrivatePulseServer::kSpeakers);
}

TEST_F(PulseAudioTest, ToneIntoTheVirtualDeviceComesOutAsFloatDatagrams) {
    QUdpSocket intake;
    ASSERT_TRUE(intake.bind(QHostAddress::LocalHost, 0));
    intake.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(4 << 20));
    std::vector<float> left;
    int badSizes = 0, datagrams = 0, elsewhere = 0;
    quint16 source = 0;
    QObject::connect(&intake, &QUdpSocket::readyRead, [&] {
        while (intake.hasPendingDatagrams()) {
            const QNetworkDatagram d = intake.receiveDatagram();
            ++datagrams;
            if (d.data().size() % 8 != 0 || d.data().size() > VirtualAudioDevice::kMaxDatagramBytes) ++badSizes;
            if (d.senderAddress() != QHostAddress(QHostAddress::LocalHost) || d.senderPort() != source) ++elsewhere;
            const auto* f = reinterpret_cast<const float*>(d.data().constData());
            for (qsizetype i = 0; i < d.data().size() / 8; ++i) left.push_back(f[2 * i]);
        }
    });

    VirtualAudioDevice device(kDoraZivuvDeviceName, intake.localPort());
    source = device.sourcePort();
    ASSERT_NE(source, 0);
    ASSERT_FALSE(device.install(AudioDevices::current()));
    ASSERT_TRUE(startedForwarding(device));

    ASSERT_TRUE(server.play(kDoraZivuvDeviceName, tone16(1000, 1.0)));
    // Only the tone comes (silence is not sent): wait for nearly all of its second.
    ASSERT_TRUE(waitUntil([&] { return FakeAudioSink::rms(left, 0) > 0.05 && left.size() > 44100 * 9 / 10; }, 5000));
    EXPECT_EQ(badSizes, 0);
    EXPECT_EQ(elsewhere, 0) << "datagrams left from elsewhere than the device's source port";
    // Mostly whole datagrams (a second of tone is 46 of them; the ends of the sound and the
    // moments the device starts are handed on as they come), not one for each of the server's
    // sendings: for a player asking for a short latency, as pacat here, hundreds a second.
    EXPECT_LT(datagrams, 2 * 44100 / 960);
    float peak = 0;
    for (float v : left) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 16000.0 / 32768.0, 0.02);
    EXPECT_NEAR(FakeAudioSink::toneFrequency(left, 44100, 0), 1000.0, 5.0);
    EXPECT_GT(device.datagramsSent(), 0u);

    device.stopForwarding();
    EXPECT_FALSE(device.isForwarding());
}

// When each unit came to the stream (its datagram into the intake), on the clock of the kernel's arrival
// times.
struct UnitArrivals final : FdkAACEncoderDelegate {
    explicit UnitArrivals(AudioStream& stream) : stream(stream) {}
    void gotAACEncodedData(const QByteArray& accessUnit) override {
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        // The stream reads the device at its turns: a unit came when its datagram did.
        cameNs.push_back(qint64(t.tv_sec) * 1000000000 + t.tv_nsec - stream.unitsWaitedUs().value_or(0) * 1000);
        stream.gotAACEncodedData(accessUnit);
    }
    AudioStream& stream;
    std::vector<qint64> cameNs;
};

// A hold-up of the test's thread (which also runs the stream) longer than half a unit's sound, on
// the clock of the kernel's arrival times: a shorter one moves a packet by less than the bounds
// below allow.
constexpr qint64 kStallNs = 1000000000LL * 480 / VirtualAudioDevice::kSampleRate / 2;

TEST_F(PulseAudioTest, ATonesPacketsLeaveAtThePaceItIsPlayed) {
    TimedIntake receiver;
    ASSERT_NE(receiver.port, 0) << "no loopback socket with arrival times";
    auto stream = std::make_shared<AudioStream>(0);
    stream->setDelegate(stream->multiDelegate());
    stream->start();
    UnitArrivals units(*stream);
    stream->fdkEncoder()->setDelegate(&units);
    LoopStalls loop;
    Device device;
    device.mHostIp = "127.0.0.1";
    auto connection = std::make_shared<AudioConnection>(device, receiver.port, stream);
    stream->multiDelegate()->addDelegate(connection);
    VirtualAudioDevice output(kDoraZivuvDeviceName, stream->audioUdpServer()->localPort());
    stream->audioUdpServer()->takeOnlyFrom(QHostAddress::LocalHost, output.sourcePort());
    ASSERT_FALSE(output.install(AudioDevices::current()));
    ASSERT_TRUE(startedForwarding(output));

    // The player asks for 20 ms of latency, so the server sends a few milliseconds at a time.
    constexpr double kSeconds = 2.0;
    ASSERT_TRUE(server.play(kDoraZivuvDeviceName, tone16(1000, kSeconds)));
    constexpr qint64 kUnitFrames = 480;
    const auto expected = size_t(kSeconds * VirtualAudioDevice::kSampleRate / kUnitFrames * 0.9);
    ASSERT_TRUE(waitUntil([&] { return receiver.arrivals.size() >= expected; }, 15000))
        << "waited for nearly all of the tone, got " << receiver.arrivals.size() << " packets";
    stream->stop();
    stream->fdkEncoder()->setDelegate(stream.get());
    receiver.drain();  // what the stop sent
    ASSERT_EQ(receiver.arrivals.size(), units.cameNs.size()) << "a unit without its packet, or the other way";

    // Packet k carries unit k: in order, none doubled.
    const auto seq = [&](size_t k) { return qFromBigEndian<quint16>(receiver.heads[k].constData() + 2); };
    const auto stamp = [&](size_t k) { return qFromBigEndian<quint32>(receiver.heads[k].constData() + 4); };
    for (size_t k = 0; k < receiver.arrivals.size(); ++k) ASSERT_EQ(seq(k), quint16(k)) << "packet " << k << " out of order";
    // Each packet leaves a unit's sound (10.9 ms) after the one before, not several at once after
    // a rest, and is stamped as it leaves. Judged is the gap before each unit the stream had in
    // hand at its turn (a unit's sound after the one before left): not one that came later (it
    // goes as it comes; so does a backlog that a starved sound server or encoder hands on at
    // once), nor one across which the test's thread, which also runs the stream, was held up (what
    // lags then leaves at once).
    constexpr qint64 unitNs = qint64(1000000000) * kUnitFrames / VirtualAudioDevice::kSampleRate;
    const size_t n = receiver.arrivals.size();
    // Units that came in a run of more than a datagram's worth at once: a backlog.
    std::vector<bool> backlog(n, false);
    for (size_t from = 0, to = 1; from < n; from = to++) {
        while (to < n && units.cameNs[to] - units.cameNs[to - 1] < unitNs / 4) ++to;
        if (to - from > size_t(AudioStream::kUnitsPerDatagram))
            std::fill(backlog.begin() + qsizetype(from), backlog.begin() + qsizetype(to), true);
    }
    std::vector<qint64> gaps, stampGaps;
    size_t heldUp = 0;
    for (size_t k = 1; k < n; ++k) {
        const qint64 turn = receiver.arrivals[k - 1] + unitNs;
        if (units.cameNs[k] > turn || backlog[k]) continue;
        if (loop.stalledBetween(receiver.arrivals[k - 1] - unitNs / 2, receiver.arrivals[k], kStallNs)) {
            ++heldUp;
            continue;
        }
        gaps.push_back(receiver.arrivals[k] - receiver.arrivals[k - 1]);
        stampGaps.push_back(qint64(quint32(stamp(k) - stamp(k - 1))) * 1000000);
    }
    // A machine too busy to run the test's thread leaves nothing to judge: that is no finding.
    if (gaps.size() < n / 4 && heldUp >= n / 2)
        GTEST_SKIP() << "the test's thread was held up across " << heldUp << " of " << n - 1
                     << " gaps: the pace cannot be judged";
    ASSERT_GE(gaps.size(), receiver.arrivals.size() / 4) << "the sound came too unevenly to judge its pace";
    const auto figures = [&](std::vector<qint64> g) {
        std::sort(g.begin(), g.end());
        const auto bunched = std::count_if(g.begin(), g.end(), [](qint64 x) { return x < unitNs / 4; });
        return std::tuple{g[g.size() / 2], g[g.size() * 95 / 100], bunched};
    };
    const auto [median, p95, bunched] = figures(gaps);
    const auto print = [&] {
        return std::to_string(gaps.size()) + " of " + std::to_string(receiver.arrivals.size() - 1) +
               " gaps judged: median " + std::to_string(median / 1000) + " us, 95th percentile " +
               std::to_string(p95 / 1000) + " us, " + std::to_string(bunched) + " bunched";
    };
    RecordProperty("pace", print());
    EXPECT_LE(bunched, qsizetype(gaps.size() / 4)) << print();
    EXPECT_GE(median, unitNs * 3 / 4) << print();
    EXPECT_LE(median, unitNs * 5 / 4) << print();
    EXPECT_LE(p95, unitNs * 7 / 4) << print();
    // The stamps count milliseconds.
    const auto [stampMedian, stampP95, sameStamp] = figures(stampGaps);
    const auto printStamps = [&] {
        return "gaps between the stamps: median " + std::to_string(stampMedian / 1000000) + " ms, 95th percentile " +
               std::to_string(stampP95 / 1000000) + " ms, " + std::to_string(sameStamp) + " stamped as the one before";
    };
    EXPECT_LE(sameStamp, qsizetype(stampGaps.size() / 4)) << printStamps();
    EXPECT_GE(stampMedian, unitNs * 3 / 4 - 1000000) << printStamps();
    EXPECT_LE(stampMedian, unitNs * 5 / 4 + 1000000) << printStamps();
    EXPECT_LE(stampP95, unitNs * 7 / 4 + 1000000) << printStamps();
}

TEST_F(PulseAudioTest, SilenceIntoTheVirtualDeviceSendsNothing) {
    PcmIntake intake;
    VirtualAudioDevice device(kDoraZivuvDeviceName, intake.socket.localPort());
    ASSERT_FALSE(device.install(AudioDevices::current()));
    ASSERT_TRUE(startedForwarding(device));

    // A second of digital silence, then half a second of tone, as one stream.
    constexpr int kToneFrames = 22050;
    ASSERT_TRUE(server.play(kDoraZivuvDeviceName, QByteArray(44100 * 4, '\0') + tone16(1000, 0.5)));
    // The sound's end is handed on as the recording pauses; its datagrams may still wait in the
    // intake's socket.
    ASSERT_TRUE(waitUntil(recordingsPaused, 5000)) << "the recording did not pause after the sound";
    const auto sounding = [](float v) { return v != 0; };
    const auto first = [&] { return std::find_if(intake.left.begin(), intake.left.end(), sounding); };
    const auto last = [&] { return std::find_if(intake.left.rbegin(), intake.left.rend(), sounding); };
    const auto toneLength = [&] { return first() == intake.left.end() ? 0 : std::distance(first(), last().base()); };
    ASSERT_TRUE(waitUntil([&] { return toneLength() >= kToneFrames * 95 / 100; }, 5000))
        << "waited for the tone, got " << toneLength() << " frames of it";
    EXPECT_NEAR(FakeAudioSink::toneFrequency(intake.left, 44100, 0), 1000.0, 5.0);
    EXPECT_EQ(intake.silentDatagrams, 0) << "datagrams of silence were sent";
    // Silence comes only in the datagrams that hold the tone's first and last samples: not the
    // second ahead of it, nor what the device played after it. (A player that falls behind, as on
    // a busy machine, leaves silence inside the tone: the device played it, so it comes.)
    constexpr int kDatagramFrames = VirtualAudioDevice::kMaxDatagramBytes / VirtualAudioDevice::kBytesPerFrame;
    EXPECT_LT(std::distance(intake.left.begin(), first()), kDatagramFrames) << "the silence ahead of the tone came along";
    EXPECT_LT(std::distance(intake.left.rbegin(), last()), kDatagramFrames) << "the silence after the tone came along";
}

TEST_F(PulseAudioTest, TheForwarderPausesWhileNothingPlaysAndResumesForTheNextSound) {
    PcmIntake intake;
    VirtualAudioDevice device(kDoraZivuvDeviceName, intake.socket.localPort());
    ASSERT_FALSE(device.install(AudioDevices::current()));
    ASSERT_TRUE(startedForwarding(device));
    // Nothing plays: the server is not asked for silence at the fragment's pace.
    ASSERT_TRUE(waitUntil(recordingsPaused, 5000)) << "the idle device is still recorded";
    EXPECT_TRUE(device.isForwarding());

    // Half a second of tone arrives, then the recording pauses again. When the resume reaches
    // the server only after the sound's first mix, the server has dropped that block (5 ms here)
    // for the paused recording, so the test asks for nearly all of the tone.
    for (int round = 0; round < 2; ++round) {
        intake.left.clear();
        ASSERT_TRUE(server.play(kDoraZivuvDeviceName, tone16(1000, 0.5)));
        ASSERT_TRUE(waitUntil([&] { return FakeAudioSink::countLouder(intake.left, 0.5f * 16000 / 32768) > 22050 / 2; }, 5000));
        ASSERT_TRUE(waitUntil(recordingsPaused, 5000)) << "round " << round;
        // The sound's end is handed on as the recording pauses: its datagrams may still wait in
        // the intake's socket.
        const auto toneLength = [&] {
            const auto first = std::find_if(intake.left.begin(), intake.left.end(), [](float v) { return v != 0; });
            const auto last = std::find_if(intake.left.rbegin(), intake.left.rend(), [](float v) { return v != 0; });
            return first == intake.left.end() ? 0 : std::distance(first, last.base());
        };
        waitUntil([&] { return toneLength() >= 22050 * 95 / 100; }, 2000);
        EXPECT_GE(toneLength(), 22050 * 95 / 100) << "round " << round << ": the tone was cut";
        EXPECT_NEAR(FakeAudioSink::toneFrequency(intake.left, 44100, 0), 1000.0, 5.0);
    }
    device.stopForwarding();
}

TEST_F(PulseAudioTest, ASoundStartingWhileAnotherPlaysArrivesWhole) {
    PcmIntake intake;
    VirtualAudioDevice device(kDoraZivuvDeviceName, intake.socket.localPort());
    ASSERT_FALSE(device.install(AudioDevices::current()));
    ASSERT_TRUE(startedForwarding(device));

    // Something plays (silence) and is recorded...
    const auto other = server.startPlaying(kDoraZivuvDeviceName, QByteArray(44100 * 3 * 4, '\0'));
    ASSERT_TRUE(other);
    ASSERT_TRUE(waitUntil([] { return !pactlShort("source-outputs").isEmpty() && !recordingsPaused(); }, 5000));
    // ...when a sound starts: a ramp, each sample one step above the one before, so a lost
    // sample shows wherever it is.
    constexpr int kFrames = 44100 / 2;
    QByteArray ramp(kFrames * 4, Qt::Uninitialized);
    auto* s = reinterpret_cast<qint16*>(ramp.data());
    for (int i = 0; i < kFrames; ++i) s[2 * i] = s[2 * i + 1] = qint16(i + 1);
    ASSERT_TRUE(server.play(kDoraZivuvDeviceName, ramp));
    ASSERT_NE(other->state(), QProcess::NotRunning) << "the other sound ended first";
    other->terminate();
    ASSERT_TRUE(other->waitForFinished(5000));
    ASSERT_TRUE(waitUntil(recordingsPaused, 5000));
    // The last datagrams may still wait in the intake's socket.
    const auto lastStep = [&] {
        const auto last = std::find_if(intake.left.rbegin(), intake.left.rend(), [](float v) { return v != 0; });
        return last == intake.left.rend() ? 0L : std::lround(*last * 32768);
    };
    waitUntil([&] { return lastStep() == kFrames; }, 2000);

    // Silence may come between (a player that falls behind plays it); no step may be missing.
    std::vector<long> steps;
    for (float v : intake.left)
        if (v != 0) steps.push_back(std::lround(v * 32768));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), 1) << "the sound's start is missing";
    EXPECT_EQ(steps.back(), kFrames) << "the sound's end is missing";
    const auto gap = std::adjacent_find(steps.begin(), steps.end(), [](long a, long b) { return b != a + 1; });
    EXPECT_EQ(gap, steps.end()) << "the sound jumps from " << *gap << " to " << gap[1];
}

TEST_F(PulseAudioTest, VirtualOutputCarriesSoundOnlyWhileItIsTheDefault) {
    PcmIntake intake;
    VirtualOutputLifetime run(intake.socket.localPort());
    run.begin();
    // Set up once the server answers.
    ASSERT_TRUE(waitUntil([&] { return sinks().contains(kDoraZivuvDeviceName); }));
    // Set up, but nothing records it while it is not the default output.
    EXPECT_FALSE(run.device().isForwarding());
    EXPECT_TRUE(pactlShort("source-outputs").isEmpty()) << pactlShort("source-outputs").join('\n').toStdString();

    const QString saved = GetDefaultOutputDevice();
    ASSERT_EQ(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0);
    // The recording starts once the server answers.
    EXPECT_TRUE(waitUntil([&] { return run.device().isForwarding(); }));
    ASSERT_TRUE(server.play("@DEFAULT_SINK@", tone16(1000, 0.5)));
    ASSERT_TRUE(waitUntil([&] { return FakeAudioSink::rms(intake.left, 0) > 0.05; }, 5000));
    EXPECT_NEAR(FakeAudioSink::toneFrequency(intake.left, 44100, 0), 1000.0, 5.0);

    ASSERT_EQ(SetDefaultOutputDevice(saved), 0);
    EXPECT_FALSE(run.device().isForwarding());
    EXPECT_TRUE(pactlShort("source-outputs").isEmpty());
}

// A start of the forwarder that the server answers later, and what the main thread asks meanwhile:
// what was asked last decides whether the device is recorded.
TEST_F(PulseAudioTest, WhatIsAskedWhileTheForwardersStartWaitsForTheServerDecides) {
    enum class Then { Nothing, Stop, StopAndStartAgain, StartAgain, EndOfTheDevice };
    const struct {
        const char* label;
        Then meanwhile;
        bool forwarding;
    } cases[] = {
        {"nothing", Then::Nothing, true},
        {"a stop", Then::Stop, false},
        {"a stop and a new start", Then::StopAndStartAgain, true},
        {"another start", Then::StartAgain, true},
        {"the device's end", Then::EndOfTheDevice, false},
    };
    ASSERT_FALSE(PulseAudioDevices().addVirtualOutput(kDoraZivuvDeviceName, 44100, 2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Its conversations wait for the test; the recording is made on the real server.
        FakeAudioDevices later;
        later.answersLater = true;
        auto device = std::make_unique<VirtualAudioDevice>(kDoraZivuvDeviceName, 9);
        device->startForwardingLater(later);
        EXPECT_FALSE(device->isForwarding());
        switch (c.meanwhile) {
        case Then::Nothing: break;
        case Then::Stop: device->stopForwarding(); break;
        case Then::StopAndStartAgain:
            device->stopForwarding();
            device->startForwardingLater(later);
            break;
        case Then::StartAgain: device->startForwardingLater(later); break;
        case Then::EndOfTheDevice: device.reset(); break;
        }
        while (later.runConversations() > 0) {
        }
        EXPECT_EQ(device && device->isForwarding(), c.forwarding);
        EXPECT_EQ(pactlShort("source-outputs").size(), c.forwarding ? 1 : 0);
        device.reset();
        EXPECT_TRUE(waitUntil([] { return pactlShort("source-outputs").isEmpty(); }));
    }
}

TEST_F(PulseAudioTest, VirtualOutputLeftByACrashIsReplacedAndTheEndOfARunRemovesIt) {
    {
        // A run that crashed during a cast: its device stays, and the sound with it.
        VirtualAudioDevice crashed(kDoraZivuvDeviceName, 9);
        ASSERT_FALSE(crashed.install(AudioDevices::current()));
        ASSERT_EQ(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0);
    }
    UserDefaults::resetStandard();
    const QString leftover = virtualDeviceModule();
    ASSERT_FALSE(leftover.isEmpty());

    {
        VirtualOutputLifetime run(9);
        run.begin();
        // Once the server has answered all that begin() asked.
        AudioDevices::current().converseAndWait([](AudioDevices&) {});
        EXPECT_EQ(defaultSink(), PrivatePulseServer::kSpeakers);
        EXPECT_EQ(sinks().count(kDoraZivuvDeviceName), 1);
        const QString fresh = virtualDeviceModule();
        EXPECT_FALSE(fresh.isEmpty());
        EXPECT_NE(fresh, leftover) << "the leftover device was kept";
    }
    EXPECT_FALSE(sinks().contains(kDoraZivuvDeviceName)) << "the device outlived the run";
    EXPECT_TRUE(virtualDeviceModule().isEmpty());
    EXPECT_EQ(defaultSink(), PrivatePulseServer::kSpeakers);
}

TEST_F(PulseAudioTest, DeviceAndForwarderComeBackWhenTheSoundServerRestarts) {
    FakeClock clock;
    clock.install();
    QUdpSocket intake;
    ASSERT_TRUE(intake.bind(QHostAddress::LocalHost, 0));
    std::vector<float> left;
    quint16 source = 0;
    int elsewhere = 0;
    QObject::connect(&intake, &QUdpSocket::readyRead, [&] {
        while (intake.hasPendingDatagrams()) {
            const QNetworkDatagram d = intake.receiveDatagram();
            if (d.senderPort() != source) ++elsewhere;
            const auto* f = reinterpret_cast<const float*>(d.data().constData());
            for (qsizetype i = 0; i < d.data().size() / 8; ++i) left.push_back(f[2 * i]);
        }
    });

    VirtualAudioDevice device(kDoraZivuvDeviceName, intake.localPort());
    source = device.sourcePort();
    device.recoverAfterServerLoss(&AudioDevices::current());
    ASSERT_FALSE(device.install(AudioDevices::current()));
    ASSERT_TRUE(startedForwarding(device));

    server.kill();
    ASSERT_TRUE(waitUntil([&] { return device.isRecovering(); }, 5000));
    EXPECT_FALSE(device.isForwarding());
    // While the server is away every try fails and the next one waits longer, up to the bound.
    qint64 waited = 0;
    for (qint64 delay = VirtualAudioDevice::kFirstRecoveryDelayMs; waited < 4 * VirtualAudioDevice::kMaxRecoveryDelayMs;
         delay = std::min(delay * 2, VirtualAudioDevice::kMaxRecoveryDelayMs)) {
        clock.advance(delay - 1);
        EXPECT_EQ(clock.pendingCount(), 1);
        clock.advance(1);
        waited += delay;
        EXPECT_TRUE(device.isRecovering());
        // The next try is set once the server's side has answered this one.
        EXPECT_TRUE(waitUntil([&] { return clock.pendingCount() == 1; })) << "after " << waited << " ms";
    }
    EXPECT_FALSE(device.isForwarding());

    ASSERT_TRUE(server.start()) << server.failure().toStdString();
    EXPECT_FALSE(sinks().contains(kDoraZivuvDeviceName));  // the restart took the device with it
    clock.advance(VirtualAudioDevice::kMaxRecoveryDelayMs);
    EXPECT_TRUE(waitUntil([&] { return !device.isRecovering(); }));
    EXPECT_TRUE(device.isForwarding());
    EXPECT_EQ(sinks().count(kDoraZivuvDeviceName), 1);
    EXPECT_EQ(defaultSink(), PrivatePulseServer::kSpeakers);

    // Sound played into it reaches the intake again.
    ASSERT_TRUE(server.play(kDoraZivuvDeviceName, tone16(1000, 0.5)));
    ASSERT_TRUE(waitUntil([&] { return FakeAudioSink::rms(left, 0) > 0.05; }, 5000));
    EXPECT_NEAR(FakeAudioSink::toneFrequency(left, 44100, 0), 1000.0, 5.0);
    // From the port the cast's intake was told of, as before the restart.
    EXPECT_EQ(elsewhere, 0);
}

TEST_F(PulseAudioTest, StopDuringARecoveryEndsIt) {
    FakeClock clock;
    clock.install();
    VirtualAudioDevice device(kDoraZivuvDeviceName, 9);
    device.recoverAfterServerLoss(&AudioDevices::current());
    ASSERT_FALSE(device.install(AudioDevices::current()));
    ASSERT_TRUE(startedForwarding(device));
    server.kill();
    ASSERT_TRUE(waitUntil([&] { return device.isRecovering(); }, 5000));
    device.stopForwarding();  // the cast ended while the server was away
    ASSERT_TRUE(server.start()) << server.failure().toStdString();
    clock.advance(10 * VirtualAudioDevice::kMaxRecoveryDelayMs);
    EXPECT_FALSE(device.isRecovering());
    EXPECT_FALSE(device.isForwarding());
    EXPECT_FALSE(sinks().contains(kDoraZivuvDeviceName));
}

TEST_F(PulseAudioTest, SoundPlayedIntoTheVirtualDeviceReachesTheReceiverAsAacEld) {
    auto stream = std::make_shared<AudioStream>(0);
    stream->setDelegate(stream->multiDelegate());
    stream->start();
    FakeAudioSink sink(QHostAddress("127.0.0.2"));
    Device receiver;
    receiver.mHostIp = "127.0.0.2";
    auto connection = std::make_shared<AudioConnection>(receiver, sink.port(), stream);
    stream->multiDelegate()->addDelegate(connection);

    VirtualAudioDevice device(kDoraZivuvDeviceName, stream->audioUdpServer()->localPort());
    stream->audioUdpServer()->takeOnlyFrom(QHostAddress::LocalHost, device.sourcePort());
    ASSERT_FALSE(device.install(AudioDevices::current()));
    ASSERT_TRUE(startedForwarding(device));
    ASSERT_EQ(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0);

    // Played to the default output, as any application would, after a moment of silence that
    // wakes the forwarder, so the tone starts once it records.
    const auto pacat = server.startPlaying("@DEFAULT_SINK@", QByteArray(44100 / 20 * 4, '\0'), true);
    ASSERT_TRUE(pacat);
    ASSERT_TRUE(waitUntil([] { return everyRecording(false); }, 30000)) << "the forwarder did not resume for the sound";

    // A second of tone in 10 ms pieces, each written once at most 100 ms of what was written
    // before is still unheard: the receiver's hearing is the clock. The sound server plays in
    // real time and the intake holds about a quarter of a second, so a whole second written at
    // once would overflow it while a busy machine holds up the test's thread, which reads the
    // intake and receives too. Between pieces the server plays silence, which is not sent.
    const QByteArray tone = tone16(1000, 1.0);
    const float level = 0.5f * 16000 / 32768;
    const auto heard = [&] { return FakeAudioSink::countLouder(sink.leftSamples(), level); };
    constexpr int kPieceBytes = 441 * 4;
    const size_t aheadAtMost = FakeAudioSink::countLouder(leftOf(tone16(1000, 0.1)), level);
    size_t written = 0;
    for (qsizetype at = 0; at < tone.size(); at += kPieceBytes) {
        ASSERT_TRUE(waitUntil([&] { return written <= heard() + aheadAtMost; }, 30000))
            << "the receiver did not hear the tone written so far: " << heard() << " of " << written << " loud samples";
        const QByteArray piece = tone.mid(at, kPieceBytes);
        pacat->write(piece);
        written += FakeAudioSink::countLouder(leftOf(piece), level);
    }
    pacat->closeWriteChannel();
    ASSERT_TRUE(PrivatePulseServer::finished(*pacat));
    // Nearly all of the tone arrives (a sine is above half its peak 2/3 of the time); the
    // encoder keeps its last, unfinished granule.
    ASSERT_TRUE(waitUntil([&] { return heard() > size_t(0.9 * 44100 * 2 / 3); }, 30000))
        << heard() << " of " << written << " loud samples heard";
    EXPECT_TRUE(sink.faults().isEmpty()) << sink.faults().join("; ").toStdString();
    EXPECT_NEAR(FakeAudioSink::toneFrequency(sink.leftSamples(), 44100, 0), 1000.0, 5.0);
    stream->stop();
}

}  // namespace
