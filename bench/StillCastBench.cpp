// What a long cast of a still desktop costs the whole application: the real quorvi on the road of
// quorvi_bench_app (its own Xvfb, private session bus and PulseAudio server, the fake receiver in a
// second network namespace, clicks found on the screen), casting a desktop whose only change is a
// panel clock redrawn once a second, as a desktop's panel does. The states, each measured over a
// window of time:
//   before  the connected page ahead of the first cast (resident memory)
//   clock   casting the still desktop with its clock, no sound
//   tone    the same with a 440 Hz tone playing into the application's virtual output device
//   after   the connected page again once the cast was stopped by its stop button (resident memory)
//   again   the same after a second cast of a minute with the tone: what each further cast keeps
// For the two casting states it prints CPU (% of one core), the threads by name with their share
// of a core, and the resident memory sampled every 10 s with its growth per hour (a least-squares
// line through the samples). Needs root, Xvfb, dbus-daemon, pulseaudio, pactl and pacat.
// QUORVI_BENCH_APP=<path> measures another build of quorvi, so two builds can run side by side.
//
//   quorvi_bench_still [seconds per casting state, default 600]
#include "AppRoad.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTime>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

namespace {

using approad::cpuTicks;
using approad::readFile;
using approad::statusField;

// A panel strip along the bottom of the screen whose clock is redrawn at every second, as a
// desktop panel's clock is: one small change a second, nothing else moves.
class PanelClock {
public:
    explicit PanelClock(const QString& display) {
        c_ = xcb_connect(display.toLocal8Bit().constData(), nullptr);
        if (xcb_connection_has_error(c_)) return;
        const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        constexpr int kHeight = 24;
        window_ = xcb_generate_id(c_);
        const quint32 values[] = {kStrip, 1};  // background, override-redirect
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, s->root, 0, qint16(s->height_in_pixels - kHeight),
                          s->width_in_pixels, kHeight, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, window_);
        // The server's built-in font; without it the seconds are drawn as a bar.
        font_ = xcb_generate_id(c_);
        static constexpr char kFont[] = "fixed";
        if (xcb_generic_error_t* e = xcb_request_check(c_, xcb_open_font_checked(c_, font_, strlen(kFont), kFont))) {
            std::free(e);
            font_ = 0;
        }
        gc_ = xcb_generate_id(c_);
        const quint32 gcValues[] = {0xe0e0e0, kStrip, font_};
        xcb_create_gc(c_, gc_, window_, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | (font_ ? XCB_GC_FONT : 0), gcValues);
        clockX_ = s->width_in_pixels - 90;
        xcb_flush(c_);
        thread_ = std::thread([this] { run(); });
    }
    ~PanelClock() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (c_) xcb_disconnect(c_);  // the window goes with its connection
    }
    bool ok() const { return thread_.joinable(); }

private:
    static constexpr quint32 kStrip = 0x303438;

    void run() {
        using namespace std::chrono;
        while (!stop_) {
            // Just after the next whole second of the wall clock, as a panel's clock ticks.
            const auto now = system_clock::now();
            const auto next = ceil<seconds>(now) + milliseconds(5);
            while (!stop_ && system_clock::now() < next) std::this_thread::sleep_for(milliseconds(50));
            if (stop_) break;
            draw();
        }
    }
    void draw() {
        const QByteArray text = QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).toLatin1();
        if (font_) {
            // Image text fills its own background: the old digits go with the new ones drawn.
            xcb_image_text_8(c_, quint8(text.size()), window_, gc_, qint16(clockX_), 17, text.constData());
        } else {
            const quint32 back = kStrip, front = 0xe0e0e0;
            const int second = QTime::currentTime().second();
            const xcb_rectangle_t all{qint16(clockX_), 6, 60, 12};
            const xcb_rectangle_t bar{qint16(clockX_), 6, quint16(second + 1), 12};
            xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &back);
            xcb_poly_fill_rectangle(c_, window_, gc_, 1, &all);
            xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &front);
            xcb_poly_fill_rectangle(c_, window_, gc_, 1, &bar);
        }
        xcb_flush(c_);
    }

    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    xcb_font_t font_ = 0;
    int clockX_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// Interleaved 16-bit stereo 44100 Hz of a 440 Hz tone at half scale.
QByteArray tone(int seconds) {
    const qsizetype frames = qsizetype(44100) * seconds;
    QByteArray out(frames * 4, Qt::Uninitialized);
    auto* s = reinterpret_cast<qint16*>(out.data());
    for (qsizetype i = 0; i < frames; ++i)
        s[2 * i] = s[2 * i + 1] = qint16(16000 * std::sin(2 * M_PI * 440.0 * double(i % 44100) / 44100.0));
    return out;
}

struct Memory {
    double rss = 0, anon = 0, file = 0, shmem = 0;  // MiB
    // What the process holds for itself: the file pages are mostly the code of the libraries, shared
    // with the page cache and dropped by the kernel whenever memory is wanted.
    double own() const { return anon + shmem; }
};

struct State {
    QString name;
    double cpu = 0;           // % of one core
    double seconds = 0;
    double growthPerHour = 0;  // MiB, least squares through the samples
    Memory first, last;
    double kbits = 0;
    qint64 videoFrames = 0, audioFrames = 0, loudSamples = 0;
    std::vector<std::pair<QString, double>> byName;  // thread name, % of a core
};

double slopePerHour(const std::vector<std::pair<double, double>>& samples) {
    const double n = double(samples.size());
    if (n < 2) return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [x, y] : samples) {
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d * 3600.0;
}

class StillRun : public approad::AppRoad {
public:
    int pid() const { return int(road_.app.processId()); }

    Memory memory() const {
        const int p = pid();
        return {double(statusField(p, "VmRSS:")) / 1024.0, double(statusField(p, "RssAnon:")) / 1024.0,
                double(statusField(p, "RssFile:")) / 1024.0, double(statusField(p, "RssShmem:")) / 1024.0};
    }

    // Resident KiB by what is mapped (a file's path, [heap], [stack], or anon for the rest).
    std::map<QString, qint64> mappings() const {
        std::map<QString, qint64> out;
        QString name;
        for (const QByteArray& line : readFile(QStringLiteral("/proc/%1/smaps").arg(pid())).split('\n')) {
            const QList<QByteArray> f = line.simplified().split(' ');
            if (f.size() >= 5 && f[0].contains('-') && !f[0].endsWith(':')) {
                name = f.size() >= 6 ? QString::fromUtf8(f[5]) : QStringLiteral("anon");
            } else if (f.size() >= 2 && f[0] == "Rss:") {
                out[name] += f[1].toLongLong();
            }
        }
        return out;
    }

    // The resident memory once the page has settled: the median of samples a second apart.
    Memory settledMemory(int seconds) {
        waitUntil([] { return false; }, 10000);
        std::vector<Memory> samples;
        for (int i = 0; i < seconds; ++i) {
            samples.push_back(memory());
            waitUntil([] { return false; }, 1000);
        }
        std::sort(samples.begin(), samples.end(), [](const Memory& a, const Memory& b) { return a.rss < b.rss; });
        return samples[samples.size() / 2];
    }

    std::map<int, std::pair<QString, qint64>> threads() const {
        std::map<int, std::pair<QString, qint64>> out;  // tid -> name, run time in ns
        QDirIterator it(QStringLiteral("/proc/%1/task").arg(pid()), QDir::Dirs | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            const QString dir = it.next();
            out[QFileInfo(dir).fileName().toInt()] = {QString::fromUtf8(readFile(dir + "/comm")).trimmed(),
                                                      readFile(dir + "/schedstat").split(' ').first().toLongLong()};
        }
        return out;
    }

    qint64 wireBytes() const {
        qint64 sum = 0;
        for (const char* way : {"rx_bytes", "tx_bytes"})
            sum += approad::outputOf("ip", {"netns", "exec", road_.appNamespace(), "cat",
                                            QStringLiteral("/sys/class/net/%1/statistics/%2").arg(road_.appInterface(), way)})
                       .trimmed()
                       .toLongLong();
        return sum;
    }

    State measure(const QString& name, int seconds) {
        std::printf("  %s: %d s, quorvi is pid %d (%s)\n", qPrintable(name), seconds, pid(),
                    qPrintable(QTime::currentTime().toString()));
        std::fflush(stdout);
        waitUntil([] { return false; }, 10000);  // the state settles
        State s;
        s.name = name;
        const auto threadsBefore = threads();
        const qint64 ticks = cpuTicks(pid()), wire = wireBytes();
        const qint64 video = road_.receiverCount("video"), audio = road_.receiverCount("audio"),
                     loud = road_.receiverCount("loud");
        QElapsedTimer clock;
        clock.start();
        std::vector<std::pair<double, double>> rss;
        s.first = memory();
        while (clock.elapsed() < qint64(seconds) * 1000) {
            rss.emplace_back(double(clock.elapsed()) / 1000.0, memory().rss);
            waitUntil([] { return false; }, int(std::min<qint64>(10000, qint64(seconds) * 1000 - clock.elapsed())));
        }
        s.last = memory();
        rss.emplace_back(double(clock.elapsed()) / 1000.0, s.last.rss);
        s.seconds = double(clock.elapsed()) / 1000.0;
        s.cpu = 100.0 * double(cpuTicks(pid()) - ticks) / double(::sysconf(_SC_CLK_TCK)) / s.seconds;
        s.growthPerHour = slopePerHour(rss);
        s.kbits = double(wireBytes() - wire) * 8 / 1000.0 / s.seconds;
        s.videoFrames = road_.receiverCount("video") - video;
        s.audioFrames = road_.receiverCount("audio") - audio;
        s.loudSamples = road_.receiverCount("loud") - loud;
        std::map<QString, double> byName;
        for (const auto& [tid, thread] : threads()) {
            const auto before = threadsBefore.find(tid);
            const qint64 ns = thread.second - (before == threadsBefore.end() ? 0 : before->second.second);
            byName[thread.first] += 100.0 * double(ns) / 1e9 / s.seconds;
        }
        s.byName.assign(byName.begin(), byName.end());
        std::sort(s.byName.begin(), s.byName.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        return s;
    }

    // A tone into the default output, which the cast has made the application's virtual device.
    bool startTone(int seconds) {
        QString sink;
        if (!waitUntil(
                [&] {
                    sink = approad::outputOf("pactl", {"get-default-sink"}).trimmed();
                    return sink.startsWith(QLatin1String("DoraZivuv"));
                },
                20000))
            return fail("the default output is " + sink + ", not the virtual device");
        tone_ = pulse_.startPlaying(sink, tone(seconds));
        return tone_ || fail("pacat did not start");
    }
    void stopTone() {
        if (!tone_) return;
        tone_->kill();
        tone_->waitForFinished(5000);
        tone_.reset();
    }

    bool failWith(const QString& why) { return fail(why); }

private:
    std::unique_ptr<QProcess> tone_;
};

void printMemory(const char* label, const Memory& m) {
    std::printf("  %-22s %8.1f %8.1f %8.1f %8.1f %8.1f\n", label, m.rss, m.anon, m.file, m.shmem, m.own());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication qapp(argc, argv);
    const int seconds = argc > 1 ? std::max(10, atoi(argv[1])) : 600;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root for its network namespaces\n");
        return 2;
    }
    const QString app = qEnvironmentVariable("QUORVI_BENCH_APP", QStringLiteral(QUORVI_APP_EXECUTABLE));
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("quorvi_bench_still: %s, %d s per casting state (load before: %.2f %.2f %.2f, %ld cores)\n",
                qPrintable(app), seconds, load[0], load[1], load[2], ::sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);

    StillRun road;
    std::vector<State> states;
    Memory before, after, again;
    bool ok = road.setUp() && road.reachList() && road.connect();
    std::map<QString, qint64> mappedBefore, mappedAfter;
    if (ok) {
        before = road.settledMemory(20);
        mappedBefore = road.mappings();
    }
    std::unique_ptr<PanelClock> clock;
    if (ok) {
        clock = std::make_unique<PanelClock>(road.display());
        ok = clock->ok();
    }
    ok = ok && road.startCast();
    if (ok) states.push_back(road.measure("clock", seconds));
    ok = ok && road.startTone(seconds + 60);
    if (ok) states.push_back(road.measure("tone", seconds));
    road.stopTone();
    ok = ok && road.stopCast();
    if (ok) {
        after = road.settledMemory(20);
        mappedAfter = road.mappings();
    }
    // A second, shorter cast with the tone: whatever the first cast read in once is there already,
    // so what this one keeps is what every further cast would.
    ok = ok && road.startCast() && road.startTone(120);
    if (ok) waitUntil([] { return false; }, 60000);
    road.stopTone();
    ok = ok && road.stopCast();
    if (ok) again = road.settledMemory(20);
    clock.reset();
    getloadavg(load, 3);

    std::printf("\n%-6s %10s %12s %12s %12s %12s %11s   goal\n", "state", "CPU %core", "RSS MiB", "MiB/hour",
                "wire kbit/s", "video/audio", "loud");
    for (const State& s : states) {
        const double goal = s.name == "clock" ? 3.0 : 6.0;
        std::printf("%-6s %10.2f %5.1f-%-6.1f %12.2f %12.1f %5lld/%-6lld %11lld   <= %.0f %%: %s\n", qPrintable(s.name),
                    s.cpu, s.first.rss, s.last.rss, s.growthPerHour, s.kbits, static_cast<long long>(s.videoFrames),
                    static_cast<long long>(s.audioFrames), static_cast<long long>(s.loudSamples), goal,
                    s.cpu <= goal ? "met" : "missed");
    }
    if (ok) {
        const bool memoryMet = after.own() <= before.own() + 2.0;
        std::printf("\nresident memory (MiB)         RSS     anon     file    shmem  own (anon+shmem)\n");
        printMemory("before the cast", before);
        for (const State& s : states) {
            printMemory(qPrintable(s.name + " at its start"), s.first);
            printMemory(qPrintable(s.name + " at its end"), s.last);
        }
        printMemory("after Stop", after);
        printMemory("after a second cast", again);
        std::printf("after Stop %+.1f MiB resident from before the cast, %+.1f MiB own   own <= +2 MiB: %s\n",
                    after.rss - before.rss, after.own() - before.own(), memoryMet ? "met" : "missed");
        std::printf("after a second cast and Stop %+.1f MiB resident from after the first, %+.1f MiB own\n",
                    again.rss - after.rss, again.own() - after.own());
        // Where it stayed: the mappings that kept 128 KiB or more.
        std::printf("kept after Stop (KiB, by mapping):\n");
        for (const auto& [name, kib] : mappedAfter) {
            const auto was = mappedBefore.find(name);
            const qint64 more = kib - (was == mappedBefore.end() ? 0 : was->second);
            if (std::abs(more) >= 128) std::printf("  %+7lld  %s\n", static_cast<long long>(more), qPrintable(name));
        }
    }
    for (const State& s : states) {
        std::printf("\nthreads while %s (%% of a core, by name):\n", qPrintable(s.name));
        for (const auto& [name, pct] : s.byName)
            if (pct >= 0.005) std::printf("  %-18s %6.2f\n", qPrintable(name), pct);
    }
    std::printf("load after: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    const auto toneState = std::find_if(states.begin(), states.end(), [](const State& s) { return s.name == "tone"; });
    if (ok && toneState->loudSamples == 0) ok = road.failWith("the receiver heard no tone");
    if (!ok) {
        std::fprintf(stderr, "stopped: %s\nquorvi said:\n%s\n", qPrintable(road.failure()), qPrintable(road.appOutput()));
        return 1;
    }
    return 0;
}
