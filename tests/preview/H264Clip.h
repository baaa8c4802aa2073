#pragma once

// H.264 clips made with libx264 (through the application's encoder session) and framed as the
// receiver frames its screen: one parameter-set payload (type 256) before every key frame, one
// Annex-B frame payload (type 257) per picture. Also libavcodec's own decode of such a clip, as
// the reference a decoder's output is checked against.

#include "cast/H264Packet.h"
#include "cast/MediaPacketHeader.h"
#include "platform/PixelBuffer.h"
#include "preview/DecodedPicture.h"
#include "support/EncoderSession.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>
#include <functional>
#include <memory>

namespace h264clip {

struct Payload {
    int type = 0;  // 256 parameter sets, 257 frame
    QByteArray data;
};

struct Clip {
    QList<Payload> payloads;
    int pictures = 0;
};

struct Collector : EncoderSessionDelegate {
    Clip clip;
    void encoderSessionDidEncodeSample(EncoderSession*, const EncodedSample& sample) override {
        if (sample.keyFrame) {
            H264Packet sets;
            sets.packetizeSPS_PPS(sample);
            clip.payloads.append({int(MediaPacketHeader::kParameterSets), sets.data});
        }
        clip.payloads.append({int(MediaPacketHeader::kScreenFrame), H264Packet(sample).data});
        ++clip.pictures;
    }
};

// frames pictures from frameAt(index), a key frame every keyEvery pictures (0: only the first).
inline Clip make(int width, int height, int frames, const std::function<PixelBuffer(int)>& frameAt, int keyEvery = 0) {
    auto collector = std::make_shared<Collector>();
    OptionalError error;
    auto session = EncoderSession::create(width, height, kEncoderCodecH264, &error);
    if (!session) return {};
    session->setDelegate(collector, [](std::function<void()> block) { block(); });
    session->setRealTime(true);
    session->setAllowFrameReordering(false);
    session->setExpectedFrameRate(30);
    session->setAverageBitRate(4'000'000);
    if (session->prepareToEncode()) return {};
    for (int i = 0; i < frames; ++i) {
        const bool key = keyEvery > 0 && i > 0 && i % keyEvery == 0;
        session->encode(frameAt(i), i * 33, 33, key);
    }
    session->finish();
    return collector->clip;
}

// MD5 of the visible bytes of planes (8-bit 4:2:0), row by row.
inline QByteArray checksum(const uint8_t* const planes[3], const int strides[3], int width, int height) {
    QCryptographicHash md5(QCryptographicHash::Md5);
    for (int p = 0; p < 3; ++p) {
        const int w = p ? (width + 1) / 2 : width;
        const int h = p ? (height + 1) / 2 : height;
        for (int y = 0; y < h; ++y) md5.addData(QByteArrayView(planes[p] + qsizetype(y) * strides[p], w));
    }
    return md5.result().toHex();
}

inline QByteArray checksum(const DecodedPicture& picture) {
    return checksum(picture.planes, picture.strides, picture.width, picture.height);
}

// libavcodec alone: each payload as one Annex-B packet (parameter sets joined to the frame
// after them); every picture to onFrame, in order.
inline void referenceDecodeFrames(const Clip& clip, const std::function<void(const AVFrame*)>& onFrame) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            onFrame(frame);
            av_frame_unref(frame);
        }
    };
    QByteArray pending;
    for (const Payload& p : clip.payloads) {
        pending.append(p.data);
        if (p.type == int(MediaPacketHeader::kParameterSets)) continue;
        av_new_packet(pkt, int(pending.size()));
        memcpy(pkt->data, pending.constData(), size_t(pending.size()));
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        pending.clear();
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}

// The checksum of every picture libavcodec alone decodes from the clip, in order.
inline QList<QByteArray> referenceDecode(const Clip& clip) {
    QList<QByteArray> sums;
    referenceDecodeFrames(clip, [&](const AVFrame* frame) {
        const uint8_t* planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
        const int strides[3] = {frame->linesize[0], frame->linesize[1], frame->linesize[2]};
        sums.append(checksum(planes, strides, frame->width, frame->height));
    });
    return sums;
}

}  // namespace h264clip
