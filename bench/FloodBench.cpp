// A peer that floods one of our connections with garbage must not grow our memory. Each of the
// application's TCP clients is connected to a flooding peer (a child process on loopback) that
// sends 100 MB of random bytes, as fast as we take them, until it has sent all or we close. The
// resident memory of this process is sampled throughout; the run fails when its peak or its end
// is more than a few MB above where the connection started.
//
//   build-bench/bench/quorvi_bench_flood [megabytes]
#include "cast/RTSP2.h"
#include "cast/RemoteController.h"
#include "cast/VideoConnection.h"
#include "core/ConnectManage.h"
#include "core/DirectCastDriver.h"
#include "core/QVGlobalSocket.h"
#include "core/settings.h"
#include "platform/Log.h"
#include "platform/fake/FakeInputInjector.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <arpa/inet.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 kPeakAllowanceBytes = 8 * 1024 * 1024;
constexpr qint64 kEndAllowanceBytes = 4 * 1024 * 1024;

qint64 residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return qint64(resident) * sysconf(_SC_PAGESIZE);
}

// A child process listening on a loopback port: it takes one connection and writes `bytes` of
// garbage to it, then exits (early when the connection is closed on it).
struct Flooder {
    pid_t pid = -1;
    quint16 port = 0;

    bool start(qint64 bytes) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        pid = ::fork();
        if (pid == 0) {
            std::signal(SIGPIPE, SIG_IGN);
            const int c = ::accept(fd, nullptr, nullptr);
            std::vector<char> garbage(1 << 20);
            std::mt19937 random(7);
            for (char& ch : garbage) ch = char(random());
            for (qint64 sent = 0; c >= 0 && sent < bytes;) {
                const ssize_t n = ::write(c, garbage.data(), size_t(std::min<qint64>(qint64(garbage.size()), bytes - sent)));
                if (n <= 0) break;
                sent += n;
            }
            ::_exit(0);
        }
        ::close(fd);
        return pid > 0;
    }
    bool finished() {
        if (pid <= 0) return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) pid = -1;
        return pid <= 0;
    }
    ~Flooder() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

struct Result {
    qint64 before = 0;
    qint64 peak = 0;
    qint64 after = 0;
    qint64 seconds = 0;
};

// Connects one client (made by `open` for the flooder's port) and samples memory until the
// flooder is done, then lets the client go.
using Opener = std::function<std::shared_ptr<void>(quint16 port)>;

Result flood(const Opener& open, qint64 bytes) {
    Result r;
    Flooder flooder;
    if (!flooder.start(bytes)) return r;
    r.before = r.peak = residentBytes();
    QElapsedTimer elapsed;
    elapsed.start();
    std::shared_ptr<void> client = open(flooder.port);
    QEventLoop loop;
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] {
        r.peak = std::max(r.peak, residentBytes());
        if (flooder.finished() || elapsed.elapsed() > 120000) loop.quit();
    });
    sample.start(5);
    loop.exec();
    // What the system still held for us arrives now.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        r.peak = std::max(r.peak, residentBytes());
    }
    client.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    r.after = residentBytes();
    r.seconds = elapsed.elapsed() / 1000;
    return r;
}

DevicePtr loopbackDevice() {
    auto d = std::make_shared<Device>();
    d->mHostIp = QStringLiteral("127.0.0.1");
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qint64 megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    // Peer-caused lines are limited anyway; only errors here keep the output short.
    qvlog::setLevelFlags(qvlog::Error);
    settings::setTouchBackValue("0");
    FakeInputInjector injector;

    struct Kind {
        const char* name;
        Opener open;
    };
    const std::vector<Kind> kinds = {
        {"control channel",
         [](quint16 port) {
             auto c = std::make_shared<QVGlobalSocket>();
             c->createSocketWithTimerOut("127.0.0.1", port, 3.0);
             return std::shared_ptr<void>(c);
         }},
        {"moderator channel",
         [](quint16 port) {
             auto c = std::make_shared<ConnectManage>();
             c->CreateSocket("127.0.0.1", port);
             return std::shared_ptr<void>(c);
         }},
        {"mirroring session",
         [](quint16 port) {
             RTSP2Options o;
             o.port = port;
             auto s = std::make_shared<RTSP2>(loopbackDevice(), std::shared_ptr<SckVideoStreamSource>(), nullptr, o);
             s->startMrror();
             return std::shared_ptr<void>(s);
         }},
        {"video connection",
         [](quint16 port) {
             auto v = std::make_shared<VideoConnection>(loopbackDevice(), std::shared_ptr<SckVideoStreamSource>(), port);
             v->startMrror();
             return std::shared_ptr<void>(v);
         }},
        {"remote input",
         [&injector](quint16 port) {
             RemoteControllerOptions o;
             o.port = port;
             o.injector = &injector;
             o.isApplicationActive = [] { return false; };
             auto r = std::make_shared<RemoteController>(loopbackDevice(), o);
             r->startController();
             return std::shared_ptr<void>(r);
         }},
        {"direct cast",
         [](quint16 port) {
             auto d = std::make_shared<DirectCastDriver>([](qint64) {}, [] { return false; }, port);
             d->open("127.0.0.1");
             return std::shared_ptr<void>(d);
         }},
    };

    bool ok = true;
    std::printf("%-20s %10s %10s %10s %8s\n", "connection", "before MB", "peak +MB", "end +MB", "seconds");
    for (const Kind& k : kinds) {
        flood(k.open, 2 * 1024 * 1024);  // warm-up: first-use allocations are not the flood's
        const Result r = flood(k.open, megabytes * 1024 * 1024);
        const bool fine = r.peak - r.before <= kPeakAllowanceBytes && r.after - r.before <= kEndAllowanceBytes;
        ok = ok && fine;
        std::printf("%-20s %10.1f %10.1f %10.1f %8lld %s\n", k.name, double(r.before) / 1048576.0,
                    double(r.peak - r.before) / 1048576.0, double(r.after - r.before) / 1048576.0,
                    static_cast<long long>(r.seconds), fine ? "ok" : "GREW");
    }
    return ok ? 0 : 1;
}
