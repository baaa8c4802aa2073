/*
 * Runs a CastManager against fake receivers on loopback addresses and checks what arrives at their
 * sockets and decoders. The fixture's options() points the manager's sessions at the fakes' ports,
 * and start() builds the manager, attaches the delegate and confirms the cast. The capture factory
 * leaves its screen-capture source in the fixture, and streamTo() and feedOne() push images
 * through it to the receivers. Fake time moves when a test advances the clock, while socket
 * traffic is awaited with waitUntil, so the tests alternate between the two. Further receivers
 * have to be in the shared device list before the Confirm that is to pick them up.
 */
#include "CastTestSupport.h"
#include "cast/AudioStream.h"
#include "cast/CastManager.h"
#include "cast/CastMoreListManager.h"
#include "cast/MediaPacketHeader.h"
#include "cast/VideoSockListManager.h"
#include "core/DataManage.h"
#include "core/QuorviGlobal.h"
#include "peers/FakeAudioSink.h"
#include "peers/FakeMirrorReceiver.h"
#include "peers/FakeVideoSink.h"
#include "platform/QVVirtualDisplayManager.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeInputInjector.h"
#include "platform/fake/FakeVirtualDisplay.h"
#include "support/TestSupport.h"

#include "cast/QVAudioUdpServer.h"

#include <QTcpServer>
#include <QUdpSocket>
#include <cmath>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace casttest;

namespace {

// One fake receiver: mirroring session, video, audio and remote control on one loopback address.
struct Receiver {
    // The members are built before this body runs, so the audio port is already known when the
    // mirroring side is told about it. Remote control listens on port 0, which lets the system
    // choose a free port; options() reads the chosen one back through serverPort().
    explicit Receiver(const QString& ip) : mirror(QHostAddress(ip)), video(QHostAddress(ip)), audio(QHostAddress(ip)) {
        mirror.setAudioDataPort(audio.port());
        remote.listen(QHostAddress(ip), 0);
    }
    // Adds 1 for a frame with a positive width and 0 otherwise, so an entry without a picture does
    // not count towards streamTo()'s target.
    int frames() const {
        int n = 0;
        for (const auto& f : video.frames) n += f.width > 0;
        return n;
    }
    FakeMirrorReceiver mirror;
    FakeVideoSink video;
    FakeAudioSink audio;
    QTcpServer remote;
};

// The two lists grow together, so ips[i] is the device that codes[i] was reported for. A null
// device adds an empty string to keep them in step.
struct Owner : CastManagerOperator {
    QList<qint32> codes;
    QList<QString> ips;
    void monitorCallBack(const DevicePtr& device, qint32 code) override {
        codes << code;
        ips << (device ? device->mHostIp : QString());
    }
};

using Source = TestSource;

class CastManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.install();
        DataManage::sharedDataManage().curConnectDevice = receiver("127.0.0.2");
    }
    // The manager goes first, while the lists, receivers and display its options refer to still
    // exist. The current device is process-wide state and is cleared so the next test does not
    // inherit it.
    void TearDown() override {
        manager.reset();
        DataManage::sharedDataManage().curConnectDevice.reset();
    }

    // The first request for an address creates the receiver and later ones return the same object.
    // Receivers are held by pointer, so a reference stays good while others are added.
    Receiver& receiverAt(const QString& ip) {
        auto& r = receivers[ip];
        if (!r) r = std::make_unique<Receiver>(ip);
        return *r;
    }

    // The lambdas capture the fixture and the options hold pointers to its members, so the fixture
    // must outlive any manager built from them. Facts left at their default lead to source kind 2,
    // as OneReceiverGetsTheWholeCast checks.
    CastManagerOptions options(CastSystemFacts facts = {}) {
        CastManagerOptions o;
        o.facts = facts;
        // Notes its arguments for the tests, then fills exactly one of the three slots. Kind 2
        // alone is also kept in the fixture's source; after a start with another kind that pointer
        // is still null, so feedOne() and streamTo() cannot be used.
        o.sourceFactory = [this](qint64 kind, QVVirtualDisplayManager* vdm, bool isVirtual) {
            kinds << kind;
            virtualFlags << isVirtual;
            givenManager = vdm;
            CastCaptureSource s;
            if (kind == 2) {
                s.sck = source = std::make_shared<Source>(ScreenSourceKind::Sck, QSize(320, 240), &socks, &more);
            } else if (kind == 1) {
                s.arm = std::make_shared<TestSource>(ScreenSourceKind::Arm, QSize(320, 240),
                                                                             &socks, &more);
            } else {
                s.intel = std::make_shared<TestSource>(ScreenSourceKind::Intel,
                                                                                 QSize(320, 240), &socks, &more);
            }
            return s;
        };
        o.audioStreamFactory = [] { return std::make_shared<AudioStream>(0); };
        // Called with a device, it looks up the fake by the device's address, so two devices in
        // one cast get the ports of two different receivers. Ports are read from the listening
        // fakes, as none of them is fixed in advance.
        o.sessionOptions = [this](const DevicePtr& d) {
            Receiver& r = receiverAt(d->mHostIp);
            RTSP2Options s;
            s.port = r.mirror.port();
            s.videoPort = r.video.port();
            s.videoSockListManager = &socks;
            s.remoteController.port = r.remote.serverPort();
            s.remoteController.injector = &injector;
            s.remoteController.isApplicationActive = [] { return true; };
            s.remoteController.permissionPresenter = [](const QString&, const QString&, const QString&) {};
            return s;
        };
        o.castMoreListManager = &more;
        o.videoSockListManager = &socks;
        o.virtualDisplayManager = &displays;
        o.castMoreWindowReload = [this] { ++reloads; };
        return o;
    }

    // The receiver is created first so that something is listening when the sessions connect. The
    // delegate is set before Confirm, so the code reported for the start is recorded too.
    CastManager& start(const QString& ip = "127.0.0.2", CastSystemFacts facts = {}) {
        receiverAt(ip);
        manager = std::make_unique<CastManager>(receiver(ip), options(facts));
        manager->setCastManagerDelegate(&owner);
        manager->castMoreConfirmBtnClickEvent();
        return *manager;
    }

    // Hands the source one image and waits until it is out: every listed receiver has a packet
    // more, or, when back-pressure turned the image away, the main socket's queue has drained.
    void feedOne(int index, const QList<Receiver*>& rs) {
        // The counts are taken before the image is handed over; taken afterwards, a packet that
        // had already arrived would be missed and the wait would run out.
        QList<qsizetype> before;
        for (auto* r : rs) before << r->video.packets.size();
        if (!source->feed(index)) {
            waitUntil([&] { return socks.getMainVideoSockQueueCount() == 0; });
            return;
        }
        waitUntil([&] {
            for (qsizetype k = 0; k < rs.size(); ++k)
                if (rs[k]->video.packets.size() <= before[k]) return false;
            return true;
        });
    }

    // Images until every listed receiver has decoded frames.
    bool streamTo(const QList<Receiver*>& rs, int frames = 3) {
        // Gives up after 200 images, 50 ms of fake time apart, which is 10 seconds of cast.
        // frames() counts from the start of the connection, so the target is a total and not a
        // number of further frames. At least one image is fed even if the target is already met.
        for (int i = 0; i < 200; ++i) {
            clock.advance(50);
            feedOne(i, rs);
            bool all = true;
            for (auto* r : rs) all = all && r->frames() >= frames;
            if (all) return true;
        }
        return false;
    }

    // Members are destroyed from the bottom up, so the manager, declared last, goes before the
    // objects it was given pointers to. Keep it last when adding members.
    TempHome home;
    FakeClock clock;
    VideoSockListManager socks;
    CastMoreListManager more;
    FakeInputInjector injector;
    // The unique_ptr in the next member takes ownership of this object. The raw pointer is kept
    // for reading the counters, must not be deleted, and has to be declared before the member that
    // is initialised from it.
    FakeVirtualDisplay* fakeDisplay = new FakeVirtualDisplay;
    QVVirtualDisplayManager displays{std::unique_ptr<QVVirtualDisplayBackend>(fakeDisplay)};
    std::map<QString, std::unique_ptr<Receiver>> receivers;
    std::shared_ptr<Source> source;
    QList<qint64> kinds;
    QList<bool> virtualFlags;
    QVVirtualDisplayManager* givenManager = nullptr;
    int reloads = 0;
    Owner owner;
    std::unique_ptr<CastManager> manager;
};

// The version flag decides first: with it set, both brands give 2. Without it, just the exact text
// "Apple" gives 1, so "apple", an empty brand and "unknow" fall through to 0.
TEST(CastSourceChoice, ByVersionAndCpuBrand) {
    struct Case {
        bool v12_3;
        const char* brand;
        qint64 kind;
    };
    const Case cases[] = {
        {true, "Apple", 2}, {true, "Intel", 2}, {false, "Apple", 1}, {false, "Intel", 0}, {false, "unknow", 0},
        {false, "", 0},     {false, "apple", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CastManager::chooseVideoStreamType({true, c.v12_3, c.brand}), c.kind) << c.brand << c.v12_3;
}

TEST_F(CastManagerTest, OneReceiverGetsTheWholeCast) {
    start();
    Receiver& r = receiverAt("127.0.0.2");
    ASSERT_TRUE(waitUntil([&] { return r.mirror.count("SET_PARAMETER") == 1; }));
    // Compares the first four requests, since heartbeats can add further OPTIONS requests after
    // them.
    EXPECT_EQ(r.mirror.methods().mid(0, 4), (QStringList{"OPTIONS", "SETUP", "SETUP", "SET_PARAMETER"}));
    EXPECT_EQ(owner.codes, QList<qint32>{0});
    EXPECT_EQ(kinds, QList<qint64>{2});
    // The video connection coming up restarts capture: parameter sets and a key frame first.
    ASSERT_TRUE(waitUntil([&] { return source->starts == 1; }));
    ASSERT_TRUE(streamTo({&r}));
    EXPECT_EQ(r.video.decodeErrors, 0);
    // A decoder can do nothing with a picture before it has the parameter sets, so they must be
    // the first packet, and the first picture must be a key frame that refers to no earlier one.
    EXPECT_EQ(r.video.packets.first().header.streamType, MediaPacketHeader::kParameterSets);
    EXPECT_TRUE(r.video.frames.first().keyFrame);

    // Remote input from the receiver drives the injector.
    ASSERT_TRUE(waitUntil([&] { return r.remote.hasPendingConnections(); }));
    QTcpSocket* input = r.remote.nextPendingConnection();
    RemoteInputRecord down{130, 38, 0, 0};
    RemoteInputRecord up{131, 38, 0, 0};
    // Both records go out in a single write, so the reading side has to split the byte stream into
    // records itself.
    input->write(down.encode() + up.encode());
    EXPECT_TRUE(waitUntil([&] { return injector.events.size() >= 2; }));

    manager->stopCastPack(true);
    EXPECT_TRUE(waitUntil([&] { return r.mirror.count("TEARDOWN") == 1; }));
    EXPECT_TRUE(waitUntil([&] { return r.video.peerClosed(); }));
    EXPECT_TRUE(waitUntil([&] { return input->state() != QAbstractSocket::ConnectedState; }));
    EXPECT_TRUE(manager->rtspDict.isEmpty());
    EXPECT_EQ(source->stops, 2);  // the restart, then the final stop
    EXPECT_EQ(socks.getVideoSockList().size(), 0);
    // The video and input connections had to close from stopCastPack() alone. The mirroring
    // connection is checked after a further 400 ms of fake time and the manager's destruction.
    clock.advance(400);
    manager.reset();
    EXPECT_TRUE(waitUntil([&] { return r.mirror.peerClosed(); }));
}

TEST_F(CastManagerTest, TwoReceiversShareOneSourceAndLeaveByConfirm) {
    // Confirm builds sessions for the current receiver and for the devices in this list, so the
    // further one is added before start().
    more.addDevice(receiver("127.0.0.3"));
    receiverAt("127.0.0.3");
    start();
    Receiver& a = receiverAt("127.0.0.2");
    Receiver& b = receiverAt("127.0.0.3");
    ASSERT_TRUE(waitUntil([&] { return a.video.hasConnection() && b.video.hasConnection(); }));
    EXPECT_EQ(manager->rtspDict.size(), 2);
    // Each video connection that comes up restarts capture, so two receivers make two starts of
    // the one shared source.
    ASSERT_TRUE(waitUntil([&] { return source->starts == 2; }));
    ASSERT_TRUE(streamTo({&a, &b}));
    EXPECT_EQ(a.video.decodeErrors + b.video.decodeErrors, 0);
    EXPECT_TRUE(b.mirror.protocolErrors.isEmpty());

    // The one audio stream reaches both receivers as decodable AAC-ELD.
    ASSERT_TRUE(waitUntil([&] { return manager->rtspDict.value("127.0.0.3")->mAudioConnection != nullptr; }));
    // This socket is bound first because the audio server is told to take sound from its port.
    QUdpSocket pcm;
    ASSERT_TRUE(pcm.bind(QHostAddress::LocalHost, 0));
    manager->audioStream->audioUdpServer()->takeOnlyFrom(QHostAddress::LocalHost, pcm.localPort());
    for (int i = 0; i < 40; ++i) {
        // 480 stereo frames of two 4-byte floats make 3840 bytes. The sine is computed from i *
        // 480 + k, so its phase runs on from one datagram to the next without a click. At 44100 Hz
        // a datagram lasts about 10.9 ms, which the 11 ms clock step below covers.
        QByteArray frames(480 * 8, Qt::Uninitialized);
        auto* f = reinterpret_cast<float*>(frames.data());
        for (int k = 0; k < 480; ++k)
            f[2 * k] = f[2 * k + 1] = 0.5f * float(std::sin(2 * M_PI * 1000 * (i * 480 + k) / 44100.0));
        // One datagram is one encoder frame and one packet (after the first few, which the
        // encoder holds back): the next goes once this one is out.
        const quint16 seq = manager->audioStream->seqno();
        pcm.writeDatagram(frames, QHostAddress::LocalHost, manager->audioStream->audioUdpServer()->localPort());
        // While the sound comes the stream reads its intake at its units' turns: a unit's sound on.
        clock.advance(11);
        // The first three datagrams are not waited for, as the encoder may hold them back. Testing
        // for a different number rather than a larger one also works when the 16-bit sequence
        // number wraps to 0.
        if (i >= 3) {
            ASSERT_TRUE(waitUntil([&] { return manager->audioStream->seqno() != seq; })) << "datagram " << i;
        }
    }
    ASSERT_TRUE(waitUntil([&] { return a.audio.decodedFrames() > 10 && b.audio.decodedFrames() > 10; }));
    EXPECT_TRUE(a.audio.faults().isEmpty()) << a.audio.faults().join("; ").toStdString();
    EXPECT_TRUE(b.audio.faults().isEmpty()) << b.audio.faults().join("; ").toStdString();

    // Unticked: only the further receiver goes.
    more.clearDevsList();
    // With the list empty, a second Confirm drops the further session but keeps the main receiver,
    // which does not depend on the list. No new code is reported for this.
    manager->castMoreConfirmBtnClickEvent();
    EXPECT_EQ(manager->rtspDict.keys(), QStringList{"127.0.0.2"});
    EXPECT_TRUE(waitUntil([&] { return b.mirror.count("TEARDOWN") == 1 && b.video.peerClosed(); }));
    EXPECT_EQ(a.mirror.count("TEARDOWN"), 0);
    EXPECT_EQ(owner.codes, QList<qint32>{0});
}

TEST_F(CastManagerTest, SilentMainReceiverGivesMinus8AndFurtherOnesReportNothing) {
    // Silence is set before start(), because the first requests go out as soon as the cast is
    // confirmed.
    receiverAt("127.0.0.2").mirror.setSilent(true);
    receiverAt("127.0.0.3").mirror.setSilent(true);
    more.addDevice(receiver("127.0.0.3"));
    start();
    // Waits until the further session has sent its request too, so that both sessions are waiting
    // for an answer when the clock moves.
    ASSERT_TRUE(waitUntil([&] { return receiverAt("127.0.0.3").mirror.count("SETUP") == 1; }));
    for (int i = 0; i < 6; ++i) clock.advance(1000);
    EXPECT_EQ(owner.codes, (QList<qint32>{0, -8}));
    // Index 1 pairs with the -8 above. value() gives an empty string if that report is absent, so
    // the check fails instead of reading past the end.
    EXPECT_EQ(owner.ips.value(1), "127.0.0.2");
    // The further session stays in the cast, without a connection.
    EXPECT_EQ(manager->rtspDict.size(), 2);
    EXPECT_FALSE(manager->rtspDict.value("127.0.0.3")->isBusy());
}

TEST_F(CastManagerTest, ClosedVideoConnectionRemovesTheReceiver) {
    more.addDevice(receiver("127.0.0.3"));
    start();
    Receiver& b = receiverAt("127.0.0.3");
    ASSERT_TRUE(waitUntil([&] { return b.video.hasConnection(); }));
    // Both sessions and both restarts must be complete first. Otherwise a count of 1 below could
    // come from a start that is still under way rather than from the closed connection.
    ASSERT_TRUE(waitUntil([&] { return manager->rtspDict.size() == 2 && source->starts == 2; }));
    b.video.closeConnection();
    ASSERT_TRUE(waitUntil([&] { return manager->rtspDict.size() == 1; }));
    EXPECT_FALSE(more.findDeviceByIp("127.0.0.3"));
    EXPECT_EQ(reloads, 1);
    EXPECT_TRUE(waitUntil([&] { return b.mirror.count("TEARDOWN") == 1; }));

    // The main receiver's video closing takes its session out of the list too; a later Confirm
    // finds no record for it and builds nothing.
    receiverAt("127.0.0.2").video.closeConnection();
    ASSERT_TRUE(waitUntil([&] { return manager->rtspDict.isEmpty(); }));
    // The session object itself is still held although the dictionary is empty, so a non-null
    // rtsp2 does not mean that the main receiver is in the cast.
    ASSERT_TRUE(manager->rtsp2);
    manager->castMoreConfirmBtnClickEvent();
    EXPECT_TRUE(manager->rtspDict.isEmpty());
}

TEST_F(CastManagerTest, ScreenInputPathAsksForAnUnappliedDisplayOnce) {
    // These facts, without the version flag and with the "Apple" brand, select source kind 1, the
    // one that is handed the virtual display manager.
    start("127.0.0.2", {true, false, "Apple"});
    EXPECT_EQ(kinds, QList<qint64>{1});
    EXPECT_EQ(givenManager, &displays);
    // Creation is awaited through the global flag, while the removal after stopCastPack() is
    // checked without a wait: the display must be gone when that call returns.
    EXPECT_TRUE(waitUntil([] { return QuorviGlobal::getIsCreatedVirtualDisplay(); }));
    EXPECT_EQ(fakeDisplay->created.load(), 1);
    EXPECT_EQ(fakeDisplay->applied.load(), 0);
    manager->stopCastPack(true);
    EXPECT_FALSE(fakeDisplay->exists.load());
}

TEST_F(CastManagerTest, PauseReachesSourceAndSound) {
    start();
    // Pausing is expected to take effect before the call returns, so nothing is awaited here.
    manager->setMirrorPause(true);
    EXPECT_TRUE(source->pauseCast.load());
    EXPECT_TRUE(manager->getPauseMark());
    manager->setMirrorPause(false);
    EXPECT_FALSE(manager->getPauseMark());
}

TEST_F(CastManagerTest, ReceiverAskingForAnotherSizeGetsNewParameterSets) {
    start();
    Receiver& r = receiverAt("127.0.0.2");
    source->observeEncoderChange(kChangeEncoderAttributeRelated);
    ASSERT_TRUE(waitUntil([&] { return source->starts == 1; }));
    ASSERT_TRUE(streamTo({&r}));
    // Fixes the starting width at 320, so that the 160 seen at the end can only come from the
    // receiver's request.
    ASSERT_EQ(r.video.frames.last().width, 320);

    // The next heartbeat's reply asks for 160x120 at 15 frames a second.
    r.mirror.queueOptionsReplyBody(R"({"casting_win_width":160,"casting_win_height":120,"Framerate":15,"feature":1})");
    // Counted before the clock moves, so the request that the next 1000 ms brings is the one whose
    // reply carries the queued body.
    const int options = r.mirror.count("OPTIONS");
    clock.advance(1000);
    ASSERT_TRUE(waitUntil([&] { return r.mirror.count("OPTIONS") == options + 1; }));
    ASSERT_TRUE(waitUntil([&] { return source->screenWidth.load() == 160; }));
    // The new size is already set here but capture restarts only after kRestartDelayMs more.
    // Counting now separates the packets of the old encoder from those the search below looks
    // through.
    const int packetsBefore = int(r.video.packets.size());
    const int framesBefore = int(r.video.frames.size());
    clock.advance(ScreenEncoder::kRestartDelayMs);
    ASSERT_TRUE(waitUntil([&] { return source->starts == 2; }));
    for (int i = 0; i < 200 && int(r.video.frames.size()) < framesBefore + 3; ++i) {
        // 15 frames a second leave about 66.7 ms between frames, so steps of 70 ms keep images
        // from arriving too early for the new rate. The loop ends at three new frames or after 200
        // images.
        clock.advance(70);
        feedOne(1000 + i, {&r});
    }
    ASSERT_GE(int(r.video.frames.size()), framesBefore + 3);
    bool newParameterSets = false;
    for (int i = packetsBefore; i < r.video.packets.size(); ++i)
        newParameterSets = newParameterSets || r.video.packets[i].header.streamType == MediaPacketHeader::kParameterSets;
    EXPECT_TRUE(newParameterSets);
    EXPECT_EQ(r.video.frames.last().width, 160);
    EXPECT_EQ(r.video.frames.last().height, 120);
    EXPECT_EQ(r.video.decodeErrors, 0);
}

}  // namespace

TEST(CastManagerProduction, FactoryMakesTheChosenKindOfSource) {
    // The production factory is called directly with no display manager. The sources are created
    // to see which slot is filled, and are not started.
    const CastManagerOptions o = CastManager::productionOptions();
    ASSERT_TRUE(o.sourceFactory);
    const CastCaptureSource sck = o.sourceFactory(2, nullptr, false);
    EXPECT_TRUE(sck.sck && !sck.arm && !sck.intel);
    const CastCaptureSource arm = o.sourceFactory(1, nullptr, false);
    EXPECT_TRUE(arm.arm && !arm.sck && !arm.intel);
    const CastCaptureSource intel = o.sourceFactory(0, nullptr, false);
    EXPECT_TRUE(intel.intel && !intel.sck && !intel.arm);
    // Linux captures every display at a chosen size and rate: the screen-capture source.
    EXPECT_EQ(CastManager::chooseVideoStreamType(o.facts), 2);
    EXPECT_EQ(CastManager::chooseVideoStreamType(CastSystemFacts{true, false, "Apple"}), 1);
    EXPECT_EQ(CastManager::chooseVideoStreamType(CastSystemFacts{true, false, "Intel"}), 0);
}
