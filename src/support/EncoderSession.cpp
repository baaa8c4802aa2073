#include "support/EncoderSession.h"

#include "platform/Log.h"
#include "platform/SerialQueue.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <libyuv/convert.h>
#include <libyuv/scale.h>

extern "C" {
#include <x264.h>
}

namespace {

// Sizes beyond this are refused before anything is allocated (H.264 level 6.2 tops out at
// 8192 x 4320; a capture never comes near).
constexpr qint64 kMaxSide = 8192;

// Preset chosen by measurement (bench/EncoderBench.cpp, BM_X264PresetThreads: 1920x1080 screen
// content, 6.7 Mbit/s, VBV 1 MiB/s, zero latency): ultrafast 8.0 ms CPU a frame, superfast 13.0,
// veryfast 19.5. Only ultrafast leaves room for capture well inside half a core at 1080p30; the
// slower ones buy little on screen content at this bit rate.
//
// Threads chosen by bench/CaptureBench.cpp (X11 capture of a moving 1080p Xvfb screen through to
// framed frames, FFmpeg x11grab+libx264 given the same preset, tune and threads, the two run in
// alternating turns), median CPU ms of the process per frame / median capture-to-encoded ms /
// ratio of our CPU to FFmpeg's:
//   2 cores (the machine the cast is sized for):
//     1 thread           7.2 / 7.8 / 0.60,   9.1 / 10.0 / 0.69
//     2 sliced threads   8.3 / 6.3 / 0.57,   8.7 /  6.6 / 0.58
//     4 sliced threads   9.8 / 5.6 / 0.62,   8.6 /  5.0 / 0.63
//   8 cores, shared: 4 sliced threads 8.7 / 5.2, 8 sliced threads 10.5 / 5.0.
// One thread cannot reliably get a frame out in under 8 ms; two slices do, and more slices than
// cores add thread hand-offs (CPU) for little less delay. Frame threads are never used: each adds
// a frame of delay.
constexpr const char* kPreset = "ultrafast";
constexpr int kThreads = 2;

void x264Log(void*, int level, const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (level <= X264_LOG_ERROR) {
        QVLogError("x264: {}", text);
    } else if (level == X264_LOG_WARNING) {
        QVLogWarn("x264: {}", text);
    } else {
        QVLogDebug("x264: {}", text);
    }
}

Error makeError(int code, const QString& message) { return Error{kEncoderSessionErrorDomain, code, message}; }

}  // namespace

// A thread that converts the lower half of an image while the encoding thread converts the upper
// half: the conversion reads a freshly captured image and waits on memory more than it computes,
// so two cores take it in about half the time. One job at a time, from the encoding thread.
class EncoderSession::SecondHalf {
public:
    SecondHalf() : thread_([this] { loop(); }) {}
    ~SecondHalf() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    SecondHalf(const SecondHalf&) = delete;
    SecondHalf& operator=(const SecondHalf&) = delete;

    // Runs here on this thread and there on the second one; true when both succeeded.
    bool run(const std::function<bool()>& here, const std::function<bool()>& there) {
        {
            std::lock_guard lock(mutex_);
            job_ = &there;
            done_ = false;
        }
        wake_.notify_one();
        const bool ok = here();
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [this] { return done_; });
        return ok && result_;
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || job_; });
            if (quit_) return;
            const std::function<bool()>* job = job_;
            job_ = nullptr;
            lock.unlock();
            const bool ok = (*job)();
            lock.lock();
            result_ = ok;
            done_ = true;
            finished_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    const std::function<bool()>* job_ = nullptr;
    bool done_ = false, result_ = false, quit_ = false;
    std::thread thread_;
};

struct EncoderSession::X264State {
    x264_t* encoder = nullptr;
    ~X264State() {
        if (encoder) x264_encoder_close(encoder);
    }
};

std::optional<QByteArray> H264FormatDescription::parameterSetAtIndex(int index) const {
    if (index < 0 || index >= parameterSets.size()) return std::nullopt;
    return parameterSets.at(index);
}

const char* EncoderSession::presetName() { return kPreset; }
int EncoderSession::threadCount() { return kThreads; }

std::shared_ptr<EncoderSession> EncoderSession::create(qint64 width, qint64 height, quint32 codec, OptionalError* error) {
    auto fail = [&](int code, const QString& message) -> std::shared_ptr<EncoderSession> {
        if (error) *error = makeError(code, message);
        return nullptr;
    };
    if (codec != kEncoderCodecH264) return fail(EncoderSessionUnsupportedError, "Only H.264 is supported");
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        return fail(EncoderSessionBadParamError, QString("Unsupported size %1x%2").arg(width).arg(height));
    }
    // 4:2:0 needs even sides.
    if (width % 2 || height % 2) {
        return fail(EncoderSessionBadParamError, QString("Size %1x%2 is not even").arg(width).arg(height));
    }
    if (error) error->reset();
    return std::shared_ptr<EncoderSession>(new EncoderSession(width, height));
}

EncoderSession::EncoderSession(qint64 width, qint64 height) : width_(width), height_(height) {}

EncoderSession::~EncoderSession() = default;

void EncoderSession::setDelegate(std::weak_ptr<EncoderSessionDelegate> delegate, DeliveryQueue queue) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
    queue_ = std::move(queue);
}

std::shared_ptr<EncoderSessionDelegate> EncoderSession::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

OptionalError EncoderSession::changeSettings(bool valid, const char* whyNot,
                                            const std::function<void(Settings&)>& change) {
    std::lock_guard lock(mutex_);
    if (invalidated_) return makeError(EncoderSessionInvalidatedError, "The session has been finished");
    if (x264_) return makeError(EncoderSessionUnsupportedError, "Settings cannot change once the session is prepared");
    if (!valid) return makeError(EncoderSessionBadParamError, whyNot);
    change(settings_);
    return std::nullopt;
}

OptionalError EncoderSession::setRealTime(bool realTime) {
    return changeSettings(true, nullptr, [&](Settings& s) { s.realTime = realTime; });
}

OptionalError EncoderSession::setAllowFrameReordering(bool allow) {
    return changeSettings(true, nullptr, [&](Settings& s) { s.allowFrameReordering = allow; });
}

OptionalError EncoderSession::setMaxKeyFrameInterval(qint64 frames) {
    return changeSettings(frames >= 0, "Negative key-frame interval", [&](Settings& s) { s.maxKeyFrameInterval = frames; });
}

OptionalError EncoderSession::setAverageBitRate(qint32 bitsPerSecond) {
    return changeSettings(bitsPerSecond >= 0, "Negative bit rate", [&](Settings& s) { s.averageBitRate = bitsPerSecond; });
}

OptionalError EncoderSession::setDataRateLimits(qint64 bytes, double seconds) {
    return changeSettings(bytes > 0 && seconds > 0 && std::isfinite(seconds),
                          "Data-rate limits need a positive byte count and duration", [&](Settings& s) {
                              s.dataRateBytes = bytes;
                              s.dataRateSeconds = seconds;
                          });
}

OptionalError EncoderSession::setExpectedFrameRate(qint64 framesPerSecond) {
    return changeSettings(framesPerSecond > 0, "Frame rate must be positive",
                          [&](Settings& s) { s.expectedFrameRate = framesPerSecond; });
}

OptionalError EncoderSession::setMaxFrameDelayCount(qint64 frames) {
    return changeSettings(frames >= 0, "Negative frame delay count", [&](Settings& s) { s.maxFrameDelayCount = frames; });
}

qint32 EncoderSession::averageBitRate() const {
    std::lock_guard lock(mutex_);
    return settings_.averageBitRate;
}

qint64 EncoderSession::dataRateLimitBytes() const {
    std::lock_guard lock(mutex_);
    return settings_.dataRateBytes;
}

qint64 EncoderSession::maxKeyFrameInterval() const {
    std::lock_guard lock(mutex_);
    return settings_.maxKeyFrameInterval;
}

qint64 EncoderSession::expectedFrameRate() const {
    std::lock_guard lock(mutex_);
    return settings_.expectedFrameRate;
}

OptionalError EncoderSession::prepareToEncode() {
    std::lock_guard lock(mutex_);
    if (invalidated_) return makeError(EncoderSessionInvalidatedError, "The session has been finished");
    return prepareLocked();
}

OptionalError EncoderSession::prepareLocked() {
    if (x264_) return std::nullopt;
    x264_param_t p;
    if (x264_param_default_preset(&p, kPreset, settings_.realTime ? "zerolatency" : nullptr) < 0) {
        return makeError(EncoderSessionUnsupportedError, "x264 preset unavailable");
    }
    p.i_csp = X264_CSP_I420;
    p.i_width = int(width_);
    p.i_height = int(height_);
    p.pf_log = x264Log;
    p.i_log_level = X264_LOG_WARNING;
    // Length-prefixed output without in-band parameter sets: the sets are taken from the session.
    p.b_annexb = 0;
    p.b_repeat_headers = 0;
    p.b_aud = 0;
    // Rate control by the frame rate, not by timestamps: timestamp-based rate control needs the
    // next image's time and so holds every frame back by one.
    p.b_vfr_input = 0;
    p.i_fps_num = uint32_t(std::clamp<qint64>(settings_.expectedFrameRate, 1, 240));
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = 1000;

    p.i_threads = kThreads;
    p.b_sliced_threads = kThreads > 1 ? 1 : 0;

    if (settings_.realTime || settings_.maxFrameDelayCount >= 0) {
        // Nothing held back: every image comes out of the call that put it in.
        p.rc.i_lookahead = 0;
        p.i_sync_lookahead = 0;
        p.rc.b_mb_tree = 0;
    }
    if (!settings_.allowFrameReordering) {
        p.i_bframe = 0;
        p.i_bframe_pyramid = X264_B_PYRAMID_NONE;
    }
    if (settings_.maxKeyFrameInterval > 0) {
        p.i_keyint_max = int(std::min<qint64>(settings_.maxKeyFrameInterval, X264_KEYINT_MAX_INFINITE));
    }
    if (settings_.averageBitRate > 0) {
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = std::max(1, int(settings_.averageBitRate / 1000));
    }
    if (settings_.dataRateBytes > 0) {
        // At most N bytes in any S seconds: a peak rate of N/S and a buffer of N bytes.
        const double kbits = double(settings_.dataRateBytes) * 8.0 / 1000.0;
        p.rc.i_vbv_max_bitrate = int(std::clamp(kbits / settings_.dataRateSeconds, 1.0, 2.0e9));
        p.rc.i_vbv_buffer_size = int(std::clamp(kbits, 1.0, 2.0e9));
    }

    auto state = std::make_unique<X264State>();
    state->encoder = x264_encoder_open(&p);
    if (!state->encoder) return makeError(EncoderSessionAllocationError, "x264 could not open an encoder");

    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(state->encoder, &nals, &count) < 0) {
        return makeError(EncoderSessionEncodeError, "x264 gave no parameter sets");
    }
    auto format = std::make_shared<H264FormatDescription>();
    format->width = int(width_);
    format->height = int(height_);
    QByteArray sps, pps;
    for (int i = 0; i < count; ++i) {
        // Each payload starts with its 4-byte length.
        if (nals[i].i_payload <= 4) continue;
        const QByteArray unit(reinterpret_cast<const char*>(nals[i].p_payload) + 4, nals[i].i_payload - 4);
        if (nals[i].i_type == NAL_SPS && sps.isEmpty()) sps = unit;
        if (nals[i].i_type == NAL_PPS && pps.isEmpty()) pps = unit;
    }
    if (sps.isEmpty() || pps.isEmpty()) return makeError(EncoderSessionEncodeError, "x264 gave no parameter sets");
    format->parameterSets = {sps, pps};

    const size_t lumaSize = size_t(width_) * size_t(height_);
    const size_t chromaSize = size_t((width_ + 1) / 2) * size_t((height_ + 1) / 2);
    planes_.assign(lumaSize + 2 * chromaSize, 0);
    convertedSeries_ = 0;
    format_ = std::move(format);
    x264_ = std::move(state);
    return std::nullopt;
}

EncoderSession::StageTimes EncoderSession::stageTimes() const {
    StageTimes t;
    t.images = timedImages_.load();
    t.convertUs = convertUs_.load();
    t.encodeUs = encodeUs_.load();
    return t;
}

std::shared_ptr<const H264FormatDescription> EncoderSession::formatDescription() const {
    std::lock_guard lock(mutex_);
    return format_;
}

bool EncoderSession::convertToI420(const PixelBuffer& image, int dstWidth, int dstHeight, uint8_t* y, uint8_t* u,
                                   uint8_t* v, std::vector<uint8_t>* scratch) {
    if (!image.isValid() || dstWidth <= 0 || dstHeight <= 0) return false;
    const int chromaStride = (dstWidth + 1) / 2;
    if (image.width == dstWidth && image.height == dstHeight) {
        return libyuv::ARGBToI420(image.data, image.bytesPerRow, y, dstWidth, u, chromaStride, v, chromaStride,
                                  dstWidth, dstHeight) == 0;
    }
    // Convert at the image's size, then scale the planes (less to move than scaling BGRA).
    const int sw = image.width, sh = image.height, scs = (sw + 1) / 2;
    const size_t need = size_t(sw) * sh + 2 * size_t(scs) * ((sh + 1) / 2);
    std::vector<uint8_t> local;
    std::vector<uint8_t>& buf = scratch ? *scratch : local;
    if (buf.size() < need) buf.resize(need);
    uint8_t* sy = buf.data();
    uint8_t* su = sy + size_t(sw) * sh;
    uint8_t* sv = su + size_t(scs) * ((sh + 1) / 2);
    if (libyuv::ARGBToI420(image.data, image.bytesPerRow, sy, sw, su, scs, sv, scs, sw, sh) != 0) return false;
    return libyuv::I420Scale(sy, sw, su, scs, sv, scs, sw, sh, y, dstWidth, u, chromaStride, v, chromaStride, dstWidth,
                             dstHeight, libyuv::kFilterBilinear) == 0;
}

bool EncoderSession::convertChangesToI420(const PixelBuffer& image, const std::vector<QRect>& changed, uint8_t* y,
                                          uint8_t* u, uint8_t* v) {
    if (!image.isValid()) return false;
    const int w = image.width, h = image.height, cs = (w + 1) / 2, bands = (h + 1) / 2;
    const QRect bounds(0, 0, w, h);
    // Past this many, a region's outline costs less to redo than its pieces to sort.
    constexpr size_t kMostRects = 256;
    std::vector<QRect> outline;
    const std::vector<QRect>* rects = &changed;
    if (changed.size() > kMostRects) {
        QRect all;
        for (const QRect& r : changed) all |= r;
        outline.push_back(all);
        rects = &outline;
    }
    // The columns to redo in each pair of rows, [first, second).
    std::vector<std::pair<int, int>> spans(size_t(bands), {w, 0});
    for (const QRect& changedRect : *rects) {
        const QRect r = changedRect & bounds;
        if (r.isEmpty()) continue;
        const int x0 = r.left() & ~1;
        const int x1 = std::min(w, (r.left() + r.width() + 1) & ~1);
        for (int b = r.top() / 2, end = (r.top() + r.height() + 1) / 2; b < end; ++b) {
            spans[size_t(b)].first = std::min(spans[size_t(b)].first, x0);
            spans[size_t(b)].second = std::max(spans[size_t(b)].second, x1);
        }
    }
    // One conversion for each run of row pairs with the same columns.
    for (int b = 0; b < bands;) {
        const std::pair<int, int> span = spans[size_t(b)];
        int end = b + 1;
        while (end < bands && spans[size_t(end)] == span) ++end;
        if (span.first < span.second) {
            const int row = 2 * b, rows = std::min(h, 2 * end) - row, x = span.first;
            const size_t chroma = size_t(b) * cs + size_t(x / 2);
            if (libyuv::ARGBToI420(image.data + size_t(row) * image.bytesPerRow + size_t(x) * 4, image.bytesPerRow,
                                   y + size_t(row) * w + x, w, u + chroma, cs, v + chroma, cs, span.second - x,
                                   rows) != 0) {
                return false;
            }
        }
        b = end;
    }
    return true;
}

bool EncoderSession::convertLocked(const PixelBuffer& image, bool changesOnly, uint8_t* y, uint8_t* u, uint8_t* v) {
    const int w = int(width_), h = int(height_), cs = (w + 1) / 2;
    // Small images and scaled ones are not worth the hand-off.
    constexpr int kSplitFromRows = 256;
    // Nor is a small change: a caret or a cursor must not wake a second thread each frame.
    qint64 changedArea = 0;
    if (changesOnly)
        for (const QRect& r : image.changed) changedArea += qint64(r.width()) * r.height();
    const bool smallChange = changesOnly && changedArea * 4 < qint64(w) * h;
    if (image.width != w || image.height != h || h < kSplitFromRows || smallChange) {
        return changesOnly ? convertChangesToI420(image, image.changed, y, u, v)
                           : convertToI420(image, w, h, y, u, v, &scratch_);
    }
    // Split at an even row: a chroma row covers two image rows.
    const int top = (h / 2) & ~1;
    const auto half = [&](int firstRow, int rows) {
        PixelBuffer part = image;
        part.data = image.data + size_t(firstRow) * image.bytesPerRow;
        part.height = rows;
        const size_t chroma = size_t(firstRow / 2) * cs;
        uint8_t* py = y + size_t(firstRow) * w;
        if (!changesOnly) return convertToI420(part, w, rows, py, u + chroma, v + chroma, nullptr);
        const QRect band(0, firstRow, w, rows);
        std::vector<QRect> changed;
        for (const QRect& r : image.changed) {
            const QRect inBand = r & band;
            if (!inBand.isEmpty()) changed.push_back(inBand.translated(0, -firstRow));
        }
        // A rectangle across the split widens to even rows in each half, which the split's
        // even row keeps within the rectangle's own chroma rows.
        return changed.empty() || convertChangesToI420(part, changed, py, u + chroma, v + chroma);
    };
    if (!secondHalf_) secondHalf_ = std::make_unique<SecondHalf>();
    return secondHalf_->run([&] { return half(0, top); }, [&] { return half(top, h - top); });
}

OptionalError EncoderSession::encode(const PixelBuffer& image, qint64 presentationTimeMs, qint64 durationMs,
                                     bool forceKeyFrame) {
    std::unique_lock lock(mutex_);
    if (invalidated_) return makeError(EncoderSessionInvalidatedError, "The session has been finished");
    if (!image.isValid()) return makeError(EncoderSessionBadParamError, "No usable image");
    if (auto e = prepareLocked()) return e;

    const int w = int(width_), h = int(height_), cs = (w + 1) / 2;
    uint8_t* y = planes_.data();
    uint8_t* u = y + size_t(w) * h;
    uint8_t* v = u + size_t(cs) * ((h + 1) / 2);
    // The planes still hold the image before this one: only what changed since is redone.
    const bool changesOnly = image.series != 0 && image.series == convertedSeries_ &&
                             image.sequence == convertedSequence_ + 1 && image.width == w && image.height == h;
    const auto convertStart = std::chrono::steady_clock::now();
    if (!convertLocked(image, changesOnly, y, u, v)) {
        convertedSeries_ = 0;
        return makeError(EncoderSessionBadParamError, "The image could not be converted");
    }
    convertedSeries_ = image.series;
    convertedSequence_ = image.sequence;

    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = y;
    in.img.plane[1] = u;
    in.img.plane[2] = v;
    in.img.i_stride[0] = w;
    in.img.i_stride[1] = cs;
    in.img.i_stride[2] = cs;
    // Timestamps must rise strictly for the rate control.
    const qint64 pts = std::max(presentationTimeMs, lastPts_ + 1);
    lastPts_ = pts;
    in.i_pts = pts;
    in.i_type = forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;

    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const auto encodeStart = std::chrono::steady_clock::now();
    const int size = x264_encoder_encode(x264_->encoder, &nals, &count, &in, &out);
    const auto encodeEnd = std::chrono::steady_clock::now();
    const auto us = [](auto d) { return quint64(std::chrono::duration_cast<std::chrono::microseconds>(d).count()); };
    convertUs_ += us(encodeStart - convertStart);
    encodeUs_ += us(encodeEnd - encodeStart);
    ++timedImages_;

    EncodedSample sample;
    sample.formatDescription = format_;
    sample.presentationTimeMs = presentationTimeMs;
    sample.durationMs = durationMs;
    if (size <= 0 || count <= 0) {
        lock.unlock();
        deliver([sample](EncoderSessionDelegate* d, EncoderSession* s) { d->encoderSessionDidDropSample(s, sample); });
        if (size < 0) return makeError(EncoderSessionEncodeError, "x264 failed to encode the image");
        return std::nullopt;
    }
    // The payloads of one call follow each other in one buffer.
    sample.data = QByteArray(reinterpret_cast<const char*>(nals[0].p_payload), size);
    sample.keyFrame = out.b_keyframe != 0;
    lock.unlock();
    deliver([sample](EncoderSessionDelegate* d, EncoderSession* s) { d->encoderSessionDidEncodeSample(s, sample); });
    return std::nullopt;
}

void EncoderSession::finish() {
    std::unique_lock lock(mutex_);
    if (invalidated_) return;
    invalidated_ = true;
    if (!x264_) return;
    std::vector<EncodedSample> pending;
    while (x264_encoder_delayed_frames(x264_->encoder) > 0) {
        x264_picture_t out;
        x264_nal_t* nals = nullptr;
        int count = 0;
        const int size = x264_encoder_encode(x264_->encoder, &nals, &count, nullptr, &out);
        if (size < 0) break;
        if (size == 0 || count <= 0) continue;
        EncodedSample sample;
        sample.formatDescription = format_;
        sample.presentationTimeMs = out.i_pts;
        sample.data = QByteArray(reinterpret_cast<const char*>(nals[0].p_payload), size);
        sample.keyFrame = out.b_keyframe != 0;
        pending.push_back(std::move(sample));
    }
    x264_.reset();
    planes_.clear();
    planes_.shrink_to_fit();
    scratch_.clear();
    scratch_.shrink_to_fit();
    secondHalf_.reset();
    lock.unlock();
    for (const EncodedSample& sample : pending) {
        deliver([sample](EncoderSessionDelegate* d, EncoderSession* s) { d->encoderSessionDidEncodeSample(s, sample); });
    }
}

void EncoderSession::deliver(std::function<void(EncoderSessionDelegate*, EncoderSession*)> call) {
    DeliveryQueue queue;
    {
        std::lock_guard lock(delegateMutex_);
        queue = queue_;
    }
    // The session stays alive until its outputs are delivered; the delegate is looked up then.
    auto self = shared_from_this();
    auto block = [self, call = std::move(call)] {
        if (auto d = self->delegate()) call(d.get(), self.get());
    };
    if (queue) {
        queue(std::move(block));
    } else {
        dispatchMain(std::move(block));
    }
}
