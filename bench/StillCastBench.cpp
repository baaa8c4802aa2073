// What a long cast of a still desktop costs the whole application: the real quorvi on the road of
// quorvi_bench_app (its own Xvfb, private session bus and PulseAudio server, the fake receiver in a
// second network namespace, clicks found on the screen), on a desktop people run: icewm with its
// taskbar, whose clock shows the seconds, so the screen changes every second as such a desktop's
// does. The states, each measured over a window of time:
//   before  the connected page ahead of the first cast (resident memory)
//   clock   casting the still desktop with its clock, no sound
//   tone    the same with a 440 Hz tone playing into the application's virtual output device
//   after   the connected page again once the cast was stopped by its stop button (resident memory)
//   again   the same after a second cast of a minute with the tone: what each further cast keeps
// For the two casting states it prints CPU (% of one core), the threads by name with their share
// of a core and their wake-ups (a second, and per sound frame the receiver decoded: two per
// datagram of the virtual device), the main thread on its own line, and the resident memory
// sampled every 10 s with its growth per hour (a least-squares line through the samples). Needs root, Xvfb, icewm, dbus-daemon, pulseaudio, pactl and pacat.
// QUORVI_BENCH_APP=<path> measures another build of quorvi, so two builds can run side by side.
//
//   quorvi_bench_still [seconds per casting state, default 600]
#include "AppRoad.h"
#include "support/DesktopWindowManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QTime>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <unistd.h>
#include <vector>

namespace {

using approad::Memory;
using approad::pause;
using approad::readFile;

// Interleaved 16-bit stereo 44100 Hz of a 440 Hz tone at half scale.
QByteArray tone(int seconds) {
    const qsizetype frames = qsizetype(44100) * seconds;
    QByteArray out(frames * 4, Qt::Uninitialized);
    auto* s = reinterpret_cast<qint16*>(out.data());
    for (qsizetype i = 0; i < frames; ++i)
        s[2 * i] = s[2 * i + 1] = qint16(16000 * std::sin(2 * M_PI * 440.0 * double(i % 44100) / 44100.0));
    return out;
}

struct State {
    QString name;
    double cpu = 0;           // % of one core
    double seconds = 0;
    double growthPerHour = 0;  // MiB, least squares through the samples
    Memory first, last;
    double kbits = 0;
    qint64 videoFrames = 0, audioFrames = 0, loudSamples = 0;
    std::vector<approad::ThreadCost> byName;
    approad::ThreadCost main;  // the main thread alone (also among those named quorvi)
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
        pause(10000);
        std::vector<Memory> samples;
        for (int i = 0; i < seconds; ++i) {
            samples.push_back(memory());
            pause(1000);
        }
        std::sort(samples.begin(), samples.end(), [](const Memory& a, const Memory& b) { return a.rss < b.rss; });
        return samples[samples.size() / 2];
    }

    State measure(const QString& name, int seconds) {
        std::printf("  %s: %d s, quorvi is pid %d (%s)\n", qPrintable(name), seconds, pid(),
                    qPrintable(QTime::currentTime().toString()));
        std::fflush(stdout);
        pause(10000);  // the state settles
        State s;
        s.name = name;
        const approad::Reading a = read();
        const qint64 video = road_.receiverCount("video"), audio = road_.receiverCount("audio"),
                     loud = road_.receiverCount("loud");
        QElapsedTimer clock;
        clock.start();
        std::vector<std::pair<double, double>> rss;
        s.first = memory();
        while (clock.elapsed() < qint64(seconds) * 1000) {
            rss.emplace_back(double(clock.elapsed()) / 1000.0, memory().rss);
            pause(int(std::min<qint64>(10000, qint64(seconds) * 1000 - clock.elapsed())));
        }
        s.last = memory();
        rss.emplace_back(double(clock.elapsed()) / 1000.0, s.last.rss);
        s.seconds = double(clock.elapsed()) / 1000.0;
        const approad::Reading b = read();
        s.cpu = approad::cpuPercent(a, b, s.seconds);
        s.growthPerHour = slopePerHour(rss);
        s.kbits = approad::wireKbits(a, b, s.seconds);
        s.videoFrames = road_.receiverCount("video") - video;
        s.audioFrames = road_.receiverCount("audio") - audio;
        s.loudSamples = road_.receiverCount("loud") - loud;
        s.byName = approad::threadCosts(a, b, s.seconds);
        const auto mainAt = [&](const approad::Reading& r) {
            const auto t = r.threads.find(pid());
            return t == r.threads.end() ? approad::ThreadReading{} : t->second;
        };
        const approad::ThreadReading mainA = mainAt(a), mainB = mainAt(b);
        s.main = {QStringLiteral("main thread"), 1, 100.0 * double(mainB.ns - mainA.ns) / 1e9 / s.seconds,
                  mainB.wakeups - mainA.wakeups};
        return s;
    }

    // The first launch asks for the device's name over the main window (where a window manager
    // places it, over the page's buttons); a person answers it first: OK keeps the name offered.
    bool answerNamePrompt() {
        QList<QRect> ok;
        if (!waitUntil([&] { return (ok = accentFilledButtons(grabScreen(display()))).size() == 1; }, 30000))
            return fail("no Device name prompt with its OK button");
        road_.click(ok.first());
        if (!waitUntil([&] { return accentFilledButtons(grabScreen(display())).isEmpty(); }, 30000))
            return fail("the Device name prompt stayed");
        // The main window is then the application's one window shown. Its instance name is that of
        // the program's file, as the toolkit takes it from /proc.
        const QByteArray program =
            QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid()))).fileName().toLocal8Bit();
        QList<quint32> shown;
        if (!waitUntil([&] { return (shown = desktop::shownClients(display(), program)).size() == 1; }, 30000))
            return fail(QStringLiteral("not one window of %1 shown but %2").arg(QString::fromLocal8Bit(program)).arg(shown.size()));
        main_ = shown.first();
        return true;
    }

    // A cast minimizes the application's window (a window manager keeps it in the taskbar); the
    // stop button is reached as a person does, through the taskbar entry, which asks the window
    // manager to bring the window back.
    bool restoreWindow() {
        desktop::activate(display(), main_);
        return waitUntil([&] { return roundButtons(grabScreen(display()), redFill).size() == 1; }, 30000) ||
               fail("the minimized window did not come back; icewm wrote: " + desktop_.output());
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

protected:
    // icewm with its own defaults but for the clock, which shows the seconds whatever the locale.
    // Up once it has drawn its taskbar and the clock has changed the bottom of the screen.
    bool startDesktop() override {
        QFile preferences(config_.filePath("preferences"));
        if (!config_.isValid() || !preferences.open(QIODevice::WriteOnly))
            return fail("no place for icewm's preferences");
        preferences.write("TaskBarShowClock=1\nTaskBarClockLeds=0\nTimeFormat=\"%H:%M:%S\"\n");
        preferences.close();
        QProcessEnvironment settings;
        settings.insert("ICEWM_PRIVCFG", config_.path());
        if (!desktop_.start(display(), settings)) return fail(desktop_.failure());
        const auto bottom = [&] {
            const QImage screen = grabScreen(display());
            return screen.isNull() ? QImage() : screen.copy(0, screen.height() - 40, screen.width(), 40);
        };
        QImage first;
        const bool ticking = waitUntil(
            [&] {
                const QImage now = bottom();
                if (first.isNull()) first = now;
                return !now.isNull() && now != first;
            },
            30000);
        return ticking || fail("icewm's taskbar clock did not change the screen; it wrote: " + desktop_.output());
    }

private:
    std::unique_ptr<QProcess> tone_;
    QTemporaryDir config_;
    DesktopWindowManager desktop_{QStringLiteral("icewm")};
    quint32 main_ = 0;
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
    bool ok = road.setUp() && road.reachList() && road.answerNamePrompt() && road.connect();
    std::map<QString, qint64> mappedBefore, mappedAfter;
    if (ok) {
        before = road.settledMemory(20);
        mappedBefore = road.mappings();
    }
    ok = ok && road.startCast();
    if (ok) states.push_back(road.measure("clock", seconds));
    ok = ok && road.startTone(seconds + 60);
    if (ok) states.push_back(road.measure("tone", seconds));
    road.stopTone();
    ok = ok && road.restoreWindow() && road.stopCast();
    if (ok) {
        after = road.settledMemory(20);
        mappedAfter = road.mappings();
    }
    // A second, shorter cast with the tone: whatever the first cast read in once is there already,
    // so what this one keeps is what every further cast would.
    ok = ok && road.startCast() && road.startTone(120);
    if (ok) pause(60000);
    road.stopTone();
    ok = ok && road.restoreWindow() && road.stopCast();
    if (ok) again = road.settledMemory(20);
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
    // Wake-ups: the times a thread went to sleep of its own accord, a second and per sound frame
    // the receiver decoded (two a datagram of the virtual device).
    for (const State& s : states) {
        std::printf("\nthreads while %s (%% of a core, by name, how many; wake-ups a second, per sound frame):\n",
                    qPrintable(s.name));
        const auto line = [&](const approad::ThreadCost& t) {
            std::printf("  %-18s %6.2f  x%-3d %8.1f", qPrintable(t.name), t.pct, t.count, double(t.wakeups) / s.seconds);
            if (s.audioFrames > 0) std::printf(" %6.2f", double(t.wakeups) / double(s.audioFrames));
            std::printf("\n");
        };
        line(s.main);
        for (const approad::ThreadCost& t : s.byName)
            if (t.pct >= 0.005) line(t);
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
