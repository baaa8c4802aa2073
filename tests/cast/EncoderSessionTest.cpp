#include "CastTestSupport.h"
#include "cast/H264Packet.h"
#include "cast/MediaPacketHeader.h"
#include "peers/FakeVideoSink.h"
#include "support/EncoderSession.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace casttest;

namespace {

struct Collector : EncoderSessionDelegate {
    QList<EncodedSample> samples;
    int drops = 0;
    void encoderSessionDidEncodeSample(EncoderSession*, const EncodedSample& s) override { samples << s; }
    void encoderSessionDidDropSample(EncoderSession*, const EncodedSample&) override { ++drops; }
};

// Frames samples as a source does and decodes them independently.
void decode(const QList<EncodedSample>& samples, FakeVideoSink& sink) {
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
    ASSERT_FALSE(session->setRealTime(true));
    ASSERT_FALSE(session->setAllowFrameReordering(false));
    ASSERT_FALSE(session->setMaxFrameDelayCount(1));
    EXPECT_TRUE(session->setDataRateLimits(0, 1.0)) << "a zero byte count is refused";
    ASSERT_FALSE(session->prepareToEncode());
    EXPECT_TRUE(session->setAverageBitRate(1000000)) << "settings are fixed once prepared";
    ASSERT_TRUE(session->formatDescription());
    EXPECT_EQ(session->formatDescription()->parameterSets.size(), 2);

    // Images twice the session's size, as a capture of the native display gives them.
    for (int i = 0; i < 5; ++i) {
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

    session->finish();
    EXPECT_TRUE(session->encode(makeFrame(320, 240, 9), 500, 50, false)) << "finished";
    EXPECT_TRUE(session->encode(PixelBuffer{}, 550, 50, false));
}

