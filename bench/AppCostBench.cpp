// What the whole application costs while a person leaves it open: the real quorvi under Xvfb,
// with a private session bus and a private PulseAudio server, in a network namespace of its own
// joined by a veth pair to a second one where the fake receiver runs (as the user's road test
// does). The benchmark walks the person's road with pointer clicks found on the screen and, for
// each state, measures the application over a window of time:
//   idle       the list page, no receiver connected
//   connected  the connected page, nothing cast
//   still      casting a still desktop
//   moving     casting while an area of the screen moves at 30 frames a second
//   after      the connected page again, after that cast and seven more were started and stopped
//              by clicks: what the casts leave behind
//   preview    a preview of the receiver's screen open beside the connected page, the receiver
//              answering its snapshot requests (five a second) with a 1280x720 JPEG
//   closed     the connected page again, after the preview window was closed as its close button
//              does: what the preview leaves behind
// It prints CPU (% of one core), resident memory, threads and the bit rate on the wire (both
// directions of the veth), then per state the threads by name with their share of a core
// (from /proc/PID/task), so the cost can be named. The sound server suspends idle devices, as a
// desktop's does. Needs root (namespaces), Xvfb, dbus-daemon, pulseaudio and pactl.
//
//   quorvi_bench_app [seconds per state, default 30]
#include "AppRoad.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

using approad::outputOf;

struct Figures {
    QString state;
    double cpu = 0, kbits = 0, fps = 0;
    approad::Memory memory;
    std::vector<approad::ThreadCost> byName;
};

// A patch of the screen that moves at 30 frames a second, drawn by a thread of its own.
class MovingArea {
public:
    MovingArea(const QString& display, QRect where) : where_(where) {
        c_ = xcb_connect(display.toLocal8Bit().constData(), nullptr);
        if (xcb_connection_has_error(c_)) return;
        const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const quint32 values[] = {0x202020, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, s->root, qint16(where.x()), qint16(where.y()),
                          quint16(where.width()), quint16(where.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, window_);
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, window_, 0, nullptr);
        xcb_flush(c_);
        thread_ = std::thread([this] { draw(); });
    }
    ~MovingArea() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        xcb_disconnect(c_);
    }

private:
    void draw() {
        using namespace std::chrono;
        auto next = steady_clock::now();
        for (int frame = 0; !stop_; ++frame) {
            const int w = where_.width(), h = where_.height(), bar = w / 8;
            const quint32 back = 0x202020, front = 0x30a0f0 + quint32(frame % 64);
            const xcb_rectangle_t all{0, 0, quint16(w), quint16(h)};
            const xcb_rectangle_t moving{qint16((frame * 7) % (w - bar)), 0, quint16(bar), quint16(h)};
            xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &back);
            xcb_poly_fill_rectangle(c_, window_, gc_, 1, &all);
            xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &front);
            xcb_poly_fill_rectangle(c_, window_, gc_, 1, &moving);
            xcb_flush(c_);
            next += microseconds(1000000 / 30);
            std::this_thread::sleep_until(next);
        }
    }

    QRect where_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

class AppRun : public approad::AppRoad {
public:
    Figures measure(const QString& state, int seconds) {
        approad::pause(5000);  // the state settles
        QElapsedTimer clock;
        const approad::Reading a = read();
        const qint64 frames = road_.receiverCount("video");
        clock.start();
        approad::pause(seconds * 1000);
        const approad::Reading b = read();
        const double s = clock.elapsed() / 1000.0;
        Figures f;
        f.state = state;
        f.cpu = approad::cpuPercent(a, b, s);
        f.memory = memory();
        f.kbits = approad::wireKbits(a, b, s);
        f.fps = double(road_.receiverCount("video") - frames) / s;
        f.byName = approad::threadCosts(a, b, s);
        std::printf("  %-10s measured\n", qPrintable(state));
        std::fflush(stdout);
        return f;
    }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication qapp(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root for its network namespaces\n");
        return 2;
    }
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("quorvi_bench_app: the whole application, %d s per state (load before: %.2f %.2f %.2f, %ld cores)\n",
                seconds, load[0], load[1], load[2], ::sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);

    AppRun road;
    std::vector<Figures> all;
    QString quitResult;
    bool ok = road.setUp() && road.reachList();
    if (ok) all.push_back(road.measure("idle", seconds));
    ok = ok && road.connect();
    if (ok) all.push_back(road.measure("connected", seconds));
    ok = ok && road.startCast();
    if (ok) all.push_back(road.measure("still", seconds));
    if (ok) {
        MovingArea area(road.display(), QRect(200, 200, 640, 360));
        all.push_back(road.measure("moving", seconds));
    }
    ok = ok && road.stopCast();
    for (int cast = 2; ok && cast <= 8; ++cast) {
        ok = road.startCast() && road.stopCast();
    }
    if (ok) all.push_back(road.measure("after", seconds));
    ok = ok && road.openPreview();
    if (ok) all.push_back(road.measure("preview", seconds));
    ok = ok && road.closePreview();
    if (ok) all.push_back(road.measure("closed", seconds));
    if (ok) quitResult = road.quit();
    getloadavg(load, 3);

    std::printf("\n%-10s %10s %9s %8s %12s %9s   goal\n", "state", "CPU %core", "RSS MiB", "threads", "wire kbit/s",
                "video fps");
    const std::map<QString, QString> goals = {{"idle", "<= 0.3 % and <= 80 MiB"},
                                              {"still", "<= 3 %, <= 300 kbit/s and <= 150 MiB"},
                                              {"after", "<= connected + 20 MiB, no thread left by a cast"},
                                              {"closed", "<= after + 20 MiB, no thread left by the preview"}};
    const auto connected = std::find_if(all.begin(), all.end(), [](const Figures& f) { return f.state == "connected"; });
    // Threads a state left: more of a name than in the state before. The display manager's queue
    // is made with the manager at the first cast and is the process's, not a cast's; the pool's
    // threads come and go by themselves.
    const auto find = [&](const char* state) {
        return std::find_if(all.begin(), all.end(), [&](const Figures& f) { return f.state == state; });
    };
    const auto threadsLeft = [&](const char* state, const char* before) {
        QStringList left;
        const auto now = find(state);
        const auto was = find(before);
        if (now == all.end() || was == all.end()) return left;
        for (const approad::ThreadCost& n : now->byName) {
            const auto old = std::find_if(was->byName.begin(), was->byName.end(),
                                          [&](const approad::ThreadCost& c) { return c.name == n.name; });
            const int more = n.count - (old == was->byName.end() ? 0 : old->count);
            if (more > 0 && n.name != "com.QuorviPub.v" && n.name != "Thread (pooled)")
                left << QStringLiteral("%1 x%2").arg(n.name).arg(more);
        }
        return left;
    };
    const QStringList leftByCasts = threadsLeft("after", "connected");
    const QStringList leftByPreview = threadsLeft("closed", "after");
    const auto after = find("after");
    const auto closed = find("closed");
    for (const Figures& f : all) {
        QString verdict;
        const double rss = f.memory.rss;
        if (f.state == "idle") verdict = f.cpu <= 0.3 && rss <= 80 ? " met" : " missed";
        if (f.state == "still") verdict = f.cpu <= 3 && f.kbits <= 300 && rss <= 150 ? " met" : " missed";
        if (f.state == "after" && connected != all.end())
            verdict = rss <= connected->memory.rss + 20 && leftByCasts.isEmpty() ? " met" : " missed";
        if (f.state == "closed" && after != all.end())
            verdict = rss <= after->memory.rss + 20 && leftByPreview.isEmpty() ? " met" : " missed";
        const auto goal = goals.find(f.state);
        std::printf("%-10s %10.2f %9.1f %8lld %12.1f %9.1f   %s%s\n", qPrintable(f.state), f.cpu, rss,
                    static_cast<long long>(f.memory.threads), f.kbits, f.fps,
                    goal == goals.end() ? "" : qPrintable(goal->second), qPrintable(verdict));
    }
    if (after != all.end())
        std::printf("\nthreads left by the casts: %s\n", leftByCasts.isEmpty() ? "none" : qPrintable(leftByCasts.join(", ")));
    if (closed != all.end())
        std::printf("threads left by the preview: %s\n", leftByPreview.isEmpty() ? "none" : qPrintable(leftByPreview.join(", ")));
    std::printf("\nresident memory in parts (MiB): anonymous (the heap), file-backed (code), shared memory\n");
    for (const Figures& f : all)
        std::printf("  %-10s %9.1f %9.1f %9.1f\n", qPrintable(f.state), f.memory.anon, f.memory.file, f.memory.shmem);
    for (const Figures& f : all) {
        std::printf("\nthreads while %s (%% of a core, by name, how many):\n", qPrintable(f.state));
        for (const approad::ThreadCost& n : f.byName) std::printf("  %-18s %6.2f  x%d\n", qPrintable(n.name), n.pct, n.count);
    }
    if (!quitResult.isEmpty()) std::printf("\nvirtual output device after quit: %s\n", qPrintable(quitResult));
    std::printf("load after: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    if (!ok) {
        std::fprintf(stderr, "stopped: %s\nquorvi said:\n%s\n", qPrintable(road.failure()), qPrintable(road.appOutput()));
        return 1;
    }
    return 0;
}
