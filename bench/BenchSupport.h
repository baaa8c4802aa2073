#pragma once

// What the benchmarks share: clocks, percentiles, and FFmpeg's side of each comparison (swscale
// and libx264 through libavcodec with the cast's encoder settings; x11grab for the capture).

#include "cast/H264Packet.h"
#include "cast/MediaPacketHeader.h"
#include "cast/ScreenEncoder.h"
#include "platform/ScreenCapture.h"
#include "support/EncoderSession.h"

#include <QByteArray>
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sched.h>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace bench {

// A cast's capture of display at its size and rate, the pointer shown, a still screen repeated as
// the encoder does; images are handed inside the clock's tick, on the thread that advances it.
inline CaptureStreamConfiguration castCaptureConfiguration(const CaptureDisplay* display, int width, int height, int fps) {
    CaptureStreamConfiguration config;
    config.display = display;
    config.width = width;
    config.height = height;
    config.fps = fps;
    config.showsCursor = true;
    config.queue = nullptr;
    config.stillRepeatMs = ScreenEncoder::kStillScreenRepeatMs;
    return config;
}

inline double clockMs(clockid_t id) {
    timespec t;
    clock_gettime(id, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}
// CPU of every thread of the process (x264's slice threads included).
inline double processCpuMs() { return clockMs(CLOCK_PROCESS_CPUTIME_ID); }
inline double threadCpuMs() { return clockMs(CLOCK_THREAD_CPUTIME_ID); }
// CLOCK_MONOTONIC is one clock for every process of a run.
inline double wallMs() { return clockMs(CLOCK_MONOTONIC); }

// The machine's load (1, 5 and 15 minutes), printed beside every result.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Keeps the process (and the threads it starts later) on the core it runs on now, so that the
// paths compared share one core.
inline void pinToOneCore() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof(one), &one);
}

// CPU ms and wake-ups of each live thread of this process by thread id, with its name (from the
// kernel's scheduler statistics).
struct ThreadCpu {
    std::string name;
    double ms = 0;
    double runs = 0;  // times it was put on a CPU
};
inline std::map<int, ThreadCpu> threadCpuTable() {
    std::map<int, ThreadCpu> table;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return table;
    while (const dirent* entry = readdir(dir)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0) continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream stat(base + "/schedstat"), comm(base + "/comm");
        double ns = 0, waitNs = 0;
        ThreadCpu t;
        if (!(stat >> ns >> waitNs >> t.runs)) continue;
        std::getline(comm, t.name);
        t.ms = ns / 1e6;
        table[tid] = t;
    }
    closedir(dir);
    return table;
}
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Counts the framed bytes of each encoded sample, as the video connections would get them.
struct FramingDelegate : EncoderSessionDelegate {
    void encoderSessionDidEncodeSample(EncoderSession*, const EncodedSample& sample) override {
        if (first) {
            H264Packet sets;
            sets.packetizeSPS_PPS(sample);
            bytes += MediaPacketHeader::frame(MediaPacketHeader::kParameterSets, sets.data, 0).size();
            first = false;
        }
        const H264Packet frame(sample);
        bytes += MediaPacketHeader::frame(MediaPacketHeader::kScreenFrame, frame.data, 0).size();
        ++frames;
        outputWallMs = wallMs();
    }
    bool first = true;
    qint64 bytes = 0;
    int frames = 0;
    double outputWallMs = 0;
};

// An encoder session with the settings a cast gives it, prepared; its outputs reach the delegate
// inside the encode call, as the main thread would handle them. Null when none can be made.
inline std::shared_ptr<EncoderSession> makeCastEncoderSession(int width, int height, int fps,
                                                              const std::shared_ptr<FramingDelegate>& delegate) {
    OptionalError error;
    auto session = EncoderSession::create(width, height, kEncoderCodecH264, &error);
    if (!session) return nullptr;
    session->setDelegate(delegate, [](std::function<void()> block) { block(); });
    session->setRealTime(true);
    session->setAllowFrameReordering(false);
    session->setMaxKeyFrameInterval(ScreenEncoder::kMaxKeyFrameInterval);
    session->setAverageBitRate(ScreenEncoder::kDefaultBitRate);
    session->setDataRateLimits(ScreenEncoder::kDataRateLimitBytes, 1.0);
    session->setMaxFrameDelayCount(ScreenEncoder::kMaxFrameDelayCount);
    session->setExpectedFrameRate(fps);
    if (session->prepareToEncode()) return nullptr;
    return session;
}

// libx264 through libavcodec, given what the cast gives its encoder: bit rate, rate limit, key
// frame interval, no reordering, the same preset, zero-latency tune and slice threads; fed by
// swscale from 32-bit BGR images.
class FFmpegEncoder {
public:
    FFmpegEncoder(int width, int height, int fps, AVPixelFormat source) : width_(width), height_(height) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) {
            error = "FFmpeg has no libx264 encoder";
            return;
        }
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->width = width;
        ctx_->height = height;
        ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx_->time_base = AVRational{1, fps};
        ctx_->framerate = AVRational{fps, 1};
        ctx_->bit_rate = ScreenEncoder::kDefaultBitRate;
        ctx_->rc_max_rate = ScreenEncoder::kDataRateLimitBytes * 8;
        ctx_->rc_buffer_size = int(ScreenEncoder::kDataRateLimitBytes * 8);
        ctx_->gop_size = int(ScreenEncoder::kMaxKeyFrameInterval);
        ctx_->max_b_frames = 0;
        ctx_->thread_count = EncoderSession::threadCount();
        ctx_->thread_type = FF_THREAD_SLICE;
        av_opt_set(ctx_->priv_data, "preset", EncoderSession::presetName(), 0);
        av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
        if (avcodec_open2(ctx_, codec, nullptr) < 0) {
            error = "libx264 did not open";
            return;
        }
        sws_ = sws_getContext(width, height, source, width, height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr,
                              nullptr);
        frame_ = av_frame_alloc();
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = width;
        frame_->height = height;
        av_frame_get_buffer(frame_, 0);
        packet_ = av_packet_alloc();
    }
    ~FFmpegEncoder() {
        if (ctx_ && packet_) {
            avcodec_send_frame(ctx_, nullptr);
            while (avcodec_receive_packet(ctx_, packet_) == 0) av_packet_unref(packet_);
        }
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        sws_freeContext(sws_);
        avcodec_free_context(&ctx_);
    }
    FFmpegEncoder(const FFmpegEncoder&) = delete;
    FFmpegEncoder& operator=(const FFmpegEncoder&) = delete;

    bool ok() const { return error.empty(); }

    void convert(const uint8_t* image, int bytesPerRow) {
        av_frame_make_writable(frame_);
        const uint8_t* src[1] = {image};
        const int stride[1] = {bytesPerRow};
        sws_scale(sws_, src, stride, 0, height_, frame_->data, frame_->linesize);
    }

    // Encodes the converted image; onPacket(data, size) for each packet that comes out.
    template <class OnPacket>
    void encode(int64_t pts, OnPacket onPacket) {
        frame_->pts = pts;
        avcodec_send_frame(ctx_, frame_);
        while (avcodec_receive_packet(ctx_, packet_) == 0) {
            onPacket(packet_->data, packet_->size);
            av_packet_unref(packet_);
        }
    }

    std::string error;

private:
    int width_, height_;
    AVCodecContext* ctx_ = nullptr;
    SwsContext* sws_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

}  // namespace bench
