// The built-in stream receiver of the real quorvi against local processes and strangers,
// measured from outside: quorvi runs connected to the fake receiver (the road of AppRoad.h),
// and the benchmark plays the receiver, processes of quorvi's own machine and strangers on the
// receiver's network:
//   slots   the receiver leaves four connections to the mirror stream port (51030) half-open,
//           as a dropped link does; local processes hold what they can of that port from
//           127.0.0.2 to 127.0.0.7, each connection with one empty packet header; then the
//           receiver opens eight connections, each with one parameter-set packet: how many of
//           them quorvi has taken (accepted and kept, as `ss` shows them);
//   stdout  38 stranger addresses beside the receiver connect to 51040 and 51030 in turn for
//           10 s: how fast quorvi's standard output (with its standard error) grows;
//   audio   the receiver sets up a sound stream on 51040 and sends 500 RTP datagrams a second
//           for 10 s to the stream's data port, alone and while a stranger floods that port as
//           fast as one thread can: how many quorvi did not read, counted by the kernel of its
//           namespace (UDP datagrams read by its processes, and those dropped for a full
//           buffer), once the count has settled;
//   churn   the receiver keeps 12 connections to the mirror stream port open for 60 s, each
//           reopened as soon as quorvi closes it (none sends a byte): how many it opened, how
//           fast quorvi's standard output grows, the share of a core quorvi uses and its memory.
// Needs root (namespaces), Xvfb, dbus-daemon, pulseaudio and pactl, as quorvi_bench_app.
// Names of parts on the command line run only those.
//
//   [QUORVI_BENCH_APP=<another build of quorvi>] quorvi_bench_hostile [slots] [stdout] [audio] [churn]
#include "AppRoad.h"
#include "airplay.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringList>

#include <plist/plist.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using approad::run;

constexpr quint16 kMirrorPort = AIRPLAY_MIRROR_PORT;
constexpr quint16 kRtspPort = AIRPLAY_RTSP_PORT;

// The calling thread in network namespace ns while it lives; sockets made meanwhile stay there.
class InNamespace {
public:
    explicit InNamespace(const QString& ns) {
        own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/var/run/netns/" + ns).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        ok_ = own_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~InNamespace() {
        if (ok_) ::setns(own_, CLONE_NEWNET);
        if (own_ >= 0) ::close(own_);
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    bool ok() const { return ok_; }

private:
    int own_ = -1;
    bool ok_ = false;
};

sockaddr_in address(const QString& text, quint16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text.toLatin1().constData(), &a.sin_addr);
    return a;
}

// A TCP connection from `from` to to:port, within timeoutMs; -1 when it did not come about.
int connectFrom(const QString& from, const QString& to, quint16 port, int timeoutMs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in local = address(from, 0);
    const sockaddr_in remote = address(to, port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, timeoutMs) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    for (size_t off = 0; off < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

// One media packet: the 128-byte header (payload length, then the stream type) and the payload.
std::string mediaPacket(uint16_t type, const std::string& payload) {
    std::string h(128, '\0');
    const uint32_t length = uint32_t(payload.size());
    for (int i = 0; i < 4; ++i) h[size_t(i)] = char((length >> (8 * i)) & 0xff);
    h[4] = char(type & 0xff);
    h[5] = char(type >> 8);
    return h + payload;
}

// Closes fd with a reset that never leaves this machine: the receiver's address is taken away
// meanwhile, so quorvi's end stays open with no one behind it.
void dropWithoutAWord(const QString& peerNs, const QString& peerIf, const QString& receiver, const std::vector<int>& fds) {
    run("ip", {"-n", peerNs, "addr", "del", receiver + "/24", "dev", peerIf});
    for (const int fd : fds) {
        const linger now{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(fd);
    }
    run("ip", {"-n", peerNs, "addr", "add", receiver + "/24", "broadcast", "+", "dev", peerIf});
}

qint64 fileSize(const QString& path) { return QFileInfo(path).size(); }

// A counter of the Udp line of /proc/net/snmp in network namespace ns, or -1.
qint64 udpCounter(const QString& ns, const QString& name) {
    const QStringList lines = approad::outputOf("ip", {"netns", "exec", ns, "cat", "/proc/net/snmp"}).split('\n');
    QStringList names;
    for (const QString& line : lines) {
        if (!line.startsWith("Udp: ")) continue;
        const QStringList fields = line.simplified().split(' ');
        if (names.isEmpty()) {
            names = fields;
            continue;
        }
        const qsizetype at = names.indexOf(name);
        return at > 0 && at < fields.size() ? fields[at].toLongLong() : -1;
    }
    return -1;
}

using approad::pause;

// Connections to the mirror stream port that quorvi has taken (accepted and kept; one waiting
// in the backlog has no process yet) whose peer starts with one of peers.
int takenFrom(approad::AppRoad& road, const QStringList& peers) {
    const QString all = approad::outputOf("ip", {"netns", "exec", road.appNamespace(), "ss", "-tnpH", "state", "established",
                                                 QStringLiteral("( sport = :%1 )").arg(kMirrorPort)});
    int taken = 0;
    for (const QString& line : all.split('\n')) {
        const QString peer = line.simplified().section(' ', 3, 3) + ' ';
        taken += line.contains("users:") && std::any_of(peers.begin(), peers.end(), [&](const QString& p) { return peer.startsWith(p); });
    }
    return taken;
}

struct MirrorSlots {
    int got = 0;
    int localHeld = 0;
};

MirrorSlots measureSlots(approad::AppRoad& road) {
    MirrorSlots r;
    // The receiver's four connections, each with a packet, then left half-open.
    std::vector<int> leftovers;
    {
        InNamespace peer(road.peerNamespace());
        for (int i = 0; i < 4; ++i) {
            const int fd = connectFrom(road.peerAddress(), road.appAddress(), kMirrorPort, 2000);
            if (fd >= 0 && sendAll(fd, mediaPacket(256, std::string(50, 'L')))) leftovers.push_back(fd);
        }
    }
    pause(500);
    dropWithoutAWord(road.peerNamespace(), road.peerInterface(), road.peerAddress(), leftovers);

    // Local processes hold what they can.
    std::vector<int> local;
    {
        InNamespace app(road.appNamespace());
        for (int i = 0; i < 48; ++i) {
            const int fd = connectFrom(QStringLiteral("127.0.0.%1").arg(2 + i % 6), "127.0.0.1", kMirrorPort, 300);
            if (fd >= 0) {
                sendAll(fd, std::string(128, '\0'));
                local.push_back(fd);
            }
        }
    }
    pause(1000);
    r.localHeld = takenFrom(road, {"127.0.0."});

    // The receiver's eight connections.
    std::vector<int> receiver;
    QStringList ends;
    {
        InNamespace peer(road.peerNamespace());
        for (int i = 0; i < 8; ++i) {
            const int fd = connectFrom(road.peerAddress(), road.appAddress(), kMirrorPort, 3000);
            if (fd < 0) continue;
            sendAll(fd, mediaPacket(256, std::string(size_t(100 + i), 'R')));
            receiver.push_back(fd);
            sockaddr_in own{};
            socklen_t len = sizeof own;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len);
            ends << QStringLiteral("%1:%2 ").arg(road.peerAddress()).arg(ntohs(own.sin_port));
        }
    }
    pause(3000);
    r.got = takenFrom(road, ends);
    for (const int fd : local) ::close(fd);
    for (const int fd : receiver) ::close(fd);
    return r;
}

struct Output {
    double kbPerSecond = 0;
    qint64 attempts = 0;
};

Output measureStrangers(approad::AppRoad& road, const QStringList& strangers, int seconds) {
    Output r;
    const QString out = road.appOutputPath();
    pause(1000);
    const qint64 before = fileSize(out);
    QElapsedTimer clock;
    clock.start();
    // Each stranger on a thread of its own, connecting to the two ports in turn.
    std::atomic<qint64> attempts{0};
    std::vector<std::thread> threads;
    for (const QString& stranger : strangers)
        threads.emplace_back([&, stranger] {
            InNamespace peer(road.peerNamespace());
            for (qint64 i = 0; clock.elapsed() < seconds * 1000; ++i) {
                const int fd = connectFrom(stranger, road.appAddress(), i % 2 ? kMirrorPort : kRtspPort, 500);
                if (fd >= 0) ::close(fd);
                ++attempts;
            }
        });
    for (std::thread& t : threads) t.join();
    r.attempts = attempts.load();
    const double s = clock.elapsed() / 1000.0;
    pause(500);
    r.kbPerSecond = double(fileSize(out) - before) / 1024.0 / s;
    return r;
}

// {"streams": [{"type": 96}]}: an audio stream of the receiver's sound.
std::string soundSetupBody() {
    plist_t root = plist_new_dict();
    plist_t streams = plist_new_array();
    plist_t stream = plist_new_dict();
    plist_dict_set_item(stream, "type", plist_new_uint(96));
    plist_array_append_item(streams, stream);
    plist_dict_set_item(root, "streams", streams);
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(root, &bin, &len);
    std::string out(bin, len);
    plist_to_bin_free(bin);
    plist_free(root);
    return out;
}

// The data port of the reply to a sound SETUP sent on fd, or 0.
quint16 setUpSound(int fd) {
    const std::string body = soundSetupBody();
    const std::string request = "SETUP rtsp://quorvi/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    if (!sendAll(fd, request)) return 0;
    std::string reply;
    char b[4096];
    const timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (;;) {
        const size_t end = reply.find("\r\n\r\n");
        if (end != std::string::npos) {
            const size_t at = reply.find("Content-Length: ");
            const size_t length = at != std::string::npos && at < end ? std::stoul(reply.substr(at + 16)) : 0;
            if (reply.size() >= end + 4 + length) {
                plist_t root = nullptr;
                plist_from_bin(reply.data() + end + 4, uint32_t(length), &root);
                uint64_t port = 0;
                plist_t streams = root ? plist_dict_get_item(root, "streams") : nullptr;
                plist_t stream = streams ? plist_array_get_item(streams, 0) : nullptr;
                plist_t data = stream ? plist_dict_get_item(stream, "dataPort") : nullptr;
                if (data) plist_get_uint_val(data, &port);
                if (root) plist_free(root);
                return quint16(port);
            }
        }
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) return 0;
        reply.append(b, size_t(n));
    }
}

std::string rtpPacket(uint16_t seq, size_t payload) {
    std::string p(12 + payload, '\0');
    p[0] = char(0x80);
    p[1] = char(0x60);
    p[2] = char(seq >> 8);
    p[3] = char(seq & 0xff);
    for (size_t i = 12; i < p.size(); ++i) p[i] = char((i * 37) & 0xff);
    return p;
}

struct Audio {
    int sent = 0;
    int read = 0;
    int overflowed = 0;  // dropped for a full socket buffer
    qint64 strangerSent = 0;
    double seconds = 0;
};

Audio measureAudio(approad::AppRoad& road, const QString& stranger, int seconds) {
    Audio r;
    InNamespace peer(road.peerNamespace());
    const int rtsp = connectFrom(road.peerAddress(), road.appAddress(), kRtspPort, 3000);
    const quint16 dataPort = rtsp >= 0 ? setUpSound(rtsp) : 0;
    if (dataPort == 0) {
        if (rtsp >= 0) ::close(rtsp);
        return r;
    }
    const sockaddr_in to = address(road.appAddress(), dataPort);
    std::atomic<bool> flooding{!stranger.isEmpty()};
    std::atomic<qint64> floodSent{0};
    std::thread flood;
    if (!stranger.isEmpty()) {
        flood = std::thread([&] {
            InNamespace there(road.peerNamespace());
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const sockaddr_in from = address(stranger, 0);
            ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
            const std::string packet = rtpPacket(1, 300);
            std::vector<mmsghdr> batch(64);
            iovec io{const_cast<char*>(packet.data()), packet.size()};
            for (auto& m : batch) {
                m.msg_hdr = {};
                m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
                m.msg_hdr.msg_namelen = sizeof to;
                m.msg_hdr.msg_iov = &io;
                m.msg_hdr.msg_iovlen = 1;
            }
            while (flooding.load()) {
                const int n = ::sendmmsg(fd, batch.data(), unsigned(batch.size()), 0);
                if (n > 0) floodSent += n;
            }
            ::close(fd);
        });
    }
    pause(1000);  // the flood is on
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in from = address(road.peerAddress(), 0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    // Datagrams quorvi's processes read in their namespace: the receiver's, as the stranger's
    // never pass the sound stream's filter (and nothing else there takes more than a few).
    const qint64 before = udpCounter(road.appNamespace(), "InDatagrams");
    const qint64 overflowBefore = udpCounter(road.appNamespace(), "RcvbufErrors");
    const qint64 floodBefore = floodSent.load();
    QElapsedTimer clock;
    clock.start();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < seconds * 500; ++i) {
        const std::string packet = rtpPacket(uint16_t(i), 300);
        if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) ++r.sent;
        next += std::chrono::microseconds(2000);
        std::this_thread::sleep_until(next);
    }
    r.seconds = clock.elapsed() / 1000.0;
    r.strangerSent = floodSent.load() - floodBefore;
    flooding = false;
    if (flood.joinable()) flood.join();
    // Until quorvi has read what is queued: the count stands still for half a second.
    qint64 read = udpCounter(road.appNamespace(), "InDatagrams");
    for (int waited = 0; waited < 10000; waited += 500) {
        pause(500);
        const qint64 now = udpCounter(road.appNamespace(), "InDatagrams");
        if (now == read) break;
        read = now;
    }
    r.read = int(read - before);
    r.overflowed = int(udpCounter(road.appNamespace(), "RcvbufErrors") - overflowBefore);
    ::close(fd);
    ::close(rtsp);
    return r;
}

// The road with quorvi's process in reach.
class Road : public approad::AppRoad {
public:
    int appPid() const { return int(road_.app.processId()); }
};

double residentMiB(int pid) { return double(approad::statusField(pid, "VmRSS:")) / 1024.0; }

struct Churn {
    qint64 connections = 0;
    double kbPerSecond = 0;
    double cpuPercent = 0;
    // Resident memory before and after, MiB.
    double mibBefore = 0, mibAfter = 0;
};

Churn measureChurn(Road& road, int seconds) {
    Churn r;
    const QString out = road.appOutputPath();
    const int pid = road.appPid();
    pause(1000);
    r.mibBefore = residentMiB(pid);
    const qint64 before = fileSize(out);
    const qint64 ticksBefore = approad::cpuTicks(pid);
    QElapsedTimer clock;
    clock.start();
    std::atomic<qint64> connections{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&] {
            InNamespace peer(road.peerNamespace());
            while (clock.elapsed() < seconds * 1000) {
                const int fd = connectFrom(road.peerAddress(), road.appAddress(), kMirrorPort, 500);
                if (fd < 0) continue;
                ++connections;
                // Held until quorvi closes it or the time is up.
                for (;;) {
                    pollfd p{fd, POLLIN, 0};
                    const int left = int(seconds * 1000 - clock.elapsed());
                    if (left <= 0 || ::poll(&p, 1, std::min(left, 200)) < 0) break;
                    char b[64];
                    if (p.revents != 0 && ::recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0) break;
                }
                ::close(fd);
            }
        });
    for (std::thread& t : threads) t.join();
    const double s = clock.elapsed() / 1000.0;
    r.cpuPercent = 100.0 * double(approad::cpuTicks(pid) - ticksBefore) / double(::sysconf(_SC_CLK_TCK)) / s;
    r.connections = connections.load();
    pause(500);
    r.kbPerSecond = double(fileSize(out) - before) / 1024.0 / s;
    r.mibAfter = residentMiB(pid);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication qapp(argc, argv);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root for its network namespaces\n");
        return 2;
    }
    const QString executable = qEnvironmentVariable("QUORVI_BENCH_APP", QStringLiteral(QUORVI_APP_EXECUTABLE));
    std::printf("quorvi_bench_hostile: %s\n", qPrintable(executable));
    std::fflush(stdout);
    QStringList parts = qapp.arguments().mid(1);
    if (parts.isEmpty()) parts = {"slots", "stdout", "audio", "churn"};
    Road road;
    if (!road.setUp() || !road.reachList() || !road.connect()) {
        std::fprintf(stderr, "stopped: %s\nquorvi said:\n%s\n", qPrintable(road.failure()), qPrintable(road.appOutput()));
        return 1;
    }
    // 38 strangers and one flooder beside the receiver on its network.
    const QString subnet = road.peerAddress().section('.', 0, 2) + '.';
    QStringList strangers;
    for (int i = 0; i < 38; ++i) strangers << subnet + QString::number(100 + i);
    const QString flooder = subnet + "200";
    for (const QString& a : strangers + QStringList{flooder})
        run("ip", {"-n", road.peerNamespace(), "addr", "add", a + "/32", "dev", road.peerInterface()});

    if (parts.contains("slots")) {
        const MirrorSlots mirror = measureSlots(road);
        std::printf("mirror stream port: the receiver got %d of its 8 connections (local processes held %d of 48)\n",
                    mirror.got, mirror.localHeld);
        std::fflush(stdout);
    }
    if (parts.contains("stdout")) {
        const Output output = measureStrangers(road, strangers, 10);
        std::printf("38 strangers, %lld connections in 10 s: standard output grew %.1f KB/s\n",
                    static_cast<long long>(output.attempts), output.kbPerSecond);
        std::fflush(stdout);
    }
    for (const QString& who : {QString(), flooder}) {
        if (!parts.contains("audio")) break;
        const Audio a = measureAudio(road, who, 10);
        std::printf("audio %s: %d datagrams sent, %d read, %d lost (%.1f %%; %d for a full buffer)",
                    who.isEmpty() ? "alone" : "flooded", a.sent, a.read, a.sent - a.read,
                    a.sent ? 100.0 * (a.sent - a.read) / a.sent : 0.0, a.overflowed);
        if (!who.isEmpty()) std::printf("; the stranger sent %.0f datagrams a second", double(a.strangerSent) / a.seconds);
        std::printf("\n");
        std::fflush(stdout);
    }
    if (parts.contains("churn")) {
        const Churn churn = measureChurn(road, 60);
        std::printf("churn on the mirror stream port, 12 connections reopened as closed, 60 s: %lld connections; standard "
                    "output grew %.1f KB/s; quorvi used %.1f %% of a core; resident %.1f MiB before, %.1f MiB after\n",
                    static_cast<long long>(churn.connections), churn.kbPerSecond, churn.cpuPercent, churn.mibBefore,
                    churn.mibAfter);
        std::fflush(stdout);
    }
    return 0;
}
