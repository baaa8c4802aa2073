/*
 * Takes the receiver's H.264 stream on its own thread and hands finished pictures to a delegate on
 * the main thread. Data from the current receiver passes through the packet buffer, which calls
 * back with single packets; the session keeps parameter sets and decodes the rest. Each shown
 * picture goes to the observer at once and into a mailbox, from which the main thread takes it. A
 * separate timer reports whether a first frame has come. The decode lock guards the session and
 * buffer, while smaller locks guard the receiver address and the observer.
 */
#include "preview/H264Decoder.h"

#include "core/DataManage.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

#include <libyuv.h>

#include <cstring>

namespace {

QString currentReceiverAddress() {
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    return device ? device->mHostIp : QString();
}

}  // namespace

// Blocks queued for the main thread hold only a weak reference to alive_, so they can tell that
// the decoder has gone without keeping it alive.
H264Decoder::H264Decoder() : alive_(std::make_shared<H264Decoder*>(this)) {
    decoderBuffer_.setDelegate(this);
}

H264Decoder::~H264Decoder() {
    *alive_ = nullptr;
    // Waits for a decode still running on another thread before the session is closed.
    std::lock_guard lock(decodeMutex_);
    session_.close();
}

std::shared_ptr<H264Decoder> H264Decoder::sharedDecoder() {
    std::shared_ptr<H264Decoder> decoder = QuorviGlobal::getH264Decoder();
    if (!decoder) {
        decoder = std::make_shared<H264Decoder>();
        QuorviGlobal::setH264Decoder(decoder);
    }
    return decoder;
}

// Removing the delegate also empties the mailbox, so a picture left from this preview is not shown
// to the next delegate.
void H264Decoder::setDelegate(H264DecoderDelegate* delegate) {
    delegate_ = delegate;
    if (delegate) refreshCurrentReceiver();
    else mailbox_.clear();
}

void H264Decoder::refreshCurrentReceiver() {
    std::lock_guard lock(receiverMutex_);
    currentReceiver_ = currentReceiverAddress();
}

void H264Decoder::setCurrentReceiverAddress(const QString& address) {
    std::lock_guard lock(receiverMutex_);
    currentReceiver_ = address;
}

// An empty stored address matches nobody, not even an empty sender, so data is refused while no
// receiver is known.
bool H264Decoder::isFromCurrentReceiver(const QString& ipAddr) const {
    std::lock_guard lock(receiverMutex_);
    return !currentReceiver_.isEmpty() && currentReceiver_ == ipAddr;
}

void H264Decoder::setPictureObserver(std::function<void(const DecodedPicture&)> observer) {
    std::lock_guard lock(observerMutex_);
    pictureObserver_ = std::move(observer);
}

// Parameter sets start a new picture sequence: the old session is invalidated before they are
// pushed, and the count of pictures to throw away starts over. The flag set here is what the
// first-frame timer looks for.
void H264Decoder::decodeFrameData(const uint8_t* data, int dataLen, int firstFrameFlag, const QString& ipAddr) {
    if (!isFromCurrentReceiver(ipAddr)) return;
    if (!data || dataLen <= 0) return;
    std::lock_guard lock(decodeMutex_);
    if (firstFrameFlag == 0) {
        isReceiveFirstFrame_ = true;
        discardCount_ = kDiscardAfterParameterSets;
        QVLogInfo("<--preview here receiver a first frame len = {}-->", dataLen);
        session_.invalidate();
        decoderBuffer_.pushFirstFrameData(data, dataLen);
    } else {
        decoderBuffer_.pushNotFirstFrameData(data, dataLen);
    }
}

void H264Decoder::decoderBuffer(H264DecoderBuffer*, const QByteArray& packet, int naluType) {
    // Parameter sets are kept for the session and give no picture, so only other packets go on to
    // be decoded.
    if (session_.keepParameterSet(packet, naluType)) return;
    session_.initializeIfNewPair();
    session_.decode(packet, naluType, [this](AVFrame* frame) {
        // The callback owns the frame and must pass it on or free it. With a count of 2, two
        // pictures are freed and the third is shown.
        if (discardCount_ < 1) {
            dispatchPixelBuffer(frame);
        } else {
            av_frame_free(&frame);
            --discardCount_;
        }
    });
}

void H264Decoder::dispatchPixelBuffer(AVFrame* frame) {
    // Frees the frame on every way out, unless the picture shares it as its owner.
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
        // The converted pixels become the picture's owner, so the frame itself can go at the end
        // of this call. A row of 1280 pixels takes 5120 bytes.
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
    // Counted after the early returns, so a picture of an unsupported format leaves no gap.
    picture.sequence = ++sequence_;
    {
        std::lock_guard lock(observerMutex_);
        // Runs on the decoding thread and sees pictures that the main thread may miss.
        if (pictureObserver_) pictureObserver_(picture);
    }
    if (mailbox_.put(std::move(picture))) {
        std::weak_ptr<H264Decoder*> alive = alive_;
        dispatchMain([alive] {
            if (auto self = alive.lock(); self && *self) (*self)->deliverLatest();
        });
    }
}

// Takes what the mailbox holds by now; it may be empty, for instance after the delegate was
// removed.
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
    // The delegate is checked inside the block, on the main thread, since it may be removed while
    // the block waits.
    dispatchMain([alive] {
        auto self = alive.lock();
        if (!self || !*self || !(*self)->delegate_) return;
        QVLogInfo("here receive host preview abnormal stop!");
        (*self)->delegate_->exitPreview();
    });
}

// Starts the wait afresh, forgetting a first frame seen earlier; the receiver address is read
// again so that the new stream is let through.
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
    // Within a tick the timer is only stopped, as destroying it would free the callback that is
    // running.
    if (!inDetectTick_) detectFirstFrameTimer_.reset();
}

bool H264Decoder::isDetectingFirstFrame() const { return detectFirstFrameTimer_ && detectFirstFrameTimer_->isActive(); }

void H264Decoder::detectFirstFrameFunc() {
    // Marks the time in which the delegate may call start or stop from inside the timer's own
    // callback.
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
        // While waiting, the delegate gets the tick number, 1, 2 and so on; the tick that reaches
        // kDetectTicks reports giving up instead. A result of 0 or less ends the detection.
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

// Closes only a usable session and leaves the packet buffer alone, whereas reset() also drops the
// bytes gathered there.
void H264Decoder::destroy() {
    std::lock_guard lock(decodeMutex_);
    if (!session_.usable()) return;
    session_.invalidate();
    session_.close();
}

void H264Decoder::reset() {
    std::lock_guard lock(decodeMutex_);
    session_.reset();
    decoderBuffer_.clear();
}

bool H264Decoder::hasSession() const {
    std::lock_guard lock(decodeMutex_);
    return session_.hasSession();
}

int H264Decoder::sessionsMade() const {
    std::lock_guard lock(decodeMutex_);
    return session_.sessionsMade();
}
