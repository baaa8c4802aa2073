// Preview latency: from a frame payload reaching the receiver-screen decoder (what the mirror
// stream server hands over) to the paint of the preview window that shows its picture, at
// 1080p30 in real time, under an X server (Xvfb in CI):
//   Xvfb :99 -screen 0 1920x1080x24 & DISPLAY=:99 QT_QPA_PLATFORM=xcb build-bench/bench/quorvi_bench_preview_latency
// Reports the median and 99th percentile of the whole way and of the part on top of decoding
// (picture in the mailbox to paint), and how many pictures a slow paint skipped.
// Target: under 8 ms median on top of decoding; no picture queue.

#include "BenchSupport.h"
#include "ScreenClip.h"

#include "core/DataManage.h"
#include "preview/H264Decoder.h"
#include "preview/HostPreviewWindowController.h"
#include "preview/PreviewVideoView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 300;
constexpr double kFrameMs = 1000.0 / 30.0;
const QString kReceiver = QStringLiteral("127.0.0.2");

struct Times {
    double in = 0;       // payload handed to the decoder
    double decoded = 0;  // picture in the mailbox
    double painted = 0;  // first paint showing it
};

// The window, noting which picture it is about to paint.
class MeasuredWindow : public HostPreviewWindowController {
public:
    using HostPreviewWindowController::HostPreviewWindowController;
    void h264Decoder(const DecodedPicture& picture) override {
        shown = picture.sequence;
        HostPreviewWindowController::h264Decoder(picture);
    }
    quint64 shown = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::printf("platform %s, load average before: %s\n", qPrintable(QGuiApplication::platformName()),
                bench::loadAverage().c_str());

    const auto made = screenClip(kWidth, kHeight, kFrames, 150);
    if (!made) return 1;
    const h264clip::Clip& clip = *made;

    auto device = std::make_shared<Device>();
    device->mHostIp = kReceiver;
    device->tvmirIsSream = true;
    DataManage::sharedDataManage().curConnectDevice = device;

    MeasuredWindow window;
    window.deleteAfterClose = false;
    window.show();
    QElapsedTimer wait;
    wait.start();
    while (!window.isVisible() && wait.elapsed() < 5000) app.processEvents();
    window.detectFirstFrameResult(0);
    std::printf("picture view: %s\n", window.videoLayer->usesOpenGL() ? "OpenGL" : "raster");

    std::mutex mutex;
    std::map<quint64, Times> bySequence;
    window.videoLayer->setPaintObserver([&] {
        const double now = bench::wallMs();
        std::lock_guard lock(mutex);
        auto it = bySequence.find(window.shown);
        if (it != bySequence.end() && it->second.painted == 0) it->second.painted = now;
    });

    std::shared_ptr<H264Decoder> decoder = H264Decoder::sharedDecoder();
    std::atomic<bool> done{false};
    // The mirror stream server's thread: one payload per 33 ms.
    std::thread feeder([&] {
        quint64 delivered = 0;
        const double start = bench::wallMs();
        int frame = 0;
        for (const auto& p : clip.payloads) {
            const auto* data = reinterpret_cast<const uint8_t*>(p.data.constData());
            if (p.type == int(MediaPacketHeader::kParameterSets)) {
                decoder->decodeFrameData(data, int(p.data.size()), 0, kReceiver);
                continue;
            }
            const double due = start + frame * kFrameMs;
            while (bench::wallMs() < due) std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++frame;
            // Pictures right after parameter sets are discarded by the decoder: no paint to wait for.
            const bool delivers = decoder->discardCount() == 0;
            const quint64 seq = delivers ? ++delivered : 0;
            if (delivers) {
                std::lock_guard lock(mutex);
                bySequence[seq].in = bench::wallMs();
            }
            decoder->decodeFrameData(data, int(p.data.size()), 1, kReceiver);
            if (delivers) {
                const double out = bench::wallMs();
                std::lock_guard lock(mutex);
                // A paint may already have happened between the put and this line.
                Times& t = bySequence[seq];
                t.decoded = t.painted > 0 ? std::min(out, t.painted) : out;
            }
        }
        done = true;
    });
    while (!done) app.processEvents(QEventLoop::AllEvents, 5);
    feeder.join();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300) app.processEvents(QEventLoop::AllEvents, 5);

    std::vector<double> whole, onTop, decode;
    int skipped = 0;
    for (const auto& [seq, t] : bySequence) {
        if (t.painted == 0) {
            ++skipped;
            continue;
        }
        whole.push_back(t.painted - t.in);
        onTop.push_back(t.painted - t.decoded);
        decode.push_back(t.decoded - t.in);
    }
    auto line = [](const char* name, const std::vector<double>& v) {
        std::printf("%-34s median %6.2f ms  p99 %6.2f ms  (%zu pictures)\n", name, bench::percentile(v, 0.5),
                    bench::percentile(v, 0.99), v.size());
    };
    line("decode (payload to mailbox)", decode);
    line("on top of decoding (to paint)", onTop);
    line("whole (payload to paint)", whole);
    std::printf("pictures delivered %zu, painted %zu, replaced before a paint %d\n", bySequence.size(), whole.size(),
                skipped);
    std::printf("load average after: %s\n", bench::loadAverage().c_str());
    window.close();
    DataManage::sharedDataManage().curConnectDevice.reset();
    return 0;
}
