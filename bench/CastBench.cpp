// A whole cast of a 1920x1080 X screen showing moving content to the fake receiver on loopback
// (mirroring session, video, audio and remote control on 127.0.0.2), beside FFmpeg's x11grab and
// libx264 (through libavdevice and libavcodec in this process, with the encoder settings of the
// cast) streaming the same framing to the same kind of sink, in the same run. Three processes:
// this one is only the sender, so its CPU time is the sender's; a child holds the receivers and
// decodes; another child animates the screen.
//
// Figures: frames per second decoded at the receiver; capture-to-decoded latency (from the
// moment the captured image is in hand to the frame decoded at the receiver; the frame is found
// by the timestamp of its media header); sender-added latency (image in hand to the packet handed
// to the socket, on the shared monotonic clock in microseconds); sender CPU per delivered frame;
// and the same with a slowed main receiver. The encode step is split into its stages on both
// sides: the conversion to the encoder's planes and x264's encode (means per image), then the way
// from the encoded frame to the packet handed to the socket. Every cast is started and stopped the way a person
// does it, through the connected page's start action and the casting page's stop: first ten short
// casts give the time from the start action to the first frame decoded at the receiver, then the
// cast and FFmpeg take turns (cast, FFmpeg, FFmpeg, cast, cast, FFmpeg), so a change in the
// machine's load during the run lands on both sides alike; each side's figures are over its three
// turns.
//
// Needs an X display of 1920x1080 (QUORVI_BENCH_DISPLAY, else DISPLAY), for instance
//   Xvfb :91 -screen 0 1920x1080x24 -noreset & QUORVI_BENCH_DISPLAY=:91 build-bench/bench/quorvi_bench_cast

#include "BenchSupport.h"
#include "AnimatedScreen.h"
#include "X11Grab.h"
#include "cast/AudioStream.h"
#include "cast/CastManager.h"
#include "cast/MediaPacketHeader.h"
#include "cast/SCKVideoStream.h"
#include "cast/ScreenEncoder.h"
#include "cast/ScreenEncoderOperators.h"
#include "core/DataManage.h"
#include "core/Device.h"
#include "core/QuorviGlobal.h"
#include "platform/Window.h"
#include "platform/fake/FakeDisplaySleepInhibitor.h"
#include "session/ConnectSucceedViewController.h"
#include "peers/FakeAudioSink.h"
#include "peers/FakeMirrorReceiver.h"
#include "peers/FakeVideoSink.h"
#include "platform/Clock.h"
#include "platform/ScreenCapture.h"
#include "platform/fake/FakeInputInjector.h"
#include "platform/linux/X11ScreenCapture.h"
#include "support/EncoderSession.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <xcb/xcb.h>


namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
// Each side's turn: a warm-up (the cast's includes the receiver's size request and the restart
// it brings), then the measured window.
constexpr int kCastWarmupMs = 2500;
constexpr int kFFmpegWarmupMs = 1500;
constexpr int kTurnMs = 5000;
constexpr int kTurnsEach = 3;
constexpr int kSlowMs = 6000;
// Goals for the cast against FFmpeg doing the same work in the same run.
constexpr double kCpuRatioGoal = 0.60;
constexpr double kSenderLatencyRatioGoal = 0.50;
constexpr double kDecodedLatencyRatioGoal = 1.00;
// The slowed receiver stops reading for this long after each frame it decodes.
constexpr int kSlowPauseMs = 100;
// Start-up: this many casts, each held this long and followed by this much quiet.
constexpr int kStarts = 10;
constexpr int kStartHoldMs = 2000;
constexpr int kStartGapMs = 800;

using bench::percentile;
using bench::processCpuMs;
using bench::wallMs;

void writeAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0) return;
        p += n;
        size -= size_t(n);
    }
}
bool readAll(int fd, void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

qint64 headerMs(const MediaPacketHeader& h) {
    return qint64(h.timestampSeconds) * 1000 + llround(double(h.timestampFraction) * 1000.0 / 4294967296.0);
}

// --- the animated screen (own process) --------------------------------------------------------

int runAnimator(const QByteArray& display, int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);  // fonts for the generated text
    bench::AnimatedScreen screen(display, kWidth, kHeight);
    if (!screen.ok()) return 1;
    // Twice the cast's rate, so every capture finds a changed screen.
    const double start = wallMs();
    for (int index = 0;; ++index) {
        screen.show(index);
        const double next = start + (index + 1) * 1000.0 / (2 * kFps);
        const double wait = next - wallMs();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(qint64(wait * 1000)));
    }
}

// --- the receivers (own process) --------------------------------------------------------------

struct Ports {
    quint16 mirror, video, remote, ffmpegVideo;
};
// One decoded frame at a sink.
struct Decoded {
    qint64 headerMs;
    double decodedWallMs;
    int sink;   // 0 the cast's video sink, 1 FFmpeg's
    int slow;   // decoded while the main receiver was slowed
};

int runReceivers(int portFd, int controlFd, int resultFd, int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QHostAddress ip("127.0.0.2");
    FakeMirrorReceiver mirror(ip);
    FakeVideoSink video(ip);
    FakeAudioSink audio(ip);
    QTcpServer remote;
    remote.listen(ip, 0);
    FakeVideoSink ffmpegVideo(QHostAddress("127.0.0.3"));
    mirror.setAudioDataPort(audio.port());
    // The first heartbeat reply of every session asks for the whole screen at 30 frames a second.
    const QByteArray sizeRequest(R"({"casting_win_width":1920,"casting_win_height":1080,"Framerate":30,"feature":1})");
    int sessionsSeen = 0;
    const Ports ports{mirror.port(), video.port(), remote.serverPort(), ffmpegVideo.port()};
    writeAll(portFd, &ports, sizeof ports);
    ::close(portFd);

    bool slow = false, quit = false, paused = false;
    QSocketNotifier control(controlFd, QSocketNotifier::Read);
    QObject::connect(&control, &QSocketNotifier::activated, [&] {
        char c = 'Q';
        if (::read(controlFd, &c, 1) != 1) c = 'Q';
        if (c == 'S') slow = true;
        if (c == 'N') slow = false;
        if (c == 'Q') quit = true;
    });
    std::vector<Decoded> decoded;
    qsizetype seen[2] = {0, 0};
    FakeVideoSink* sinks[2] = {&video, &ffmpegVideo};
    while (!quit) {
        app.processEvents(QEventLoop::WaitForMoreEvents);
        for (; sessionsSeen < mirror.acceptedCount(); ++sessionsSeen) mirror.queueOptionsReplyBody(sizeRequest);
        const double now = wallMs();
        for (int s = 0; s < 2; ++s) {
            FakeVideoSink& sink = *sinks[s];
            while (seen[s] < sink.frames.size()) {
                const auto& f = sink.frames[seen[s]++];
                if (f.width <= 0 || f.packetIndex < 0) continue;
                decoded.push_back({headerMs(sink.packets[f.packetIndex].header), now, s, slow ? 1 : 0});
                if (s == 0 && slow && !paused) {
                    paused = true;
                    video.setReading(false);
                    QTimer::singleShot(kSlowPauseMs, &video, [&] {
                        paused = false;
                        video.setReading(true);
                    });
                }
            }
            // Keep the packet lists from growing for the whole run.
            if (sink.frames.size() > 4096) {
                sink.frames.clear();
                sink.packets.clear();
                seen[s] = 0;
            }
        }
    }
    const qint64 errors[2] = {video.decodeErrors, ffmpegVideo.decodeErrors};
    const quint64 n = decoded.size();
    writeAll(resultFd, errors, sizeof errors);
    writeAll(resultFd, &n, sizeof n);
    writeAll(resultFd, decoded.data(), decoded.size() * sizeof(Decoded));
    ::close(resultFd);
    // Nothing else to keep: leave without tearing the peers down.
    _exit(0);
}

// --- the sender -------------------------------------------------------------------------------

// When each image was in hand and when its packet had been handed on, on the cast's clock (for
// finding the frame by its header) and on the shared wall clock.
struct Handled {
    qint64 clock0, clock1;
    double wall0, wall1;
};

// A screen frame's packet handed to the socket: its header stamp and the wall clock just after.
struct Sent {
    qint64 headerMs;
    double wallMs;
};

class Timeline {
public:
    void add(const Handled& h) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(h);
    }
    void addSent(const Sent& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(s);
    }
    std::vector<Handled> items() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    std::vector<Sent> sent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.clear();
        sent_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Handled> items_;
    std::vector<Sent> sent_;
};

// Listed after the cast's video connection on the source's forwarder: called once the connection
// has been handed each packet.
class SentPackets final : public VideoPacketSink {
public:
    explicit SentPackets(Timeline* timeline) : timeline_(timeline) {}
    void sendVideoPacket(const QByteArray& data, qint64) override {
        const double now = wallMs();
        const auto h = MediaPacketHeader::parse(data.constData(), data.size());
        if (h && h->streamType == MediaPacketHeader::kScreenFrame) timeline_->addSent({headerMs(*h), now});
    }

private:
    Timeline* timeline_;
};

// One measured window of one side.
struct Turn {
    std::vector<Handled> handled;
    std::vector<Sent> sent;
    double windowMs = 0, cpuMs = 0;
    std::map<int, bench::ThreadCpu> threadsBefore, threadsAfter;
    // The split of the images' encode step: conversion and x264's encode, summed.
    double convertMs = 0, x264Ms = 0;
    int timedImages = 0;
};

// The X11 capture with each image timed around the cast's handling of it (conversion, encode,
// framing and handing to the connection all happen in that call).
class TimedCapture : public ScreenCapture {
public:
    TimedCapture(std::shared_ptr<ScreenCapture> inner, Timeline* timeline) : inner_(std::move(inner)), timeline_(timeline) {}
    std::vector<CaptureDisplay> displays(OptionalError* error) override { return inner_->displays(error); }
    std::unique_ptr<CaptureStream> createStream(const CaptureStreamConfiguration& configuration,
                                                CaptureStream::FrameHandler onFrame,
                                                CaptureStream::StoppedHandler onStopped, OptionalError* error) override {
        Timeline* timeline = timeline_;
        return inner_->createStream(
            configuration,
            [onFrame, timeline](const PixelBuffer& image) {
                Handled h;
                h.wall0 = wallMs();
                h.clock0 = Clock::current().monotonicMs();
                onFrame(image);
                h.clock1 = Clock::current().monotonicMs();
                h.wall1 = wallMs();
                timeline->add(h);
            },
            std::move(onStopped), error);
    }

private:
    std::shared_ptr<ScreenCapture> inner_;
    Timeline* timeline_;
};

struct Figures {
    double fps = 0;
    double latencyMedian = 0, latencyP99 = 0, latencyMax = 0;
    double encodeMedian = 0;                 // image in hand to encoded, capture thread
    double senderMedian = 0, senderP99 = 0;  // image in hand to packet handed to the socket
    double handOffMedian = 0;                // encoded to packet handed to the socket
    double cpuPerFrame = 0;
    double convertMean = 0, x264Mean = 0;  // per image, ms
    int handled = 0, delivered = 0, unmatched = 0;
};

// The last image in hand before a header stamp: the packet is stamped after the encode, on the
// main thread, so its frame is of that image. Null when none is within a second.
const Handled* imageOf(const std::vector<Handled>& handled, qint64 stampMs) {
    const auto it = std::find_if(handled.rbegin(), handled.rend(), [&](const Handled& h) { return h.clock0 <= stampMs; });
    if (it == handled.rend() || stampMs - it->clock0 > 1000) return nullptr;
    return &*it;
}

// The decoded frames of a sink in a side's windows, matched to the images they came from by the
// header.
Figures figuresFor(const std::vector<Decoded>& decoded, const std::vector<Turn>& turns, int sink, int slow) {
    Figures f;
    std::vector<double> latency, encode, sender, handOff;
    double windowMs = 0, cpuMs = 0, convertMs = 0, x264Ms = 0;
    int timedImages = 0;
    for (const Turn& turn : turns) {
        windowMs += turn.windowMs;
        cpuMs += turn.cpuMs;
        convertMs += turn.convertMs;
        x264Ms += turn.x264Ms;
        timedImages += turn.timedImages;
        f.handled += int(turn.handled.size());
        if (turn.handled.empty()) continue;
        for (const Handled& h : turn.handled) encode.push_back(h.wall1 - h.wall0);
        for (const Sent& s : turn.sent) {
            if (const Handled* h = imageOf(turn.handled, s.headerMs)) {
                sender.push_back(s.wallMs - h->wall0);
                handOff.push_back(s.wallMs - h->wall1);
            }
        }
        const qint64 first = turn.handled.front().clock0, last = turn.handled.back().clock1;
        for (const Decoded& d : decoded) {
            if (d.sink != sink || d.slow != slow || d.headerMs < first || d.headerMs > last) continue;
            ++f.delivered;
            const Handled* h = imageOf(turn.handled, d.headerMs);
            if (!h) {
                ++f.unmatched;
                continue;
            }
            latency.push_back(d.decodedWallMs - h->wall0);
        }
    }
    f.fps = windowMs > 0 ? f.delivered * 1000.0 / windowMs : 0;
    f.latencyMedian = percentile(latency, 0.5);
    f.latencyP99 = percentile(latency, 0.99);
    f.latencyMax = latency.empty() ? 0 : *std::max_element(latency.begin(), latency.end());
    f.encodeMedian = percentile(encode, 0.5);
    f.senderMedian = percentile(sender, 0.5);
    f.senderP99 = percentile(sender, 0.99);
    f.handOffMedian = percentile(handOff, 0.5);
    f.cpuPerFrame = f.delivered ? cpuMs / f.delivered : 0;
    f.convertMean = timedImages ? convertMs / timedImages : 0;
    f.x264Mean = timedImages ? x264Ms / timedImages : 0;
    return f;
}

// Runs the event loop for about ms and returns how long it really ran: a window's figures are
// per second of the window itself.
double runFor(int ms) {
    const double start = wallMs();
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    return wallMs() - start;
}

// FFmpeg's grab and encode at the cast's settings, each frame framed as the cast frames it and
// written to a plain socket; paced at 30 frames a second. One turn: a warm-up, then the window.
bool runFFmpeg(const QByteArray& display, quint16 port, Timeline* timeline, Turn* turn) {
    AVFormatContext* input = bench::openX11Grab(display, "30");
    if (!input) return false;
    bench::FFmpegEncoder encoder(kWidth, kHeight, kFps, AV_PIX_FMT_BGR0);
    if (!encoder.ok()) {
        std::fprintf(stderr, "%s\n", encoder.error.c_str());
        avformat_close_input(&input);
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.3", &addr.sin_addr);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "no connection to the FFmpeg sink\n");
        ::close(fd);
        avformat_close_input(&input);
        return false;
    }
    AVPacket* raw = av_packet_alloc();
    double cpu0 = 0, wall0 = wallMs();
    const int frames = (kFFmpegWarmupMs + kTurnMs) * kFps / 1000;
    for (int index = 0; index < frames; ++index) {
        if (index == kFFmpegWarmupMs * kFps / 1000) {
            timeline->clear();
            turn->threadsBefore = bench::threadCpuTable();
            cpu0 = processCpuMs();
            wall0 = wallMs();
        }
        if (av_read_frame(input, raw) < 0) break;  // x11grab paces itself at 30 a second
        Handled h;
        h.wall0 = wallMs();
        h.clock0 = Clock::current().monotonicMs();
        encoder.convert(raw->data, kWidth * 4);
        av_packet_unref(raw);
        const double converted = wallMs();
        double framingMs = 0;
        encoder.encode(index, [&](const uint8_t* data, int size) {
            const double framingStart = wallMs();
            const QByteArray payload(reinterpret_cast<const char*>(data), size);
            const qint64 stamp = Clock::current().monotonicMs();
            const QByteArray bytes = MediaPacketHeader::frame(MediaPacketHeader::kScreenFrame, payload, stamp);
            writeAll(fd, bytes.constData(), size_t(bytes.size()));
            timeline->addSent({stamp, wallMs()});
            framingMs += wallMs() - framingStart;
        });
        h.clock1 = Clock::current().monotonicMs();
        h.wall1 = wallMs();
        timeline->add(h);
        if (index >= kFFmpegWarmupMs * kFps / 1000) {
            turn->convertMs += converted - h.wall0;
            turn->x264Ms += h.wall1 - converted - framingMs;
            ++turn->timedImages;
        }
    }
    turn->cpuMs = processCpuMs() - cpu0;
    turn->threadsAfter = bench::threadCpuTable();
    turn->windowMs = wallMs() - wall0;
    turn->handled = timeline->items();
    turn->sent = timeline->sent();
    ::close(fd);
    av_packet_free(&raw);
    avformat_close_input(&input);
    return true;
}

// Where the CPU of a side's windows went, thread by thread: ms and wake-ups per delivered frame
// (main is this process's first thread; the others by the name the kernel has for them, the
// threads of one name added up).
void printThreadCpu(const char* name, const std::vector<Turn>& turns, int frames) {
    std::map<std::string, std::pair<double, double>> byName;
    for (const Turn& turn : turns) {
        for (const auto& [tid, t] : turn.threadsAfter) {
            const auto it = turn.threadsBefore.find(tid);
            const bool known = it != turn.threadsBefore.end();
            auto& row = byName[tid == getpid() ? std::string("main") : t.name];
            row.first += t.ms - (known ? it->second.ms : 0.0);
            row.second += t.runs - (known ? it->second.runs : 0.0);
        }
    }
    struct Row {
        double ms, runs;
        std::string thread;
    };
    std::vector<Row> rows;
    for (const auto& [thread, v] : byName) {
        if (frames > 0 && v.first / frames >= 0.01) rows.push_back({v.first, v.second, thread});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ms > b.ms; });
    std::printf("%s, per delivered frame, thread CPU ms/wake-ups:", name);
    for (const Row& r : rows) std::printf(" %s %.2f/%.1f;", r.thread.c_str(), r.ms / frames, r.runs / frames);
    std::printf("\n");
}

// A ratio of the cast's figure to FFmpeg's, with its goal and whether it is met.
void printRatio(const char* what, double cast, double ffmpeg, const char* unit, double goal) {
    const double ratio = ffmpeg > 0 ? cast / ffmpeg : 0;
    std::printf("%s: quorvi %.2f %s, ffmpeg %.2f %s, ratio %.3f (goal <= %.2f): %s\n", what, cast, unit, ffmpeg, unit,
                ratio, goal, ffmpeg > 0 && ratio <= goal ? "met" : "missed");
}

void printRow(const char* name, const Figures& f) {
    std::printf("%-26s %6.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %6d %6d\n", name, f.fps,
                f.latencyMedian, f.latencyP99, f.latencyMax, f.encodeMedian, f.handOffMedian, f.senderMedian,
                f.senderP99, f.cpuPerFrame, f.handled, f.delivered);
}

}  // namespace

int main(int argc, char** argv) {
    QByteArray display = qgetenv("QUORVI_BENCH_DISPLAY");
    if (display.isEmpty()) display = qgetenv("DISPLAY");
    {
        xcb_connection_t* conn = xcb_connect(display.constData(), nullptr);
        const bool ok = !xcb_connection_has_error(conn) &&
                        xcb_setup_roots_iterator(xcb_get_setup(conn)).data->width_in_pixels == kWidth &&
                        xcb_setup_roots_iterator(xcb_get_setup(conn)).data->height_in_pixels == kHeight;
        xcb_disconnect(conn);
        if (!ok) {
            std::fprintf(stderr, "needs an X display of %dx%d in QUORVI_BENCH_DISPLAY or DISPLAY\n", kWidth, kHeight);
            return 1;
        }
    }
    qputenv("DISPLAY", display);

    const pid_t animator = fork();
    if (animator == 0) _exit(runAnimator(display, argc, argv));
    int portPipe[2], controlPipe[2], resultPipe[2];
    if (pipe(portPipe) || pipe(controlPipe) || pipe(resultPipe)) return 1;
    const pid_t receivers = fork();
    if (receivers == 0) {
        ::close(portPipe[0]);
        ::close(controlPipe[1]);
        ::close(resultPipe[0]);
        _exit(runReceivers(portPipe[1], controlPipe[0], resultPipe[1], argc, argv));
    }
    ::close(portPipe[1]);
    ::close(controlPipe[0]);
    ::close(resultPipe[1]);
    Ports ports{};
    if (!readAll(portPipe[0], &ports, sizeof ports)) return 1;
    const auto control = [&](char c) { writeAll(controlPipe[1], &c, 1); };

    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    Timeline timeline;
    auto device = std::make_shared<Device>();
    device->mHostIp = "127.0.0.2";
    device->mDevicename = "Fake receiver";
    DataManage::sharedDataManage().curConnectDevice = device;
    FakeInputInjector injector;
    CastManagerOptions options = CastManager::productionOptions();
    auto capture = std::make_shared<TimedCapture>(makeX11ScreenCaptureForDisplay(QString::fromLocal8Bit(display)),
                                                  &timeline);
    options.sourceFactory = [capture](qint64, QVVirtualDisplayManager*, bool) {
        CastCaptureSource s;
        s.sck = std::make_shared<SCKVideoStream>(false, false, capture);
        return s;
    };
    options.audioStreamFactory = [] { return std::make_shared<AudioStream>(0); };
    options.sessionOptions = [&](const DevicePtr&) {
        RTSP2Options s;
        s.port = ports.mirror;
        s.videoPort = ports.video;
        s.remoteController.port = ports.remote;
        s.remoteController.injector = &injector;
        s.remoteController.isApplicationActive = [] { return true; };
        s.remoteController.permissionPresenter = [](const QString&, const QString&, const QString&) {};
        return s;
    };

    // The connected page of a receiver that takes mirroring without a moderator; its casting page
    // is drawn off screen. No screen saver to hold in this process.
    device->mServer_features = FeatureBits::kAcceptsMirroring;
    device->isConnect = true;
    device->sendfileModel = 1;
    device->castStatus = 1;
    Window window;
    QuorviGlobal::setOnlyWindow(&window);
    ConnectSucceedServices services;
    services.displayHold = std::make_shared<FakeDisplaySleepInhibitor>();
    services.castOptions = [&options] { return options; };
    auto* page = new ConnectSucceedViewController(services);
    window.setContentView(page);
    window.show();

    // Start to first picture: the start action's moment against the first frame decoded after it.
    std::vector<double> startedAt;
    for (int i = 0; i < kStarts; ++i) {
        runFor(kStartGapMs);
        startedAt.push_back(wallMs());
        page->connectSucceed_castButtonClickAction();
        runFor(kStartHoldMs);
        page->cast_stopCastOperator();
    }
    runFor(kStartGapMs);

    // One turn of the cast: started through the page, warmed up, measured, stopped. slowSink
    // slows the main receiver for the window.
    auto sentPackets = std::make_shared<SentPackets>(&timeline);
    qint64 width = 0, height = 0, fps = 0;
    const auto castTurn = [&](Turn* turn, bool slowSink) {
        page->connectSucceed_castButtonClickAction();
        CastManager* manager = page->castManager.get();
        if (!manager || !manager->source.sck) return false;
        runFor(kCastWarmupMs);
        manager->source.sck->addMultiDelegate(sentPackets);
        if (slowSink) {
            control('S');
            runFor(1000);  // the queue settles at the slower pace
        }
        timeline.clear();
        const auto source = manager->source.encoder();
        const auto session = source ? source->encoder() : nullptr;
        const EncoderSession::StageTimes stages0 = session ? session->stageTimes() : EncoderSession::StageTimes{};
        turn->threadsBefore = bench::threadCpuTable();
        const double cpu0 = processCpuMs();
        turn->windowMs = runFor(slowSink ? kSlowMs : kTurnMs);
        turn->cpuMs = processCpuMs() - cpu0;
        turn->threadsAfter = bench::threadCpuTable();
        if (session && source && session == source->encoder()) {
            const EncoderSession::StageTimes stages1 = session->stageTimes();
            turn->convertMs = double(stages1.convertUs - stages0.convertUs) / 1000.0;
            turn->x264Ms = double(stages1.encodeUs - stages0.encodeUs) / 1000.0;
            turn->timedImages = int(stages1.images - stages0.images);
        }
        turn->handled = timeline.items();
        turn->sent = timeline.sent();
        if (slowSink) control('N');
        if (const auto encoder = manager->source.encoder()) {
            width = encoder->screenWidth.load();
            height = encoder->screenHeight.load();
            fps = encoder->fps.load();
        }
        manager->source.sck->removeMultiDelegate(sentPackets.get());
        page->cast_stopCastOperator();
        runFor(500);
        return true;
    };

    std::vector<Turn> castTurns, ffmpegTurns;
    bool ffmpegRan = true;
    for (int i = 0; i < 2 * kTurnsEach; ++i) {
        // cast, FFmpeg, FFmpeg, cast, cast, FFmpeg
        const bool castFirst = (i / 2) % 2 == 0;
        const bool castNow = (i % 2 == 0) == castFirst;
        Turn turn;
        if (castNow) {
            if (!castTurn(&turn, false)) {
                std::fprintf(stderr, "the start action started no cast\n");
                return 1;
            }
            castTurns.push_back(std::move(turn));
        } else if (ffmpegRan) {
            ffmpegRan = runFFmpeg(display, ports.ffmpegVideo, &timeline, &turn);
            if (ffmpegRan) ffmpegTurns.push_back(std::move(turn));
            runFor(500);
        }
    }
    std::vector<Turn> slowTurns(1);
    castTurn(&slowTurns[0], true);

    control('Q');
    qint64 errors[2] = {0, 0};
    quint64 n = 0;
    std::vector<Decoded> decoded;
    if (readAll(resultPipe[0], errors, sizeof errors) && readAll(resultPipe[0], &n, sizeof n)) {
        decoded.resize(n);
        readAll(resultPipe[0], decoded.data(), n * sizeof(Decoded));
    }
    waitpid(receivers, nullptr, 0);
    kill(animator, SIGTERM);
    waitpid(animator, nullptr, 0);

    std::vector<double> toFirstFrame;
    for (size_t i = 0; i < startedAt.size(); ++i) {
        const double end = i + 1 < startedAt.size() ? startedAt[i + 1] : startedAt[i] + kStartHoldMs + kStartGapMs;
        double first = -1;
        for (const Decoded& d : decoded)
            if (d.sink == 0 && d.decodedWallMs >= startedAt[i] && d.decodedWallMs < end &&
                (first < 0 || d.decodedWallMs < first))
                first = d.decodedWallMs;
        if (first >= 0) toFirstFrame.push_back(first - startedAt[i]);
    }
    const Figures cast = figuresFor(decoded, castTurns, 0, 0);
    const Figures slowed = figuresFor(decoded, slowTurns, 0, 1);
    const Figures ffmpeg = figuresFor(decoded, ffmpegTurns, 1, 0);

    const auto verdict = [](bool met) { return met ? "met" : "missed"; };
    std::printf("load average %s\n", bench::loadAverage().c_str());
    std::printf("cast %lldx%lld at %lld fps asked, screen %dx%d, preset %s, tune zerolatency, %d thread(s), %d bit/s\n",
                (long long)width, (long long)height, (long long)fps, kWidth, kHeight, EncoderSession::presetName(),
                EncoderSession::threadCount(), int(ScreenEncoder::kDefaultBitRate));
    std::printf("FFmpeg: libavdevice x11grab + libavcodec libx264 in this process (same settings, same framing);\n"
                "%d turns of %d ms each, in the order cast, FFmpeg, FFmpeg, cast, cast, FFmpeg\n",
                kTurnsEach, kTurnMs);
    std::printf("                              fps  lat-med  lat-p99  lat-max  enc-med  hnd-med  snd-med  snd-p99  cpu/frm images frames\n");
    printRow("quorvi cast", cast);
    printRow("quorvi cast, slowed sink", slowed);
    if (ffmpegRan) printRow("ffmpeg x11grab+libx264", ffmpeg);
    std::printf("(lat: image in hand to frame decoded at the receiver, ms; enc: image in hand to encoded\n"
                " (conversion and encode), ms; hnd: encoded to the packet handed to the socket (the wait for\n"
                " the sending thread, framing, the write), ms; snd: image in hand to the packet handed to the\n"
                " socket, ms;\n"
                " cpu/frm: sender process CPU ms per delivered frame)\n");
    std::printf("decode errors: cast %lld, ffmpeg %lld; frames not matched to an image: %d, %d, %d\n",
                (long long)errors[0], (long long)errors[1], cast.unmatched, slowed.unmatched, ffmpeg.unmatched);
    const double firstMedian = percentile(toFirstFrame, 0.5);
    std::printf("start action to first decoded frame: median %.0f ms, max %.0f ms, %zu of %d starts gave a frame "
                "(goal < 1000 ms): %s\n",
                firstMedian, toFirstFrame.empty() ? 0.0 : *std::max_element(toFirstFrame.begin(), toFirstFrame.end()),
                toFirstFrame.size(), kStarts, verdict(!toFirstFrame.empty() && firstMedian < 1000));
    std::printf("sender-added latency, median: %.2f ms (goal < 8 ms): %s\n", cast.senderMedian,
                verdict(cast.senderMedian > 0 && cast.senderMedian < 8));
    std::printf("frames per second delivered: %.2f (goal 30 sustained, at least 29.5): %s\n", cast.fps,
                verdict(cast.fps >= 29.5));
    std::printf("slowed sink: %d of %d images reached it, latency p99 %.1f ms, max %.1f ms (bounded by dropping)\n",
                slowed.delivered, slowed.handled, slowed.latencyP99, slowed.latencyMax);
    if (ffmpegRan) {
        printRatio("sender CPU per delivered frame", cast.cpuPerFrame, ffmpeg.cpuPerFrame, "ms", kCpuRatioGoal);
        printRatio("sender-added latency, median", cast.senderMedian, ffmpeg.senderMedian, "ms",
                   kSenderLatencyRatioGoal);
        printRatio("capture-to-decoded latency, median", cast.latencyMedian, ffmpeg.latencyMedian, "ms",
                   kDecodedLatencyRatioGoal);
    }
    // The image's way to the socket, stage by stage: conversion and x264 (means per image
    // encoded), then encoded to the packet handed to the socket (median; the cast's includes the
    // wait for the main thread).
    std::printf("stages, ms: quorvi conversion %.2f, x264 %.2f, to socket %.2f", cast.convertMean, cast.x264Mean,
                cast.handOffMedian);
    if (ffmpegRan)
        std::printf("; ffmpeg conversion (swscale) %.2f, x264 %.2f, to socket %.2f", ffmpeg.convertMean,
                    ffmpeg.x264Mean, ffmpeg.handOffMedian);
    std::printf("\n");
    printThreadCpu("quorvi cast", castTurns, cast.delivered);
    if (ffmpegRan) printThreadCpu("ffmpeg", ffmpegTurns, ffmpeg.delivered);
    std::fflush(stdout);
    return 0;
}
