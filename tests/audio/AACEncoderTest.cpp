// The older AAC-LC encoder with ADTS framing, checked with FFmpeg's own AAC decoder.

#include "cast/AACEncoder.h"
#include "peers/FakeAudioSink.h"
#include "support/TestSupport.h"

#include <QByteArray>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

// Checks that the encoder turns 16-bit PCM into ADTS frames that a decoder accepts. A generated
// tone goes in, the delegate collects the output, and FFmpeg decodes it back to float samples
// whose pitch is measured. A fixed table covers the header function alone, and that function then
// serves as the reference for the headers of encoded frames. The delegate's mutex guards both the
// list and the error count during delivery; the tests detach the delegate before they read the
// list without the lock.
struct Collector final : AACEncoderDelegate {
    void gotAACEncodedData(const QByteArray& data, qint64, const OptionalError& error) override {
        std::lock_guard lock(mutex);
        if (error)
            ++errors;
        else
            frames << data;
    }
    qsizetype count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    std::mutex mutex;
    QList<QByteArray> frames;
    int errors = 0;
};

// Interleaved 16-bit PCM of a sine tone on every channel.
QByteArray tone16(double hz, int frames, int channels) {
    // Two bytes per sample; the buffer can start uninitialized because the loop below writes every
    // sample.
    QByteArray out(frames * channels * 2, Qt::Uninitialized);
    auto* s = reinterpret_cast<qint16*>(out.data());
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[i * channels + c] = qint16(12000 * std::sin(2 * M_PI * hz * i / 44100.0));
    return out;
}

struct Decoded {
    int channels = 0;
    int sampleRate = 0;
    int errors = 0;
    std::vector<float> left;
};

// Each ADTS frame as one packet to FFmpeg's AAC decoder, which reads the header itself.
Decoded decodeAdts(const QList<QByteArray>& frames) {
    Decoded d;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        d.errors = 1;
    } else {
        for (const QByteArray& f : frames) {
            // Copied into a packet of FFmpeg's own because the decoder needs padding after the
            // data, which a QByteArray does not promise.
            av_new_packet(pkt, int(f.size()));
            std::memcpy(pkt->data, f.constData(), size_t(f.size()));
            if (avcodec_send_packet(ctx, pkt) < 0) ++d.errors;
            av_packet_unref(pkt);
            // Drained before the next packet goes in, since a decoder with output still pending
            // may refuse input, and that would count as an error.
            while (avcodec_receive_frame(ctx, frame) == 0) {
                d.channels = frame->ch_layout.nb_channels;
                d.sampleRate = frame->sample_rate;
                // The decoder's output is planar float, so plane 0 holds the first channel alone,
                // with no interleaving to undo.
                const auto* left = reinterpret_cast<const float*>(frame->extended_data[0]);
                d.left.insert(d.left.end(), left, left + frame->nb_samples);
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return d;
}

}  // namespace

TEST(AACEncoder, AdtsHeaderTable) {
    struct Case {
        // Payload bytes without the header. The length field counts the header too and has 13
        // bits, so a whole frame can be at most 8191 bytes.
        qsizetype n;
        int rate;
        int channels;
        // Empty where the function must refuse to build a header.
        QByteArray expected;
    };
    const Case cases[] = {
        {0, 44100, 1, QByteArray::fromHex("fff9504000fffc")},
        {100, 44100, 1, QByteArray::fromHex("fff950400d7ffc")},
        {100, 44100, 2, QByteArray::fromHex("fff950800d7ffc")},   // the real channel count
        {2041, 44100, 2, QByteArray::fromHex("fff95081001ffc")},  // 2048 bytes: the length's top bits
        {100, 48000, 2, QByteArray::fromHex("fff94c800d7ffc")},
        {AACEncoder::kMaxPayload, 44100, 2, QByteArray::fromHex("fff95083fffffc")},
        {AACEncoder::kMaxPayload + 1, 44100, 2, {}},  // cannot be framed
        {100, 44000, 2, {}},                          // no ADTS index
        {100, 44100, 0, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AACEncoder::adtsDataForPacketLength(c.n, c.rate, c.channels).toHex(), c.expected.toHex())
            << c.n << " " << c.rate << " " << c.channels;
    }
}

TEST(AACEncoder, ToneComesOutAsDecodableAdtsWithItsOwnChannelCount) {
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        Collector collector;
        AACEncoder encoder;
        encoder.setDelegate(&collector);
        // One second in pieces that do not line up with the 1024-frame granules.
        const QByteArray pcm = tone16(1000, 44100, channels);
        // 441 frames a piece: 882 bytes for mono, 1764 for stereo. A granule never ends with the
        // first piece, so the encoder has to carry samples over between calls.
        const qsizetype piece = 441 * channels * 2;
        for (qsizetype off = 0; off < pcm.size(); off += piece) encoder.encode(pcm.mid(off, piece), 44100, channels, off);
        // 44100 / 1024 gives 43 full granules, so waiting for 40 leaves room for samples the
        // encoder still holds back.
        ASSERT_TRUE(waitUntil([&] { return collector.count() >= 40; }));
        encoder.finish();
        encoder.setDelegate(nullptr);

        EXPECT_EQ(collector.errors, 0);
        for (const QByteArray& f : collector.frames) {
            ASSERT_GE(f.size(), AACEncoder::kAdtsHeaderSize);
            // Rebuilding the header from the frame's real size catches a length field that
            // disagrees with the bytes delivered.
            EXPECT_EQ(f.left(AACEncoder::kAdtsHeaderSize),
                      AACEncoder::adtsDataForPacketLength(f.size() - AACEncoder::kAdtsHeaderSize, 44100, channels));
        }
        const Decoded d = decodeAdts(collector.frames);
        EXPECT_EQ(d.errors, 0);
        EXPECT_EQ(d.channels, channels);
        EXPECT_EQ(d.sampleRate, 44100);
        // A wrong channel layout would show here as well: stereo samples taken for mono would
        // halve the pitch to about 500 Hz.
        EXPECT_NEAR(FakeAudioSink::toneFrequency(d.left, 44100, 4096), 1000.0, 5.0);
    }
}

TEST(AACEncoder, AFormatItCannotEncodeIsReportedAsAnError) {
    Collector collector;
    AACEncoder encoder;
    encoder.setDelegate(&collector);
    // Three channels at a valid rate, then a valid channel count at a rate without an ADTS index,
    // so each call has just one reason to fail.
    encoder.encode(tone16(1000, 2048, 3), 44100, 3, 0);
    encoder.encode(tone16(1000, 2048, 2), 44000, 2, 0);
    encoder.finish();
    // Reads the error count under the lock because the delegate is still attached.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(collector.mutex);
        return collector.errors == 2;
    }));
    encoder.setDelegate(nullptr);
    EXPECT_TRUE(collector.frames.isEmpty());
}
