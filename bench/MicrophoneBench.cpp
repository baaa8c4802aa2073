// Microphone latency: from a datagram reaching the virtual microphone's port (127.0.0.1:51065,
// or a free port when that one is taken) to its samples being readable from the virtual source,
// on a private PulseAudio server, beside a plain playback stream (libpulse's simple API, the
// bridge's 30 ms queue) playing the same feed into a null sink and the sink's monitor recorded
// the same way (the floor: what the sound server itself costs). The floor's stream is written
// from this process: a pipe to pacat would hold whatever it once took in front of every later
// packet, and that backlog was most of the floor measured that way.
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVI_BUILD_BENCH=ON -DQUORVI_BUILD_TESTS=ON
//   ninja -C build-bench quorvi_bench_microphone && build-bench/bench/quorvi_bench_microphone
// The feed is 10 ms packets of float stereo 44100 Hz in real time, silent but for a click every
// 250 ms; each click's latency is the time from sending its packet to the recorder seeing it.
// Reports the median and 90th percentile of both, and the datagrams the bridge dropped in the
// first 100 ms after the start and after them. Target: under 40 ms median, none dropped after the
// first 100 ms.

#include "BenchSupport.h"
#include "PrivatePulseServer.h"

#include "byom/BYOMAudioManager.h"
#include "platform/AudioDevices.h"
#include "platform/VirtualMicrophone.h"
#include "platform/linux/PulseRecorder.h"
#include "platform/linux/PulseVirtualMicrophone.h"

#include <pulse/simple.h>

#include <QCoreApplication>
#include <QUdpSocket>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kPacketFrames = 441;
constexpr int kClickEvery = 25;  // packets
constexpr int kWarmUpPackets = 300;
constexpr int kClicks = 40;
constexpr int kQueueMs = 30;
constexpr int kFirstPackets = 10;  // the first 100 ms

struct Result {
    std::vector<double> latencies;
    int missed = 0;
};

// Sends the feed in real time through send, and times each click at the recorder of source.
Result measure(const char* source, const std::function<void(const QByteArray&)>& send) {
    std::mutex mutex;
    std::deque<double> pending;  // send times of clicks not seen yet
    Result result;
    bool high = false;
    auto recorder = std::make_unique<PulseRecorder>();
    PulseRecorder::Format format;
    format.sampleFormat = PA_SAMPLE_FLOAT32LE;
    format.sampleRate = 44100;
    format.channels = 2;
    format.fragmentBytes = 64 * 8;  // what an application asking for low latency gets
    if (auto err = recorder->start("microphone bench", QByteArray(source), format, 5000, [&](const uint8_t* d, size_t n) {
            const double now = bench::wallMs();
            for (size_t i = 0; i + 8 <= n; i += 8) {
                float v;
                std::memcpy(&v, d + i, sizeof v);
                const bool loud = v > 0.5f;
                if (loud && !high) {
                    std::lock_guard lock(mutex);
                    if (!pending.empty()) {
                        result.latencies.push_back(now - pending.front());
                        pending.pop_front();
                    }
                }
                high = loud;
            }
        })) {
        std::fprintf(stderr, "cannot record %s: %s\n", source, qPrintable(describe(err)));
        return result;
    }

    QByteArray silence(kPacketFrames * 8, 0);
    QByteArray click = silence;
    const float one[2] = {0.9f, 0.9f};
    std::memcpy(click.data(), one, sizeof one);
    const double start = bench::wallMs();
    const int packets = kWarmUpPackets + kClicks * kClickEvery;
    for (int p = 0; p < packets; ++p) {
        const double due = start + p * 10.0;
        while (bench::wallMs() < due) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const bool isClick = p >= kWarmUpPackets && (p - kWarmUpPackets) % kClickEvery == 0;
        if (isClick) {
            std::lock_guard lock(mutex);
            // A click not seen by the next one is lost.
            if (!pending.empty()) {
                ++result.missed;
                pending.clear();
            }
            pending.push_back(bench::wallMs());
        }
        send(isClick ? click : silence);
    }
    const double end = bench::wallMs() + 500;
    while (bench::wallMs() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    recorder.reset();
    std::lock_guard lock(mutex);
    result.missed += int(pending.size());
    return result;
}

void report(const char* name, const Result& r) {
    std::printf("%-40s median %6.1f ms  p90 %6.1f ms  min %6.1f ms  max %6.1f ms  (%zu clicks, %d lost)\n", name,
                bench::percentile(r.latencies, 0.5), bench::percentile(r.latencies, 0.9),
                bench::percentile(r.latencies, 0.0), bench::percentile(r.latencies, 1.0), r.latencies.size(), r.missed);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    PrivatePulseServer server;
    if (!server.start()) {
        std::fprintf(stderr, "no private PulseAudio server: %s\n", qPrintable(server.failure()));
        return 1;
    }

    // The floor: a playback stream into a null sink of its own, with the same queue as the bridge.
    if (auto err = AudioDevices::current().addVirtualOutput("BenchFloor", 44100, 2)) {
        std::fprintf(stderr, "no null sink: %s\n", qPrintable(describe(err)));
        return 1;
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 44100, 2};
    pa_buffer_attr queue;
    queue.maxlength = uint32_t(-1);
    queue.tlength = uint32_t(pa_usec_to_bytes(pa_usec_t(kQueueMs) * 1000, &spec));
    queue.prebuf = uint32_t(-1);
    queue.minreq = uint32_t(-1);
    queue.fragsize = uint32_t(-1);
    int paError = 0;
    pa_simple* player = pa_simple_new(nullptr, "microphone bench", PA_STREAM_PLAYBACK, "BenchFloor", "floor", &spec,
                                      nullptr, &queue, &paError);
    if (!player) {
        std::fprintf(stderr, "no playback stream: %s\n", pa_strerror(paError));
        return 1;
    }
    const Result floor = measure("BenchFloor.monitor", [&](const QByteArray& pcm) {
        pa_simple_write(player, pcm.constData(), size_t(pcm.size()), &paError);
    });
    pa_simple_free(player);

    // Ours: datagrams at the port, the bridge, the null sink, the remap source.
    quint16 port = kVirtualMicPcmPort;
    {
        QUdpSocket probe;
        if (!probe.bind(QHostAddress::LocalHost, port)) port = 0;
    }
    if (port == 0) {
        QUdpSocket probe;
        probe.bind(QHostAddress::LocalHost, 0);
        port = probe.localPort();
        std::printf("port %u is taken here; using %u\n", unsigned(kVirtualMicPcmPort), unsigned(port));
    }
    PulseVirtualMicrophone microphone;
    if (auto err = microphone.start("Bench Microphone", port)) {
        std::fprintf(stderr, "no virtual microphone: %s\n", qPrintable(describe(err)));
        return 1;
    }
    BYOMAudioUdpClient client(QString::fromLatin1(kVirtualMicHost), port);
    int sent = 0;
    quint64 droppedFirst = 0;
    const Result ours = measure(VirtualMicrophone::kSourceName, [&](const QByteArray& pcm) {
        // Read as the next datagram goes out, 10 ms after the last of them: the bridge has taken it.
        if (sent++ == kFirstPackets) droppedFirst = microphone.datagramsDropped();
        client.sendData(pcm);
    });
    const quint64 droppedAfter = microphone.datagramsDropped() - droppedFirst;
    std::printf("bridge: %llu datagrams played, %llu dropped in the first 100 ms (%d datagrams), %llu after\n",
                (unsigned long long)microphone.datagramsPlayed(), (unsigned long long)droppedFirst, kFirstPackets,
                (unsigned long long)droppedAfter);
    microphone.stop();

    report("playback stream into a null sink (floor)", floor);
    report("datagram to the virtual source", ours);
    const double median = bench::percentile(ours.latencies, 0.5);
    const bool ok = !ours.latencies.empty() && median < 40.0 && droppedAfter == 0;
    std::printf("median %.1f ms, %.1f ms above the floor, %llu dropped after the first 100 ms (goal: median under "
                "40 ms, none dropped after the first 100 ms): %s\n",
                median, median - bench::percentile(floor.latencies, 0.5), (unsigned long long)droppedAfter,
                ok ? "met" : "missed");
    return ok ? 0 : 2;
}
