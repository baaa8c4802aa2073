/*
 * Feeds generated pictures to EncoderSession and judges the result from outside, either by
 * decoding its output with FakeVideoSink or by comparing converted planes byte for byte. Samples
 * reach a Collector later, on the main thread, so the tests wait for them before they look or go
 * on. decode() then turns the collected samples into framed packets for the sink. The
 * partial-conversion tests build on sessionAfterFirst(), which leaves a session with a known first
 * image; the second image's series, sequence, size and changed rectangles then decide how much of
 * the planes is redone, and the decoded colours show which it was.
 */
#include "CastTestSupport.h"
#include "cast/H264Packet.h"
#include "cast/MediaPacketHeader.h"
#include "peers/FakeVideoSink.h"
#include "support/EncoderSession.h"
#include "support/TestSupport.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace casttest;

namespace {

// Samples are kept in order of delivery and drops are counted apart, so a lost image shows up as a
// drop and not merely as a short list.
struct Collector : EncoderSessionDelegate {
    QList<EncodedSample> samples;
    int drops = 0;
    void encoderSessionDidEncodeSample(EncoderSession*, const EncodedSample& s) override { samples << s; }
    void encoderSessionDidDropSample(EncoderSession*, const EncodedSample&) override { ++drops; }
};

// Frames samples as a source does and decodes them independently.
void decode(const QList<EncodedSample>& samples, FakeVideoSink& sink) {
    // The parameter sets are taken from the first sample and sent once, ahead of it. The list must
    // therefore hold one session's output from its beginning; an empty list feeds nothing.
    for (int i = 0; i < samples.size(); ++i) {
        if (i == 0) {
            H264Packet sets;
            sets.packetizeSPS_PPS(samples[i]);
            sink.feed(MediaPacketHeader::frame(MediaPacketHeader::kParameterSets, sets.data, 0));
        }
        sink.feed(MediaPacketHeader::frame(MediaPacketHeader::kScreenFrame, H264Packet(samples[i]).data, 0));
    }
}

}  // namespace

TEST(EncoderSession, RefusesSizesAndCodecsItCannotEncode) {
    struct Case {
        qint64 w, h;
        quint32 codec;
        bool ok;
    };
    // Covers the edges of the accepted range: 8192 wide passes and 8194 does not, and zero,
    // negative and odd widths or heights are refused, as is a codec other than H.264.
    const Case cases[] = {
        {320, 240, kEncoderCodecH264, true},  {8192, 4320, kEncoderCodecH264, true},
        {0, 240, kEncoderCodecH264, false},   {320, -2, kEncoderCodecH264, false},
        {321, 240, kEncoderCodecH264, false}, {8194, 240, kEncoderCodecH264, false},
        {320, 240, 0x68766331, false},  // 'hvc1'
    };
    for (const Case& c : cases) {
        OptionalError error;
        auto session = EncoderSession::create(c.w, c.h, c.codec, &error);
        EXPECT_EQ(bool(session), c.ok) << c.w << "x" << c.h;
        // Exactly one of the two comes back: a session without an error, or an error without a
        // session.
        EXPECT_EQ(error.has_value(), !c.ok) << c.w << "x" << c.h;
        if (error) {
            EXPECT_EQ(error->domain, kEncoderSessionErrorDomain);
        }
    }
}

TEST(EncoderSession, OneOutputPerImageOnTheMainThreadScaledToTheSessionSize) {
    OptionalError error;
    auto session = EncoderSession::create(320, 240, kEncoderCodecH264, &error);
    ASSERT_TRUE(session);
    auto collector = std::make_shared<Collector>();
    session->setDelegate(collector);
    // The setters return an optional error, so a false result means success. That is why accepted
    // settings are checked with ASSERT_FALSE and refused ones with EXPECT_TRUE.
    ASSERT_FALSE(session->setRealTime(true));
    ASSERT_FALSE(session->setAllowFrameReordering(false));
    ASSERT_FALSE(session->setMaxFrameDelayCount(1));
    EXPECT_TRUE(session->setDataRateLimits(0, 1.0)) << "a zero byte count is refused";
    ASSERT_FALSE(session->prepareToEncode());
    EXPECT_TRUE(session->setAverageBitRate(1000000)) << "settings are fixed once prepared";
    ASSERT_TRUE(session->formatDescription());
    // The two sets are the SPS and the PPS. They are available once the session is prepared,
    // before any image has been encoded.
    EXPECT_EQ(session->formatDescription()->parameterSets.size(), 2);

    // Images twice the session's size, as a capture of the native display gives them.
    for (int i = 0; i < 5; ++i) {
        // Images are 50 ms apart, so sample 2 carries the time 100. The last argument forces a key
        // frame for i == 3 alone; sample 4 must be an ordinary frame again, which shows that the
        // request does not stick.
        ASSERT_FALSE(session->encode(makeFrame(640, 480, i), i * 50, 50, i == 3));
        // Each output is delivered later, on the main thread, before the next image is taken.
        EXPECT_EQ(collector->samples.size(), i);
        ASSERT_TRUE(waitUntil([&] { return collector->samples.size() == i + 1; }));
    }
    EXPECT_EQ(collector->drops, 0);
    EXPECT_TRUE(collector->samples[0].keyFrame);
    EXPECT_TRUE(collector->samples[3].keyFrame) << "forced";
    EXPECT_FALSE(collector->samples[4].keyFrame);
    EXPECT_EQ(collector->samples[2].presentationTimeMs, 100);

    FakeVideoSink sink;
    decode(collector->samples, sink);
    ASSERT_EQ(sink.frames.size(), 5);
    EXPECT_EQ(sink.decodeErrors, 0);
    for (const auto& f : sink.frames) {
        EXPECT_EQ(f.width, 320);
        EXPECT_EQ(f.height, 240);
    }

    // A finished session answers further images with an error, for a proper picture and an empty
    // buffer alike.
    session->finish();
    EXPECT_TRUE(session->encode(makeFrame(320, 240, 9), 500, 50, false)) << "finished";
    EXPECT_TRUE(session->encode(PixelBuffer{}, 550, 50, false));
}


namespace {

// A copy of image with the pixels inside each rectangle changed.
PixelBuffer withChanges(const PixelBuffer& image, const std::vector<QRect>& rects) {
    // This QByteArray constructor copies the pixels, so the image passed in stays as it was and
    // can serve as the "before" picture.
    QByteArray bytes(reinterpret_cast<const char*>(image.data), image.bytesPerRow * image.height);
    auto* p = reinterpret_cast<uint8_t*>(bytes.data());
    // A fixed seed gives the same noise on each run. The generator wraps at 32 bits, and its top
    // byte is used because the low bits repeat after short periods.
    uint32_t seed = 7;
    for (const QRect& r : rects) {
        // Clips to the image so nothing is written outside it: QRect(57, 43, 20, 20) in a 64x48
        // image becomes columns 57 to 63 and rows 43 to 47. QRect's right() and bottom() are
        // inclusive, hence the <= in the loops.
        const QRect in = r & QRect(0, 0, image.width, image.height);
        for (int y = in.top(); y <= in.bottom(); ++y) {
            for (int x = in.left(); x <= in.right(); ++x) {
                // Changes blue, green and red but leaves the fourth byte, alpha, alone.
                for (int c = 0; c < 3; ++c) {
                    seed = seed * 1664525u + 1013904223u;
                    p[size_t(y) * image.bytesPerRow + size_t(x) * 4 + c] = uint8_t(seed >> 24);
                }
            }
        }
    }
    return PixelBuffer::fromBytes(bytes, image.width, image.height, image.bytesPerRow);
}

// Lays the planes out as Y, then U, then V in one buffer. Chroma sizes are rounded up so that an
// odd last column or row keeps its own sample: 33x17 needs 561 luma bytes and 17x9 = 153 for each
// chroma plane, 867 in all.
std::vector<uint8_t> i420(const PixelBuffer& image) {
    const int w = image.width, h = image.height, cs = (w + 1) / 2;
    std::vector<uint8_t> planes(size_t(w) * h + 2 * size_t(cs) * ((h + 1) / 2));
    uint8_t* y = planes.data();
    uint8_t* u = y + size_t(w) * h;
    EXPECT_TRUE(EncoderSession::convertToI420(image, w, h, y, u, u + size_t(cs) * ((h + 1) / 2), nullptr));
    return planes;
}

}  // namespace

TEST(EncoderSession, RedoingTheChangedRectanglesGivesTheWholeConversion) {
    std::vector<QRect> scattered;
    // The positions repeat after 120 steps, the least common multiple of 60 and 40, so the 300
    // rectangles include duplicates as well as single scattered pixels.
    for (int i = 0; i < 300; ++i) scattered.push_back(QRect((i * 13) % 60, (i * 7) % 40, 1, 1));
    struct Case {
        const char* name;
        int w, h;
        std::vector<QRect> changed;
    };
    // One chroma sample covers 2x2 pixels, so a change has to be widened to even edges: the pixel
    // at (5, 3) affects the sample for columns 4 to 5 and rows 2 to 3. The rectangles are passed
    // on unclipped, including those that reach past the image.
    const Case cases[] = {
        {"one pixel at an odd place", 64, 48, {QRect(5, 3, 1, 1)}},
        {"odd edges", 64, 48, {QRect(7, 9, 13, 11)}},
        {"over the right and bottom edges", 64, 48, {QRect(57, 43, 20, 20)}},
        {"partly above and left of the image", 64, 48, {QRect(-4, -6, 9, 9)}},
        {"overlapping in the same rows", 64, 48, {QRect(2, 2, 10, 10), QRect(30, 5, 3, 20), QRect(8, 8, 30, 2)}},
        {"an odd-sized image, last column and row", 33, 17, {QRect(32, 16, 1, 1), QRect(0, 0, 3, 3)}},
        {"the whole image", 33, 17, {QRect(0, 0, 33, 17)}},
        {"more pieces than are sorted one by one", 64, 48, scattered},
        {"nothing", 64, 48, {}},
    };
    for (const Case& c : cases) {
        const PixelBuffer before = makeFrame(c.w, c.h, 1);
        const PixelBuffer after = withChanges(before, c.changed);
        // The planes start as the old image's conversion and are patched in place. They must then
        // equal a full conversion of the new image exactly, so both a missed sample and one
        // wrongly touched are caught.
        std::vector<uint8_t> planes = i420(before);
        const int cs = (c.w + 1) / 2;
        uint8_t* y = planes.data();
        uint8_t* u = y + size_t(c.w) * c.h;
        ASSERT_TRUE(EncoderSession::convertChangesToI420(after, c.changed, y, u, u + size_t(cs) * ((c.h + 1) / 2)))
            << c.name;
        EXPECT_TRUE(planes == i420(after)) << c.name;
    }
}

// A real-time session of w x h that has encoded `first` as image 1 of `series`, its output
// collected.
std::shared_ptr<EncoderSession> sessionAfterFirst(int w, int h, PixelBuffer first, quint64 series,
                                                  std::shared_ptr<Collector>* collector) {
    // Returns null if the session cannot be made, set up or given its first image, and the callers
    // assert on that. prepareToEncode() is not called here; encode() is used directly.
    OptionalError error;
    auto session = EncoderSession::create(w, h, kEncoderCodecH264, &error);
    if (!session) return nullptr;
    *collector = std::make_shared<Collector>();
    session->setDelegate(*collector);
    if (session->setRealTime(true) || session->setAllowFrameReordering(false)) return nullptr;
    first.series = series;
    // Sequence 1 makes a second image with the same series and sequence 2 the direct successor.
    // This image's sample may still be on its way on return, so callers wait until two samples are
    // there.
    first.sequence = 1;
    if (session->encode(first, 0, 33, false)) return nullptr;
    return session;
}

TEST(EncoderSession, OnlyTheImageRightAfterTheConvertedOneIsRedoneInPart) {
    // The second image differs in a block but says nothing changed: where the planes are redone
    // whole the block shows, where only the changes are redone it does not.
    constexpr int kW = 320, kH = 240;
    const Rgb grey{128, 128, 128}, red{220, 30, 30};
    auto picture = [&](bool block) {
        QByteArray bytes(kW * kH * 4, Qt::Uninitialized);
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                // The block covers columns and rows 64 to 127, so the point (96, 96) read later
                // lies at its middle, well away from edges that compression blurs.
                const Rgb c = block && x >= 64 && x < 128 && y >= 64 && y < 128 ? red : grey;
                uint8_t* px = reinterpret_cast<uint8_t*>(bytes.data()) + (size_t(y) * kW + x) * 4;
                px[0] = uint8_t(c.b), px[1] = uint8_t(c.g), px[2] = uint8_t(c.r), px[3] = 255;
            }
        }
        return PixelBuffer::fromBytes(bytes, kW, kH, kW * 4);
    };
    struct Case {
        const char* name;
        quint64 series, sequence;
        int width;  // the second image's
        bool blockShows;
    };
    // A partial redo needs all of it together: the same non-zero series, the sequence number one
    // higher and the session's own size. Each of the other rows breaks one of these and must show
    // the block.
    const Case cases[] = {
        {"the next in the series", 5, 2, kW, false},
        {"one skipped", 5, 3, kW, true},
        {"another series", 6, 2, kW, true},
        {"no series", 0, 2, kW, true},
        {"another size (scaled)", 5, 2, 2 * kW, true},
    };
    for (const Case& c : cases) {
        std::shared_ptr<Collector> collector;
        auto session = sessionAfterFirst(kW, kH, picture(false), 5, &collector);
        ASSERT_TRUE(session) << c.name;
        PixelBuffer second = picture(true);
        // Each pixel is doubled in both directions, so the block covers 128 to 255 here and
        // returns to 64 to 127 when the session scales the image down to its own size.
        if (c.width != kW) {
            // The same picture at twice the size: the block lands where it was once scaled down.
            QByteArray big(c.width * 2 * kH * 4, Qt::Uninitialized);
            for (int y = 0; y < 2 * kH; ++y) {
                for (int x = 0; x < c.width; ++x) {
                    std::memcpy(big.data() + (size_t(y) * c.width + x) * 4,
                                second.data + (size_t(y / 2) * kW + x / 2) * 4, 4);
                }
            }
            second = PixelBuffer::fromBytes(big, c.width, 2 * kH, c.width * 4);
        }
        // The changed list is left empty although the pictures differ. That false report is what
        // makes the two ways of converting distinguishable in the output.
        second.series = c.series;
        second.sequence = c.sequence;
        ASSERT_FALSE(session->encode(second, 33, 33, false));
        ASSERT_TRUE(waitUntil([&] { return collector->samples.size() == 2; })) << c.name;

        FakeVideoSink sink;
        decode(collector->samples, sink);
        ASSERT_EQ(sink.frames.size(), 2) << c.name;
        const auto v = sink.yuvAround(96, 96);
        ASSERT_TRUE(v) << c.name;
        const Rgb seen{(*v)[0], (*v)[1], (*v)[2]};
        // With toYuv(), grey gives (126, 128, 128) and red (91, 100, 211). A tolerance of 12
        // allows for compression loss yet cannot confuse the two.
        EXPECT_TRUE(near(seen, toYuv(c.blockShows ? red : grey), 12))
            << c.name << ": " << seen.r << "," << seen.g << "," << seen.b;
    }
}

TEST(EncoderSession, ATallImageConvertsInTwoHalvesThatMeetWithoutASeam) {
    // Tall enough to be converted in halves (split at row 240); a block across the split row,
    // large enough to be worth the second thread, must show above and below it, whether
    // converted whole or only where it changed.
    constexpr int kW = 320, kH = 480;
    const Rgb grey{128, 128, 128}, red{220, 30, 30};
    // The block spans rows 121 to 358, which puts 119 rows on each side of the split at 240. Its
    // first chroma row starts at 120.
    const QRect block(16, 121, 256, 238);  // odd top edge: its chroma rows widen to even
    auto picture = [&](bool withBlock) {
        QByteArray bytes(kW * kH * 4, Qt::Uninitialized);
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                const Rgb c = withBlock && block.contains(x, y) ? red : grey;
                uint8_t* px = reinterpret_cast<uint8_t*>(bytes.data()) + (size_t(y) * kW + x) * 4;
                px[0] = uint8_t(c.b), px[1] = uint8_t(c.g), px[2] = uint8_t(c.r), px[3] = 255;
            }
        }
        return PixelBuffer::fromBytes(bytes, kW, kH, kW * 4);
    };
    struct Case {
        const char* name;
        quint64 sequence;            // of the second image; 2 redoes only its changes
        std::vector<QRect> changed;  // as the second image reports them
        bool blockShows;
    };
    // Sequence 3 skips a number, so the whole image is converted even with no changes listed. The
    // last row uses sequence 2 with nothing reported and must stay grey, which shows that sequence
    // 2 really takes the partial path.
    const Case cases[] = {
        {"whole", 3, {}, true},
        {"the changed block", 2, {block}, true},
        {"the block in two pieces", 2, {QRect(16, 121, 256, 119), QRect(16, 240, 256, 119)}, true},
        {"nothing reported", 2, {}, false},
    };
    for (const Case& c : cases) {
        std::shared_ptr<Collector> collector;
        auto session = sessionAfterFirst(kW, kH, picture(false), 7, &collector);
        ASSERT_TRUE(session) << c.name;
        PixelBuffer second = picture(true);
        second.series = 7;
        second.sequence = c.sequence;
        second.changed = c.changed;
        ASSERT_FALSE(session->encode(second, 33, 33, false));
        ASSERT_TRUE(waitUntil([&] { return collector->samples.size() == 2; })) << c.name;

        FakeVideoSink sink;
        decode(collector->samples, sink);
        ASSERT_EQ(sink.frames.size(), 2) << c.name;
        // Two rows above the split and two below it, the nearest 4 rows away from it, all inside
        // the block. A half that was left out would show grey in its two rows.
        for (const int y : {216, 236, 244, 264}) {
            const auto v = sink.yuvAround(96, y);
            ASSERT_TRUE(v) << c.name;
            const Rgb seen{(*v)[0], (*v)[1], (*v)[2]};
            EXPECT_TRUE(near(seen, toYuv(c.blockShows ? red : grey), 12))
                << c.name << " at row " << y << ": " << seen.r << "," << seen.g << "," << seen.b;
        }
        // Row 400 lies below the block's last row, 358, and must stay grey in all cases, so red
        // written outside the block is noticed as well.
        const auto outside = sink.yuvAround(96, 400);
        ASSERT_TRUE(outside) << c.name;
        EXPECT_TRUE(near(Rgb{(*outside)[0], (*outside)[1], (*outside)[2]}, toYuv(grey), 12)) << c.name;
    }
}
