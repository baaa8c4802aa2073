// Capturing and encoding a 1920x1080 X screen: our path (X11 SHM capture with the cursor drawn
// in, libyuv conversion, x264 through the encoder session, Annex-B conversion and media framing)
// beside FFmpeg doing the same work (x11grab with the cursor, swscale, libx264 through
// libavcodec) at the same preset, tune, bit rate, rate limit and threads, in the same run.
//
// Three screens: a still slide (nothing changes for 10 s), the same slide with a blinking text
// caret, and moving content. Our path runs twice: as the cast runs it (Damage tells what
// changed, a still screen is sent again every 2 s) and as on a server without Damage (every
// tick captured and encoded, as before). CPU times are of the whole process; CPU per second is
// per second of screen time at 30 ticks a second; latency is the wall time from the start of a
// capture to the encoded frame. Drawing the screen is not counted.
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
#include <numeric>
#include <vector>


namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
// Moving content: both sides run in turns of this many frames, so a change in the machine's
// load during the run falls on all alike.
constexpr int kAnimatedFrames = 300;
constexpr int kRounds = 5;
constexpr int kFramesPerRound = kAnimatedFrames / kRounds;
// The still screens.
constexpr int kStillTicks = 10 * kFps;
// The caret shows and hides every 500 ms, at a place of the slide's text.
constexpr int kCaretTicks = kFps / 2;
constexpr int kCaretX = 640;
constexpr int kCaretY = 100;

using bench::percentile;
using bench::processCpuMs;
using bench::threadCpuMs;
using bench::wallMs;

enum class Screen { Still, Caret, Animated };

struct Samples {
    // Per encoded frame.
    std::vector<double> capture, convert, encode, total, latency;
    // Per tick, whether it encoded or not.
    std::vector<double> tickCpu;
    // Ticks that followed a change of the screen, and of them those that encoded it.
    int changes = 0;
    int changesEncoded = 0;
    qint64 bytes = 0;
    void add(const Samples& o) {
        for (auto [to, from] : {std::pair{&capture, &o.capture}, std::pair{&convert, &o.convert},
                                std::pair{&encode, &o.encode}, std::pair{&total, &o.total},
                                std::pair{&latency, &o.latency}, std::pair{&tickCpu, &o.tickCpu}}) {
            to->insert(to->end(), from->begin(), from->end());
        }
        changes += o.changes;
        changesEncoded += o.changesEncoded;
        bytes += o.bytes;
    }
    // CPU milliseconds per second of screen time.
    double cpuPerSecond() const {
        if (tickCpu.empty()) return 0;
        return std::accumulate(tickCpu.begin(), tickCpu.end(), 0.0) / (double(tickCpu.size()) / kFps);
    }
};

// What the screen shows before the first tick of a run.
void prepare(bench::AnimatedScreen& screen, Screen kind, int firstIndex) {
    screen.show(kind == Screen::Animated ? firstIndex : 0);
}

// Draws what the screen shows at tick (of a run that starts at frame firstIndex); true when
// that changed it.
bool draw(bench::AnimatedScreen& screen, Screen kind, int tick, int firstIndex) {
    switch (kind) {
    case Screen::Still:
        return false;
    case Screen::Caret:
        if (tick == 0 || tick % kCaretTicks != 0) return false;
        screen.showCaret((tick / kCaretTicks) % 2 == 1, kCaretX, kCaretY);
        return true;
    case Screen::Animated:
        if (tick == 0) return false;
        screen.show(firstIndex + tick);
        return true;
    }
    return false;
}

Samples runOurs(bench::AnimatedScreen& screen, const QByteArray& display, Screen kind, bool useDamage, int firstIndex,
                int ticks) {
    Samples s;
    FakeClock clock;
    clock.install();
    auto capture = makeX11ScreenCaptureForDisplay(QString::fromLocal8Bit(display), useDamage);
    OptionalError error;
    const std::vector<CaptureDisplay> displays = capture->displays(&error);
    auto delegate = std::make_shared<bench::FramingDelegate>();
    auto session = bench::makeCastEncoderSession(kWidth, kHeight, kFps, delegate);
    if (displays.empty() || !session) return s;

    std::vector<uint8_t> i420(size_t(kWidth) * kHeight * 3 / 2);
    std::vector<uint8_t> scratch;
    quint64 convertedSeries = 0, convertedSequence = 0;
    double cpu0 = 0, wall0 = 0;
    int tick = 0;
    int encoded = 0;
    bool handed = false;
    const CaptureStreamConfiguration config = bench::castCaptureConfiguration(&displays.front(), kWidth, kHeight, kFps);
    auto stream = capture->createStream(
        config,
        [&](const PixelBuffer& image) {
            const double captureCpu = processCpuMs() - cpu0;
            const double captureWall = wallMs() - wall0;
            // The conversion alone, for the split, as the encode below does it again itself:
            // only the changed rectangles when the image follows the one converted last.
            const double c0 = threadCpuMs();
            uint8_t* u = i420.data() + kWidth * kHeight;
            uint8_t* v = i420.data() + kWidth * kHeight * 5 / 4;
            if (image.series != 0 && image.series == convertedSeries && image.sequence == convertedSequence + 1 &&
                image.width == kWidth && image.height == kHeight) {
                EncoderSession::convertChangesToI420(image, image.changed, i420.data(), u, v);
            } else {
                EncoderSession::convertToI420(image, kWidth, kHeight, i420.data(), u, v, &scratch);
            }
            convertedSeries = image.series;
            convertedSequence = image.sequence;
            const double convert = threadCpuMs() - c0;
            const double e0 = processCpuMs();
            const double ew0 = wallMs();
            session->encode(image, qint64(tick) * 1000 / kFps, 1000 / kFps, encoded++ == 0);
            const double encode = processCpuMs() - e0;
            s.capture.push_back(captureCpu);
            s.convert.push_back(convert);
            s.encode.push_back(std::max(0.0, encode - convert));
            s.total.push_back(captureCpu + encode);
            s.latency.push_back(captureWall + (delegate->outputWallMs - ew0));
            handed = true;
        },
        {}, &error);
    if (!stream || stream->start()) return s;
    prepare(screen, kind, firstIndex);
    for (tick = 0; tick < ticks; ++tick) {
        const bool changed = draw(screen, kind, tick, firstIndex);
        handed = false;
        cpu0 = processCpuMs();
        wall0 = wallMs();
        clock.advance(1000 / kFps);
        s.tickCpu.push_back(handed ? s.total.back() : processCpuMs() - cpu0);
        if (changed) {
            ++s.changes;
            s.changesEncoded += handed ? 1 : 0;
        }
    }
    stream->stop();
    session->finish();
    s.bytes = delegate->bytes;
    Clock::setCurrent(nullptr);
    return s;
}

Samples runFFmpeg(bench::AnimatedScreen& screen, const QByteArray& display, Screen kind, int firstIndex, int ticks) {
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
    prepare(screen, kind, firstIndex);
    for (int tick = 0; tick < ticks; ++tick) {
        const bool changed = draw(screen, kind, tick, firstIndex);
        const double cpu0 = processCpuMs();
        const double wall0 = wallMs();
        if (av_read_frame(input, raw) < 0) break;
        const double capture = processCpuMs() - cpu0;
        const double c0 = threadCpuMs();
        encoder.convert(raw->data, kWidth * 4);
        const double convert = threadCpuMs() - c0;
        av_packet_unref(raw);
        const double e0 = processCpuMs();
        encoder.encode(tick, [&](const uint8_t*, int size) { s.bytes += size; });
        const double encode = processCpuMs() - e0;
        s.capture.push_back(capture);
        s.convert.push_back(convert);
        s.encode.push_back(encode);
        s.total.push_back(capture + convert + encode);
        s.latency.push_back(wallMs() - wall0);
        s.tickCpu.push_back(capture + convert + encode);
        if (changed) {
            ++s.changes;
            ++s.changesEncoded;
        }
    }
    av_packet_free(&raw);
    avformat_close_input(&input);
    return s;
}

void printFrameRow(const char* name, const Samples& s) {
    std::printf("%-30s %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %10.0f\n", name, percentile(s.capture, 0.5),
                percentile(s.convert, 0.5), percentile(s.encode, 0.5), percentile(s.total, 0.5),
                percentile(s.total, 0.99), percentile(s.latency, 0.5),
                s.tickCpu.empty() ? 0.0 : double(s.bytes) * 8 / 1000 / (double(s.tickCpu.size()) / kFps));
}

struct ScreenResult {
    const char* name;
    Samples ours, today, ffmpeg;
    double target;  // at most this share of FFmpeg's CPU per second
};

void printScreenRow(const char* screen, const char* side, const Samples& s, const Samples& ffmpeg) {
    const double theirs = ffmpeg.cpuPerSecond();
    std::printf("%-22s %-24s %9.1f %8.3f %7zu %8.2f %6d/%d\n", screen, side, s.cpuPerSecond(),
                theirs > 0 ? s.cpuPerSecond() / theirs : 0.0, s.total.size(), percentile(s.latency, 0.5),
                s.changesEncoded, s.changes);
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

    ScreenResult still{"still slide, 10 s", {}, {}, {}, 0.05};
    ScreenResult caret{"blinking caret, 10 s", {}, {}, {}, 0.2};
    ScreenResult animated{"moving content", {}, {}, {}, 0.6};
    for (ScreenResult* r : {&still, &caret}) {
        const Screen kind = r == &still ? Screen::Still : Screen::Caret;
        r->ours = runOurs(screen, display, kind, true, 0, kStillTicks);
        r->today = runOurs(screen, display, kind, false, 0, kStillTicks);
        r->ffmpeg = runFFmpeg(screen, display, kind, 0, kStillTicks);
    }
    for (int round = 0; round < kRounds; ++round) {
        const int first = round * kFramesPerRound;
        animated.ours.add(runOurs(screen, display, Screen::Animated, true, first, kFramesPerRound));
        animated.today.add(runOurs(screen, display, Screen::Animated, false, first, kFramesPerRound));
        animated.ffmpeg.add(runFFmpeg(screen, display, Screen::Animated, first, kFramesPerRound));
    }

    std::printf("%dx%d at %d ticks/s, preset %s, tune zerolatency, %d thread(s), %d bit/s, VBV %lld bytes/s\n", kWidth,
                kHeight, kFps, EncoderSession::presetName(), EncoderSession::threadCount(),
                int(ScreenEncoder::kDefaultBitRate), (long long)ScreenEncoder::kDataRateLimitBytes);
    std::printf("\nMoving content, CPU ms per encoded frame\n");
    std::printf("%-30s  capture  convert   encode  tot-med  tot-p99  lat-med     kbit/s\n", "");
    printFrameRow("quorvi (shm+libyuv+x264)", animated.ours);
    printFrameRow("quorvi without Damage", animated.today);
    printFrameRow("ffmpeg (x11grab+x264)", animated.ffmpeg);
    std::printf("\nCaret frames (the changed ones), CPU ms per encoded frame\n");
    printFrameRow("quorvi (shm+libyuv+x264)", caret.ours);

    std::printf("\n%-22s %-24s %9s %8s %7s %8s %8s\n", "screen", "", "CPU ms/s", "/ffmpeg", "frames", "lat-med",
                "changes");
    bool met = true;
    for (const ScreenResult* r : {&still, &caret, &animated}) {
        printScreenRow(r->name, "quorvi", r->ours, r->ffmpeg);
        printScreenRow("", "quorvi without Damage", r->today, r->ffmpeg);
        printScreenRow("", "ffmpeg", r->ffmpeg, r->ffmpeg);
        const double theirs = r->ffmpeg.cpuPerSecond();
        const double ratio = theirs > 0 ? r->ours.cpuPerSecond() / theirs : 0;
        const bool ok = theirs > 0 && ratio <= r->target;
        met = met && ok;
        std::printf("%-22s CPU per second %.3f of ffmpeg's (target <= %.2f): %s\n", "", ratio, r->target,
                    ok ? "met" : "MISSED");
    }
    const double animatedLatency = percentile(animated.ours.latency, 0.5);
    const double animatedVsToday =
        animated.today.cpuPerSecond() > 0 ? animated.ours.cpuPerSecond() / animated.today.cpuPerSecond() : 0;
    std::printf("\nmoving content: capture-to-encoded latency, median %.2f ms (target < 8 ms); CPU %.2f of the path "
                "without Damage\n",
                animatedLatency, animatedVsToday);
    const Samples& c = caret.ours;
    std::printf("caret: %d of %d changes encoded at the tick right after them (target: all)\n", c.changesEncoded,
                c.changes);
    met = met && animatedLatency < 8 && c.changesEncoded == c.changes;
    std::printf("targets %s\n", met ? "met" : "MISSED");
    return 0;
}
