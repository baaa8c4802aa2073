/*
 * Checks the way from received H.264 payloads to the virtual camera by feeding encoded clips to
 * the decoder and comparing its pictures with what libavcodec alone makes of them. The fixture
 * watches two points: a picture is recorded as it is decoded, before the feeding call returns, and
 * again when it is handed off, which needs the main thread's event loop to run. Tests that want
 * each picture handed off therefore process events after each payload. A clip's first payload
 * holds the parameter sets and has to go in before its pictures.
 */
#include "../cast/CastTestSupport.h"
#include "../preview/H264Clip.h"

#include "byom/BYOMCameraDecoder.h"
#include "byom/QVCamExModel.h"
#include "byom/QVDALMachServer.h"
#include "peers/FakeVirtualCamClient.h"
#include "platform/FreshStart.h"
#include "platform/fake/FakeVirtualCamera.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace {

const QString kReceiver = QStringLiteral("127.0.0.2");

h264clip::Clip makeClip(int width, int height, int frames, int keyEvery = 0) {
    return h264clip::make(width, height, frames, [=](int i) { return casttest::makeFrame(width, height, i); }, keyEvery);
}

// The clip is made on first use and then shared by the tests, so it is const; a test that wants to
// damage payloads works on a copy.
const h264clip::Clip& smallClip() {
    static const h264clip::Clip c = makeClip(320, 240, 10);
    return c;
}

// The luma planes libavcodec alone decodes from the clip (tightly packed), in order.
QList<QByteArray> referenceLuma(const h264clip::Clip& clip, int* width, int* height) {
    // Rows are copied one at a time because linesize can be larger than the visible width. Without
    // the padding, pixel (x, y) is found at y * width + x, which the scaling test depends on. The
    // size returned is that of the last picture.
    QList<QByteArray> planes;
    h264clip::referenceDecodeFrames(clip, [&](const AVFrame* frame) {
        QByteArray y;
        for (int row = 0; row < frame->height; ++row)
            y.append(reinterpret_cast<const char*>(frame->data[0] + qsizetype(row) * frame->linesize[0]), frame->width);
        *width = frame->width;
        *height = frame->height;
        planes.append(y);
    });
    return planes;
}

// Holds copies taken inside the observer, so comparing later doesn't depend on the decoder's
// picture buffers.
struct Seen {
    int width = 0;
    int height = 0;
    QByteArray checksum;
    QByteArray luma;  // packed Y plane
};

class CameraDecoderTest : public ::testing::Test {
protected:
    // The fake camera system is made current before the model and decoder exist, so neither can
    // reach a real device. The decoder gets no socket server here; the test with both feeders
    // builds its own.
    void SetUp() override {
        VirtualCameraSystem::setCurrent(&camera);
        camera.addDevice({{7, QString::fromUtf8(kVirtualCameraLabel), QStringLiteral("platform:v4l2loopback-006")}, {1}});
        model = std::make_shared<QVCamExModel>();
        decoder = std::make_unique<BYOMCameraDecoder>(model, nullptr);
        decoder->setCurrentReceiverAddress(kReceiver);
        decoder->setPictureObserver([this](const CameraPicture& p) {
            Seen s;
            s.width = p.width;
            s.height = p.height;
            s.checksum = h264clip::checksum(p.planes, p.strides, p.width, p.height);
            for (int row = 0; row < p.height; ++row)
                s.luma.append(reinterpret_cast<const char*>(p.planes[0] + qsizetype(row) * p.strides[0]), p.width);
            // The checksum and the row copies are finished before the lock is taken, so it is held
            // only for the append.
            std::lock_guard lock(mutex);
            seen.append(s);
        });
        decoder->setHandOffObserver([this](const CameraPicture& p) { handedOff.append(p); });
    }
    // The decoder has to go here and not with the members: its observers write to the mutex and
    // lists declared after it, which would be destroyed first.
    void TearDown() override {
        decoder.reset();
        model.reset();
    }
    void feed(const h264clip::Payload& p, const QString& from = kReceiver) {
        // The third argument tells the decoder what the payload is: 0 for parameter sets, 1 for
        // anything else.
        decoder->decodeFrameData(reinterpret_cast<const uint8_t*>(p.data.constData()), int(p.data.size()),
                                 p.type == int(MediaPacketHeader::kParameterSets) ? 0 : 1, from);
    }
    void feedAll(const h264clip::Clip& c, const QString& from = kReceiver) {
        for (const auto& p : c.payloads) feed(p, from);
    }
    int seenCount() {
        std::lock_guard lock(mutex);
        return int(seen.size());
    }
    // Returns a copy made under the lock, so a test can walk through the pictures without holding
    // it.
    QList<Seen> seenNow() {
        std::lock_guard lock(mutex);
        return seen;
    }

    FakeVirtualCameraSystem camera;
    std::shared_ptr<QVCamExModel> model;
    std::unique_ptr<BYOMCameraDecoder> decoder;
    // Guards only the list of decoded pictures. The hand-off list needs no lock, as it is filled
    // while the test itself processes events.
    std::mutex mutex;
    QList<Seen> seen;
    QList<CameraPicture> handedOff;
};

TEST_F(CameraDecoderTest, ACameraSizedClipDecodesToTheSamePicturesAsLibavcodec) {
    // The clip already has the camera's size, so no scaling alters the pixels and the checksums
    // can be compared exactly.
    const h264clip::Clip c = makeClip(CameraPicture::kDefaultWidth, CameraPicture::kDefaultHeight, 6);
    ASSERT_EQ(c.pictures, 6);
    const QList<QByteArray> reference = h264clip::referenceDecode(c);
    ASSERT_EQ(reference.size(), 6);
    feedAll(c);
    // Every picture, from the one right after the parameter sets on (none discarded).
    QList<QByteArray> sums;
    for (const Seen& s : seenNow()) {
        EXPECT_EQ(s.width, 1280);
        EXPECT_EQ(s.height, 720);
        sums.append(s.checksum);
    }
    // Comparing whole lists checks number, order and content of the pictures at once.
    EXPECT_EQ(sums, reference);
    EXPECT_EQ(decoder->sessionsMade(), 1);
}

TEST_F(CameraDecoderTest, ASmallerStreamIsScaledToTheCameraSize) {
    int w = 0, h = 0;
    const QList<QByteArray> reference = referenceLuma(smallClip(), &w, &h);
    ASSERT_EQ(reference.size(), 10);
    ASSERT_EQ(w, 320);
    feedAll(smallClip());
    const QList<Seen> pictures = seenNow();
    ASSERT_EQ(pictures.size(), 10);
    for (int i = 0; i < pictures.size(); ++i) {
        const Seen& s = pictures[i];
        ASSERT_EQ(s.width, 1280);
        ASSERT_EQ(s.height, 720);
        // Each camera pixel is close to the source pixel it was scaled from (4x horizontally, 3x
        // vertically); a wrong plane, stride or crop shows as a large difference.
        double diff = 0;
        // Rows step by 7 and columns by 5, which samples 103 rows of 256 pixels, 26368 in all,
        // instead of all 921600.
        int n = 0;
        for (int y = 1; y < 720; y += 7) {
            for (int x = 2; x < 1280; x += 5) {
                // Integer division finds the source pixel: camera pixel (642, 358) maps to 160
                // across and 119 down. The two factors differ because the 4:3 picture is stretched
                // to fill 16:9.
                const int sx = x * 320 / 1280, sy = y * 240 / 720;
                // The bytes go through uint8_t because char may be signed; a luma of 200 would
                // otherwise read as -56.
                diff += std::abs(int(uint8_t(s.luma[y * 1280 + x])) - int(uint8_t(reference[i][sy * 320 + sx])));
                ++n;
            }
        }
        EXPECT_LT(diff / n, 6.0) << "picture " << i;
    }
}

TEST_F(CameraDecoderTest, PicturesBeforeAnyParameterSetsGiveNothing) {
    const auto& c = smallClip();
    // Starting at 1 leaves out the parameter sets, so even the key frame can't open a session.
    for (int i = 1; i < c.payloads.size(); ++i) feed(c.payloads[i]);
    EXPECT_EQ(seenCount(), 0);
    EXPECT_FALSE(decoder->hasSession());
    // The parameter sets and the key frame after them: decoding starts there.
    feedAll(c);
    EXPECT_EQ(seenCount(), 10);
}

TEST_F(CameraDecoderTest, ANewSizeRebuildsTheDecoder) {
    feedAll(smallClip());
    ASSERT_EQ(decoder->sessionsMade(), 1);
    const h264clip::Clip wider = makeClip(640, 360, 4);
    feedAll(wider);
    EXPECT_EQ(decoder->sessionsMade(), 2);
    const QList<Seen> pictures = seenNow();
    // Ten pictures of the first size and four of the second: the change of size loses none on
    // either side.
    ASSERT_EQ(pictures.size(), 14);
    for (const Seen& s : pictures) {
        EXPECT_EQ(s.width, 1280);
        EXPECT_EQ(s.height, 720);
    }
}

TEST_F(CameraDecoderTest, ACorruptedUnitIsDroppedAndTheNextDecodes) {
    const h264clip::Clip c = makeClip(320, 240, 5);
    QList<h264clip::Payload> payloads = c.payloads;
    int broken = -1;
    for (int i = 0, frames = 0; i < payloads.size(); ++i) {
        if (payloads[i].type != int(MediaPacketHeader::kScreenFrame)) continue;
        // The second picture is the one damaged, so the decoder is already running and has given
        // one picture when the bad unit arrives.
        if (++frames == 2) {
            // Start code, the slice's header byte, then nothing a slice can be read from.
            QByteArray& d = payloads[i].data;
            // The length is passed explicitly because the start code contains zero bytes. If none
            // is found, indexOf gives -1 and the sum is 2, which the next check catches; a start
            // code at offset 1 gives 4, the position of the header byte.
            const int at = int(d.indexOf(QByteArray("\x00\x00\x01", 3))) + 3;
            ASSERT_GT(at, 2);
            // Keeping the header byte means the unit still announces itself as a slice and fails
            // only when its contents are read.
            d = d.left(at + 1) + QByteArray(3, char(0xff));
            broken = i;
            break;
        }
    }
    ASSERT_GT(broken, 0);
    for (int i = 0; i < broken; ++i) feed(payloads[i]);
    const int before = seenCount();
    ASSERT_EQ(before, 1);
    feed(payloads[broken]);
    EXPECT_EQ(seenCount(), before);
    for (int i = broken + 1; i < payloads.size(); ++i) feed(payloads[i]);
    // The session goes on: the pictures after the broken one come out one each.
    EXPECT_EQ(seenCount(), 4);
    EXPECT_EQ(decoder->sessionsMade(), 1);
}

TEST_F(CameraDecoderTest, PayloadsFromAnotherSenderAreDropped) {
    feedAll(smallClip(), QStringLiteral("127.0.0.3"));
    EXPECT_EQ(seenCount(), 0);
    EXPECT_FALSE(decoder->hasSession());
    // Every payload counts as dropped, the parameter sets included, so the total is the number of
    // payloads and not of pictures.
    EXPECT_EQ(decoder->foreignPayloadsDropped(), smallClip().payloads.size());
    // No receiver named: nobody's payloads are taken.
    decoder->setCurrentReceiverAddress(QString());
    feedAll(smallClip(), kReceiver);
    EXPECT_EQ(seenCount(), 0);
    decoder->setCurrentReceiverAddress(kReceiver);
    feedAll(smallClip(), kReceiver);
    EXPECT_EQ(seenCount(), 10);
}

TEST_F(CameraDecoderTest, AnAnnouncedSizeAboveTheCapIsNotDecoded) {
    const h264clip::Clip huge = makeClip(1920, 1200, 2);
    // Makes sure the clip really holds pictures; otherwise seeing none later would prove nothing.
    ASSERT_EQ(huge.pictures, 2);
    // The size multiplies out to 2304000 pixels. If the cap were raised past that, this stops the
    // test from checking a stream that is allowed.
    ASSERT_GT(1920 * 1200, BYOMCameraDecoder::kMaxPixels);
    feedAll(huge);
    EXPECT_EQ(seenCount(), 0);
    // A stream within the cap decodes again afterwards.
    feedAll(smallClip());
    EXPECT_EQ(seenCount(), 10);
}

TEST_F(CameraDecoderTest, OnlyTheNewestPictureWaitsForTheMainThread) {
    feedAll(smallClip());
    ASSERT_EQ(seenCount(), 10);
    // No events were processed while feeding, so each new picture replaced the one still waiting:
    // ten decoded, nine replaced, one left to hand off.
    EXPECT_EQ(decoder->coalescedCount(), 9u);
    QCoreApplication::processEvents();
    ASSERT_EQ(handedOff.size(), 1);
    EXPECT_EQ(h264clip::checksum(handedOff[0].planes, handedOff[0].strides, 1280, 720), seenNow().last().checksum);
}

TEST_F(CameraDecoderTest, PresentationTimesCountOnInThirtiethsAcrossStartAndStop) {
    decoder->setupCamPack();
    ASSERT_TRUE(model->isAlreadySetupModel());
    const auto& c = smallClip();
    // Processing events after each payload hands its picture off before the next can replace it,
    // which the count of ten below requires.
    auto feedAndDeliver = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            feed(c.payloads[i]);
            QCoreApplication::processEvents();
        }
    };
    feedAndDeliver(0, 4);  // parameter sets and three pictures
    decoder->teardownCamPack();
    EXPECT_FALSE(model->isAlreadySetupModel());
    // Two pictures arrive while the camera is off. They are still decoded, handed off and
    // numbered, so the count has no gap when the camera returns.
    feedAndDeliver(4, 6);
    decoder->setupCamPack();
    feedAndDeliver(6, int(c.payloads.size()));
    ASSERT_EQ(handedOff.size(), 10);
    // The counter belongs to the process and earlier tests may have moved it, so the checks are
    // relative to the first value. Starting from 1, the times would run from 1/30 to 10/30 of a
    // second.
    const quint64 first = handedOff[0].frameCounter;
    EXPECT_GE(first, 1u);
    for (int i = 0; i < handedOff.size(); ++i) {
        EXPECT_EQ(handedOff[i].frameCounter, first + quint64(i));
        EXPECT_DOUBLE_EQ(handedOff[i].presentationSeconds(), double(first + quint64(i)) / 30.0);
    }
    EXPECT_EQ(BYOMCameraDecoder::peekFrameCounter(), first + 10);
    // Only while the camera was on, and one at a time: the fake device never reported taking one.
    EXPECT_EQ(camera.enqueued().size(), 2u);
}

// The frame counter is the process's: after a fresh start the next picture is the first again.
TEST_F(CameraDecoderTest, AFreshStartCountsPicturesFromOneAgain) {
    decoder->setupCamPack();
    for (int i = 0; i < 4; ++i) {  // parameter sets and three pictures
        feed(smallClip().payloads[i]);
        QCoreApplication::processEvents();
    }
    ASSERT_FALSE(handedOff.isEmpty());
    ASSERT_GT(BYOMCameraDecoder::peekFrameCounter(), 1u);
    // The decoder is destroyed before the reset, so no picture of its can move the counter
    // afterwards.
    decoder.reset();
    FreshStart::resetAll();
    EXPECT_EQ(BYOMCameraDecoder::peekFrameCounter(), 1u);
}

TEST_F(CameraDecoderTest, TheDeviceGetsEachPictureItTakes) {
    decoder->setupCamPack();
    const auto& c = smallClip();
    for (const auto& p : c.payloads) {
        feed(p);
        QCoreApplication::processEvents();
        // Reports that the device has taken its picture. Without this the next one would not be
        // enqueued, and the count would stay at one instead of ten.
        camera.fireAltered();
    }
    const auto frames = camera.enqueued();
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_EQ(frames.back().width, 1280);
    EXPECT_EQ(frames.back().height, 720);
    const uint8_t* planes[3] = {frames.back().planes[0], frames.back().planes[1], frames.back().planes[2]};
    EXPECT_EQ(h264clip::checksum(planes, frames.back().strides, 1280, 720), seenNow().last().checksum);
    decoder->teardownCamPack();
    EXPECT_EQ(camera.runningStreams(), 0);
}

TEST_F(CameraDecoderTest, BothFeedersGetThePicturesWhileTheCameraIsOn) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto server = std::make_shared<QVDALMachServer>(dir.filePath(QStringLiteral("camera.sock")));
    // This replaces the fixture's decoder, so the receiver and the hand-off observer have to be
    // set again. No picture observer is set, and the test reads only handed-off pictures.
    decoder = std::make_unique<BYOMCameraDecoder>(model, server);
    decoder->setCurrentReceiverAddress(kReceiver);
    decoder->setHandOffObserver([this](const CameraPicture& p) { handedOff.append(p); });
    decoder->setupCamPack();
    ASSERT_TRUE(server->isRunning());
    FakeVirtualCamClient client;
    ASSERT_TRUE(client.connectTo(server->socketPath()));
    ASSERT_TRUE(client.registerClient());
    client.startReading();
    // Registration reaches the server asynchronously; feeding before it is counted could lose the
    // first picture for this client.
    ASSERT_TRUE(waitUntil([&] { return server->clientCount() == 1; }));

    const auto& c = smallClip();
    auto deliver = [&](int i) {
        feed(c.payloads[i]);
        QCoreApplication::processEvents();
    };
    deliver(0);
    deliver(1);
    ASSERT_EQ(handedOff.size(), 1);
    ASSERT_TRUE(client.waitForMessages(1));
    EXPECT_EQ(camera.enqueued().size(), 1u);
    const auto first = client.pictures().at(0);
    EXPECT_EQ(first.picture.width, 1280u);
    EXPECT_EQ(first.picture.height, 720u);
    EXPECT_EQ(first.picture.fpsNumerator, 20u);
    EXPECT_EQ(first.picture.fpsDenominator, 20u);
    // The client receives pixels without row padding, so the handed-off picture is packed the same
    // way before the two are compared.
    QByteArray packed(qsizetype(handedOff[0].packedSize()), Qt::Uninitialized);
    ASSERT_TRUE(handedOff[0].copyPacked(reinterpret_cast<uint8_t*>(packed.data())));
    EXPECT_EQ(first.pixels, packed);

    // Switched off: the clients hear stop and get no picture until the camera is on again.
    decoder->teardownCamPack();
    deliver(2);
    deliver(3);
    decoder->setupCamPack();
    deliver(4);
    // Payloads 1 to 4 each gave a picture, the two decoded while the camera was off included; only
    // the last of them is expected at the client.
    ASSERT_EQ(handedOff.size(), 4);
    QByteArray last(qsizetype(handedOff[3].packedSize()), Qt::Uninitialized);
    ASSERT_TRUE(handedOff[3].copyPacked(reinterpret_cast<uint8_t*>(last.data())));
    ASSERT_TRUE(waitUntil([&] {
        const auto pictures = client.pictures();
        return !pictures.empty() && pictures.back().pixels == last;
    }));
    // Nothing came between the stop and the picture of the camera's second start.
    std::vector<uint32_t> ids;
    for (const auto& m : client.messages()) ids.push_back(m.msgid);
    // Message 2 carries a picture and 3 is the stop. Exactly three messages show that neither
    // picture from the off period was sent.
    EXPECT_EQ(ids, (std::vector<uint32_t>{2, 3, 2}));
    EXPECT_GT(client.pictures().at(1).picture.timestamp, first.picture.timestamp);
}

}  // namespace
