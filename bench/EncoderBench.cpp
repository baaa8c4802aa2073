// Encoding 1920x1080 screen content: our path (libyuv conversion, x264 through the encoder
// session, Annex-B conversion and media framing) beside FFmpeg doing the same work (swscale
// conversion, libx264 through libavcodec) at the same preset, tune, bit rate, rate limit and
// threads, measured in the same run. Times are CPU time of the whole process per frame, so the
// encoder's worker threads count.

#include "BenchSupport.h"
#include "ScreenContent.h"
#include "cast/ScreenEncoder.h"
#include "support/EncoderSession.h"

#include <QGuiApplication>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <x264.h>
}
#include <libyuv/convert.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 300;  // ten seconds at 30 fps
constexpr int kFps = 30;

using bench::percentile;
using bench::processCpuMs;
using bench::threadCpuMs;

// Milliseconds of CPU time per frame, one entry in each vector for every timed frame, so the same
// index in the three vectors is the same frame. bytes and frames describe the encoded output and
// feed the bit rate.
struct Samples {
    std::vector<double> convert, encode, total;
    qint64 bytes = 0;
    int frames = 0;
};
// Kept outside the benchmark functions because main prints the table after they have returned.
// Each benchmark clears its own set once its encoder is ready, so a repeated run replaces the
// earlier samples rather than adding to them.
Samples g_ours, g_ffmpeg;

// Built on the first call, which has to come after the QGuiApplication exists. main makes that
// call before any benchmark runs, so the construction cost stays out of the samples.
const ScreenContent& content() {
    static ScreenContent c(kWidth, kHeight);
    return c;
}

void BM_QuorviEncodeAndFrame(benchmark::State& state) {
    auto delegate = std::make_shared<bench::FramingDelegate>();
    // Outputs are handled at once, inside the timed call, as the main thread would.
    auto session = bench::makeCastEncoderSession(kWidth, kHeight, kFps, delegate);
    if (!session) {
        state.SkipWithError("no encoder session");
        return;
    }

    std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4);
    // I420 takes one and a half bytes per pixel: 2,073,600 for Y and 518,400 each for U and V,
    // 3,110,400 in all.
    std::vector<uint8_t> i420(size_t(kWidth) * kHeight * 3 / 2);
    std::vector<uint8_t> scratch;
    g_ours = Samples();
    int index = 0;
    // Drawing the picture happens inside the loop but outside both clocks. The benchmark is
    // registered with manual time, so only the value given to SetIterationTime counts.
    for (auto _ : state) {
        content().render(index, bgra.data());
        const PixelBuffer image{bgra.data(), kWidth, kHeight, kWidth * 4, nullptr};
        // The conversion alone, for the split; the encode below does it again itself.
        const double c0 = threadCpuMs();
        // The planes lie back to back: U starts at byte 2,073,600 and V at 2,592,000, which is
        // five quarters of the Y size.
        EncoderSession::convertToI420(image, kWidth, kHeight, i420.data(), i420.data() + kWidth * kHeight,
                                      i420.data() + kWidth * kHeight * 5 / 4, &scratch);
        const double convert = threadCpuMs() - c0;

        const double t0 = processCpuMs();
        // Times are whole milliseconds: frames 0, 1, 2 and 3 start at 0, 33, 66 and 100, each with
        // a duration of 33. Only the first frame asks for a key frame.
        session->encode(image, qint64(index) * 1000 / kFps, 1000 / kFps, index == 0);
        const double total = processCpuMs() - t0;
        state.SetIterationTime(total / 1e3);
        g_ours.convert.push_back(convert);
        // The encode share is what remains after subtracting the separately measured conversion: a
        // total of 6.0 ms with 1.5 ms of conversion gives 4.5. The two come from different runs
        // and clocks, so the difference could dip below zero and is held at 0.
        g_ours.encode.push_back(std::max(0.0, total - convert));
        g_ours.total.push_back(total);
        ++index;
    }
    // The session is ended before the delegate's totals are copied, so they are read in their
    // final state.
    session->finish();
    g_ours.bytes = delegate->bytes;
    g_ours.frames = delegate->frames;
    state.counters["convert_med_ms"] = percentile(g_ours.convert, 0.5);
    state.counters["encode_med_ms"] = percentile(g_ours.encode, 0.5);
    state.counters["total_p99_ms"] = percentile(g_ours.total, 0.99);
    // Kilobits divided by the seconds of video, not by the time spent encoding: 300 frames at 30
    // fps are 10 s, so 1,000,000 bytes give 800 kbit/s.
    state.counters["kbit_per_s"] = double(g_ours.bytes) * 8 / 1000 / (double(index) / kFps);
}

void BM_FFmpegLibx264(benchmark::State& state) {
    bench::FFmpegEncoder encoder(kWidth, kHeight, kFps, AV_PIX_FMT_BGRA);
    if (!encoder.ok()) {
        state.SkipWithError(encoder.error.c_str());
        return;
    }
    std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4);
    g_ffmpeg = Samples();
    int index = 0;
    for (auto _ : state) {
        content().render(index, bgra.data());
        // Here the conversion is a call of its own, so it runs once per frame and the total is a
        // plain sum of the two timings.
        const double c0 = threadCpuMs();
        encoder.convert(bgra.data(), kWidth * 4);
        const double convert = threadCpuMs() - c0;

        const double t0 = processCpuMs();
        // The callback counts the output from within the timed call, adding to the global set
        // directly.
        encoder.encode(index, [](const uint8_t*, int size) {
            g_ffmpeg.bytes += size;
            ++g_ffmpeg.frames;
        });
        const double encode = processCpuMs() - t0;
        state.SetIterationTime((convert + encode) / 1e3);
        g_ffmpeg.convert.push_back(convert);
        g_ffmpeg.encode.push_back(encode);
        g_ffmpeg.total.push_back(convert + encode);
        ++index;
    }
    state.counters["convert_med_ms"] = percentile(g_ffmpeg.convert, 0.5);
    state.counters["encode_med_ms"] = percentile(g_ffmpeg.encode, 0.5);
    state.counters["total_p99_ms"] = percentile(g_ffmpeg.total, 0.99);
    state.counters["kbit_per_s"] = double(g_ffmpeg.bytes) * 8 / 1000 / (double(index) / kFps);
}

// The choice of preset and thread count: x264 directly, with the session's rate control and
// real-time settings, for each preset and count. CPU time decides the cost at 30 fps; wall time
// is the delay a frame adds before it reaches the receivers.
const char* const kPresets[] = {"ultrafast", "superfast", "veryfast"};

void BM_X264PresetThreads(benchmark::State& state) {
    // The first argument indexes kPresets, so the values registered below must stay within 0 to 2.
    const char* preset = kPresets[state.range(0)];
    const int threads = int(state.range(1));
    x264_param_t p;
    // This fills the whole structure, so it must come before the single settings that follow, or
    // it would overwrite them.
    x264_param_default_preset(&p, preset, "zerolatency");
    p.i_csp = X264_CSP_I420;
    p.i_width = kWidth;
    p.i_height = kHeight;
    // NAL units come out with length prefixes instead of start codes, and the parameter sets are
    // not repeated before each key frame.
    p.b_annexb = 0;
    p.b_repeat_headers = 0;
    p.b_vfr_input = 0;
    p.i_fps_num = kFps;
    p.i_fps_den = 1;
    p.i_threads = threads;
    // With several threads each frame is cut into slices encoded in parallel, which avoids the
    // frames of delay that frame threading adds.
    p.b_sliced_threads = threads > 1;
    p.i_bframe = 0;
    p.i_keyint_max = int(ScreenEncoder::kMaxKeyFrameInterval);
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = ScreenEncoder::kDefaultBitRate / 1000;
    // x264 counts in kilobits, the limit is in bytes, hence times 8 and over 1000. Rate and buffer
    // get the same number, so the buffer holds one second at the maximum rate.
    p.rc.i_vbv_max_bitrate = int(ScreenEncoder::kDataRateLimitBytes * 8 / 1000);
    p.rc.i_vbv_buffer_size = int(ScreenEncoder::kDataRateLimitBytes * 8 / 1000);
    p.i_log_level = X264_LOG_ERROR;
    x264_t* encoder = x264_encoder_open(&p);
    std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4), i420(size_t(kWidth) * kHeight * 3 / 2);
    uint8_t* y = i420.data();
    uint8_t* u = y + kWidth * kHeight;
    uint8_t* v = u + kWidth * kHeight / 4;
    std::vector<double> cpu, wall;
    int index = 0;
    for (auto _ : state) {
        content().render(index, bgra.data());
        const double w0 = bench::wallMs();
        const double c0 = processCpuMs();
        // libyuv names its formats by the little-endian word, so its ARGB is B, G, R, A in memory
        // and matches the rendered buffer.
        libyuv::ARGBToI420(bgra.data(), kWidth * 4, y, kWidth, u, kWidth / 2, v, kWidth / 2, kWidth, kHeight);
        x264_picture_t in, out;
        // The picture only points into i420, which the vector owns, so it must not be passed to
        // x264_picture_clean. x264 copies the input during the encode call, so the buffer can be
        // reused for the next frame.
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        in.img.plane[0] = y;
        in.img.plane[1] = u;
        in.img.plane[2] = v;
        in.img.i_stride[0] = kWidth;
        in.img.i_stride[1] = in.img.i_stride[2] = kWidth / 2;
        // Timestamps must keep rising; the frame index does, and at a constant frame rate it is
        // enough.
        in.i_pts = index;
        x264_nal_t* nals;
        int count;
        x264_encoder_encode(encoder, &nals, &count, &in, &out);
        const double c = processCpuMs() - c0;
        cpu.push_back(c);
        wall.push_back(bench::wallMs() - w0);
        state.SetIterationTime(c / 1e3);
        ++index;
    }
    x264_encoder_close(encoder);
    state.SetLabel(std::string(preset) + " threads=" + std::to_string(threads));
    state.counters["cpu_med_ms"] = percentile(cpu, 0.5);
    state.counters["cpu_p99_ms"] = percentile(cpu, 0.99);
    state.counters["wall_med_ms"] = percentile(wall, 0.5);
}

// Three presets by three thread counts make nine runs of 120 frames, four seconds of video each.
BENCHMARK(BM_X264PresetThreads)
    ->ArgsProduct({{0, 1, 2}, {1, 2, 4}})
    ->Iterations(120)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Both contenders get the same fixed iteration count, so they encode the same frame indices, 0 to
// 299, and their medians and bit rates compare like with like.
BENCHMARK(BM_QuorviEncodeAndFrame)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FFmpegLibx264)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMillisecond);

// Prints median and 99th percentile for each stage. The stage medians need not add up to the
// total's median, as they can come from different frames. A set without frames shows a bit rate of
// 0 instead of dividing by zero.
void printRow(const char* name, const Samples& s) {
    std::printf("%-22s %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %10.0f\n", name, percentile(s.convert, 0.5),
                percentile(s.convert, 0.99), percentile(s.encode, 0.5), percentile(s.encode, 0.99),
                percentile(s.total, 0.5), percentile(s.total, 0.99),
                s.total.empty() ? 0.0 : double(s.bytes) * 8 / 1000 / (double(s.total.size()) / kFps));
}

}  // namespace

int main(int argc, char** argv) {
    // Qt reads this variable while the application object is constructed, so it is set first. A
    // platform chosen by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);  // fonts for the generated text
    content();
    // Initialize removes the flags it knows from argv, so whatever is left over is a mistyped
    // option and ends the program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%dx%d, %d frames, preset %s, tune zerolatency, %d thread(s), %d bit/s, VBV %lld bytes/s\n", kWidth,
                kHeight, kFrames, EncoderSession::presetName(), EncoderSession::threadCount(),
                int(ScreenEncoder::kDefaultBitRate), (long long)ScreenEncoder::kDataRateLimitBytes);
    std::printf("CPU ms per frame       conv-med conv-p99  enc-med  enc-p99  tot-med  tot-p99    kbit/s\n");
    printRow("quorvi (libyuv+x264)", g_ours);
    printRow("ffmpeg (swscale+x264)", g_ffmpeg);
    const double ours = percentile(g_ours.total, 0.5);
    const double theirs = percentile(g_ffmpeg.total, 0.5);
    // Both medians must be positive, which also keeps the divisor of the ratio from being zero.
    if (ours > 0 && theirs > 0) {
        // Milliseconds per frame times frames per second is CPU time per second; dividing by 10
        // makes it a percentage of 1000 ms. A median of 10 ms gives 30%, and the 50% goal is
        // reached at about 16.7 ms.
        const double ratio = ours / theirs, core = ours * kFps / 10.0;
        std::printf("ratio quorvi/ffmpeg (median CPU per frame): %.3f (goal <= 0.600): %s\n", ratio,
                    ratio <= 0.600 ? "met" : "missed");
        std::printf("quorvi at 1080p30: %.1f%% of one core (goal <= 50%%): %s\n", core, core <= 50.0 ? "met" : "missed");
    }
    // A missed goal shows only in the printed text; the exit code stays 0.
    return 0;
}
