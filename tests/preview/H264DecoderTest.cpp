/*
 * Drives a real H264Decoder with a short encoded clip and checks which pictures come out, when a
 * session exists and what the first-frame watchdog reports. Payloads enter through feed() with a
 * sender address. Decoded pictures leave by two routes: the observer, which has run by the time
 * feed() returns, and the delegate, reached later from the main thread's event loop through a
 * one-slot mailbox. Tests can therefore read observedNow() at once but must wait or process events
 * before they read the window. The watchdog tests replace real time with a FakeClock, and the last
 * test exercises the mailbox alone.
 */
#include "H264Clip.h"

#include "../cast/CastTestSupport.h"
#include "core/DataManage.h"
#include "platform/fake/FakeClock.h"
#include "preview/H264Decoder.h"
#include "preview/LatestFrameMailbox.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

const QString kReceiver = QStringLiteral("127.0.0.2");
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Built on first use and then shared by the tests. The language guards the initialisation of a
// local static, which matters because two feeder threads may ask for the clip at once. Payload 0
// holds the parameter sets, so payload n carries picture n.
const h264clip::Clip& clip() {
    static const h264clip::Clip c =
        h264clip::make(kWidth, kHeight, 12, [](int i) { return casttest::makeFrame(kWidth, kHeight, i); });
    return c;
}

// Records calls in order and has no lock of its own, because the decoder calls its delegate on the
// main thread.
struct DecoderWindow : H264DecoderDelegate {
    QList<DecodedPicture> pictures;
    int exits = 0;
    QList<qint64> results;
    void h264Decoder(const DecodedPicture& picture) override { pictures.append(picture); }
    void exitPreview() override { ++exits; }
    void detectFirstFrameResult(qint64 result) override { results.append(result); }
};

class H264DecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto device = std::make_shared<Device>();
        // The decoder filters payloads by this address, so it must equal the default sender of
        // feed().
        device->mHostIp = kReceiver;
        DataManage::sharedDataManage().curConnectDevice = device;
        decoder.setDelegate(&window);
        // The observer runs on whichever thread is feeding, hence the mutex. Storing a checksum
        // means that nothing here depends on the picture's memory after the callback returns.
        decoder.setPictureObserver([this](const DecodedPicture& p) {
            std::lock_guard lock(mutex);
            observed.append(h264clip::checksum(p));
        });
    }
    void TearDown() override {
        // Members are destroyed in reverse order, so window dies before decoder. Clearing the
        // delegate keeps the decoder from holding a pointer to a dead window.
        decoder.setDelegate(nullptr);
        DataManage::sharedDataManage().curConnectDevice.reset();
    }
    void feed(const h264clip::Payload& p, const QString& from = kReceiver) {
        // The decoder is told the kind of payload by a flag: 0 for parameter sets, 1 for the rest.
        decoder.decodeFrameData(reinterpret_cast<const uint8_t*>(p.data.constData()), int(p.data.size()),
                                p.type == int(MediaPacketHeader::kParameterSets) ? 0 : 1, from);
    }
    void feedAll(const h264clip::Clip& c, const QString& from = kReceiver) {
        for (const auto& p : c.payloads) feed(p, from);
    }
    QList<QByteArray> observedNow() {
        std::lock_guard lock(mutex);
        return observed;
    }

    H264Decoder decoder;
    DecoderWindow window;
    std::mutex mutex;
    QList<QByteArray> observed;
};

TEST_F(H264DecoderTest, PicturesMatchLibavcodecAfterTheFiveDiscarded) {
    const auto& c = clip();
    ASSERT_EQ(c.pictures, 12);
    ASSERT_EQ(c.payloads.first().type, 256);
    const QList<QByteArray> reference = h264clip::referenceDecode(c);
    ASSERT_EQ(reference.size(), 12);

    feedAll(c);
    // Each picture came out of the packet that carried it (low delay), minus the first five.
    EXPECT_EQ(observedNow(), reference.mid(H264Decoder::kDiscardAfterParameterSets));
    EXPECT_EQ(decoder.sessionsMade(), 1);
    // The window gets the newest picture on the main thread.
    ASSERT_TRUE(waitUntil([&] { return !window.pictures.isEmpty(); }));
    EXPECT_EQ(h264clip::checksum(window.pictures.last()), reference.last());
    EXPECT_EQ(window.pictures.last().width, kWidth);
    EXPECT_EQ(window.pictures.last().height, kHeight);
    const QImage image = window.pictures.last().toImage();
    EXPECT_EQ(image.size(), QSize(kWidth, kHeight));
}

TEST_F(H264DecoderTest, TheSixthPictureAfterParameterSetsIsTheFirstShown) {
    const auto& c = clip();
    for (int i = 0; i < 6; ++i) feed(c.payloads[i]);  // parameter sets and five pictures
    EXPECT_TRUE(observedNow().isEmpty());
    // The count is set to 5 by the parameter sets and reaches 0 after five pictures, so payload 6
    // is the first whose picture gets through.
    EXPECT_EQ(decoder.discardCount(), 0);
    feed(c.payloads[6]);
    EXPECT_EQ(observedNow().size(), 1);
}

TEST_F(H264DecoderTest, ASlowWindowGetsOnlyTheNewestPicture) {
    // No event loop runs while the whole clip decodes: the pictures wait in the one slot.
    feedAll(clip());
    // 12 pictures less 5 discarded leaves 7. The first fills the empty slot and the other 6 each
    // replace a picture nobody has taken yet.
    ASSERT_EQ(observedNow().size(), 7);
    EXPECT_EQ(decoder.mailbox().replacedCount(), 6u);
    QCoreApplication::processEvents();
    ASSERT_EQ(window.pictures.size(), 1);
    EXPECT_EQ(h264clip::checksum(window.pictures.first()), observedNow().last());
    // Sequence numbers count the pictures that passed the discard, so the last one is 7 and not
    // 12.
    EXPECT_EQ(window.pictures.first().sequence, 7u);
    EXPECT_TRUE(decoder.mailbox().isEmpty());
}

TEST_F(H264DecoderTest, PayloadsFromAnotherAddressAreDropped) {
    feedAll(clip(), QStringLiteral("127.0.0.3"));
    EXPECT_TRUE(observedNow().isEmpty());
    // The sender is checked before anything else takes effect: even the parameter sets leave no
    // session and no discard count behind.
    EXPECT_FALSE(decoder.hasSession());
    EXPECT_EQ(decoder.discardCount(), 0);
}

TEST_F(H264DecoderTest, TheReceiverServiceNamesTheReceiverWhosePayloadsAreTaken) {
    const QString other = QStringLiteral("127.0.0.5");
    // An address set here takes precedence over the device's mHostIp, so payloads from kReceiver,
    // accepted by default, are now refused.
    decoder.setCurrentReceiverAddress(other);
    feedAll(clip(), kReceiver);
    EXPECT_TRUE(observedNow().isEmpty());
    feedAll(clip(), other);
    EXPECT_EQ(observedNow().size(), 7);
    decoder.setCurrentReceiverAddress(QString());
    feedAll(clip(), other);
    EXPECT_EQ(observedNow().size(), 7);
}

TEST_F(H264DecoderTest, FramesWithoutParameterSetsDecodeNothing) {
    const auto& c = clip();
    for (int i = 1; i < c.payloads.size(); ++i) feed(c.payloads[i]);
    EXPECT_TRUE(observedNow().isEmpty());
    EXPECT_FALSE(decoder.hasSession());
}

TEST_F(H264DecoderTest, NewParameterSetsRemakeTheSessionOnceAndRestartTheDiscard) {
    const auto& c = clip();
    feedAll(c);
    ASSERT_EQ(decoder.sessionsMade(), 1);
    // The same parameter sets twice in a row put the discard count back to 5 but lead to one new
    // session, which is why sessionsMade() ends at 2 and not 3.
    feed(c.payloads[0]);
    feed(c.payloads[0]);
    EXPECT_EQ(decoder.discardCount(), 5);
    const int before = int(observedNow().size());
    for (int i = 1; i < c.payloads.size(); ++i) feed(c.payloads[i]);
    EXPECT_EQ(decoder.sessionsMade(), 2);
    EXPECT_EQ(observedNow().size() - before, 12 - 5);
}

TEST_F(H264DecoderTest, DestroyEndsTheSessionAndTheNextParameterSetsMakeANewOne) {
    decoder.destroy();  // without a session: nothing
    feedAll(clip());
    EXPECT_TRUE(decoder.hasSession());
    decoder.destroy();
    decoder.destroy();
    EXPECT_FALSE(decoder.hasSession());
    const int before = int(observedNow().size());
    // Frames after destroy decode nothing until parameter sets arrive.
    feed(clip().payloads[5]);
    EXPECT_EQ(observedNow().size(), before);
    feedAll(clip());
    EXPECT_TRUE(decoder.hasSession());
    EXPECT_EQ(observedNow().size() - before, 7);
}

TEST_F(H264DecoderTest, TwoFeedersAndDestroyNeverMeetInTheDecoder) {
    // The mirror stream thread and the reverse-cast queue feed at once while the window destroys
    // the session: one lock keeps them apart (ASan and the session checks would see a clash).
    std::atomic<bool> go{true};
    auto feeder = [&] {
        for (int round = 0; round < 4 && go; ++round) feedAll(clip());
    };
    std::thread a(feeder), b(feeder);
    for (int i = 0; i < 50; ++i) {
        decoder.destroy();
        std::this_thread::yield();
    }
    a.join();
    b.join();
    for (const QByteArray& sum : observedNow()) EXPECT_EQ(sum.size(), 32);
    // The destroys may have met every parameter set of the race; a whole clip after it shows
    // the decoder came out of it whole.
    const qsizetype before = observedNow().size();
    // The clip begins with parameter sets, so its result does not depend on the state the race
    // left. Cutting the list at the earlier size isolates these 7 pictures.
    feedAll(clip());
    EXPECT_EQ(observedNow().mid(before), h264clip::referenceDecode(clip()).mid(H264Decoder::kDiscardAfterParameterSets));
}

TEST_F(H264DecoderTest, ExitPreviewReachesTheDelegateOnTheMainThread) {
    // The thread has ended and exits is still 0: the call waits in the main thread's queue until
    // waitUntil lets events run.
    std::thread([&] { decoder.exitPreviewForAbnormalBySelf(); }).join();
    EXPECT_EQ(window.exits, 0);
    ASSERT_TRUE(waitUntil([&] { return window.exits == 1; }));
    decoder.setDelegate(nullptr);
    decoder.exitPreviewForAbnormalBySelf();
    QCoreApplication::processEvents();
    EXPECT_EQ(window.exits, 1);
}

struct WatchdogCase {
    const char* name;
    bool safety;
    qint64 tick;
};

TEST_F(H264DecoderTest, WatchdogReportsTwiceThenGivesUp) {
    // The device's dravekSafetyVer selects the tick: 4000 ms when false, 6000 ms when true.
    for (const WatchdogCase& c : {WatchdogCase{"plain receiver", false, 4000}, WatchdogCase{"safe mode", true, 6000}}) {
        FakeClock clock;
        clock.install();
        DataManage::sharedDataManage().curConnectDevice->dravekSafetyVer = c.safety;
        window.results.clear();
        decoder.startDetectFirstFrame();
        // Stopping 1 ms short of the tick and then adding that 1 ms pins the boundary exactly.
        clock.advance(c.tick - 1);
        EXPECT_TRUE(window.results.isEmpty()) << c.name;
        clock.advance(1);
        EXPECT_EQ(window.results, QList<qint64>{1}) << c.name;
        clock.advance(c.tick);
        EXPECT_EQ(window.results, (QList<qint64>{1, 2})) << c.name;
        clock.advance(c.tick);
        EXPECT_EQ(window.results, (QList<qint64>{1, 2, -1})) << c.name;
        EXPECT_FALSE(decoder.isDetectingFirstFrame()) << c.name;
        // After -1 the watchdog has stopped itself, so three more ticks add nothing.
        clock.advance(c.tick * 3);
        EXPECT_EQ(window.results.size(), 3) << c.name;
    }
}

TEST_F(H264DecoderTest, WatchdogReportsZeroOnceParameterSetsArrived) {
    FakeClock clock;
    clock.install();
    decoder.startDetectFirstFrame();
    clock.advance(1000);
    feed(clip().payloads[0]);
    // 1000 + 3000 reaches the first tick at 4000 ms. The arrival is noticed at the tick, where 0
    // is reported and detection ends.
    clock.advance(3000);
    EXPECT_EQ(window.results, QList<qint64>{0});
    EXPECT_FALSE(decoder.isDetectingFirstFrame());

    // Stopped: no more results; parameter sets before a restart do not count for it.
    window.results.clear();
    decoder.startDetectFirstFrame();
    decoder.stopDetectFirstFrame();
    clock.advance(20000);
    EXPECT_TRUE(window.results.isEmpty());
}

TEST_F(H264DecoderTest, WatchdogWithoutCurrentReceiverUsesTheShortTick) {
    FakeClock clock;
    clock.install();
    DataManage::sharedDataManage().curConnectDevice.reset();
    decoder.startDetectFirstFrame();
    clock.advance(4000);
    EXPECT_EQ(window.results, QList<qint64>{1});
    decoder.stopDetectFirstFrame();
}

TEST(LatestFrameMailbox, KeepsOnlyTheNewestAndWakesOncePerEmptySlot) {
    LatestFrameMailbox<int> box;
    // put() returns true when the slot was empty, the one case in which the consumer has to be
    // woken. Puts 2 and 3 overwrite a waiting value, so they return false and count as 2
    // replacements.
    EXPECT_TRUE(box.put(1));
    EXPECT_FALSE(box.put(2));
    EXPECT_FALSE(box.put(3));
    EXPECT_EQ(box.replacedCount(), 2u);
    EXPECT_EQ(box.take(), 3);
    EXPECT_FALSE(box.take().has_value());
    EXPECT_TRUE(box.put(4));
    box.clear();
    EXPECT_TRUE(box.isEmpty());
}

}  // namespace
