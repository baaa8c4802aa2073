// The file-share server beside nginx (sendfile on) serving the same 1 GiB file on loopback in
// the same run: one whole download, then 8 parallel range downloads. Each server runs in
// processes of its own, so its memory is its own: nginx as it is usually run, a master and one
// worker per core (as our server serves each download on a thread of its own), its memory added
// up over the master and the workers. The load average is printed with the results, as other
// work on the machine changes them.
//   build-bench/bench/quorvi_bench_fileserver [size in MiB, default 1024]
#include "support/SharedFileHttpServer.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

// The monotonic clock keeps its pace when the system time is set, so differences between two calls
// are true durations.
double nowSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Takes the first three fields, the averages over 1, 5 and 15 minutes, and leaves the process
// counts that follow.
std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Peak and current resident memory of a process and its children, in KiB (each process's
// peak added up).
std::pair<long, long> memoryKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // Both stay 0 when the process is already gone, as its status file then cannot be read.
    long hwm = 0, rss = 0;
    while (std::getline(f, line)) {
        // Both labels are six characters long, so substr(6) starts at the number; stol skips the
        // blanks before it and stops at the unit.
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    }
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    // Each child is asked the same way, so grandchildren count too. For nginx this adds the
    // workers to the master.
    for (pid_t child; children >> child;) {
        const auto [childHwm, childRss] = memoryKiB(child);
        hwm += childHwm;
        rss += childRss;
    }
    return {hwm, rss};
}

// Binds with port 0, which makes the kernel choose an unused port, and reads the choice back with
// getsockname. The socket is closed again so that the server under test can bind the number
// itself.
quint16 freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Counts the body bytes and drops them, so no disk write enters the timing. libcurl takes a return
// value other than size * n as a write error and ends the transfer.
size_t discard(char*, size_t size, size_t n, void* counter) {
    *static_cast<qint64*>(counter) += qint64(size * n);
    return size * n;
}

// Bytes of one GET (a range when given).
qint64 get(const std::string& url, const std::string& range = {}) {
    qint64 bytes = 0;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &bytes);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
    if (!range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    long status = 0;
    if (curl_easy_perform(c) != CURLE_OK) bytes = -1;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 && status != 206) bytes = -1;
    curl_easy_cleanup(c);
    return bytes;
}

// Asks for the first byte only, so a server that ignores the range and sends the whole file does
// not count as ready. With 500 tries and 10 ms between them, a server that refuses at once gets
// about 5 seconds.
bool waitForServer(const std::string& url) {
    for (int i = 0; i < 500; ++i) {
        if (get(url, "0-0") == 1) return true;
        usleep(10000);
    }
    return false;
}

// A speed of -1 marks a download that failed or came back with the wrong number of bytes.
struct Result {
    double wholeMBps = 0;
    double parallelMBps = 0;
    long idleKiB = 0;
    long peakKiB = 0;
};

Result measure(pid_t server, const std::string& url, qint64 size) {
    Result r;
    // Must come before the first whole download, as this is the base the memory growth is counted
    // from.
    r.idleKiB = memoryKiB(server).second;
    double t = nowSeconds();
    const qint64 got = get(url);
    r.wholeMBps = got == size ? double(size) / (nowSeconds() - t) / 1e6 : -1;

    constexpr int kParallel = 8;
    // Sized before the threads start: each writes its own element, so no lock is needed and the
    // vector never moves under them.
    std::vector<qint64> parts(kParallel, 0);
    std::vector<std::thread> threads;
    t = nowSeconds();
    const qint64 slice = size / kParallel;
    for (int i = 0; i < kParallel; ++i) {
        const qint64 from = i * slice;
        // Range ends are inclusive, and the last slice takes the remainder of the division. For 1
        // GiB a slice is 134217728 bytes: the first range is 0-134217727, the last
        // 939524096-1073741823.
        const qint64 to = i == kParallel - 1 ? size - 1 : from + slice - 1;
        // i, from and to are copied, as the loop changes or ends them while the thread still runs.
        threads.emplace_back([&, i, from, to] { parts[i] = get(url, std::to_string(from) + "-" + std::to_string(to)); });
    }
    for (auto& th : threads) th.join();
    qint64 total = 0;
    // One failed part turns the total to -1, and it stays there whatever the later parts add.
    for (qint64 p : parts) total = p < 0 || total < 0 ? -1 : total + p;
    r.parallelMBps = total == size ? double(size) / (nowSeconds() - t) / 1e6 : -1;
    // The kernel's peak mark does not fall when memory is released, so one reading at the end
    // covers both downloads.
    r.peakKiB = memoryKiB(server).first;
    return r;
}

// Waiting after the signal makes sure the process is gone before the next server is measured. A
// child that ended early stays a zombie until this wait, so its pid still belongs to it.
void stopChild(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const qint64 mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const qint64 size = mib * 1024 * 1024;
    if (access(kNginx, X_OK) != 0) {
        std::fprintf(stderr, "nginx is not installed (%s): apt-get install nginx-light\n", kNginx);
        return 2;
    }
    QTemporaryDir dir;
    const QString file = dir.filePath("Disk/shared.bin");
    // QFile does not create missing folders, so this has to precede the open.
    QDir().mkpath(dir.filePath("Disk"));
    {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly)) return 2;
        QByteArray block(4 * 1024 * 1024, '\0');
        // Fills the block with varied bytes, taking bits 24 to 31 of the product: i = 1 gives 158,
        // i = 2 gives 60.
        for (qsizetype i = 0; i < block.size(); ++i) block[i] = char((i * 2654435761u) >> 24);
        // The last write is cut to what remains: a 5 MiB file is written as 4 MiB and 1 MiB.
        for (qint64 done = 0; done < size; done += block.size()) f.write(block.constData(), qMin<qint64>(block.size(), size - done));
    }
    // Done once here, before measure() starts threads that use libcurl.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::printf("file: %lld MiB on loopback; load average before: %s\n", static_cast<long long>(mib), loadAverage().c_str());

    // Ours, in a process of its own.
    const quint16 ourPort = freePort();
    const pid_t ours = fork();
    if (ours == 0) {
        SharedFileHttpServer::Options o;
        o.bindAddress = QStringLiteral("127.0.0.1");
        o.port = ourPort;
        SharedFileHttpServer server(o);
        // A true result from start() means failure. _exit skips destructors and stdio flushing, so
        // the child neither removes the parent's temporary folder nor prints buffered output a
        // second time.
        if (server.start()) _exit(3);
        server.setGrant(SharedFileGrant{QStringLiteral("127.0.0.1"), QStringLiteral("/Disk/shared.bin"), file,
                                        QStringLiteral("application/octet-stream"), false});
        // Keeps the child, and the server object in it, alive until stopChild() signals it.
        for (;;) pause();
    }
    const std::string ourUrl = "http://127.0.0.1:" + std::to_string(ourPort) + "/Disk/shared.bin";
    if (!waitForServer(ourUrl)) {
        stopChild(ours);
        std::fprintf(stderr, "our server did not answer\n");
        return 1;
    }
    const Result mine = measure(ours, ourUrl, size);
    stopChild(ours);

    // nginx on a private port, a master and a worker per core, sendfile on.
    const quint16 nginxPort = freePort();
    const QString conf = dir.filePath("nginx.conf");
    {
        QFile f(conf);
        f.open(QIODevice::WriteOnly);
        std::ostringstream c;
        // Workers run as the master's user, who can read the private folder (as root a master
        // would hand them to nobody).
        if (::geteuid() == 0) c << "user root;\n";
        // With the daemon off, the forked process itself stays on as the master; memoryKiB() and
        // stopChild() rely on that pid.
        c << "daemon off;\nworker_processes auto;\npid " << dir.filePath("nginx.pid").toStdString()
          << ";\nerror_log " << dir.filePath("error.log").toStdString() << ";\nevents { worker_connections 64; }\n"
          << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
          << "  client_body_temp_path " << dir.filePath("tmp").toStdString() << ";\n"
          << "  server {\n    listen 127.0.0.1:" << nginxPort << ";\n    root " << dir.path().toStdString() << ";\n  }\n}\n";
        f.write(QByteArray::fromStdString(c.str()));
    }
    const pid_t nginx = fork();
    if (nginx == 0) {
        // These strings must outlive the execl call, which takes bare pointers into them.
        const std::string confPath = conf.toStdString();
        const std::string prefix = dir.path().toStdString() + "/";
        execl(kNginx, "nginx", "-p", prefix.c_str(), "-c", confPath.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails.
        _exit(127);
    }
    const std::string nginxUrl = "http://127.0.0.1:" + std::to_string(nginxPort) + "/Disk/shared.bin";
    if (!waitForServer(nginxUrl)) {
        stopChild(nginx);
        std::fprintf(stderr, "nginx did not answer\n");
        return 1;
    }
    const Result ref = measure(nginx, nginxUrl, size);
    stopChild(nginx);

    std::printf("%-10s %14s %18s %12s %12s\n", "server", "whole MB/s", "8 ranges MB/s", "idle RSS KiB", "peak KiB");
    std::printf("%-10s %14.0f %18.0f %12ld %12ld\n", "quorvi", mine.wholeMBps, mine.parallelMBps, mine.idleKiB, mine.peakKiB);
    std::printf("%-10s %14.0f %18.0f %12ld %12ld\n", "nginx", ref.wholeMBps, ref.parallelMBps, ref.idleKiB, ref.peakKiB);
    const double wholeRatio = mine.wholeMBps / ref.wholeMBps;
    const double parallelRatio = mine.parallelMBps / ref.parallelMBps;
    // Only our server's growth is judged. Idle 40000 KiB and peak 90000 KiB give 50000, under the
    // limit of 65536.
    const long growth = mine.peakKiB - mine.idleKiB;
    const auto verdict = [](bool met) { return met ? "met" : "missed"; };
    std::printf("ratio to nginx, whole download: %.3f (goal >= 0.50): %s\n", wholeRatio, verdict(wholeRatio >= 0.5));
    std::printf("ratio to nginx, 8 range downloads: %.3f (goal >= 0.50): %s\n", parallelRatio,
                verdict(parallelRatio >= 0.5));
    std::printf("our memory growth: %ld KiB for a %lld MiB file (goal < 65536 KiB): %s\n", growth,
                static_cast<long long>(mib), verdict(growth < 64 * 1024));
    std::printf("load average after: %s\n", loadAverage().c_str());
    curl_global_cleanup();
    const bool ok = wholeRatio >= 0.5 && parallelRatio >= 0.5 && growth < 64 * 1024;
    std::printf("%s\n", ok ? "PASS" : "BELOW TARGET");
    // 0 means every goal was met and 1 a missed goal or a silent server; 2 is returned earlier
    // when nginx or the test file is unavailable.
    return ok ? 0 : 1;
}
