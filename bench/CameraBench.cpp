// The receiver-camera path: from the camera payload handed to BYOMCameraDecoder to the picture
// written to the virtual camera device (the v4l2loopback backend over the ioctl shim, which
// takes each write and keeps only its size), per frame, beside libavcodec decoding the same
// stream alone and scaling each picture with swscale to the camera's 1280x720 (once to I420,
// the format we feed, and once to BGRA, the format a 32-bit camera path would take), in the same
// run, on one core.
//   ninja -C build-bench quorvi_bench_camera && QT_QPA_PLATFORM=offscreen build-bench/bench/quorvi_bench_camera
// Goals on the 720p30 stream: CPU per frame at most 0.8 of libavcodec + swscale to BGRA (the
// work of a BGRA camera path), at most that of libavcodec + swscale to I420 (the same
// work without the device); median under 4 ms per frame. CPU is the whole process's on every
// side (all run on one core).

#include "BenchSupport.h"
#include "ScreenClip.h"

#include "byom/BYOMCameraDecoder.h"
#include "byom/QVCamExModel.h"
#include "platform/fake/FakeV4l2Io.h"
#include "platform/linux/V4l2LoopbackCamera.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdio>
#include <linux/videodev2.h>
#include <numeric>
#include <string>
#include <thread>

namespace {

constexpr int kFrames = 300;
constexpr int kRounds = 3;
const QString kReceiver = QStringLiteral("127.0.0.2");

struct Run {
    std::vector<double> wallMs;
    double cpuMs = 0;
    int pictures = 0;
};

// libavcodec alone (one thread, low delay), each picture scaled by swscale to 1280x720 in the
// given format.
Run decodeAndScale(const h264clip::Clip& clip, AVPixelFormat target) {
    Run run;
    AVFrame* scaled = av_frame_alloc();
    scaled->format = target;
    scaled->width = CameraPicture::kDefaultWidth;
    scaled->height = CameraPicture::kDefaultHeight;
    av_frame_get_buffer(scaled, 0);
    SwsContext* sws = nullptr;
    const double cpu0 = bench::processCpuMs();
    run.wallMs = timedLibavcodecDecode(clip, [&](AVFrame* frame) {
        sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), scaled->width,
                                   scaled->height, target, SWS_BILINEAR, nullptr, nullptr, nullptr);
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, scaled->data, scaled->linesize);
        ++run.pictures;
    });
    run.cpuMs = bench::processCpuMs() - cpu0;
    sws_freeContext(sws);
    av_frame_free(&scaled);
    return run;
}

// Ours: every payload through decodeFrameData; a frame payload's time runs until its picture is
// written to the device (the main thread's hand-off and the stream's writer thread included).
// CPU is the whole process's over the run.
Run decodeToDevice(const h264clip::Clip& clip, FakeV4l2Io& io) {
    Run run;
    auto model = std::make_shared<QVCamExModel>();
    BYOMCameraDecoder decoder(model, nullptr);
    decoder.setCurrentReceiverAddress(kReceiver);
    decoder.setupCamPack();
    if (!model->hasStreamQueue()) {
        std::fprintf(stderr, "the camera stream did not start\n");
        return run;
    }
    size_t written = io.writeCount();
    const double cpu0 = bench::processCpuMs();
    feedOurDecoder(clip, decoder, kReceiver, [&](double t0) {
        QCoreApplication::processEvents();  // the main thread's hand-off
        if (!io.waitForWrites(written + 1, 2000)) {
            std::fprintf(stderr, "picture %d was not written\n", run.pictures);
            return false;
        }
        run.wallMs.push_back(bench::wallMs() - t0);
        ++written;
        ++run.pictures;
        // The writer reports the write taken right after it returns.
        while (!model->shouldEnqueue()) std::this_thread::yield();
        return true;
    });
    run.cpuMs = bench::processCpuMs() - cpu0;
    decoder.teardownCamPack();
    return run;
}

void report(const char* name, const std::vector<double>& ms, double cpuPerFrame) {
    std::printf("%-36s median %6.2f ms  p99 %6.2f ms  mean %6.2f ms  CPU %6.2f ms/frame  (%zu frames)\n", name,
                bench::percentile(ms, 0.5), bench::percentile(ms, 0.99),
                std::accumulate(ms.begin(), ms.end(), 0.0) / double(ms.size()), cpuPerFrame, ms.size());
}

void runStream(int width, int height, FakeV4l2Io& io) {
    const auto made = screenClip(width, height, kFrames, 60);
    if (!made) return;
    const h264clip::Clip& clip = *made;
    qint64 bytes = 0;
    for (const auto& p : clip.payloads) bytes += p.data.size();
    std::printf("\nstream: %d pictures of %dx%d at 30 per second, %lld bytes, key frame every 60\n", clip.pictures,
                width, height, static_cast<long long>(bytes));

    std::vector<double> i420Ms, bgraMs, oursMs;
    double i420Cpu = 0, bgraCpu = 0, oursCpu = 0;
    int i420N = 0, bgraN = 0, oursN = 0;
    // Alternating rounds, so drift in the machine's load falls on all alike.
    for (int round = 0; round < kRounds; ++round) {
        const Run a = decodeAndScale(clip, AV_PIX_FMT_YUV420P);
        const Run b = decodeAndScale(clip, AV_PIX_FMT_BGRA);
        const Run o = decodeToDevice(clip, io);
        i420Ms.insert(i420Ms.end(), a.wallMs.begin(), a.wallMs.end());
        bgraMs.insert(bgraMs.end(), b.wallMs.begin(), b.wallMs.end());
        oursMs.insert(oursMs.end(), o.wallMs.begin(), o.wallMs.end());
        i420Cpu += a.cpuMs, bgraCpu += b.cpuMs, oursCpu += o.cpuMs;
        i420N += a.pictures, bgraN += b.pictures, oursN += o.pictures;
    }
    const double i420PerFrame = i420Cpu / std::max(1, i420N);
    const double bgraPerFrame = bgraCpu / std::max(1, bgraN);
    const double oursPerFrame = oursCpu / std::max(1, oursN);
    report("libavcodec + swscale to I420", i420Ms, i420PerFrame);
    report("libavcodec + swscale to BGRA", bgraMs, bgraPerFrame);
    report("packet to device write (ours)", oursMs, oursPerFrame);
    const auto ratioLine = [](const char* anchor, double ratio, double goal) {
        std::printf("CPU per frame ours / (libavcodec + swscale to %s): %.3f (goal <= %.2f): %s\n", anchor, ratio, goal,
                    ratio <= goal ? "met" : "missed");
    };
    ratioLine("BGRA", oursPerFrame / bgraPerFrame, 0.80);
    ratioLine("I420", oursPerFrame / i420PerFrame, 1.00);
    const double median = bench::percentile(oursMs, 0.5);
    std::printf("median ours: %.2f ms (goal < 4 ms): %s\n", median, median < 4 ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);  // the screen clip draws text
    // One core for every path (our writer thread shares it).
    bench::pinToOneCore();

    std::printf("load average before: %s\n", bench::loadAverage().c_str());
    FakeV4l2Io io;
    io.setRecordHeads(false);
    io.addNode(FakeV4l2Io::loopback(0, kVirtualCameraLabel));
    V4l2LoopbackCameraSystem system(&io);
    VirtualCameraSystem::setCurrent(&system);

    runStream(1280, 720, io);
    // A receiver that sends a bigger picture than asked: scaled down to the camera's size.
    runStream(1920, 1080, io);

    VirtualCameraSystem::setCurrent(nullptr);
    std::printf("\nload average after: %s\n", bench::loadAverage().c_str());
    return 0;
}
