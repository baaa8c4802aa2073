// The older mirroring client against the fake receiver: control requests, video from its own
// sender, audio from its own session, heartbeat and the status codes.

#include "CastTestSupport.h"
#include "cast/AudioStream.h"
#include "cast/LegacyVideoSession.h"
#include "cast/MediaPacketHeader.h"
#include "cast/QVAudioSession.h"
#include "cast/QVAudioUdpServer.h"
#include "cast/RTSPClient.h"
#include "core/QuorviGlobal.h"
#include "peers/FakeAudioSink.h"
#include "peers/FakeMirrorReceiver.h"
#include "peers/FakeVideoSink.h"
#include "platform/NotificationCenter.h"
#include "platform/fake/FakeCaptureSystemVersion.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeInputInjector.h"
#include "platform/fake/FakeScreenCapture.h"
#include "support/TestSupport.h"

#include <QTcpServer>
#include <QUdpSocket>
#include <cmath>
#include <gtest/gtest.h>

using namespace casttest;

namespace {

// Interleaved stereo float PCM of a sine tone, as the virtual output device sends it.
QByteArray floatTone(double hz, int frames, qint64 start) {
    // Eight bytes a frame: two channels of one 4-byte float each.
    QByteArray out(frames * 8, Qt::Uninitialized);
    auto* f = reinterpret_cast<float*>(out.data());
    for (int i = 0; i < frames; ++i) {
        // The phase is computed from start + i, so blocks made with consecutive start values join
        // without a jump in the wave.
        const float v = 0.5f * float(std::sin(2 * 3.14159265358979323846 * hz * double(start + i) / 44100.0));
        f[2 * i] = v;
        f[2 * i + 1] = v;
    }
    return out;
}

// Runs one RTSPClient against three fake receivers, for control, video and audio, plus a listening
// socket for the remote controller. Time moves only when a test advances the fake clock, while
// socket traffic needs waitUntil() to be let through.
class LegacyClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.install();
        version.install();
        capture->displayList = {FakeScreenCapture::display(301, 320, 240, true)};
        // The receiver names this port in its reply to the audio SETUP, so it has to know it
        // before a client connects.
        mirror.setAudioDataPort(audioSink.port());
        // Has to listen before make() reads serverPort(); port 0 lets the system choose a free
        // one.
        remote.listen(QHostAddress("127.0.0.2"), 0);
    }
    void TearDown() override {
        // The client's callback appends to codes, which is declared after the client and would be
        // destroyed before it. Resetting here ends the client while every fixture member is still
        // alive.
        client.reset();
        // Catches observers left behind when an ASSERT returns early from the encoder test; they
        // refer to a map local to that test.
        NotificationCenter::defaultCenter().removeObserver(this);
    }

    // Builds a client without starting it. The CPU brand is set first because it decides the video
    // half: "Apple" gives the screen-input VideoSession. Calling it again replaces the client but
    // keeps the codes gathered so far.
    RTSPClient& make(const QString& cpuBrand = "Apple") {
        QuorviGlobal::setMacCpuChipBrand(cpuBrand);
        RTSPClientOptions o;
        o.port = mirror.port();
        o.videoPort = videoSink.port();
        // Port 0 leaves the choice to the system; the sound test reads the real port back through
        // localPort().
        o.pcmPort = 0;
        o.capture = capture;
        o.remoteController.port = remote.serverPort();
        o.remoteController.injector = &injector;
        // Reports the application as active and swallows permission prompts, so no test depends on
        // a window or a user's answer.
        o.remoteController.isApplicationActive = [] { return true; };
        o.remoteController.permissionPresenter = [](const QString&, const QString&, const QString&) {};
        client = std::make_unique<RTSPClient>(receiver("127.0.0.2"), o);
        client->setMonitorCallback([this](qint32 code) { codes << code; });
        return *client;
    }
    // Connected, both streams set up, first heartbeat out.
    void startFull() {
        make().startMrror();
        // The first OPTIONS goes out after both SETUP requests, so its arrival shows that the
        // control side is done. Capture hangs on the separate video connection and is waited for
        // on its own.
        ASSERT_TRUE(waitUntil([&] { return mirror.count("OPTIONS") == 1; }));
        ASSERT_TRUE(waitUntil([&] { return capture->runningCount() == 1; }));
    }

    FakeClock clock;
    FakeCaptureSystemVersion version;
    FakeInputInjector injector;
    std::shared_ptr<FakeScreenCapture> capture = std::make_shared<FakeScreenCapture>();
    FakeMirrorReceiver mirror{QHostAddress("127.0.0.2")};
    FakeVideoSink videoSink{QHostAddress("127.0.0.2")};
    FakeAudioSink audioSink{QHostAddress("127.0.0.2")};
    QTcpServer remote;
    std::unique_ptr<RTSPClient> client;
    QList<qint32> codes;
};

TEST_F(LegacyClientTest, MainRoadSetsUpBothStreamsAndTheReceiverDecodesVideoAndSound) {
    startFull();
    EXPECT_TRUE(mirror.protocolErrors.isEmpty()) << mirror.protocolErrors.join("; ").toStdString();
    ASSERT_GE(mirror.requests.size(), 3);
    EXPECT_EQ(mirror.methods().mid(0, 3), (QStringList{"SETUP", "SETUP", "OPTIONS"}));
    // Video SETUP first, with CSeq 1, the aspect ratio, and no touch-back version.
    const auto& video = mirror.requests[0];
    EXPECT_EQ(video.cseq, 1);
    EXPECT_EQ(video.streamType(), 110);
    EXPECT_TRUE(video.headers.contains("AspectRatio"));
    const QVariantMap stream = video.plist.toMap().value("streams").toList().value(0).toMap();
    EXPECT_FALSE(stream.contains("macTouchbackVersion"));
    EXPECT_TRUE(stream.contains("machine_name"));
    // Later requests carry no aspect ratio, and no SET_PARAMETER follows the audio setup.
    EXPECT_EQ(mirror.requests[1].streamType(), 96);
    EXPECT_FALSE(mirror.requests[1].headers.contains("AspectRatio"));
    EXPECT_FALSE(mirror.requests[2].headers.contains("AspectRatio"));
    EXPECT_EQ(mirror.count("SET_PARAMETER"), 0);
    EXPECT_EQ(codes, QList<qint32>{0});

    // Video: the screen-input sender of an "Apple" CPU, decodable at the receiver.
    ASSERT_NE(dynamic_cast<VideoSession*>(client->mVideoSession.get()), nullptr);
    // Same pacing as an image needs elsewhere: it is let through only while the video socket has
    // nothing waiting, so each round first lets the queue drain and then waits for a new packet.
    for (int i = 0; i < 40 && videoSink.frames.size() < 4; ++i) {
        ASSERT_TRUE(waitUntil([&] { return client->mVideoSession->socketWriteQueueCount() == 0; }));
        const qsizetype before = videoSink.packets.size();
        clock.advance(50);
        capture->deliver(makeFrame(320, 240, i));
        ASSERT_TRUE(waitUntil([&] { return videoSink.packets.size() > before; }));
    }
    ASSERT_GE(videoSink.frames.size(), 4);
    EXPECT_EQ(videoSink.decodeErrors, 0);
    EXPECT_EQ(videoSink.packets.first().header.streamType, MediaPacketHeader::kParameterSets);

    // Sound: PCM at the audio session's intake reaches the data port the reply named.
    ASSERT_NE(client->mAudioSession, nullptr);
    const quint16 intake = client->mAudioSession->stream()->audioUdpServer()->localPort();
    QUdpSocket sender;
    // Bound before use because the intake is told to take datagrams from one address and port
    // only, and an unbound socket has no port to name.
    ASSERT_TRUE(sender.bind(QHostAddress::LocalHost, 0));
    client->mAudioSession->stream()->audioUdpServer()->takeOnlyFrom(QHostAddress::LocalHost, sender.localPort());
    // Sixty blocks of 480 frames make 28,800 frames, about 0.65 s of sound. Each block starts at
    // frame i * 480, so the receiver should hear one unbroken tone.
    for (int i = 0; i < 60; ++i) {
        const qsizetype before = audioSink.packetCount();
        sender.writeDatagram(floatTone(1000, 480, qint64(i) * 480), QHostAddress::LocalHost, intake);
        // While the sound comes the stream reads its intake at its units' turns: a unit's sound on.
        clock.advance(11);
        // The first four blocks may pass without a packet; from the fifth on, each must bring at
        // least one.
        if (i > 3) {
            ASSERT_TRUE(waitUntil([&] { return audioSink.packetCount() > before; }));
        }
    }
    EXPECT_TRUE(audioSink.faults().isEmpty()) << audioSink.faults().join("; ").toStdString();
    // The tolerance is narrow enough to reveal a wrong sample rate: confusing 44100 with 48000
    // would shift the tone by more than 80 Hz.
    EXPECT_NEAR(FakeAudioSink::toneFrequency(audioSink.leftSamples(), 44100, 4800), 1000.0, 5.0);

    // Pause holds both halves; stop resumes them, says TEARDOWN and closes without a report.
    client->setMirrorPause(true);
    EXPECT_TRUE(client->getPauseMark());
    EXPECT_TRUE(client->mAudioSession->getPauseMark());
    client->stopMirror();
    EXPECT_FALSE(client->getPauseMark());
    ASSERT_TRUE(waitUntil([&] { return mirror.count("TEARDOWN") == 1; }));
    ASSERT_TRUE(waitUntil([&] { return !client->isBusy(); }));
    EXPECT_TRUE(waitUntil([&] { return videoSink.peerClosed(); }));
    EXPECT_EQ(capture->runningCount(), 0);
    // The 0 from the setup is still the only code, so neither the pause nor the requested stop
    // reported anything.
    EXPECT_EQ(codes, QList<qint32>{0});
}

TEST_F(LegacyClientTest, ReceiverClosingUnaskedReportsMinus1ThenMinus7) {
    startFull();
    mirror.closeConnection();
    ASSERT_TRUE(waitUntil([&] { return !client->isBusy(); }));
    // The list comparison fixes the order too: 0 from the setup, then -1, then -7. A stop asked
    // for by the caller yields neither of the last two.
    EXPECT_EQ(codes, (QList<qint32>{0, -1, -7}));
    EXPECT_TRUE(waitUntil([&] { return videoSink.peerClosed(); }));
    // No reconnect, and a closed client is not started again.
    clock.advance(10000);
    client->startMrror();
    EXPECT_EQ(mirror.acceptedCount(), 1);
}

// An answer sets timeout back to 0 and each OPTIONS that leaves raises it. The 2nd to 7th OPTIONS
// go unanswered without a report; the next tick reports -8 and sends no eighth, which is why the
// count ends at 7.
TEST_F(LegacyClientTest, HeartbeatStartsWithAudioAndSilenceEndsWithMinus8) {
    make().startMrror();
    ASSERT_TRUE(waitUntil([&] { return mirror.count("OPTIONS") == 1; }));
    // The first OPTIONS was answered as it came; from now on nothing is.
    mirror.setSilent(true);
    ASSERT_TRUE(waitUntil([&] { return client->timeout == 0; }));
    for (int tick = 2; tick <= 7; ++tick) {
        // Each tick waits until its OPTIONS has reached the receiver. Advancing several intervals
        // at once could leave requests queued in the socket, and those are not counted.
        clock.advance(RTSPClient::kHeartbeatIntervalMs);
        ASSERT_TRUE(waitUntil([&] { return mirror.count("OPTIONS") == tick; })) << tick;
    }
    EXPECT_EQ(codes, QList<qint32>{0});
    clock.advance(RTSPClient::kHeartbeatIntervalMs);
    EXPECT_EQ(codes, (QList<qint32>{0, -8}));
    // The close it asked for follows as an unasked one: the close mark is still 0.
    ASSERT_TRUE(waitUntil([&] { return !client->isBusy(); }));
    // Only -1 follows here; the -7 that comes when the receiver closes by itself is absent.
    EXPECT_EQ(codes, (QList<qint32>{0, -8, -1}));
    // Five more intervals show that the heartbeat stopped with the connection.
    clock.advance(5 * RTSPClient::kHeartbeatIntervalMs);
    EXPECT_EQ(mirror.count("OPTIONS"), 7);
}

TEST_F(LegacyClientTest, AnOptionsThatCannotLeaveDoesNotCount) {
    startFull();
    mirror.setSilent(true);
    // Waits until the answer to the first OPTIONS has been handled, so the count starts from a
    // known 0.
    ASSERT_TRUE(waitUntil([&] { return client->timeout == 0; }));
    // Writes that wait behind the one in progress hold the count back.
    for (const char* bytes : {"x", "y", "z"}) client->rtspSocket->writeData(bytes, -1, 99);
    clock.advance(RTSPClient::kHeartbeatIntervalMs);
    EXPECT_EQ(client->timeout, 0);
    // Once they have left, the next tick counts.
    ASSERT_TRUE(waitUntil([&] { return client->rtspSocket->writeQueueCount() == 0; }));
    clock.advance(RTSPClient::kHeartbeatIntervalMs);
    EXPECT_EQ(client->timeout, 1);
}

TEST_F(LegacyClientTest, ScreenChangeSendsTheAspectRatioOnceMore) {
    startFull();
    client->sendScreenChange();
    ASSERT_TRUE(waitUntil([&] { return mirror.count("SET_PARAMETER") == 1; }));
    clock.advance(RTSPClient::kHeartbeatIntervalMs);
    ASSERT_TRUE(waitUntil([&] { return mirror.count("OPTIONS") == 2; }));
    // The heartbeat's OPTIONS is the last request, so the SET_PARAMETER is the one before it. The
    // OPTIONS lacks the header, which shows that a screen change marks a single request and not
    // all that follow.
    const auto& set = mirror.requests[mirror.requests.size() - 2];
    EXPECT_EQ(set.method, "SET_PARAMETER");
    EXPECT_TRUE(set.headers.contains("AspectRatio"));
    EXPECT_FALSE(mirror.requests.last().headers.contains("AspectRatio"));
}

// Feeds replies straight into checkChangeEncoderAttribute(), so the client needs no connection.
// The brand decides which of the two notification names is used.
TEST_F(LegacyClientTest, EncoderChangeCarriesRateAndKeyFramesUnderTheVideoHalfsName) {
    struct Case {
        QString brand;
        QString name;
        QByteArray body;
        QVariantMap posted;
    };
    // The key-frame interval is a string while the other values are numbers; both forms have to be
    // understood.
    const QByteArray full =
        R"({"casting_win_width":1280,"casting_win_height":720,"Framerate":30,"feature":1,"bitrate":4000000,"i-interval":"60","idr_req":1})";
    // Without bitrate, i-interval and idr_req, whose entries are then expected as "0" rather than
    // left out.
    const QByteArray bare = R"({"casting_win_width":800,"casting_win_height":600,"Framerate":15,"feature":1})";
    const QList<Case> cases = {
        {"Apple", kChangeEncoderAttributeRelatedForM1, full,
         {{"encoder_width", "1280"}, {"encoder_height", "720"}, {"encoder_fps", "30"}, {"encoder_bitrate", "4000000"},
          {"encoder_i_interval", "60"}, {"encoder_req_idr", "1"}}},
        {"Intel", kChangeEncoderAttributeRelated, bare,
         {{"encoder_width", "800"}, {"encoder_height", "600"}, {"encoder_fps", "15"}, {"encoder_bitrate", "0"},
          {"encoder_i_interval", "0"}, {"encoder_req_idr", "0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.brand.toStdString());
        QMap<QString, QList<QVariant>> seen;
        for (const char* name : {kChangeEncoderAttributeRelated, kChangeEncoderAttributeRelatedForM1}) {
            // Both names are observed so that a post under the wrong one is noticed too. name is
            // captured by value because the loop variable is gone when a notification arrives.
            NotificationCenter::defaultCenter().addObserver(
                this, name, [&seen, name](const Notification& n) { seen[name] << n.object; });
        }
        make(c.brand).checkChangeEncoderAttribute(FakeMirrorReceiver::reply(3, c.body));
        // One key in the map means that only one of the two names was posted; the next check adds
        // that it was the expected one, and once.
        ASSERT_EQ(seen.size(), 1);
        ASSERT_EQ(seen.value(c.name).size(), 1);
        EXPECT_EQ(seen.value(c.name).first().toMap(), c.posted);
        // A reply that asks nothing posts nothing.
        seen.clear();
        client->checkChangeEncoderAttribute(FakeMirrorReceiver::reply(3, "not json"));
        EXPECT_TRUE(seen.isEmpty());
        // The observers hold a reference to this round's map, so they have to go before it does.
        // Left in place, they would also write to it during the next round.
        NotificationCenter::defaultCenter().removeObserver(this);
    }
}

TEST_F(LegacyClientTest, ConnectTimeoutReportsMinus6Only) {
    make();
    client->startMrror();
    // The time-out is handed to the delegate method directly, which spares the test a connection
    // attempt that really hangs.
    client->socketDidDisconnect(client->rtspSocket.get(),
                                Error{kAsyncSocketErrorDomain, AsyncSocketConnectTimeoutError, "timeout"});
    ASSERT_TRUE(waitUntil([&] { return codes.contains(-6); }));
    EXPECT_EQ(codes.last(), -6);
    // A connect time-out is reported without closing the client, unlike the roads that end in -1.
    EXPECT_TRUE(client->isBusy());
}

}  // namespace
