// The mirror stream server receiving a 1080p screen stream on loopback, beside a plain read
// loop over the same kind of socket (the floor): MB/s and receiving-thread CPU per MB.
//
// The packets are recorded once from the cast's own encoder (a scrolling 1080p page), then our
// own VideoConnection sends them over and over as fast as it can, to each receiver in turn.
//   ninja -C build-bench quorvi_bench_receive && QT_QPA_PLATFORM=offscreen build-bench/bench/quorvi_bench_receive
// Target: our CPU per MB at most 1.3 times the plain loop's.
// Optional arguments: MB per run and number of runs (small ones for valgrind --tool=callgrind).

#include "BenchSupport.h"
#include "ScreenContent.h"

#include "cast/VideoConnection.h"
#include "cast/VideoSockListManager.h"
#include "core/Device.h"
#include "internal/raop_callbacks.h"
#include "internal/tcpserver.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kRecordedFrames = 90;
qint64 g_bytesPerRun = 512LL * 1024 * 1024;
int g_runs = 3;

// Keeps every framed packet the encoder gives, as the video connections would send them.
struct Recorder : bench::FramingDelegate {
    void encoderSessionDidEncodeSample(EncoderSession*, const EncodedSample& sample) override {
        if (packets.empty()) {
            H264Packet sets;
            sets.packetizeSPS_PPS(sample);
            packets.push_back(MediaPacketHeader::frame(MediaPacketHeader::kParameterSets, sets.data, 0));
        }
        packets.push_back(MediaPacketHeader::frame(MediaPacketHeader::kScreenFrame, H264Packet(sample).data, 0));
    }
    std::vector<QByteArray> packets;
};

std::vector<QByteArray> recordPackets() {
    auto recorder = std::make_shared<Recorder>();
    auto session = bench::makeCastEncoderSession(kWidth, kHeight, kFps, recorder);
    if (!session) return {};
    ScreenContent content(kWidth, kHeight);
    std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4);
    for (int i = 0; i < kRecordedFrames; ++i) {
        content.render(i, bgra.data());
        const PixelBuffer image{bgra.data(), kWidth, kHeight, kWidth * 4, nullptr};
        session->encode(image, qint64(i) * 1000 / kFps, 1000 / kFps, i == 0);
    }
    session->finish();
    return recorder->packets;
}

// What one receiver saw: bytes, and its thread's CPU and wall time from first to last byte.
struct Receipt {
    std::atomic<qint64> bytes{0};
    double cpuStartMs = 0, cpuEndMs = 0, wallStartMs = 0, wallEndMs = 0;
    // Reads the clocks at the first bytes and then once per MiB, so both receivers pay the same
    // small measuring cost whatever the size of their reads or packets.
    void note(qint64 n) {
        const qint64 before = bytes.load();
        if (before == 0) {
            cpuStartMs = bench::threadCpuMs();
            wallStartMs = bench::wallMs();
        }
        bytes += n;
        if ((before >> 20) != ((before + n) >> 20)) {
            cpuEndMs = bench::threadCpuMs();
            wallEndMs = bench::wallMs();
            measured = before + n;
        }
    }
    qint64 measured = 0;
    double mb() const { return double(measured) / (1024.0 * 1024.0); }
    double mbPerS() const { return mb() / ((wallEndMs - wallStartMs) / 1000.0); }
    double cpuMsPerMb() const { return (cpuEndMs - cpuStartMs) / mb(); }
};

Receipt* g_receipt = nullptr;

void countPacket(const char*, const uint8_t*, int length, int) { g_receipt->note(length + MEDIA_PACKET_HEADER_LEN); }

// Sends packets round and round until g_bytesPerRun went out, then closes.
void stream(quint16 port, const std::vector<QByteArray>& packets, const std::function<qint64()>& received) {
    auto device = std::make_shared<Device>();
    device->mHostIp = "127.0.0.1";
    VideoSockListManager socks;
    auto connection = std::make_shared<VideoConnection>(device, nullptr, port, &socks);
    connection->startMrror();
    while (!connection->videoSocket->socket().isConnected()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    qint64 sent = 0;
    size_t i = 0;
    while (sent < g_bytesPerRun) {
        // A short queue, well inside the connection's dropping bound.
        while (connection->videoSocket->writeQueueCount() < 8 && sent < g_bytesPerRun) {
            const QByteArray& p = packets[i++ % packets.size()];
            connection->sendVideoPacket(p, qint64(i));
            sent += p.size();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    while (received() < sent) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    connection->stopMirror();
}

// The floor: accept one connection and read it into one buffer until it closes.
class PlainReader {
public:
    PlainReader() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        listen(listen_, 5);
        socklen_t len = sizeof sin;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&sin), &len);
        port_ = ntohs(sin.sin_port);
        thread_ = std::thread([this] {
            const int fd = accept(listen_, nullptr, nullptr);
            // The same read size as the mirror stream server's.
            std::vector<char> buffer(256 * 1024);
            for (;;) {
                const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                receipt.note(n);
            }
            close(fd);
        });
    }
    ~PlainReader() { finish(); }
    // Waits until the sender closed and the loop ended.
    void finish() {
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
        listen_ = -1;
    }
    quint16 port() const { return port_; }
    Receipt receipt;

private:
    int listen_ = -1;
    quint16 port_ = 0;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);  // fonts for the generated page
    if (argc > 1 && std::atoll(argv[1]) > 0) g_bytesPerRun = std::atoll(argv[1]) * 1024 * 1024;
    if (argc > 2 && std::atoi(argv[2]) > 0) g_runs = std::atoi(argv[2]);
    const std::vector<QByteArray> packets = recordPackets();
    if (packets.empty()) {
        std::fprintf(stderr, "no encoder session\n");
        return 1;
    }
    qint64 recorded = 0;
    for (const auto& p : packets) recorded += p.size();
    std::printf("recorded %zu packets of a %dx%d screen, %.1f KB on average; %d runs of %.0f MB each\n",
                packets.size(), kWidth, kHeight, double(recorded) / double(packets.size()) / 1024.0, g_runs,
                double(g_bytesPerRun) / (1024.0 * 1024.0));

    std::vector<double> ours, plain, oursRate, plainRate;
    for (int run = 0; run < g_runs; ++run) {
        {
            Receipt receipt;
            g_receipt = &receipt;
            raop_callbacks_t callbacks{};
            callbacks.video_process_data = countPacket;
            tcpserver_t* server = tcpserver_init(0, &callbacks);
            tcpserver_set_bind_address(server, "127.0.0.1");
            if (tcpserver_start(server) != 0) return 1;
            stream(tcpserver_listening_port(server), packets, [&] { return receipt.bytes.load(); });
            tcpserver_destroy(server);
            ours.push_back(receipt.cpuMsPerMb());
            oursRate.push_back(receipt.mbPerS());
        }
        {
            PlainReader reader;
            stream(reader.port(), packets, [&] { return reader.receipt.bytes.load(); });
            reader.finish();
            plain.push_back(reader.receipt.cpuMsPerMb());
            plainRate.push_back(reader.receipt.mbPerS());
        }
        std::printf("run %d: mirror stream server %.0f MB/s, %.3f ms CPU/MB; plain read loop %.0f MB/s, %.3f ms CPU/MB\n",
                    run + 1, oursRate.back(), ours.back(), plainRate.back(), plain.back());
    }
    const double oursMedian = bench::percentile(ours, 0.5);
    const double plainMedian = bench::percentile(plain, 0.5);
    const double ratio = oursMedian / plainMedian;
    std::printf("median: mirror stream server %.0f MB/s, %.3f ms CPU/MB; plain read loop %.0f MB/s, %.3f ms CPU/MB\n",
                bench::percentile(oursRate, 0.5), oursMedian, bench::percentile(plainRate, 0.5), plainMedian);
    std::printf("CPU per MB: %.2f times the plain loop's (target at most 1.30): %s\n", ratio,
                ratio <= 1.3 ? "met" : "NOT met");
    return 0;
}
