// Capturing and encoding a 1920x1080 Wayland output through the desktop portal: sway's headless
// output shows the painter client, xdg-desktop-portal-wlr hands it over PipeWire, our portal
// backend takes the newest frame at each tick and the cast's encoder session (x264, Annex-B,
// media framing) encodes it, as a cast on a Wayland desktop runs.
//
// Two screens: a still picture (10 s) and moving content (the painter turns its four quarters
// every 33 ms, so every frame differs in full). CPU is of this whole process (the PipeWire
// thread's copy and conversion included; the compositor's and the portal's own work are other
// processes, as the X server's is for the X11 path). Latency is split: from the frame's arrival
// from PipeWire (before its copy) to its hand-off to the encoder (at once while the asked rate
// allows it), and from there to the encoded frame.
//
// Beside it, the X11 path on the same content: the same painter on an X display of 1920x1080
// (QUORVI_BENCH_DISPLAY, else DISPLAY), captured by the X11 backend with the same ticks and
// encoder; there the frame "arrives" at the tick that captures it, so its hand-off time is the grab.
//
// Needs the packages of the headless Wayland desktop (scripts/bootstrap.sh); run as root it runs
// the desktop as the user nobody:
//   Xvfb :98 -screen 0 1920x1080x24 -noreset & QUORVI_BENCH_DISPLAY=:98 build-bench/bench/quorvi_bench_capture_wayland

#include "BenchSupport.h"
#include "cast/ScreenEncoder.h"
#include "platform/ScreenCapture.h"
#include "platform/fake/FakeClock.h"
#include "platform/linux/PortalScreenCapture.h"
#include "support/EncoderSession.h"
#include "support/HeadlessWaylandStack.h"
#include "support/TestSupport.h"

#include "platform/linux/X11ScreenCapture.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <functional>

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
                // Stamped before the copy, and before the hand-off can read it.
                arrival_->store(wallMs());
                onFrame(bgra, w, h, bpr);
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
    bool ok = false;
};

// Ticks a cast's capture of display for 10 s at 30 ticks a second and encodes what it hands.
// arrival: when the newest frame came from the compositor (the portal path); without it the
// capture happens at the tick (the X11 path), so the tick is the frame's arrival.
//
// The X11 path captures at the clock's ticks, which the harness gives (a fake clock advanced in
// real time). The portal path hands each frame on as it arrives, rate-limited by the clock: it runs
// on the system clock, as in a cast, so its timing is the real one.
void measure(ScreenCapture& capture, const CaptureDisplay& display, const std::atomic<double>* arrival,
             const std::function<int()>& arrived, Samples& s) {
    FakeClock clock;
    const bool ticked = !arrival;
    if (ticked) clock.install();
    auto delegate = std::make_shared<bench::FramingDelegate>();
    auto session = bench::makeCastEncoderSession(kWidth, kHeight, kFps, delegate);
    const CaptureStreamConfiguration config = bench::castCaptureConfiguration(&display, kWidth, kHeight, kFps);
    int encoded = 0;
    double tickWall = 0;
    OptionalError error;
    QString failure;
    int handed = 0;
    auto stream = capture.createStream(
        config,
        [&](const PixelBuffer& image) {
            const double handWall = wallMs();
            const double came = arrival ? arrival->load() : tickWall;
            session->encode(image, qint64(s.ticks) * 1000 / kFps, 1000 / kFps, encoded++ == 0);
            ++handed;
            s.waitForTick.push_back(std::max(0.0, handWall - came));
            s.tickToEncoded.push_back(delegate->outputWallMs - handWall);
            s.total.push_back(delegate->outputWallMs - came);
        },
        [&](const Error& stopped) { failure = describe(stopped); }, &error);
    if (!session || !stream || stream->start()) {
        std::fprintf(stderr, "no capture stream: %s\n", qPrintable(describe(error)));
        if (ticked) Clock::setCurrent(nullptr);
        return;
    }
    // The portal's session and the PipeWire link (or the X server's first picture), then the
    // first frame, which is not counted.
    QElapsedTimer first;
    first.start();
    while (handed == 0 && failure.isEmpty() && first.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
        if (ticked) clock.advance(1000 / kFps);
    }
    if (handed == 0) {
        std::fprintf(stderr, "no frame: %s\n", qPrintable(failure));
        if (ticked) Clock::setCurrent(nullptr);
        return;
    }
    s.bytes = -delegate->bytes;
    const int arrived0 = arrived();
    s.waitForTick.clear();
    s.tickToEncoded.clear();
    s.total.clear();
    const double cpu0 = processCpuMs();
    const double start = wallMs();
    for (int tick = 1; tick <= kTicks; ++tick) {
        // Real time runs on between the ticks, as the painter draws in real time. The wait
        // sleeps in the event loop, so the harness adds no CPU of its own to a still screen.
        const double due = start + tick * 1000.0 / kFps;
        if (const int left = int(due - wallMs()); left > 0) {
            QEventLoop wait;
            QTimer::singleShot(left, Qt::PreciseTimer, &wait, &QEventLoop::quit);
            wait.exec();
        }
        while (wallMs() < due) QCoreApplication::processEvents(QEventLoop::AllEvents);
        tickWall = wallMs();
        ++s.ticks;
        if (ticked) clock.advance(1000 / kFps);
    }
    s.cpuMs = processCpuMs() - cpu0;
    s.arrived = arrived() - arrived0;
    stream->stop();
    stream.reset();
    session->finish();
    s.bytes += delegate->bytes;
    s.ok = failure.isEmpty();
    if (ticked) Clock::setCurrent(nullptr);
}

bool runWayland(int paintPeriodMs, Samples& s) {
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
    CaptureDisplay display;
    display.displayId = 1;
    display.frame = QRect(0, 0, kWidth, kHeight);
    display.isMain = true;
    display.name = QString::fromLatin1(HeadlessWaylandStack::kOutputName);
    measure(*capture, display, &arrival, [&] { return frames.load(); }, s);
    if (!s.ok) std::fprintf(stderr, "%s\n", qPrintable(stack.diagnostics()));
    capture.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("bench"));
    return s.ok;
}

// The same painter on an X display, captured by the X11 backend (Damage: only on change).
bool runX11(const QByteArray& xDisplay, int paintPeriodMs, Samples& s) {
    QProcess painter;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), QString::fromLocal8Bit(xDisplay));
    painter.setProcessEnvironment(env);
    painter.start(HeadlessWaylandStack::painterExecutable(),
                  paintPeriodMs > 0 ? QStringList{QString::number(paintPeriodMs)} : QStringList{});
    QByteArray said;
    const bool up = painter.waitForStarted(5000) && waitUntil([&] {
        said += painter.readAllStandardOutput();
        return said.contains("shown ") || painter.state() != QProcess::Running;
    }, 10000) && painter.state() == QProcess::Running;
    if (!up) {
        std::fprintf(stderr, "the painter did not show on %s: %s\n", xDisplay.constData(), painter.readAllStandardError().constData());
        return false;
    }
    auto capture = makeX11ScreenCaptureForDisplay(QString::fromLocal8Bit(xDisplay));
    OptionalError error;
    const std::vector<CaptureDisplay> displays = capture->displays(&error);
    if (displays.empty() || displays.front().frame.size() != QSize(kWidth, kHeight)) {
        std::fprintf(stderr, "needs an X display of %dx%d: %s\n", kWidth, kHeight, qPrintable(describe(error)));
    } else {
        measure(*capture, displays.front(), nullptr, [&] {
            said += painter.readAllStandardOutput();
            return int(said.count("shown "));
        }, s);
    }
    painter.kill();
    painter.waitForFinished(5000);
    return s.ok;
}

void print(const char* name, const Samples& s) {
    const int frames = int(s.total.size());
    std::printf("%-22s %6d %6d %10.1f %10.2f %9.2f %9.2f %9.2f %9.2f %8.0f\n", name, s.arrived, frames, s.cpuMs * kFps / s.ticks,
                frames ? s.cpuMs / frames : 0.0, percentile(s.waitForTick, 0.5), percentile(s.tickToEncoded, 0.5),
                percentile(s.total, 0.5), percentile(s.total, 0.99), double(s.bytes) * 8 / 1000 / (double(s.ticks) / kFps));
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QByteArray xDisplay = qgetenv("QUORVI_BENCH_DISPLAY");
    if (xDisplay.isEmpty()) xDisplay = qgetenv("DISPLAY");
    Samples still, moving, x11Still, x11Moving;
    if (!runWayland(0, still) || !runWayland(33, moving)) return 1;
    const bool x11 = !xDisplay.isEmpty() && runX11(xDisplay, 0, x11Still) && runX11(xDisplay, 33, x11Moving);
    std::printf("%dx%d at %d ticks/s, preset %s, %d thread(s); load %s\n", kWidth, kHeight, kFps, EncoderSession::presetName(),
                EncoderSession::threadCount(), bench::loadAverage().c_str());
    std::printf("portal: xdg-desktop-portal-wlr and PipeWire on headless sway; X11: %s\n",
                x11 ? xDisplay.constData() : "no X display (QUORVI_BENCH_DISPLAY), not run");
    std::printf("%-22s %6s %6s %10s %10s %9s %9s %9s %9s %8s\n", "screen", "frames", "coded", "CPU ms/s", "CPU/frame",
                "hand-med", "enc-med", "lat-med", "lat-p99", "kbit/s");
    print("portal, still 10 s", still);
    if (x11) print("X11, still 10 s", x11Still);
    print("portal, moving 10 s", moving);
    if (x11) print("X11, moving 10 s", x11Moving);
    const double latency = percentile(moving.total, 0.5);
    std::printf("(still screens: the compositor sends no frame; the last one is encoded again every 2 s, so their "
                "latency columns are not meaningful)\n");
    std::printf("moving content: frame-arrival-to-encoded latency, median %.2f ms (target < 16 ms): %s\n", latency,
                latency < 16 ? "met" : "MISSED");
    auto perFrame = [](const Samples& s) { return s.total.empty() ? 0.0 : s.cpuMs / double(s.total.size()); };
    if (x11 && perFrame(x11Moving) > 0) {
        const double ratio = perFrame(moving) / perFrame(x11Moving);
        std::printf("moving content: CPU per frame %.2f of the X11 path's (target <= 1.2): %s\n", ratio, ratio <= 1.2 ? "met" : "MISSED");
    }
    std::printf("still screen: %.2f CPU ms per second through the portal%s\n", still.cpuMs * kFps / std::max(1, still.ticks),
                x11 ? qPrintable(QStringLiteral(", %1 through X11").arg(x11Still.cpuMs * kFps / std::max(1, x11Still.ticks), 0, 'f', 2)) : "");
    return 0;
}
