/*
 * Turns length-prefixed packets into decoded frames through libavcodec. Parameter sets are stored
 * first; once both halves of a new pair are in, open() builds a fresh codec context around them,
 * and decode() then feeds it pictures. Decoding needs both usable_ and context_: invalidate()
 * clears only the flag and close() only the context.
 */
#include "preview/H264Session.h"

#include "platform/Log.h"
#include "preview/H264DecoderBuffer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cstring>

namespace {

// The avcC record libavcodec reads the parameter sets from (4-byte unit lengths).
QByteArray avcConfiguration(const QByteArray& sps, const QByteArray& pps) {
    // The fixed fields take 11 bytes, so a 25-byte SPS and a 4-byte PPS give 40. SPS bytes 1 to 3
    // repeat the profile and level, and each size has only 16 bits; open() checks both limits
    // before it calls this.
    QByteArray out;
    out.reserve(11 + sps.size() + pps.size());
    out.append(char(1));
    out.append(sps.mid(1, 3));
    out.append(char(0xFF));  // 4-byte lengths
    out.append(char(0xE1));  // one SPS
    out.append(char((sps.size() >> 8) & 0xff));
    out.append(char(sps.size() & 0xff));
    out.append(sps);
    out.append(char(1));  // one PPS
    out.append(char((pps.size() >> 8) & 0xff));
    out.append(char(pps.size() & 0xff));
    out.append(pps);
    return out;
}

}  // namespace

H264Session::H264Session() : packet_(av_packet_alloc()) {}

H264Session::~H264Session() {
    close();
    av_packet_free(&packet_);
}

bool H264Session::keepParameterSet(const QByteArray& packet, int naluType) {
    if (naluType == kNaluSPS) {
        // Drops the 4-byte length and makes a copy, since the packet is valid only during the
        // call.
        spsData_ = packet.mid(4);
        isReceiveSPS_ = true;
        return true;
    }
    if (naluType == kNaluPPS) {
        ppsData_ = packet.mid(4);
        isReceivePPS_ = true;
        return true;
    }
    return false;
}

void H264Session::initializeIfNewPair() {
    // The flags are cleared only when open() succeeds. A pair equal to the last one also replaces
    // the session.
    if (isReceiveSPS_ && isReceivePPS_) open();
}

bool H264Session::open() {
    // The old session goes before anything is checked, so every failure below leaves no session
    // and usable_ false.
    close();
    usable_ = false;

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec || spsData_.size() < 4 || ppsData_.isEmpty() || spsData_.size() > 0xFFFF || ppsData_.size() > 0xFFFF) {
        QVLogError("here reset decoder session failed status={}", AVERROR(EINVAL));
        return false;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) {
        QVLogError("here reset decoder session failed status={}", AVERROR(ENOMEM));
        return false;
    }
    const QByteArray config = avcConfiguration(spsData_, ppsData_);
    // libavcodec wants extradata from its own allocator with zeroed padding behind it. The context
    // owns the block, and avcodec_free_context releases it on failure too.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(size_t(config.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ctx->extradata) {
        std::memcpy(ctx->extradata, config.constData(), size_t(config.size()));
        ctx->extradata_size = int(config.size());
    }
    // A picture comes out of the packet that carries it: no reordering delay, no frame threads.
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_count = 1;
    ctx->thread_type = 0;
    if (maxPixels_ > 0) ctx->max_pixels = maxPixels_;
    // A failed extradata allocation is turned into a status here, so both failures share one
    // cleanup.
    const int status = ctx->extradata ? avcodec_open2(ctx, codec, nullptr) : AVERROR(ENOMEM);
    if (status < 0) {
        avcodec_free_context(&ctx);
        QVLogError("here reset decoder session failed status={}", status);
        return false;
    }
    context_ = ctx;
    usable_ = true;
    isReceiveSPS_ = isReceivePPS_ = false;
    ++sessionsMade_;
    return true;
}

void H264Session::decode(const QByteArray& packet, int naluType, const std::function<void(AVFrame*)>& onFrame) {
    if (!usable_ || !context_) return;
    // The bytes are copied into a packet buffer that has the padding libavcodec reads past the
    // end, which a QByteArray does not promise.
    if (av_new_packet(packet_, int(packet.size())) < 0) {
        QVLogErrorLimited("H264 Decoder: init blockBuffer failed:{} naluType:{}", AVERROR(ENOMEM), naluType);
        return;
    }
    std::memcpy(packet_->data, packet.constData(), size_t(packet.size()));
    int status = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    // EAGAIN says that finished frames are waiting to be fetched, so it goes on to the loop below
    // instead of returning.
    if (status < 0 && status != AVERROR(EAGAIN)) {
        QVLogErrorLimited("H264 Decoder: decoder failed:{} naluType:{}", status, naluType);
        return;
    }
    for (;;) {
        // Each round needs a new frame because onFrame keeps the one it is given. EAGAIN is the
        // normal end: no more output until the next packet.
        AVFrame* frame = av_frame_alloc();
        if (!frame) return;
        status = avcodec_receive_frame(context_, frame);
        if (status < 0) {
            av_frame_free(&frame);
            if (status != AVERROR(EAGAIN) && status != AVERROR_EOF)
                QVLogErrorLimited("H264 Decoder: decoder failed:{} naluType:{}", status, naluType);
            return;
        }
        onFrame(frame);
    }
}

void H264Session::close() {
    if (context_) avcodec_free_context(&context_);
    context_ = nullptr;
}

void H264Session::reset() {
    // The pixel limit and the session count survive a reset.
    usable_ = false;
    close();
    spsData_.clear();
    ppsData_.clear();
    isReceiveSPS_ = isReceivePPS_ = false;
}
