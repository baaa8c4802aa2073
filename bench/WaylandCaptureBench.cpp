// Capturing and encoding a 1920x1080 Wayland output through the desktop portal: sway's headless
// output shows the painter client, xdg-desktop-portal-wlr hands it over PipeWire, our portal
// backend takes the newest frame at each tick and the cast's encoder session (x264, Annex-B,
// media framing) encodes it, as a cast on a Wayland desktop runs.
//
// Two screens: a still picture (10 s) and moving content (the painter turns its four quarters
// every 33 ms, so every frame differs in full). CPU is of this whole process (the PipeWire
// thread's copy and conversion included; the compositor's and the portal's own work are other
// processes, as the X server's is for the X11 path). Latency is split: from the frame's arrival
// from PipeWire to the tick that takes it (the capture waits for its 30 ticks a second), and
// from that tick to the encoded frame.
//
// Needs the packages of the headless Wayland desktop (scripts/bootstrap.sh); run as root it runs
// the desktop as the user nobody:
//   build-bench/bench/quorvi_bench_capture_wayland

#include "BenchSupport.h"
#include "cast/ScreenEncoder.h"
#include "platform/ScreenCapture.h"
#include "platform/fake/FakeClock.h"
#include "platform/linux/PortalScreenCapture.h"
#include "support/EncoderSession.h"
#include "support/HeadlessWaylandStack.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QThread>
#include <atomic>
#include <cstdio>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kTicks = 10 * kFps;

using bench::percentile;
using bench::processCpuMs;
using bench::wallMs;

// PipeWire's frame source, stamping each frame's arrival.
class StampedSource final : public PortalFrameSource {
public:
    StampedSource(std::unique_ptr<PortalFrameSource> inner, std::atomic<double>* arrival, std::atomic<int>* frames)
        : inner_(std::move(inner)), arrival_(arrival), frames_(frames) {}
    OptionalError start(FrameSink onFrame, FailureSink onFailure) override {
        return inner_->start(
            [this, onFrame](const uint8_t* bgra, int w, int h, int bpr) {
                onFrame(bgra, w, h, bpr);
                arrival_->store(wallMs());
                frames_->fetch_add(1);
            },
            std::move(onFailure));
    }
    void stop() override { inner_->stop(); }

private:
    std::unique_ptr<PortalFrameSource> inner_;
    std::atomic<double>* arrival_;
    std::atomic<int>* frames_;
};

struct Samples {
    std::vector<double> waitForTick, tickToEncoded, total;
    double cpuMs = 0;
    int ticks = 0;
    int arrived = 0;
    qint64 bytes = 0;
};

bool run(int paintPeriodMs, Samples& s) {
    HeadlessWaylandStack stack({QSize(kWidth, kHeight), paintPeriodMs});
    if (!stack.unavailable().isEmpty()) {
        std::fprintf(stderr, "no headless Wayland desktop: %s\n", qPrintable(stack.unavailable()));
        return false;
    }
    QDBusConnection bus = QDBusConnection::connectToBus(stack.busAddress(), QStringLiteral("bench"));
    std::atomic<double> arrival{0};
    std::atomic<int> frames{0};
    auto pipewire = pipeWireFrameSourceFactory();
    auto capture = makePortalScreenCapture(bus, [&](int fd, quint32 node, QSize size, qint64 fps) -> std::unique_ptr<PortalFrameSource> {
        return std::make_unique<StampedSource>(pipewire(fd, node, size, fps), &arrival, &frames);
    });
    FakeClock clock;
    clock.install();
    auto delegate = std::make_shared<bench::FramingDelegate>();
    auto session = bench::makeCastEncoderSession(kWidth, kHeight, kFps, delegate);
    CaptureDisplay display;
    display.displayId = 1;
    display.frame = QRect(0, 0, kWidth, kHeight);
    display.isMain = true;
    display.name = QString::fromLatin1(HeadlessWaylandStack::kOutputName);
    const CaptureStreamConfiguration config = bench::castCaptureConfiguration(&display, kWidth, kHeight, kFps);
    int encoded = 0;
    double tickWall = 0;
    OptionalError error;
    QString failure;
    auto stream = capture->createStream(
        config,
        [&](const PixelBuffer& image) {
            const double arrived = arrival.load();
            session->encode(image, qint64(s.ticks) * 1000 / kFps, 1000 / kFps, encoded++ == 0);
            s.waitForTick.push_back(std::max(0.0, tickWall - arrived));
            s.tickToEncoded.push_back(delegate->outputWallMs - tickWall);
            s.total.push_back(delegate->outputWallMs - arrived);
        },
        [&](const Error& stopped) { failure = describe(stopped); }, &error);
    if (!stream || stream->start()) {
        std::fprintf(stderr, "no capture stream: %s\n", qPrintable(describe(error)));
        return false;
    }
    // The portal's session and the PipeWire link, then the first frame.
    if (!waitUntil([&] { return frames.load() > 0 || !failure.isEmpty(); }, 30000) || frames.load() == 0) {
        waitUntil([&] { return stack.diagnostics().contains(QLatin1String("valid format")); }, 2000);
        std::fprintf(stderr, "no frame from the portal: %s\n%s\n", qPrintable(failure), qPrintable(stack.diagnostics()));
        return false;
    }
    clock.advance(1000 / kFps);  // the first frame, not counted
    s.bytes = -delegate->bytes;
    const int arrived0 = frames.load();
    s.waitForTick.clear();
    s.tickToEncoded.clear();
    s.total.clear();
    const double cpu0 = processCpuMs();
    const double start = wallMs();
    for (int tick = 1; tick <= kTicks; ++tick) {
        // Real time runs on between the ticks, as the painter draws in real time.
        const double due = start + tick * 1000.0 / kFps;
        while (wallMs() < due) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            QThread::usleep(500);
        }
        tickWall = wallMs();
        ++s.ticks;
        clock.advance(1000 / kFps);
    }
    s.cpuMs = processCpuMs() - cpu0;
    s.arrived = frames.load() - arrived0;
    stream->stop();
    stream.reset();
    session->finish();
    s.bytes += delegate->bytes;
    Clock::setCurrent(nullptr);
    QDBusConnection::disconnectFromBus(QStringLiteral("bench"));
    return true;
}

void print(const char* name, const Samples& s) {
    const int frames = int(s.total.size());
    std::printf("%-16s %6d %6d %10.1f %10.2f %9.2f %9.2f %9.2f %9.2f %8.0f\n", name, s.arrived, frames, s.cpuMs * kFps / s.ticks,
                frames ? s.cpuMs / frames : 0.0, percentile(s.waitForTick, 0.5), percentile(s.tickToEncoded, 0.5),
                percentile(s.total, 0.5), percentile(s.total, 0.99), double(s.bytes) * 8 / 1000 / (double(s.ticks) / kFps));
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    Samples still, moving;
    if (!run(0, still) || !run(33, moving)) return 1;
    std::printf("%dx%d at %d ticks/s through xdg-desktop-portal-wlr and PipeWire on headless sway, preset %s, %d thread(s)\n",
                kWidth, kHeight, kFps, EncoderSession::presetName(), EncoderSession::threadCount());
    std::printf("%-16s %6s %6s %10s %10s %9s %9s %9s %9s %8s\n", "screen", "frames", "coded", "CPU ms/s", "CPU/frame",
                "wait-med", "enc-med", "lat-med", "lat-p99", "kbit/s");
    print("still, 10 s", still);
    print("moving, 10 s", moving);
    const double latency = percentile(moving.total, 0.5);
    std::printf("moving content: frame-arrival-to-encoded latency, median %.2f ms (target < 16 ms): %s\n", latency,
                latency < 16 ? "met" : "MISSED");
    return 0;
}
