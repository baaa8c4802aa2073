#pragma once

// A 1080p-style screen clip (the scrolling page of ScreenContent) encoded with libx264 at run
// time and framed as the receiver frames its screen, for the benchmarks of the receiving side.

#include "../tests/preview/H264Clip.h"
#include "BenchSupport.h"
#include "ScreenContent.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

inline std::optional<h264clip::Clip> screenClip(int width, int height, int frames, int keyInterval) {
    ScreenContent content(width, height);
    std::vector<uint8_t> bgra(size_t(width) * height * 4);
    h264clip::Clip clip = h264clip::make(
        width, height, frames,
        [&](int i) {
            content.render(i, bgra.data());
            return PixelBuffer{bgra.data(), width, height, width * 4, nullptr};
        },
        keyInterval);
    if (clip.pictures != frames) {
        std::fprintf(stderr, "the encoder gave %d of %d pictures\n", clip.pictures, frames);
        return std::nullopt;
    }
    return clip;
}

// libavcodec alone (one thread, low delay), the reference of the receiving benchmarks: each frame
// payload (parameter sets joined to the key frame) as one packet, every picture handed to onFrame
// (which may work on it; it is unreferenced afterwards). The wall time of each frame payload.
inline std::vector<double> timedLibavcodecDecode(const h264clip::Clip& clip, const std::function<void(AVFrame*)>& onFrame) {
    std::vector<double> ms;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_count = 1;
    ctx->thread_type = 0;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    QByteArray pending;
    for (const auto& p : clip.payloads) {
        pending.append(p.data);
        if (p.type == int(MediaPacketHeader::kParameterSets)) continue;
        const double t0 = bench::wallMs();
        av_new_packet(pkt, int(pending.size()));
        memcpy(pkt->data, pending.constData(), size_t(pending.size()));
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            onFrame(frame);
            av_frame_unref(frame);
        }
        ms.push_back(bench::wallMs() - t0);
        pending.clear();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return ms;
}

// Ours: every payload of the clip to decoder.decodeFrameData as the mirror stream server hands it
// on (parameter sets as type 0, frames as type 1, from the receiver's address). After each frame
// payload, afterFrame(the wall time its call began); false from it stops the run.
template <typename Decoder>
void feedOurDecoder(const h264clip::Clip& clip, Decoder& decoder, const QString& receiver,
                    const std::function<bool(double startMs)>& afterFrame) {
    for (const auto& p : clip.payloads) {
        const auto* data = reinterpret_cast<const uint8_t*>(p.data.constData());
        if (p.type == int(MediaPacketHeader::kParameterSets)) {
            decoder.decodeFrameData(data, int(p.data.size()), 0, receiver);
            continue;
        }
        const double t0 = bench::wallMs();
        decoder.decodeFrameData(data, int(p.data.size()), 1, receiver);
        if (!afterFrame(t0)) return;
    }
}
