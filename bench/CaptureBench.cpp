// Capturing and encoding a 1920x1080 X screen that shows moving content: our path (X11 SHM
// capture with the cursor drawn in, libyuv conversion, x264 through the encoder session,
// Annex-B conversion and media framing) beside FFmpeg doing the same work (x11grab with the
// cursor, swscale, libx264 through libavcodec) at the same preset, tune, bit rate, rate limit
// and threads, in the same run. CPU times are of the whole process per frame; latency is the
// wall time from the start of a capture to the encoded frame.
//
// Needs an X display of 1920x1080 (QUORVI_BENCH_DISPLAY, else DISPLAY), for instance
//   Xvfb :98 -screen 0 1920x1080x24 -noreset & QUORVI_BENCH_DISPLAY=:98 build-bench/bench/quorvi_bench_capture

#include "BenchSupport.h"
#include "AnimatedScreen.h"
#include "X11Grab.h"
#include "cast/ScreenEncoder.h"
#include "platform/ScreenCapture.h"
#include "platform/fake/FakeClock.h"
#include "platform/linux/X11ScreenCapture.h"
#include "support/EncoderSession.h"

#include <QGuiApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>


namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 300;
// Both sides run in turns of this many frames, so a change in the machine's load during the run
// falls on both alike.
constexpr int kRounds = 5;
constexpr int kFramesPerRound = kFrames / kRounds;
constexpr int kFps = 30;

using bench::percentile;
using bench::processCpuMs;
using bench::threadCpuMs;
using bench::wallMs;

struct Samples {
    std::vector<double> capture, convert, encode, total, latency;
    qint64 bytes = 0;
    void add(const Samples& o) {
        for (auto [to, from] : {std::pair{&capture, &o.capture}, std::pair{&convert, &o.convert},
                                std::pair{&encode, &o.encode}, std::pair{&total, &o.total},
                                std::pair{&latency, &o.latency}}) {
            to->insert(to->end(), from->begin(), from->end());
        }
        bytes += o.bytes;
    }
};

Samples runOurs(bench::AnimatedScreen& screen, const QByteArray& display, int firstIndex, int frames) {
    Samples s;
    FakeClock clock;
    clock.install();
    auto capture = makeX11ScreenCaptureForDisplay(QString::fromLocal8Bit(display));
    OptionalError error;
    const std::vector<CaptureDisplay> displays = capture->displays(&error);
    auto delegate = std::make_shared<bench::FramingDelegate>();
    auto session = bench::makeCastEncoderSession(kWidth, kHeight, kFps, delegate);
    if (displays.empty() || !session) return s;

    std::vector<uint8_t> i420(size_t(kWidth) * kHeight * 3 / 2);
    std::vector<uint8_t> scratch;
    double cpu0 = 0, wall0 = 0;
    int index = 0;
    CaptureStreamConfiguration config;
    config.display = &displays.front();
    config.width = kWidth;
    config.height = kHeight;
    config.fps = kFps;
    config.showsCursor = true;
    config.queue = nullptr;  // captured inside the clock's tick, on this thread
    auto stream = capture->createStream(
        config,
        [&](const PixelBuffer& image) {
            const double captureCpu = processCpuMs() - cpu0;
            const double captureWall = wallMs() - wall0;
            // The conversion alone, for the split; the encode below does it again itself.
            const double c0 = threadCpuMs();
            EncoderSession::convertToI420(image, kWidth, kHeight, i420.data(), i420.data() + kWidth * kHeight,
                                          i420.data() + kWidth * kHeight * 5 / 4, &scratch);
            const double convert = threadCpuMs() - c0;
            const double e0 = processCpuMs();
            const double ew0 = wallMs();
            session->encode(image, qint64(index) * 1000 / kFps, 1000 / kFps, index == 0);
            const double encode = processCpuMs() - e0;
            s.capture.push_back(captureCpu);
            s.convert.push_back(convert);
            s.encode.push_back(std::max(0.0, encode - convert));
            s.total.push_back(captureCpu + encode);
            s.latency.push_back(captureWall + (delegate->outputWallMs - ew0));
        },
        {}, &error);
    if (!stream || stream->start()) return s;
    for (index = 0; index < frames; ++index) {
        screen.show(firstIndex + index);
        cpu0 = processCpuMs();
        wall0 = wallMs();
        clock.advance(1000 / kFps);
    }
    stream->stop();
    session->finish();
    s.bytes = delegate->bytes;
    Clock::setCurrent(nullptr);
    return s;
}

Samples runFFmpeg(bench::AnimatedScreen& screen, const QByteArray& display, int firstIndex, int frames) {
    Samples s;
    // Grabbing is driven by the loop below: x11grab must not wait for its own frame clock.
    AVFormatContext* input = bench::openX11Grab(display, "1000");
    if (!input) return s;
    bench::FFmpegEncoder encoder(kWidth, kHeight, kFps, AV_PIX_FMT_BGR0);
    if (!encoder.ok()) {
        std::fprintf(stderr, "%s\n", encoder.error.c_str());
        avformat_close_input(&input);
        return s;
    }
    AVPacket* raw = av_packet_alloc();
    for (int index = 0; index < frames; ++index) {
        screen.show(firstIndex + index);
        const double cpu0 = processCpuMs();
        const double wall0 = wallMs();
        if (av_read_frame(input, raw) < 0) break;
        const double capture = processCpuMs() - cpu0;
        const double c0 = threadCpuMs();
        encoder.convert(raw->data, kWidth * 4);
        const double convert = threadCpuMs() - c0;
        av_packet_unref(raw);
        const double e0 = processCpuMs();
        encoder.encode(index, [&](const uint8_t*, int size) { s.bytes += size; });
        const double encode = processCpuMs() - e0;
        s.capture.push_back(capture);
        s.convert.push_back(convert);
        s.encode.push_back(encode);
        s.total.push_back(capture + convert + encode);
        s.latency.push_back(wallMs() - wall0);
    }
    av_packet_free(&raw);
    avformat_close_input(&input);
    return s;
}

void printRow(const char* name, const Samples& s) {
    std::printf("%-24s %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %10.0f\n", name, percentile(s.capture, 0.5),
                percentile(s.convert, 0.5), percentile(s.encode, 0.5), percentile(s.total, 0.5),
                percentile(s.total, 0.99), percentile(s.latency, 0.5),
                s.total.empty() ? 0.0 : double(s.bytes) * 8 / 1000 / (double(s.total.size()) / kFps));
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);  // fonts for the generated text
    QByteArray display = qgetenv("QUORVI_BENCH_DISPLAY");
    if (display.isEmpty()) display = qgetenv("DISPLAY");
    bench::AnimatedScreen screen(display, kWidth, kHeight);
    if (!screen.ok()) {
        std::fprintf(stderr, "needs an X display of %dx%d in QUORVI_BENCH_DISPLAY or DISPLAY\n", kWidth, kHeight);
        return 1;
    }
    Samples ours, theirs;
    for (int round = 0; round < kRounds; ++round) {
        ours.add(runOurs(screen, display, round * kFramesPerRound, kFramesPerRound));
        theirs.add(runFFmpeg(screen, display, round * kFramesPerRound, kFramesPerRound));
    }

    std::printf("%dx%d, %d frames in %d turns each, preset %s, tune zerolatency, %d thread(s), %d bit/s, VBV %lld bytes/s\n", kWidth,
                kHeight, kFrames, kRounds, EncoderSession::presetName(), EncoderSession::threadCount(),
                int(ScreenEncoder::kDefaultBitRate), (long long)ScreenEncoder::kDataRateLimitBytes);
    std::printf("CPU ms per frame          capture  convert   encode  tot-med  tot-p99  lat-med     kbit/s\n");
    printRow("quorvi (shm+libyuv+x264)", ours);
    printRow("ffmpeg (x11grab+x264)", theirs);
    const double a = percentile(ours.total, 0.5), b = percentile(theirs.total, 0.5);
    if (a > 0 && b > 0) {
        std::printf("ratio quorvi/ffmpeg (median CPU per frame): %.2f (target <= 0.60)\n", a / b);
        std::printf("capture-to-encoded latency, median: %.2f ms (target < 8 ms)\n", percentile(ours.latency, 0.5));
        std::printf("quorvi at 1080p30: %.0f%% of two cores (target <= 100%%)\n", a * kFps / 20.0);
    }
    return 0;
}
