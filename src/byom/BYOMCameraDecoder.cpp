/*
 * Decodes the current receiver's H.264 camera payloads and passes the pictures to the two camera
 * feeders. decodeFrameData() filters by sender and pushes the payload into the splitter, which
 * calls back decoderBuffer() for each unit; decoded frames go through scaleAndDispatch() into a
 * mailbox. All of that runs on the payload thread with the decode lock held. deliverLatest() then
 * takes the newest picture on the main thread, numbers it and feeds it on. Pictures are shared,
 * not copied: each carries an owner that keeps its planes alive.
 */
#include "byom/BYOMCameraDecoder.h"

#include "byom/QVCamExModel.h"
#include "byom/QVDALMachServer.h"
#include "platform/FreshStart.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "preview/H264Session.h"
#include "preview/LatestFrameMailbox.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
}

#include <libyuv.h>

#include <chrono>

namespace {

// The process-wide frame counter: the n of the n-th picture handed to the feeders.
std::atomic<quint64> g_frameCounter{1};
// The first picture after a fresh start shows at 1/30 s, as a new process's.
[[maybe_unused]] const bool kFrameCounterFreshStart = FreshStart::registerReset([] { g_frameCounter = 1; });

// Takes the frame over and frees it when the last copy of the pointer goes. The type is erased to
// const void, so a picture can be owned by a decoder frame or a pool buffer alike.
std::shared_ptr<const void> frameOwner(AVFrame* frame) {
    return std::shared_ptr<AVFrame>(frame, [](AVFrame* f) { av_frame_free(&f); });
}

}  // namespace

// Buffers of one camera picture, reused: a picture keeps its buffer until its last copy goes.
struct BYOMCameraDecoder::PicturePool {
    AVBufferPool* pool = nullptr;
    // Bytes per buffer the pool was made for; a pool hands out buffers of one size.
    size_t size = 0;
    ~PicturePool() {
        if (pool) av_buffer_pool_uninit(&pool);  // freed once every buffer came back
    }
};

BYOMCameraDecoder::BYOMCameraDecoder()
    : BYOMCameraDecoder(std::make_shared<QVCamExModel>(), std::make_shared<QVDALMachServer>()) {}

BYOMCameraDecoder::BYOMCameraDecoder(std::shared_ptr<QVCamExModel> camExModel, std::shared_ptr<QVDALMachServer> server)
    : camExModel_(std::move(camExModel)),
      server_(std::move(server)),
      session_(std::make_unique<H264Session>()),
      pool_(std::make_unique<PicturePool>()),
      mailbox_(std::make_unique<LatestFrameMailbox<CameraPicture>>()),
      alive_(std::make_shared<BYOMCameraDecoder*>(this)) {
    // Units found by the splitter come back to this object's decoderBuffer().
    decoderBuffer_.setDelegate(this);
    session_->setMaxPixels(kMaxPixels);
}

BYOMCameraDecoder::~BYOMCameraDecoder() {
    *alive_ = nullptr;
    // Waits for a payload still being decoded, so the session is not closed under it.
    std::lock_guard lock(decodeMutex_);
    session_->close();
}

void BYOMCameraDecoder::setupCamPack() {
    if (camExModel_) camExModel_->setupCamExModel();
    // Both feeders run here: the device for camera applications, the socket for plug-in clients.
    if (server_) server_->run();
}

void BYOMCameraDecoder::teardownCamPack() {
    // The model decides under its lock: a look at its flag from here could miss a setup in progress.
    if (camExModel_) camExModel_->teardownCamExModel();
    if (server_) server_->stop();
}

void BYOMCameraDecoder::setCurrentReceiverAddress(const QString& address) {
    std::lock_guard lock(receiverMutex_);
    currentReceiver_ = address;
}

QString BYOMCameraDecoder::currentReceiverAddress() const {
    std::lock_guard lock(receiverMutex_);
    return currentReceiver_;
}

// The test for empty matters: with no receiver set, a payload whose address is empty too would
// otherwise match.
bool BYOMCameraDecoder::isFromCurrentReceiver(const QString& ipAddr) const {
    std::lock_guard lock(receiverMutex_);
    return !currentReceiver_.isEmpty() && currentReceiver_ == ipAddr;
}

// Reading does not advance the counter: after the first picture has been handed over as number 1,
// this returns 2.
quint64 BYOMCameraDecoder::peekFrameCounter() { return g_frameCounter.load(); }

// Observers are called with this lock held. Setting one therefore waits for a running call to end,
// and an observer must not set an observer itself, as it would block on its own lock.
void BYOMCameraDecoder::setPictureObserver(std::function<void(const CameraPicture&)> observer) {
    std::lock_guard lock(observerMutex_);
    pictureObserver_ = std::move(observer);
}

void BYOMCameraDecoder::setHandOffObserver(std::function<void(const CameraPicture&)> observer) {
    std::lock_guard lock(observerMutex_);
    handOffObserver_ = std::move(observer);
}

bool BYOMCameraDecoder::hasSession() const {
    std::lock_guard lock(decodeMutex_);
    return session_->hasSession();
}

int BYOMCameraDecoder::sessionsMade() const {
    std::lock_guard lock(decodeMutex_);
    return session_->sessionsMade();
}

unsigned long long BYOMCameraDecoder::coalescedCount() const { return mailbox_->replacedCount(); }

// The sender is checked first, so a foreign payload is counted even when it is empty. The first
// one is logged, later ones are just counted.
void BYOMCameraDecoder::decodeFrameData(const uint8_t* data, int dataLen, int firstFrameFlag, const QString& ipAddr) {
    if (!isFromCurrentReceiver(ipAddr)) {
        if (foreignDropped_++ == 0) QVLogWarn("camera payload from {} dropped: not the current receiver", ipAddr.toStdString());
        return;
    }
    if (!data || dataLen <= 0) return;
    // Held through splitting, decoding and scaling, so hasSession() and sessionsMade() may wait
    // for a whole payload.
    std::lock_guard lock(decodeMutex_);
    if (firstFrameFlag == 0) {
        QVLogInfo("<--byom here receiver a first frame len = {}-->", dataLen);
        // The old session has to be invalidated before the push, because the push leads to
        // decoderBuffer(), which uses the session for the new parameter sets.
        session_->invalidate();
        decoderBuffer_.pushFirstFrameData(data, dataLen);
    } else {
        decoderBuffer_.pushNotFirstFrameData(data, dataLen);
    }
}

// Runs inside the push calls with decodeMutex_ already held, so it must not lock it again.
// Parameter sets are kept by the session and end here; other units are decoded, after the session
// has had the chance to start on a new pair of sets.
void BYOMCameraDecoder::decoderBuffer(H264DecoderBuffer*, const QByteArray& packet, int naluType) {
    if (session_->keepParameterSet(packet, naluType)) return;
    session_->initializeIfNewPair();
    session_->decode(packet, naluType, [this](AVFrame* frame) { scaleAndDispatch(frame); });
}

void BYOMCameraDecoder::scaleAndDispatch(AVFrame* frame) {
    // Owned from the first line on, so every early return below frees the frame.
    std::shared_ptr<const void> source = frameOwner(frame);
    const auto fmt = AVPixelFormat(frame->format);
    const bool is420 = fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P;
    const bool is422 = fmt == AV_PIX_FMT_YUV422P || fmt == AV_PIX_FMT_YUVJ422P;
    const bool is444 = fmt == AV_PIX_FMT_YUV444P || fmt == AV_PIX_FMT_YUVJ444P;
    if ((!is420 && !is422 && !is444) || frame->width <= 0 || frame->height <= 0) {
        QVLogErrorLimited("H264 Decoder: picture format {} is not fed to the camera", int(fmt));
        return;
    }

    CameraPicture picture;
    picture.format = CameraPicture::Format::I420;
    picture.width = CameraPicture::kDefaultWidth;
    picture.height = CameraPicture::kDefaultHeight;
    // The J formats imply full range; for the others the frame's own colour range decides. Scaling
    // and chroma conversion leave the range of the values as it is, so the flag holds for the
    // result as well.
    picture.fullRange = fmt == AV_PIX_FMT_YUVJ420P || fmt == AV_PIX_FMT_YUVJ422P || fmt == AV_PIX_FMT_YUVJ444P ||
                        frame->color_range == AVCOL_RANGE_JPEG;

    if (is420 && frame->width == picture.width && frame->height == picture.height) {
        // Already the camera's size: the decoder's planes go on as they are.
        for (int i = 0; i < 3; ++i) {
            picture.planes[i] = frame->data[i];
            // The decoder may pad its rows, so its line size is passed on rather than the width.
            picture.strides[i] = frame->linesize[i];
        }
        picture.owner = std::move(source);
        dispatchPicture(picture);
        return;
    }

    const uint8_t* src[3] = {frame->data[0], frame->data[1], frame->data[2]};
    int srcStride[3] = {frame->linesize[0], frame->linesize[1], frame->linesize[2]};
    AVBufferRef* converted = nullptr;
    // The scaler below takes 4:2:0 input alone, so the other two layouts need this extra step.
    if (!is420) {
        // Rare chroma layouts become 4:2:0 at their own size first.
        const int cw = (frame->width + 1) / 2, ch = (frame->height + 1) / 2;
        // Y, U and V lie one after another without padding. 640x480 needs 307200 + 2 * 76800 =
        // 460800 bytes.
        converted = av_buffer_alloc(size_t(frame->width) * size_t(frame->height) + 2 * size_t(cw) * size_t(ch));
        if (!converted) return;
        uint8_t* y = converted->data;
        uint8_t* u = y + size_t(frame->width) * size_t(frame->height);
        uint8_t* v = u + size_t(cw) * size_t(ch);
        const auto convert = is422 ? libyuv::I422ToI420 : libyuv::I444ToI420;
        convert(src[0], srcStride[0], src[1], srcStride[1], src[2], srcStride[2], y, frame->width, u, cw, v, cw,
                frame->width, frame->height);
        src[0] = y, src[1] = u, src[2] = v;
        srcStride[0] = frame->width, srcStride[1] = cw, srcStride[2] = cw;
    }

    const int w = picture.width, h = picture.height, cw = picture.chromaWidth(), ch = picture.chromaHeight();
    const size_t size = size_t(w) * size_t(h) + 2 * size_t(cw) * size_t(ch);
    // Made at the first picture that needs scaling, and tried again at the next one if that
    // failed. A 1280x720 picture takes 921600 + 2 * 230400 = 1382400 bytes.
    if (!pool_->pool || pool_->size != size) {
        if (pool_->pool) av_buffer_pool_uninit(&pool_->pool);
        pool_->pool = av_buffer_pool_init(size, av_buffer_alloc);
        pool_->size = size;
    }
    // Without a buffer this picture is dropped and the stream goes on with the next.
    AVBufferRef* target = pool_->pool ? av_buffer_pool_get(pool_->pool) : nullptr;
    if (!target) {
        av_buffer_unref(&converted);
        return;
    }
    uint8_t* y = target->data;
    uint8_t* u = y + size_t(w) * size_t(h);
    uint8_t* v = u + size_t(cw) * size_t(ch);
    // The whole source is fitted to the target's width and height, whatever its proportions.
    libyuv::I420Scale(src[0], srcStride[0], src[1], srcStride[1], src[2], srcStride[2], frame->width, frame->height, y,
                      w, u, cw, v, cw, w, h, libyuv::kFilterBilinear);
    // For 4:2:0 input there was no conversion and the pointer is still null, which av_buffer_unref
    // accepts.
    av_buffer_unref(&converted);
    // The pixels are in the pool buffer now, so the decoder's frame is given back before the
    // observers run.
    source.reset();

    picture.planes[0] = y, picture.planes[1] = u, picture.planes[2] = v;
    picture.strides[0] = w, picture.strides[1] = cw, picture.strides[2] = cw;
    // Dropping the last reference returns the buffer to the pool for a later picture.
    picture.owner = std::shared_ptr<AVBufferRef>(target, [](AVBufferRef* b) { av_buffer_unref(&b); });
    dispatchPicture(picture);
}

// If three pictures arrive before the main thread runs, the first posts a wake-up, the other two
// replace what waits, and deliverLatest() sees just the third.
void BYOMCameraDecoder::dispatchPicture(const CameraPicture& picture) {
    {
        std::lock_guard lock(observerMutex_);
        if (pictureObserver_) pictureObserver_(picture);
    }
    // One main-thread wake-up per empty-to-full change of the mailbox: it finds the newest picture.
    if (mailbox_->put(picture)) {
        // The block holds a weak pointer, not this, because it may run after the decoder has been
        // destroyed.
        std::weak_ptr<BYOMCameraDecoder*> alive = alive_;
        dispatchMain([alive] {
            if (auto self = alive.lock(); self && *self) (*self)->deliverLatest();
        });
    }
}

void BYOMCameraDecoder::deliverLatest() {
    std::optional<CameraPicture> picture = mailbox_->take();
    if (!picture) return;
    // Checked before numbering, so an invalid picture uses up no frame number.
    if (!picture->isValid()) {
        QVLogError("pixel buffer to play is null~");
        return;
    }
    // Numbers are given on hand-off, so pictures replaced in the mailbox leave no gaps. Decoders
    // in the same process share the one sequence.
    picture->frameCounter = g_frameCounter++;
    {
        std::lock_guard lock(observerMutex_);
        if (handOffObserver_) handOffObserver_(*picture);
    }
    if (camExModel_) camExModel_->sendSampleBuffer(*picture);
    if (server_) {
        // The hand-off's moment on CLOCK_MONOTONIC, in nanoseconds.
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        server_->sendPixelBuffer(*picture, uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
                                 kFpsNumerator, kFpsDenominator);
    }
}
