/*
 * Exercises the screen encoder end to end: images fed to a TestSource are encoded, framed into
 * packets and handed to a PacketRecorder on the main thread, then replayed into a FakeVideoSink
 * that decodes them. Time comes from a fake clock, so key-frame intervals and the delayed restart
 * advance in exact steps. Settings arrive either as fields written before startScreenCapture or as
 * notifications, which need observeEncoderChange to have run first. The current device and the
 * scramble keys live in process-wide singletons, so tests that set them also clear them at the
 * end.
 */
#include "CastTestSupport.h"
#include "cast/CastMoreListManager.h"
#include "cast/MediaPacketHeader.h"
#include "cast/RTSP2.h"
#include "cast/SafetyFrameScramble.h"
#include "cast/VideoConnection.h"
#include "cast/VideoSockListManager.h"
#include "core/DataManage.h"
#include "peers/FakeVideoSink.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/fake/FakeClock.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace casttest;

namespace {

// The default capture size. It is small enough to be encoded unscaled, and the 320x240 checks on
// decoded frames rely on that.
constexpr QSize kSmallScreen(320, 240);

// Bundles one source with everything it points to. The source receives raw pointers to the socket
// list, the device list and the recorder, so those members must outlive it.
struct Rig {
    explicit Rig(ScreenSourceKind kind = ScreenSourceKind::Sck, QSize capture = kSmallScreen) {
        // The fake clock goes in before the source exists, so nothing the source does can see real
        // time first.
        clock.install();
        source = std::make_shared<TestSource>(kind, capture, &socks, &more);
        source->setDelegate(&recorder);
    }
    ~Rig() {
        // Drops the rig's reference while the clock, the lists and the recorder are still alive,
        // because members are destroyed only after this body has run.
        source.reset();
    }

    // Hands frames to the encoder, time moving by stepMs before each, and waits for every
    // output to reach the delegate on the main thread.
    int feed(int count, qint64 stepMs = 50, int firstIndex = 0) {
        // Counts accepted images only. One refused by the source adds nothing, so the wait below
        // returns at once for it and a fully refused batch yields 0.
        int encoded = 0;
        for (int i = 0; i < count; ++i) {
            clock.advance(stepMs);
            if (source->feed(firstIndex + i)) ++encoded;
            waitForOutputs(expectedFrames + encoded);
        }
        // The running total carries over to the next call, whose waits are measured against every
        // frame ever sent by this rig. Images passed straight to source->feed are not included in
        // it.
        expectedFrames += encoded;
        return encoded;
    }
    void waitForOutputs(int frames) {
        waitUntil([&] { return frameCount() >= frames; }, 10000);
    }
    int frameCount() const {
        int n = 0;
        // Everything that is not a parameter set counts as a frame, so plain (257) and scrambled
        // (259) frames are both covered. The comparison adds 0 or 1.
        for (const auto& p : recorder.sent) n += typeOf(p.data) != MediaPacketHeader::kParameterSets;
        return n;
    }
    static quint16 typeOf(const QByteArray& packet) {
        // The packet must start with a header that parse accepts, since the result is dereferenced
        // directly.
        return MediaPacketHeader::parse(packet.constData(), packet.size())->streamType;
    }
    QList<quint16> types() const {
        QList<quint16> t;
        for (const auto& p : recorder.sent) t << typeOf(p.data);
        return t;
    }
    // Feeds everything sent so far to an independent decoder.
    void decodeAll(FakeVideoSink& sink) const {
        // Packets are replayed in sending order, which keeps parameter sets ahead of the frames
        // that need them.
        for (const auto& p : recorder.sent) sink.feed(p.data);
    }

    FakeClock clock;
    VideoSockListManager socks;
    CastMoreListManager more;
    PacketRecorder recorder;
    std::shared_ptr<TestSource> source;
    int expectedFrames = 0;
};

using SckRig = Rig;

}  // namespace

// Pins the scaling arithmetic without a source or an encoder. Scaling depends on the total pixel
// count, not on each side, and the results are multiples of the given number.
TEST(ScreenEncoder, FittingRuleTable) {
    struct Case {
        QSize capture;
        qint64 boundW, boundH, multiple;
        QSize expected;
    };
    // For 2880x1800 into 1280x720 the capture has more pixels than 921600, so height becomes 720
    // and width 720 * 1.6 = 1152. For 3024x1964 the width at height 1080 is about 1662.9, which
    // gives 1662 with multiple 2 and 1664 with multiple 8.
    const Case cases[] = {
        {{2880, 1800}, 1280, 720, 2, {1152, 720}},
        {{1024, 768}, 1280, 720, 2, {1024, 768}},    // fewer pixels: unchanged
        {{2560, 800}, 1920, 1080, 2, {2560, 800}},   // one side over, pixel count under
        {{1080, 1920}, 1920, 1080, 2, {1080, 1920}}, // portrait, same pixel count
        {{2000, 2000}, 1920, 1080, 2, {1080, 1080}}, // square: bounds swapped
        {{3024, 1964}, 1920, 1080, 2, {1662, 1080}},
        {{3024, 1964}, 1920, 1080, 8, {1664, 1080}},
        {{2560, 1440}, 1920, 1080, 2, {1920, 1080}},
        {{2560, 1600}, 1920, 1080, 2, {1728, 1080}},
        {{1366, 767}, 1920, 1080, 2, {1366, 768}},   // odd side rounded up
        {{8192, 8192}, 8192, 1, 2, {2, 2}},          // extreme request: tiny but positive
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScreenEncoder::fittedSize(c.capture, c.boundW, c.boundH, c.multiple), c.expected)
            << c.capture.width() << "x" << c.capture.height() << " into " << c.boundW << "x" << c.boundH;
    }
    // Beyond 32-bit pixel counts: computed in 64 bits.
    qint64 w = 100000, h = 60000;
    // The capture has 6,000,000,000 pixels, more than an unsigned 32-bit value holds. Height drops
    // to 1080 and width to 100000 * 1080 / 60000 = 1800, both written back through the pointers.
    ScreenEncoder::scaleDownWidth(&w, &h, 1920, 1080);
    EXPECT_EQ(w, 1800);
    EXPECT_EQ(h, 1080);
}

// Checks the basic stream: one parameter set packet, then one packet per image, in order and
// decodable.
TEST(ScreenEncoder, FramedOutputOfX264DecodesWithAnIndependentDecoder) {
    SckRig rig;
    rig.source->startScreenCapture();
    ASSERT_TRUE(rig.source->encoder());
    ASSERT_EQ(rig.feed(12), 12);

    const QList<quint16> types = rig.types();
    // Twelve frames plus the single parameter set packet in front of them.
    ASSERT_EQ(types.size(), 13);
    EXPECT_EQ(types.first(), MediaPacketHeader::kParameterSets) << "parameter sets first";
    EXPECT_EQ(types.count(MediaPacketHeader::kParameterSets), 1);
    EXPECT_EQ(types.count(MediaPacketHeader::kScreenFrame), 12);
    // The parameter set packet takes a tag too, so it gets 1 and the first frame gets 2.
    for (int i = 0; i < rig.recorder.sent.size(); ++i) EXPECT_EQ(rig.recorder.sent[i].tag, i + 1) << "running tag";

    FakeVideoSink sink;
    rig.decodeAll(sink);
    EXPECT_TRUE(sink.protocolErrors.isEmpty()) << sink.protocolErrors.join("; ").toStdString();
    EXPECT_EQ(sink.decodeErrors, 0);
    ASSERT_EQ(sink.frames.size(), 12) << "one picture per frame packet, none held back";
    EXPECT_TRUE(sink.frames.first().keyFrame) << "a key frame first";
    EXPECT_EQ(sink.frames.first().packetIndex, 1);
    for (const auto& f : sink.frames) {
        EXPECT_EQ(f.width, 320);
        EXPECT_EQ(f.height, 240);
        // A B picture would depend on a later one and force the receiver to reorder, which would
        // also break the packet index check below.
        EXPECT_NE(f.pictType, 'B');
    }
    // Packet 0 holds the parameter sets, so picture i must come from packet i + 1.
    for (int i = 0; i < sink.frames.size(); ++i) EXPECT_EQ(sink.frames[i].packetIndex, i + 1) << "no reordering";

    // Framing statistics: every byte handed on is counted.
    qint64 total = 0;
    for (const auto& p : rig.recorder.sent) total += p.data.size();
    // The recorded data includes the packet header, so sendbytes has to count headers as well as
    // payload.
    EXPECT_EQ(rig.source->sendbytes, total);
}

// With a 2000 ms interval and 100 ms steps, a forced key frame is due every 20 frames, each
// announced by a fresh parameter set packet.
TEST(ScreenEncoder, ForcedKeyFramesFollowTheInterval) {
    SckRig rig;
    rig.source->idr_interval = 2000;
    rig.source->startScreenCapture();
    // 100 frames, 100 ms apart: forced key frames at 0.1 s (the first), 2.1 s and 4.1 s ...
    ASSERT_EQ(rig.feed(100, 100), 100);

    FakeVideoSink sink;
    rig.decodeAll(sink);
    ASSERT_EQ(sink.frames.size(), 100);
    EXPECT_EQ(sink.decodeErrors, 0);
    QList<int> parameterSetFrames;  // frame numbers that follow a 256 packet
    int frame = 0;
    // The counter moves on frames only, so when a parameter set packet turns up it already holds
    // the index of the frame that follows.
    for (const auto& p : rig.recorder.sent) {
        if (SckRig::typeOf(p.data) == MediaPacketHeader::kParameterSets) {
            parameterSetFrames << frame;
        } else {
            ++frame;
        }
    }
    EXPECT_EQ(parameterSetFrames, QList<int>({0, 20, 40, 60, 80}));
    for (int f : parameterSetFrames) {
        EXPECT_TRUE(sink.frames[f].keyFrame) << f;
        EXPECT_EQ(sink.frames[f].pictType, 'I') << f;
    }
}

// Whatever a receiver writes as its "i-interval", the encoder keeps encoding and its stream
// starts with a key frame; only a positive number of milliseconds adds forced key frames.
TEST(ScreenEncoder, ReceiversKeyFrameIntervalCannotStopTheStreamOrItsKeyFrames) {
    // Each row goes through the whole path from JSON text to stored interval to the resulting
    // stream.
    struct Case {
        const char* json;       // the value as the receiver's reply carries it
        qint64 stored;          // the interval the source keeps
        QList<int> keyFrames;   // frames (of 20, 100 ms apart) behind parameter sets
    };
    const QList<int> every = [] {
        QList<int> all;
        for (int i = 0; i < 20; ++i) all << i;
        return all;
    }();
    // Text that is not a usable number becomes 0, and so does a quoted number too long for 64
    // bits, whereas an oversized JSON number saturates. The 20 frames span 1900 ms, so 2001 never
    // comes due after the first frame, while 500 comes due every fifth frame and 1 on every frame.
    const Case cases[] = {
        {"0", 0, {0}},
        {"-1", -1, {0}},
        {"\"-5000\"", -5000, {0}},
        {"\"abc\"", 0, {0}},
        {"null", 0, {0}},
        {"[500]", 0, {0}},
        {"\"99999999999999999999\"", 0, {0}},
        // Numbers past 64 bits saturate instead of wrapping to the other sign.
        {"9223372036854775807", std::numeric_limits<qint64>::max(), {0}},
        {"9.3e18", std::numeric_limits<qint64>::max(), {0}},
        {"1e300", std::numeric_limits<qint64>::max(), {0}},
        {"-1e300", std::numeric_limits<qint64>::min(), {0}},
        {"2000.7", 2001, {0}},
        {"\"4611686018427387904\"", 4611686018427387904, {0}},
        {"500", 500, {0, 5, 10, 15}},
        {"1", 1, every},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        SckRig rig;
        // The source has to be observing before the post below, otherwise the interval would stay
        // at its default.
        rig.source->observeEncoderChange(kChangeEncoderAttributeRelated);
        rig.source->startScreenCapture();
        // Wrapping the text in an object and parsing it gives the value the same QVariant type a
        // real reply would have, such as a double, a string, a list or null.
        const QVariant value =
            QJsonDocument::fromJson(QByteArray(R"({"v":)") + c.json + "}").object().toVariantMap().value("v");
        NotificationCenter::defaultCenter().post(
            kChangeEncoderAttributeRelated,
            QVariantMap{{"encoder_i_interval", QString::number(RTSP2::encoderValue(value))}});
        EXPECT_EQ(rig.source->idr_interval, c.stored);
        ASSERT_EQ(rig.feed(20, 100), 20);

        FakeVideoSink sink;
        rig.decodeAll(sink);
        EXPECT_EQ(sink.decodeErrors, 0);
        ASSERT_EQ(sink.frames.size(), 20);
        QList<int> behindParameterSets;
        int frame = 0;
        for (const auto& p : rig.recorder.sent) {
            // As no frame has been counted since, the recorded index is that of the frame this
            // parameter set packet introduces.
            if (SckRig::typeOf(p.data) == MediaPacketHeader::kParameterSets) behindParameterSets << frame;
            else ++frame;
        }
        EXPECT_EQ(behindParameterSets, c.keyFrames);
        for (int f : behindParameterSets) EXPECT_TRUE(sink.frames[f].keyFrame) << f;
    }
}

// A request for key frames takes effect inside the running session: it stays set, so every later
// frame is a key frame, and capture is not stopped.
TEST(ScreenEncoder, KeyFrameRequestMakesEveryFrameAKeyFrameWithoutRestart) {
    SckRig rig;
    rig.source->startScreenCapture();
    rig.feed(3);
    // Posted before the source observes anything, and with an invalid QVariant as its payload.
    NotificationCenter::defaultCenter().post(kChangeEncoderAttributeRelated, QVariant());  // nothing in it
    rig.source->observeEncoderChange(kChangeEncoderAttributeRelated);
    NotificationCenter::defaultCenter().post(kChangeEncoderAttributeRelated, QVariantMap{{"encoder_req_idr", "1"}});
    EXPECT_EQ(rig.source->idr_req, 1);
    EXPECT_EQ(rig.source->stops, 0) << "no restart";
    // Picture numbering continues at 3, after the images 0 to 2 already fed.
    rig.feed(4, 50, 3);

    const QList<quint16> types = rig.types();
    // 256 257 257 257, then 256 257 four times.
    ASSERT_EQ(types.size(), 4 + 8);
    // The first four packets precede the request. From index 4 on the packets come in pairs, so
    // even indexes hold parameter sets and odd ones the frame.
    for (int i = 4; i < types.size(); i += 2) {
        EXPECT_EQ(types[i], MediaPacketHeader::kParameterSets);
        EXPECT_EQ(types[i + 1], MediaPacketHeader::kScreenFrame);
    }
    FakeVideoSink sink;
    rig.decodeAll(sink);
    ASSERT_EQ(sink.frames.size(), 7);
    for (int i = 3; i < 7; ++i) EXPECT_TRUE(sink.frames[i].keyFrame) << i;
}

// This source kind ignores both key-frame fields and sends tag 0 instead of a running number.
TEST(ScreenEncoder, ScreenInputSourceNeverForcesKeyFramesAndTagsZero) {
    Rig rig(ScreenSourceKind::Arm, {3024, 1964});
    // 3024x1964 is fitted at construction to a width that is a multiple of 8, hence 1664 and not
    // 1662.
    EXPECT_EQ(rig.source->screenWidth, 1664);
    // Either field would force key frames on the Sck source: the request on every frame, and a 100
    // ms interval on each of the 500 ms steps used here.
    rig.source->idr_req = 1;
    rig.source->idr_interval = 100;
    // The fitted size is overwritten before the start, so the session is created at 320x240.
    rig.source->screenWidth = 320;
    rig.source->screenHeight = 240;
    rig.source->startScreenCapture();
    rig.feed(6, 500);
    const QList<quint16> types = rig.types();
    EXPECT_EQ(types.count(MediaPacketHeader::kParameterSets), 1);
    EXPECT_EQ(types.first(), MediaPacketHeader::kParameterSets);
    for (const auto& p : rig.recorder.sent) EXPECT_EQ(p.tag, 0);
    FakeVideoSink sink;
    for (const auto& p : rig.recorder.sent) sink.feed(p.data);
    ASSERT_EQ(sink.frames.size(), 6);
    EXPECT_TRUE(sink.frames.first().keyFrame);
    for (int i = 1; i < 6; ++i) EXPECT_FALSE(sink.frames[i].keyFrame) << i;
}

// Refused images never reach the encoder, so feed reports 0 for them and waits for nothing.
TEST(ScreenEncoder, AdmissionDropsImagesWhilePausedOrBackPressured) {
    SckRig rig;
    DataManage::sharedDataManage().curConnectDevice = std::make_shared<Device>();
    DataManage::sharedDataManage().curConnectDevice->mHostIp = "127.0.0.2";
    rig.source->startScreenCapture();
    EXPECT_EQ(rig.feed(2), 2);

    rig.source->setPauseResumeMark(true);
    EXPECT_EQ(rig.feed(3), 0);
    rig.source->setPauseResumeMark(false);
    EXPECT_EQ(rig.feed(1), 1);

    // A main receiver's socket with a packet waiting behind the one in progress.
    auto main = std::make_shared<VideoSocket>(nullptr);
    auto receiver = std::make_shared<Device>();
    receiver->mHostIp = "127.0.0.2";
    // Registered under a device with the same mHostIp as the current device, which is what makes
    // it the main receiver here.
    rig.socks.addVideoSock(main, receiver);
    main->writePacket(MediaPacketHeader::frame(257, QByteArray(10, 'x'), 0), 1);
    EXPECT_EQ(rig.feed(1), 1) << "only the write in progress: still admitted";
    // The first packet is still being written, so this one has to wait behind it, and that single
    // waiting packet is enough to stop admission.
    main->writePacket(MediaPacketHeader::frame(257, QByteArray(10, 'x'), 0), 2);
    EXPECT_EQ(rig.feed(5), 0);
    // Completing the first write moves the second into progress. Nothing waits behind it, so
    // images are admitted again.
    main->didWrite();  // drained
    EXPECT_EQ(rig.feed(1), 1);
    // The singleton outlives this test, so the device is removed to keep it from affecting others.
    DataManage::sharedDataManage().curConnectDevice.reset();
}

// Walks one source through partial, full, repeated and changed requests, then one that arrives
// while a further device is being cast to. The stop and start counters show which of them restart
// capture.
TEST(ScreenEncoder, EncoderChangeFitsRestartsOnceAndIsIgnoredWhileCastingToMore) {
    SckRig rig(ScreenSourceKind::Sck, {2880, 1800});
    // 2880x1800 has an aspect of 1.6, so the default bound of 1080 lines gives 1080 * 1.6 = 1728.
    EXPECT_EQ(rig.source->screenWidth, 1728);
    EXPECT_EQ(rig.source->screenHeight, 1080);
    rig.source->observeEncoderChange(kChangeEncoderAttributeRelated);
    rig.source->startScreenCapture();
    auto& center = NotificationCenter::defaultCenter();

    // Keys missing: only the key-frame fields are taken.
    center.post(kChangeEncoderAttributeRelated, QVariantMap{{"encoder_width", "1280"}, {"encoder_i_interval", "3000"}});
    EXPECT_EQ(rig.source->idr_interval, 3000);
    EXPECT_EQ(rig.source->stops, 0);

    // Width, height and frame rate together make a full request. The bit rate may be missing and
    // is then stored as 0.
    const QVariantMap ask{{"encoder_width", "1280"}, {"encoder_height", "720"}, {"encoder_fps", "30"}};
    center.post(kChangeEncoderAttributeRelated, ask);
    EXPECT_EQ(rig.source->screenWidth, 1152);
    EXPECT_EQ(rig.source->screenHeight, 720);
    EXPECT_EQ(rig.source->fps, 30);
    EXPECT_EQ(rig.source->bitrate, 0);
    EXPECT_EQ(rig.source->stops, 1);
    EXPECT_EQ(rig.source->starts, 1) << "the restart waits 50 ms";
    // Checks both sides of the delay: 49 ms after the stop nothing has started, and one more
    // millisecond triggers the restart.
    rig.clock.advance(49);
    EXPECT_EQ(rig.source->starts, 1);
    rig.clock.advance(1);
    EXPECT_EQ(rig.source->starts, 2);
    ASSERT_TRUE(rig.source->encoder());
    // The size is fixed when a session is created, so the new width proves that the encoder was
    // replaced.
    EXPECT_EQ(rig.source->encoder()->width(), 1152);

    center.post(kChangeEncoderAttributeRelated, ask);
    rig.clock.advance(100);
    EXPECT_EQ(rig.source->stops, 1) << "the same values restart nothing";

    // Size and frame rate stay as they were, so a different bit rate alone is enough to restart.
    QVariantMap withRate = ask;
    withRate["encoder_bitrate"] = "2000000";
    center.post(kChangeEncoderAttributeRelated, withRate);
    EXPECT_EQ(rig.source->bitrate, 2000000);
    EXPECT_EQ(rig.source->stops, 2);
    // Lets the pending restart finish, so the last check starts from a running capture.
    rig.clock.advance(50);

    auto further = std::make_shared<Device>();
    further->mHostIp = "10.0.0.8";
    // One entry in this list is enough for the source to ignore encoder requests completely,
    // including the key-frame request that needs no restart.
    rig.more.addDevice(further);
    center.post(kChangeEncoderAttributeRelated,
                QVariantMap{{"encoder_width", "640"}, {"encoder_height", "360"}, {"encoder_fps", "15"},
                            {"encoder_req_idr", "1"}});
    EXPECT_EQ(rig.source->screenWidth, 1152);
    EXPECT_EQ(rig.source->idr_req, 0) << "ignored altogether";
    EXPECT_EQ(rig.source->stops, 2);
}

// Sizes, rates and text outside the usable range are clamped rather than refused.
TEST(ScreenEncoder, HostileEncoderRequestsAreBroughtWithinBounds) {
    SckRig rig(ScreenSourceKind::Sck, {1920, 1080});
    rig.source->observeEncoderChange(kChangeEncoderAttributeRelated);
    rig.source->startScreenCapture();
    struct Case {
        QVariantMap ask;
        qint64 width, height, fps, bitrate;
    };
    // The rows run on one source, so each starts from the state the previous one left. Oversized
    // values end at the capture size, 60 fps and the 32-bit signed maximum. In the third row the
    // unreadable width also pulls the height down to 2, although 480 was asked for, because the
    // fit keeps the aspect ratio.
    const Case cases[] = {
        {{{"encoder_width", "99999999999"}, {"encoder_height", "99999999999"}, {"encoder_fps", "100000"},
          {"encoder_bitrate", "99999999999"}},
         1920, 1080, 60, 2147483647},
        {{{"encoder_width", "-640"}, {"encoder_height", "0"}, {"encoder_fps", "-3"}, {"encoder_bitrate", "-5"}},
         2, 2, 1, 0},
        {{{"encoder_width", "junk"}, {"encoder_height", "480"}, {"encoder_fps", "0"}}, 2, 2, 1, 0},
        {{{"encoder_width", "640"}, {"encoder_height", "360"}, {"encoder_fps", "25"}}, 640, 360, 25, 0},
    };
    for (const Case& c : cases) {
        NotificationCenter::defaultCenter().post(kChangeEncoderAttributeRelated, c.ask);
        // Covers the 50 ms restart delay, so the image below meets the restarted capture.
        rig.clock.advance(50);
        EXPECT_EQ(rig.source->screenWidth, c.width);
        EXPECT_EQ(rig.source->screenHeight, c.height);
        EXPECT_EQ(rig.source->fps, c.fps);
        EXPECT_EQ(rig.source->bitrate, c.bitrate);
        // Whatever was asked, capture goes on without a crash.
        rig.source->feed(0);
        QCoreApplication::processEvents();
    }
}

// Covers both states of the scramble setting: without a pair nothing is sent at all, and with one
// the frames go out as type 259 and can be restored by a receiver that has the same pair.
TEST(ScreenEncoder, ScrambledFramesNeedAConfiguredPair) {
    UserDefaults& defaults = UserDefaults::standard();
    defaults.removeObject(SafetyFrameScramble::kAddendsKey);
    defaults.removeObject(SafetyFrameScramble::kTableKey);
    auto current = std::make_shared<Device>();
    current->mHostIp = "127.0.0.9";
    current->dravekSafetyVer = true;
    // Must be set before the rig is built, because the source already carries the flag right after
    // construction.
    DataManage::sharedDataManage().curConnectDevice = current;

    {
        SckRig rig;
        ASSERT_TRUE(rig.source->dravekSafetyVer);
        rig.source->startScreenCapture();
        // Images go straight to the source here. Rig::feed would wait for an output for every
        // accepted image, and none is expected to arrive.
        for (int i = 0; i < 4; ++i) {
            rig.clock.advance(50);
            rig.source->feed(i);
        }
        QCoreApplication::processEvents();  // outputs are posted by the time encode returns
        EXPECT_TRUE(rig.recorder.sent.isEmpty()) << "nothing rather than unscrambled frames marked as scrambled";
    }

    const QString addends = "7 200 13 99 1 0 255 128 64 32 16 8 4 2 1 77";
    const QString table = "3 8 13 2 7 12 1 6 11 0 5 10 15 4 9 14";
    defaults.setString(SafetyFrameScramble::kAddendsKey, addends);
    defaults.setString(SafetyFrameScramble::kTableKey, table);
    {
        SckRig rig;
        rig.source->startScreenCapture();
        ASSERT_EQ(rig.feed(5), 5);
        const QList<quint16> types = rig.types();
        // The parameter set packet keeps its usual type; only the frame packets change from 257 to
        // 259.
        EXPECT_EQ(types, QList<quint16>({256, 259, 259, 259, 259, 259}));

        // A receiver that knows the pair undoes it and decodes the stream.
        const auto pair = SafetyFrameScramble::fromValues(addends, table);
        ASSERT_TRUE(pair);
        FakeVideoSink sink;
        // Captures pair by reference, so the pair has to live as long as the sink uses this
        // function.
        sink.setUnscrambler([&](const QByteArray& in) {
            // Starting from a copy leaves every byte after the first 16 as it is. Input shorter
            // than 16 bytes is returned unchanged.
            QByteArray out = in;
            if (in.size() < 16) return out;
            for (int i = 0; i < 16; ++i) {
                // The table gives the original position of byte i, and the addend is chosen by
                // that position, not by i. If table()[0] is 3 and addends()[3] is 99, a 50 at
                // in[0] becomes 50 - 99 = -49, stored as 207 at out[3].
                const int from = int(pair->table()[size_t(i)]);
                out[from] = char(uint8_t(in[i]) - pair->addends()[size_t(from)]);
            }
            return out;
        });
        rig.decodeAll(sink);
        EXPECT_EQ(sink.frames.size(), 5);
        EXPECT_EQ(sink.decodeErrors, 0);
    }
    // Stored defaults outlast the test, so the pair is removed again.
    defaults.removeObject(SafetyFrameScramble::kAddendsKey);
    defaults.removeObject(SafetyFrameScramble::kTableKey);
    DataManage::sharedDataManage().curConnectDevice.reset();
}

// A dropped payload leaves a gap that later frames might refer to, so the stream has to resume
// with parameter sets and a key frame.
TEST(ScreenEncoder, OversizedPayloadIsDroppedAndTheNextFrameIsAKeyFrame) {
    SckRig rig;
    rig.source->startScreenCapture();
    rig.feed(3);
    const int before = rig.recorder.sent.size();
    // One byte over the limit. The call below uses exactly the limit, which pins the boundary from
    // both sides.
    rig.source->sendBytes(MediaPacketHeader::kScreenFrame, QByteArray(MediaPacketHeader::kMaxPayloadLength + 1, 'x'));
    EXPECT_EQ(rig.recorder.sent.size(), before) << "receivers would refuse it";
    rig.source->sendBytes(MediaPacketHeader::kScreenFrame, QByteArray(MediaPacketHeader::kMaxPayloadLength, 'x'));
    EXPECT_EQ(rig.recorder.sent.size(), before + 1) << "the largest accepted payload goes out";
    // The filler is not real video and would upset the decoder. It would also count as a frame, so
    // the next feed would stop waiting before the real output arrived.
    rig.recorder.sent.removeLast();
    rig.feed(1, 50, 3);
    const QList<quint16> types = rig.types();
    ASSERT_EQ(types.size(), before + 2);
    EXPECT_EQ(types[before], MediaPacketHeader::kParameterSets);
    FakeVideoSink sink;
    rig.decodeAll(sink);
    ASSERT_EQ(sink.frames.size(), 4);
    EXPECT_TRUE(sink.frames.last().keyFrame);
}

// Output still on its way to the main thread when capture restarts belongs to a session with other
// parameter sets, so it must be discarded.
TEST(ScreenEncoder, OutputOfAReplacedSessionIsNotSent) {
    SckRig rig;
    rig.source->startScreenCapture();
    rig.clock.advance(50);
    // Uses the source directly because Rig::feed would wait for the output, and the output has to
    // stay undelivered until after the restart.
    ASSERT_TRUE(rig.source->feed(0));
    // Restarted before the main thread saw the first session's output.
    rig.source->stopScreenCapture(false);
    rig.source->startScreenCapture();
    rig.clock.advance(50);
    ASSERT_TRUE(rig.source->feed(1));
    waitUntil([&] { return rig.frameCount() >= 1; });
    // Gives a late output of the first session a chance to show up before the packets are counted.
    QCoreApplication::processEvents();
    const QList<quint16> types = rig.types();
    // Had the first session's output been sent as well, there would be four packets instead of
    // two.
    EXPECT_EQ(types, QList<quint16>({256, 257}));
    FakeVideoSink sink;
    rig.decodeAll(sink);
    ASSERT_EQ(sink.frames.size(), 1);
    EXPECT_TRUE(sink.frames.first().keyFrame);
}

// Checks the values a session is created with. A bit rate of 0 selects a default, and any other
// value in the table is passed on as the average.
TEST(ScreenEncoder, EncoderSettingsBySourceKindAndSize) {
    struct Case {
        ScreenSourceKind kind;
        QSize size;
        qint64 bitrate;
        qint32 expectedAverage;
        qint64 expectedLimit;
    };
    // In the Intel rows without a bit rate, height 1080 gives the lower average, while height 1920
    // doubles both the average and the data limit. The rows with a given bit rate keep the smaller
    // limit.
    const Case cases[] = {
        {ScreenSourceKind::Sck, {1920, 1080}, 0, 6710886, 1048576},
        {ScreenSourceKind::Sck, {1920, 1200}, 0, 6710886, 1048576},
        {ScreenSourceKind::Arm, {1664, 1080}, 0, 6710886, 1048576},
        {ScreenSourceKind::Sck, {1280, 720}, 2000000, 2000000, 1048576},
        // The display-stream source picks by picture height.
        {ScreenSourceKind::Intel, {1662, 1080}, 0, 3355443, 1048576},
        {ScreenSourceKind::Intel, {1080, 1920}, 0, 6710886, 2097152},
        {ScreenSourceKind::Intel, {1280, 720}, 4000000, 4000000, 1048576},
    };
    for (const Case& c : cases) {
        SckRig rig(c.kind);
        // The fields replace what the constructor fitted from the small default capture. They have
        // to be set before the start, when the session is created.
        rig.source->screenWidth = c.size.width();
        rig.source->screenHeight = c.size.height();
        rig.source->bitrate = c.bitrate;
        rig.source->fps = 25;
        rig.source->startScreenCapture();
        const auto session = rig.source->encoder();
        ASSERT_TRUE(session);
        EXPECT_EQ(session->width(), c.size.width());
        EXPECT_EQ(session->averageBitRate(), c.expectedAverage) << int(c.kind) << " " << c.size.height();
        EXPECT_EQ(session->dataRateLimitBytes(), c.expectedLimit) << int(c.kind) << " " << c.size.height();
        // The key-frame distance and the frame rate are the same for every kind and size in the
        // table.
        EXPECT_EQ(session->maxKeyFrameInterval(), 1440000);
        EXPECT_EQ(session->expectedFrameRate(), 25);
    }
}

// A QVariantHash is a different QVariant type from the QVariantMap used elsewhere, and both have
// to be read. Capture is never started, so this also shows that a request updates the fields
// without a running session.
TEST(ScreenEncoder, EncoderRequestMayComeAsAHash) {
    SckRig rig(ScreenSourceKind::Sck, {1920, 1080});
    rig.source->observeEncoderChange(kChangeEncoderAttributeRelated);
    NotificationCenter::defaultCenter().post(
        kChangeEncoderAttributeRelated,
        QVariantHash{{"encoder_width", "1280"}, {"encoder_height", "720"}, {"encoder_fps", "24"}});
    EXPECT_EQ(rig.source->screenWidth, 1280);
    EXPECT_EQ(rig.source->fps, 24);
}
