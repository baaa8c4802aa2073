// The receiver-screen decoder on a 1080p screen stream (a scrolling page made with libx264 at
// run time): from the frame payload handed to H264Decoder to the picture in the mailbox, per
// frame, beside libavcodec decoding the same stream alone (same settings: one thread, low
// delay), in the same run, on one core.
//   ninja -C build-bench quorvi_bench_decode && QT_QPA_PLATFORM=offscreen build-bench/bench/quorvi_bench_decode
// Targets: median under 5 ms per frame; our time per frame at most 1.15 times libavcodec's.

#include "BenchSupport.h"
#include "ScreenClip.h"

#include "core/DataManage.h"
#include "preview/H264Decoder.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdio>
#include <fstream>
#include <numeric>
#include <sched.h>
#include <string>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 240;
constexpr int kRounds = 5;
const QString kReceiver = QStringLiteral("127.0.0.2");

// libavcodec alone: each frame payload (parameter sets joined to the key frame) as one packet.
std::vector<double> decodeAlone(const h264clip::Clip& clip) {
    int pictures = 0;
    std::vector<double> ms = timedLibavcodecDecode(clip, [&](AVFrame*) { ++pictures; });
    if (pictures != clip.pictures) std::fprintf(stderr, "libavcodec gave %d of %d pictures\n", pictures, clip.pictures);
    return ms;
}

// Ours: every payload through decodeFrameData; a frame payload's time runs until its picture
// is in the mailbox (the call returns after the put).
std::vector<double> decodeOurs(const h264clip::Clip& clip, int* pictures) {
    std::vector<double> ms;
    H264Decoder decoder;
    struct Window : H264DecoderDelegate {
    } window;
    decoder.setDelegate(&window);
    decoder.setPictureObserver([pictures](const DecodedPicture&) { ++*pictures; });
    feedOurDecoder(clip, decoder, kReceiver, [&](double t0) {
        ms.push_back(bench::wallMs() - t0);
        // The main thread takes what waits, as the window would.
        decoder.mailbox().take();
        return true;
    });
    decoder.setDelegate(nullptr);
    return ms;
}

void report(const char* name, const std::vector<double>& ms) {
    std::printf("%-28s median %6.2f ms  p99 %6.2f ms  mean %6.2f ms  (%zu frames)\n", name,
                bench::percentile(ms, 0.5), bench::percentile(ms, 0.99),
                std::accumulate(ms.begin(), ms.end(), 0.0) / double(ms.size()), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // One core for both decoders.
    bench::pinToOneCore();

    std::printf("load average before: %s\n", bench::loadAverage().c_str());
    const auto made = screenClip(kWidth, kHeight, kFrames, 60);
    if (!made) return 1;
    const h264clip::Clip& clip = *made;
    qint64 bytes = 0;
    for (const auto& p : clip.payloads) bytes += p.data.size();
    std::printf("clip: %d pictures of %dx%d, %lld bytes, key frame every 60\n", clip.pictures, kWidth, kHeight,
                static_cast<long long>(bytes));

    auto device = std::make_shared<Device>();
    device->mHostIp = kReceiver;
    DataManage::sharedDataManage().curConnectDevice = device;

    std::vector<double> alone, ours;
    int pictures = 0;
    // Alternating rounds, so drift in the machine's load falls on both alike.
    for (int round = 0; round < kRounds; ++round) {
        const auto a = decodeAlone(clip);
        const auto o = decodeOurs(clip, &pictures);
        alone.insert(alone.end(), a.begin(), a.end());
        ours.insert(ours.end(), o.begin(), o.end());
    }
    report("libavcodec alone", alone);
    report("packet to mailbox (ours)", ours);
    std::printf("pictures put into the mailbox: %d (five discarded after each parameter-set payload)\n", pictures);
    const double ratioMedian = bench::percentile(ours, 0.5) / bench::percentile(alone, 0.5);
    const double ratioP99 = bench::percentile(ours, 0.99) / bench::percentile(alone, 0.99);
    std::printf("ratio ours / libavcodec: median %.3f, p99 %.3f (target < 1.15)\n", ratioMedian, ratioP99);
    std::printf("load average after: %s\n", bench::loadAverage().c_str());
    DataManage::sharedDataManage().curConnectDevice.reset();
    return 0;
}
