#pragma once
// The road of the whole application for the benchmarks that run the real quorvi (the set-up is
// the tests' AppUnderTest): its own Xvfb, a private session bus and PulseAudio server, quorvi in
// a network namespace of its own joined by a veth pair to a second one where the fake receiver
// runs, and the clicks that take it to the list page, the connected page, a cast and a preview
// of the receiver's screen. Needs root.
#include "support/AppUnderTest.h"
#include "support/PrivateBus.h"
#include "support/PrivatePulseServer.h"
#include "support/ScreenLook.h"
#include "support/TestSupport.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <map>
#include <unistd.h>
#include <vector>

namespace approad {

using appundertest::outputOf;
using appundertest::readFile;
using appundertest::run;

// Lets real time pass with the event loop running, so that the receiver's reports and what the
// application writes are taken in meanwhile.
inline void pause(int ms) { waitUntil([] { return false; }, ms); }

// utime + stime of a process in clock ticks (fields 14 and 15 of /proc/PID/stat; the name
// before them may hold spaces).
inline qint64 cpuTicks(int pid) {
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0) return 0;
    const QList<QByteArray> f = stat.mid(close + 2).split(' ');
    return f.size() > 12 ? f[11].toLongLong() + f[12].toLongLong() : 0;
}

// The number of a /proc/PID/status line ("VmRSS:" in kB, "Threads:", ...); 0 without it. The
// task path form ("PID/task/TID") reads one thread's.
inline qint64 statusField(const QString& task, const char* name) {
    for (const QByteArray& line : readFile(QStringLiteral("/proc/%1/status").arg(task)).split('\n'))
        if (line.startsWith(name)) return line.mid(qsizetype(qstrlen(name))).trimmed().split(' ').first().toLongLong();
    return 0;
}
inline qint64 statusField(int pid, const char* name) { return statusField(QString::number(pid), name); }

// One thread at a moment: its name, run time and how often it went to sleep of its own accord
// (each such sleep ends in a wake-up).
struct ThreadReading {
    QString name;
    qint64 ns = 0;
    qint64 wakeups = 0;  // voluntary_ctxt_switches
};

// What the benchmarks read of the running application at a moment, and what it cost between two.
struct Reading {
    qint64 ticks = 0;                        // CPU of the whole process, clock ticks
    std::map<int, ThreadReading> threads;    // by tid; the main thread's is the process's pid
    qint64 wireBytes = 0;                    // both ways through the application's veth end
};

// Resident memory in MiB, whole and in parts, and the threads the process has.
struct Memory {
    double rss = 0, anon = 0, file = 0, shmem = 0;
    qint64 threads = 0;
    // What the process holds for itself: the file pages are mostly the code of the libraries, shared
    // with the page cache and dropped by the kernel whenever memory is wanted.
    double own() const { return anon + shmem; }
};

// A thread name's share of a core between two readings, over all threads of that name.
struct ThreadCost {
    QString name;
    int count = 0;  // threads of the name at the second reading
    double pct = 0;
    qint64 wakeups = 0;
};

// Percent of one core.
inline double cpuPercent(const Reading& a, const Reading& b, double seconds) {
    return 100.0 * double(b.ticks - a.ticks) / double(::sysconf(_SC_CLK_TCK)) / seconds;
}

inline double wireKbits(const Reading& a, const Reading& b, double seconds) {
    return double(b.wireBytes - a.wireBytes) * 8 / 1000.0 / seconds;
}

// Every thread is named, the idle ones too (a thread a cast left behind costs memory, not time);
// the costliest first.
inline std::vector<ThreadCost> threadCosts(const Reading& a, const Reading& b, double seconds) {
    std::map<QString, ThreadCost> byName;
    for (const auto& [tid, thread] : b.threads) {
        const auto before = a.threads.find(tid);
        const bool old = before != a.threads.end();
        ThreadCost& t = byName[thread.name];
        t.name = thread.name;
        ++t.count;
        t.pct += 100.0 * double(thread.ns - (old ? before->second.ns : 0)) / 1e9 / seconds;
        t.wakeups += thread.wakeups - (old ? before->second.wakeups : 0);
    }
    std::vector<ThreadCost> out;
    for (const auto& [name, cost] : byName) out.push_back(cost);
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.pct != y.pct ? x.pct > y.pct : x.name < y.name; });
    return out;
}

class AppRoad {
public:
    virtual ~AppRoad() = default;

    bool setUp() {
        if (!road_.makeNetwork({"quorvi-bench", "qb", 233}) || !road_.startDisplay("1920x1080x24")) return fail(road_.failure());
        if (!startDesktop()) return false;
        if (!pulse_.start()) return fail("PulseAudio did not start: " + pulse_.failure());
        // As a desktop's sound server does (Debian's default.pa; PipeWire alike): devices that
        // nothing plays into sleep after 5 s.
        if (!run("pactl", {"load-module", "module-suspend-on-idle"})) return fail("no module-suspend-on-idle");
        if (bus_.address().isEmpty()) return fail("dbus-daemon did not start");
        if (!road_.startReceiverAndWait("Bench Room")) return fail(road_.failure());
        QProcessEnvironment env;
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus_.address());
        env.insert("PULSE_SERVER", pulse_.serverString());
        road_.startApp(env);
        if (!road_.app.waitForStarted(10000)) return fail("quorvi did not start");
        return true;
    }

    // The list page with the receiver's Connect button drawn.
    bool reachList() {
        const bool ok = waitUntil(
            [&] {
                buttons_ = accentTitledBoxes(grabScreen(display()));
                return buttons_.size() == 1;
            },
            60000);
        return ok || fail("no list page with one Connect button");
    }
    bool connect() {
        road_.click(buttons_.first());
        if (!waitUntil([&] { return road_.appLog().contains("<connectActionForConfirm> change view"); }, 30000))
            return fail("the connected page was not shown");
        const bool ok = waitUntil(
            [&] {
                buttons_ = accentFilledButtons(grabScreen(display()));
                return buttons_.size() == 1;
            },
            30000);
        return ok || fail("no Start mirroring button");
    }
    bool startCast() {
        const int setups = road_.receiverSaidCount("mirror SETUP");
        const qint64 frames = road_.receiverCount("video");
        road_.click(buttons_.first());
        return waitUntil([&] {
                   return road_.receiverSaidCount("mirror SETUP") > setups && road_.receiverCount("video") >= frames + 5;
               }, 30000) ||
               fail("no video reached the receiver");
    }
    // The casting page's red stop button, then the connected page's Start mirroring again.
    bool stopCast() {
        QList<QRect> stop;
        if (!waitUntil([&] { return (stop = roundButtons(grabScreen(display()), redFill)).size() == 1; }, 30000))
            return fail("no stop button on the casting page");
        const int teardowns = road_.receiverSaidCount("mirror TEARDOWN");
        road_.click(stop.first());
        if (!waitUntil([&] { return road_.receiverSaidCount("mirror TEARDOWN") > teardowns; }, 30000))
            return fail("the stop click tore nothing down");
        // The casting page's own buttons must be gone and the page settled before the next click.
        QImage previous;
        const bool ok = waitUntil(
            [&] {
                const QImage now = grabScreen(display());
                const bool settled = now == previous;
                previous = now;
                if (!settled || !roundButtons(now, redFill).isEmpty()) return false;
                buttons_ = accentFilledButtons(now);
                return buttons_.size() == 1;
            },
            30000);
        return ok || fail("the connected page did not come back after the stop");
    }

    // The connected page's preview button (the one beside Start mirroring, as wide, 24 px to its
    // right): a window shows the receiver's screen, polled as snapshots from this receiver.
    bool openPreview() {
        const QList<quint32> before = road_.shownWindows();
        const qint64 requests = road_.receiverCount("snapshot");
        const QRect start = buttons_.first();
        road_.click(start.translated(start.width() + 24, 0));
        // The largest window that came: a notice may come and go meanwhile.
        const bool shown = waitUntil(
            [&] {
                preview_ = 0;
                int area = 0;
                for (const quint32 w : road_.shownWindows()) {
                    const QRect r = road_.windowRect(w);
                    if (before.contains(w) || r.width() * r.height() <= area) continue;
                    preview_ = w;
                    area = r.width() * r.height();
                }
                return preview_ != 0 && road_.receiverCount("snapshot") >= requests + 5;
            },
            30000);
        return shown || fail("no preview window polling the receiver's screen");
    }
    // Closes the preview window as its close button does; the polling stops.
    bool closePreview() {
        // Asked again while the window stays (once it stayed on a loaded machine).
        bool gone = false;
        for (int ask = 0; ask < 3 && !gone; ++ask) {
            if (!preview_ || !road_.closeWindow(preview_)) return fail("no preview window to close");
            gone = waitUntil([&] { return !road_.shownWindows().contains(preview_); }, 10000);
        }
        preview_ = 0;
        if (!gone) return fail("the preview window stayed");
        // No request for a second (the poller asks five times a second).
        bool stopped = false;
        for (int second = 0; second < 30 && !stopped; ++second) {
            const qint64 requests = road_.receiverCount("snapshot");
            pause(1000);
            stopped = road_.receiverCount("snapshot") == requests;
        }
        return stopped || fail("the snapshot polling went on after the close");
    }

    // Quits as a person's session end does, then tells whether the virtual output device is gone.
    QString quit() {
        road_.app.terminate();
        if (!road_.app.waitForFinished(20000)) return "quorvi did not end";
        if (!outputOf("pactl", {"list", "short", "sinks"}).contains("DoraZivuv")) return "removed";
        return "still there; the application said at the end:\n" + appOutput().right(1500);
    }

    int pid() const { return int(road_.app.processId()); }

    Reading read() const {
        Reading r;
        r.ticks = cpuTicks(pid());
        QDirIterator it(QStringLiteral("/proc/%1/task").arg(pid()), QDir::Dirs | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            const QString dir = it.next();
            const int tid = QFileInfo(dir).fileName().toInt();
            r.threads[tid] = {QString::fromUtf8(readFile(dir + "/comm")).trimmed(),
                              readFile(dir + "/schedstat").split(' ').first().toLongLong(),
                              statusField(QStringLiteral("%1/task/%2").arg(pid()).arg(tid), "voluntary_ctxt_switches:")};
        }
        for (const char* way : {"rx_bytes", "tx_bytes"})
            r.wireBytes += outputOf("ip", {"netns", "exec", road_.appNamespace(), "cat",
                                           QStringLiteral("/sys/class/net/%1/statistics/%2").arg(road_.appInterface(), way)})
                               .trimmed()
                               .toLongLong();
        return r;
    }

    Memory memory() const {
        const int p = pid();
        return {double(statusField(p, "VmRSS:")) / 1024.0, double(statusField(p, "RssAnon:")) / 1024.0,
                double(statusField(p, "RssFile:")) / 1024.0, double(statusField(p, "RssShmem:")) / 1024.0,
                statusField(p, "Threads:")};
    }

    QString display() const { return road_.display(); }
    QString appNamespace() const { return road_.appNamespace(); }
    QString peerNamespace() const { return road_.peerNamespace(); }
    QString peerInterface() const { return road_.peerInterface(); }
    QString appAddress() const { return road_.appAddress(); }
    QString peerAddress() const { return road_.peerAddress(); }
    QString appOutputPath() const { return road_.appOutputPath(); }
    QString failure() const { return failure_; }
    QString appOutput() const { return road_.appOutput(3000); }

protected:
    // What runs on the display before the application: nothing here (a bare X server).
    virtual bool startDesktop() { return true; }

    bool fail(const QString& why) {
        failure_ = why;
        return false;
    }

    PrivatePulseServer pulse_;
    PrivateBus bus_;
    // Last, so quorvi ends before its sound server and bus. QUORVI_BENCH_APP names another build
    // of quorvi to measure.
    AppUnderTest road_{qEnvironmentVariable("QUORVI_BENCH_APP", QStringLiteral(QUORVI_APP_EXECUTABLE)),
                       QStringLiteral(QUORVI_FAKE_RECEIVER_RUNNER)};
    QString failure_;
    QList<QRect> buttons_;
    quint32 preview_ = 0;
};

}  // namespace approad
