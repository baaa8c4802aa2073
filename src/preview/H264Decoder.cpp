#include "preview/H264Decoder.h"

#include "core/DataManage.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"
#include "support/Log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

#include <libyuv.h>

#include <cstring>

namespace {

constexpr int kNaluSPS = 7;
constexpr int kNaluPPS = 8;

// The avcC record libavcodec reads the parameter sets from (4-byte unit lengths).
QByteArray avcConfiguration(const QByteArray& sps, const QByteArray& pps) {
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

QString currentReceiverAddress() {
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    return device ? device->mHostIp : QString();
}

}  // namespace

H264Decoder::H264Decoder() : alive_(std::make_shared<H264Decoder*>(this)) {
    decoderBuffer_.setDelegate(this);
    packet_ = av_packet_alloc();
}

H264Decoder::~H264Decoder() {
    *alive_ = nullptr;
    {
        std::lock_guard lock(decodeMutex_);
        closeSession();
    }
    av_packet_free(&packet_);
}

std::shared_ptr<H264Decoder> H264Decoder::sharedDecoder() {
    std::shared_ptr<H264Decoder> decoder = QuorviGlobal::getH264Decoder();
    if (!decoder) {
        decoder = std::make_shared<H264Decoder>();
        QuorviGlobal::setH264Decoder(decoder);
    }
    return decoder;
}

void H264Decoder::setDelegate(H264DecoderDelegate* delegate) {
    delegate_ = delegate;
    if (delegate) refreshCurrentReceiver();
    else mailbox_.clear();
}

void H264Decoder::refreshCurrentReceiver() {
    std::lock_guard lock(receiverMutex_);
    currentReceiver_ = currentReceiverAddress();
}

bool H264Decoder::isFromCurrentReceiver(const QString& ipAddr) const {
    std::lock_guard lock(receiverMutex_);
    return !currentReceiver_.isEmpty() && currentReceiver_ == ipAddr;
}

void H264Decoder::setPictureObserver(std::function<void(const DecodedPicture&)> observer) {
    std::lock_guard lock(observerMutex_);
    pictureObserver_ = std::move(observer);
}

void H264Decoder::decodeFrameData(const uint8_t* data, int dataLen, int firstFrameFlag, const QString& ipAddr) {
    if (!isFromCurrentReceiver(ipAddr)) return;
    if (!data || dataLen <= 0) return;
    std::lock_guard lock(decodeMutex_);
    if (firstFrameFlag == 0) {
        isReceiveFirstFrame_ = true;
        discardCount_ = kDiscardAfterParameterSets;
        QVLogInfo("<--preview here receiver a first frame len = {}-->", dataLen);
        deocderSessionInitialize_ = false;
        decoderBuffer_.pushFirstFrameData(data, dataLen);
    } else {
        decoderBuffer_.pushNotFirstFrameData(data, dataLen);
    }
}

void H264Decoder::decoderBuffer(H264DecoderBuffer*, const QByteArray& packet, int naluType) {
    if (naluType == kNaluSPS) {
        spsData_ = packet.mid(4);
        isReceiveSPS_ = true;
        return;
    }
    if (naluType == kNaluPPS) {
        ppsData_ = packet.mid(4);
        isReceivePPS_ = true;
        return;
    }
    if (isReceiveSPS_ && isReceivePPS_) initializeDecoder();
    if (deocderSessionInitialize_) decodeH264Data(packet, naluType);
}

bool H264Decoder::initializeDecoder() {
    closeSession();
    deocderSessionInitialize_ = false;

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
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(size_t(config.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ctx->extradata) {
        std::memcpy(ctx->extradata, config.constData(), size_t(config.size()));
        ctx->extradata_size = int(config.size());
    }
    // A picture comes out of the packet that carries it: no reordering delay, no frame threads.
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_count = 1;
    ctx->thread_type = 0;
    const int status = ctx->extradata ? avcodec_open2(ctx, codec, nullptr) : AVERROR(ENOMEM);
    if (status < 0) {
        avcodec_free_context(&ctx);
        QVLogError("here reset decoder session failed status={}", status);
        return false;
    }
    deocderSession_ = ctx;
    deocderSessionInitialize_ = true;
    isReceiveSPS_ = isReceivePPS_ = false;
    ++sessionsMade_;
    return true;
}

void H264Decoder::closeSession() {
    if (deocderSession_) avcodec_free_context(&deocderSession_);
    deocderSession_ = nullptr;
}

void H264Decoder::decodeH264Data(const QByteArray& packet, int naluType) {
    if (av_new_packet(packet_, int(packet.size())) < 0) {
        QVLogErrorLimited("H264 Decoder: init blockBuffer failed:{} naluType:{}", AVERROR(ENOMEM), naluType);
        return;
    }
    std::memcpy(packet_->data, packet.constData(), size_t(packet.size()));
    int status = avcodec_send_packet(deocderSession_, packet_);
    av_packet_unref(packet_);
    if (status < 0 && status != AVERROR(EAGAIN)) {
        QVLogErrorLimited("H264 Decoder: decoder failed:{} naluType:{}", status, naluType);
        return;
    }
    for (;;) {
        AVFrame* frame = av_frame_alloc();
        if (!frame) return;
        status = avcodec_receive_frame(deocderSession_, frame);
        if (status < 0) {
            av_frame_free(&frame);
            if (status != AVERROR(EAGAIN) && status != AVERROR_EOF)
                QVLogErrorLimited("H264 Decoder: decoder failed:{} naluType:{}", status, naluType);
            return;
        }
        if (discardCount_ < 1) {
            dispatchPixelBuffer(frame);
        } else {
            av_frame_free(&frame);
            --discardCount_;
        }
    }
}

void H264Decoder::dispatchPixelBuffer(AVFrame* frame) {
    std::shared_ptr<AVFrame> owner(frame, [](AVFrame* f) { av_frame_free(&f); });
    DecodedPicture picture;
    picture.width = frame->width;
    picture.height = frame->height;
    const auto fmt = AVPixelFormat(frame->format);
    if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
        picture.format = DecodedPicture::Format::I420;
        picture.fullRange = fmt == AV_PIX_FMT_YUVJ420P || frame->color_range == AVCOL_RANGE_JPEG;
        for (int i = 0; i < 3; ++i) {
            picture.planes[i] = frame->data[i];
            picture.strides[i] = frame->linesize[i];
        }
        picture.owner = owner;
    } else if (fmt == AV_PIX_FMT_YUV422P || fmt == AV_PIX_FMT_YUVJ422P || fmt == AV_PIX_FMT_YUV444P ||
               fmt == AV_PIX_FMT_YUVJ444P) {
        // Rare chroma layouts are turned into BGRA here, once.
        const int stride = frame->width * 4;
        auto bgra = std::shared_ptr<uint8_t>(static_cast<uint8_t*>(av_malloc(size_t(stride) * frame->height)), av_free);
        if (!bgra) return;
        const bool is444 = fmt == AV_PIX_FMT_YUV444P || fmt == AV_PIX_FMT_YUVJ444P;
        const auto convert = is444 ? libyuv::I444ToARGB : libyuv::I422ToARGB;
        convert(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2],
                frame->linesize[2], bgra.get(), stride, frame->width, frame->height);
        picture.format = DecodedPicture::Format::BGRA;
        picture.planes[0] = bgra.get();
        picture.strides[0] = stride;
        picture.owner = bgra;
    } else {
        QVLogErrorLimited("H264 Decoder: picture format {} is not shown", int(fmt));
        return;
    }
    picture.presentationMs = Clock::current().monotonicMs();
    picture.sequence = ++sequence_;
    {
        std::lock_guard lock(observerMutex_);
        if (pictureObserver_) pictureObserver_(picture);
    }
    if (mailbox_.put(std::move(picture))) {
        std::weak_ptr<H264Decoder*> alive = alive_;
        dispatchMain([alive] {
            if (auto self = alive.lock(); self && *self) (*self)->deliverLatest();
        });
    }
}

void H264Decoder::deliverLatest() {
    std::optional<DecodedPicture> picture = mailbox_.take();
    if (!picture) return;
    if (!picture->isValid()) {
        QVLogError("pixel buffer to play is null~");
        return;
    }
    if (delegate_) delegate_->h264Decoder(*picture);
}

void H264Decoder::exitPreviewForAbnormalBySelf() {
    std::weak_ptr<H264Decoder*> alive = alive_;
    dispatchMain([alive] {
        auto self = alive.lock();
        if (!self || !*self || !(*self)->delegate_) return;
        QVLogInfo("here receive host preview abnormal stop!");
        (*self)->delegate_->exitPreview();
    });
}

void H264Decoder::startDetectFirstFrame() {
    refreshCurrentReceiver();
    isReceiveFirstFrame_ = false;
    detectFirstFrameCount_ = 0;
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    const qint64 interval = device && device->dravekSafetyVer ? kDetectIntervalSafetyMs : kDetectIntervalMs;
    // Inside a tick the running timer is reused: it must not go while it fires.
    if (!detectFirstFrameTimer_ || !inDetectTick_) detectFirstFrameTimer_ = Clock::current().createTimer();
    detectFirstFrameTimer_->start(interval, true, [this] { detectFirstFrameFunc(); });
}

void H264Decoder::stopDetectFirstFrame() {
    isReceiveFirstFrame_ = false;
    detectFirstFrameCount_ = 0;
    if (detectFirstFrameTimer_) detectFirstFrameTimer_->stop();
    if (!inDetectTick_) detectFirstFrameTimer_.reset();
}

bool H264Decoder::isDetectingFirstFrame() const { return detectFirstFrameTimer_ && detectFirstFrameTimer_->isActive(); }

void H264Decoder::detectFirstFrameFunc() {
    inDetectTick_ = true;
    reportDetectResult();
    inDetectTick_ = false;
}

void H264Decoder::reportDetectResult() {
    qint64 result;
    if (isReceiveFirstFrame_) {
        result = kFirstFrameBegun;
    } else {
        ++detectFirstFrameCount_;
        result = detectFirstFrameCount_ < kDetectTicks ? detectFirstFrameCount_ : kFirstFrameGivenUp;
    }
    if (result <= 0) {
        // Stopped before the delegate hears it: the delegate may close and start anew.
        detectFirstFrameTimer_->stop();
        if (delegate_) delegate_->detectFirstFrameResult(result);
        return;
    }
    if (delegate_) delegate_->detectFirstFrameResult(result);
}

void H264Decoder::destroy() {
    std::lock_guard lock(decodeMutex_);
    if (!deocderSessionInitialize_) return;
    deocderSessionInitialize_ = false;
    closeSession();
}

void H264Decoder::reset() {
    std::lock_guard lock(decodeMutex_);
    deocderSessionInitialize_ = false;
    closeSession();
    decoderBuffer_.clear();
    spsData_.clear();
    ppsData_.clear();
    isReceiveSPS_ = isReceivePPS_ = false;
}

bool H264Decoder::hasSession() const {
    std::lock_guard lock(decodeMutex_);
    return deocderSession_ != nullptr;
}
