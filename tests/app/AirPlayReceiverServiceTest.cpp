// The application's built-in stream receiver: start, the check a second later and its one
// restart, and where the receiver's streams are routed.
#include "airplay/AirplayTestSupport.h"
#include "airplay/TestKey.h"
#include "byom/AirPlayReceiverService.h"
#include "internal/tcpserver.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/fake/FakeClock.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <thread>

using airplaytest::Client;

namespace {

// --- routes that record what reaches them (from any thread) --------------------------------

struct Record {
    // Callbacks may write here from receiver threads while the test thread reads, so each access
    // to lines takes this lock.
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string s) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(s));
    }
    // Returns a copy made under the lock, so a test can compare or walk it while callbacks go on
    // adding lines.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
    size_t count(const std::string& prefix) {
        std::lock_guard lock(mutex);
        return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
};

struct Screen : ReceiverScreenDecoder {
    explicit Screen(Record& r) : r(r) {}
    void decodeFrameData(const uint8_t* data, int len, int flag, const QString& ip) override {
        r.add("screen " + std::to_string(flag) + " " + std::string(reinterpret_cast<const char*>(data), size_t(len)) +
              " " + ip.toStdString());
    }
    void exitPreviewForAbnormalBySelf() override { r.add("exitPreview"); }
    // Not owned: the Record has to outlive the consumers, which the service shares.
    Record& r;
};

// Same line form as Screen, under the word "camera", plus two lines for the microphone path:
// "resetResample" and "mic" with the bytes. The address that comes with microphone data is not
// recorded.
struct Camera : ReceiverCameraSink {
    explicit Camera(Record& r) : r(r) {}
    void decodeCameraFrame(const uint8_t* data, int len, char flag, const QString& ip) override {
        r.add("camera " + std::to_string(int(flag)) + " " + std::string(reinterpret_cast<const char*>(data), size_t(len)) +
              " " + ip.toStdString());
    }
    void resetResampleValue() override { r.add("resetResample"); }
    void sendAudioData(const QByteArray& data, const QString&) override { r.add("mic " + data.toStdString()); }
    Record& r;
};

// Puts its id into each line, so a test can tell a player that was kept from one that was
// replaced: "play2 b" then "stop2" are the same object, "play3 d" is a new one.
struct Player : PreviewSoundPlayer {
    Player(Record& r, int id) : r(r), id(id) {}
    void play(const QByteArray& data) override { r.add("play" + std::to_string(id) + " " + data.toStdString()); }
    void stop() override { r.add("stop" + std::to_string(id)); }
    Record& r;
    int id;
};

// Builds the routes handed to the service. The routes point back into this object through the
// record reference and the captured this, so it must stay alive and in place as long as a service
// uses them.
struct Routes {
    Record record;
    // Atomic because a test may change it while a callback on another thread asks for it.
    std::atomic<bool> playPreview{true};
    std::atomic<int> players{0};
    ReceiverRoutes make() {
        ReceiverRoutes routes;
        routes.screen = std::make_shared<Screen>(record);
        routes.camera = std::make_shared<Camera>(record);
        // Numbers players from 1 and logs the requested format before the player exists, so
        // "player2 48000 1 16 ..." comes ahead of any "play2" line. The fields are rate, channels,
        // bits, format id, flags and frames per packet.
        routes.makePlayer = [this](const PreviewSoundFormat& f) {
            const int id = ++players;
            record.add("player" + std::to_string(id) + " " + std::to_string(f.sampleRate) + " " +
                       std::to_string(f.channelsPerFrame) + " " + std::to_string(f.bitsPerChannel) + " " +
                       std::to_string(f.formatID) + " " + std::to_string(f.formatFlags) + " " +
                       std::to_string(f.framesPerPacket));
            return std::make_shared<Player>(record, id);
        };
        // Read anew at each call, so a test can flip playPreview in the middle of a stream.
        routes.isPlayHostPreviewAudio = [this] { return playPreview.load(); };
        return routes;
    }
};

// A loopback port nothing listens on now.
quint16 freePort() {
    // The port field stays 0, which lets the kernel choose; getsockname then tells which port it
    // was, and the close gives it up for the service to bind.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

// Whether the system lists a TCP socket listening on 127.0.0.1:port (what ss -ltn reads).
bool systemListensOn(quint16 port) {
    QFile f("/proc/net/tcp");
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray want = QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : f.readAll().split('\n')) {
        // Columns after squeezing the blanks: 0 is the slot, 1 the local address, 3 the state,
        // where 0A means listening. The size check skips the empty last line.
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() > 3 && f[1] == want && f[3] == "0A") return true;
    }
    return false;
}

// Builds one media packet: payload length in bytes 0 to 3 and type in bytes 4 and 5, both low byte
// first, the rest of the header zero. For type 257 and "one" the header begins 3 0 0 0 1 1.
std::string packet(uint16_t type, const std::string& payload) {
    std::string h(MEDIA_PACKET_HEADER_LEN, '\0');
    const auto n = uint32_t(payload.size());
    for (int i = 0; i < 4; ++i) h[size_t(i)] = char((n >> (8 * i)) & 0xff);
    h[4] = char(type & 0xff);
    h[5] = char(type >> 8);
    return h + payload;
}

// Another process that holds a loopback port (listening) until it is ended.
class PortHolder {
public:
    // Returns only once the child has reported through the pipe, so held() is settled as soon as
    // the object exists and the service cannot race the child for the port.
    explicit PortHolder(quint16 port) {
        int ready[2];
        if (pipe(ready) != 0) return;
        // The child of a process with several threads may use only async-signal-safe calls, so it
        // does nothing beyond plain system calls.
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(port);
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const char ok = bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 && listen(fd, 1) == 0;
            (void)!write(ready[1], &ok, 1);
            // The child must never leave this constructor, or a second copy of the test run would
            // carry on.
            for (;;) pause();
        }
        // With the parent's write end closed, the read below ends with 0 bytes if the child dies
        // before reporting; otherwise it would block for good.
        close(ready[1]);
        char ok = 0;
        held_ = read(ready[0], &ok, 1) == 1 && ok;
        close(ready[0]);
    }
    ~PortHolder() {
        // The guard matters: pid_ is -1 when the pipe or the fork failed, and kill with -1 would
        // signal every process this user may signal. The waitpid reaps the child, so its port is
        // released before the destructor returns.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

class ReceiverStartup : public ::testing::Test {
protected:
    // The fake clock goes in before a service exists, so that the delayed check runs on it and a
    // test decides when a second has passed.
    void SetUp() override {
        clock.install();
        options.bindAddress = "127.0.0.1";
        options.mirrorPort = freePort();
        options.rtspPort = freePort();
        options.pemKey = QByteArray::fromStdString(airplaytest::testKeyPem());
    }
    // The receiver address belongs to the class, not to one service, so it would otherwise carry
    // over into the next test.
    void TearDown() override {
        service.reset();
        AirPlayReceiverService::setCurrentReceiverAddress(QString());
    }
    // Clears the remembered format before starting, the order the application's launch uses. A
    // service from an earlier call is destroyed by the assignment, after the new one is
    // constructed but before it starts to listen.
    AirPlayReceiverService& start() {
        service = std::make_unique<AirPlayReceiverService>(routes.make(), options);
        service->clearPreviewSoundFormat();
        service->startAirPlayRaopServicePack();
        return *service;
    }

    // Declared ahead of service, so the clock and the routes are destroyed after the service that
    // uses them.
    FakeClock clock;
    Routes routes;
    AirPlayReceiverService::Options options;
    std::unique_ptr<AirPlayReceiverService> service;
};

TEST_F(ReceiverStartup, ListensOnBothPortsAtLaunchAndTheCheckLeavesThemAlone) {
    auto& s = start();
    EXPECT_EQ(s.listeningMirrorPort(), options.mirrorPort);
    EXPECT_EQ(s.listeningRtspPort(), options.rtspPort);
    // Asks the system too, so the result does not rest on the service's own word.
    EXPECT_TRUE(systemListensOn(options.mirrorPort));
    EXPECT_TRUE(systemListensOn(options.rtspPort));
    auto* first = s.server();
    clock.advance(AirPlayReceiverService::kCheckDelayMs);
    EXPECT_EQ(s.restartCount(), 0);
    EXPECT_EQ(s.server(), first);
}

TEST_F(ReceiverStartup, APortHeldByAnotherProcessMakesExactlyOneRestart) {
    for (const bool holdMirror : {true, false}) {
        SCOPED_TRACE(holdMirror ? "mirror port held" : "RTSP port held");
        // The service of the round before still listens on the port that the holder is about to
        // take; without this the second round's holder could not bind.
        service.reset();
        PortHolder holder(holdMirror ? options.mirrorPort : options.rtspPort);
        ASSERT_TRUE(holder.held());
        auto& s = start();
        // A listening port of 0 means that the bind failed. One failed port does not keep the
        // other from being opened.
        EXPECT_EQ(s.listeningMirrorPort() != 0, !holdMirror);
        EXPECT_EQ(s.listeningRtspPort() != 0, holdMirror);
        // One millisecond short of the delay nothing may have happened; the next millisecond
        // brings the check.
        clock.advance(AirPlayReceiverService::kCheckDelayMs - 1);
        EXPECT_EQ(s.restartCount(), 0);
        clock.advance(1);
        EXPECT_EQ(s.restartCount(), 1);
        // The restart fails on the held port as well. A minute more shows that this failure does
        // not lead to another restart.
        clock.advance(60 * 1000);
        EXPECT_EQ(s.restartCount(), 1);
        // The port the other process does not hold is listened on again after the restart.
        EXPECT_EQ(s.listeningMirrorPort() != 0, !holdMirror);
        EXPECT_EQ(s.listeningRtspPort() != 0, holdMirror);
    }
}

TEST_F(ReceiverStartup, RestartWhileASenderIsConnectedThenItReconnectsOnTheSamePorts) {
    auto& s = start();
    Client mirror(options.mirrorPort);
    Client rtsp(options.rtspPort);
    // Both connections are proved to be in use before the restart, one by a delivered frame and
    // one by an answered request; otherwise the closes below could concern connections not yet
    // accepted.
    ASSERT_TRUE(mirror.send(packet(257, "one")));
    ASSERT_TRUE(waitUntil([&] { return routes.record.count("screen 1 one") == 1; }));
    ASSERT_TRUE(rtsp.send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    ASSERT_FALSE(rtsp.readResponse().empty());

    s.restartAirPlayServer();
    EXPECT_TRUE(mirror.waitClosed());
    EXPECT_TRUE(rtsp.waitClosed());
    // The configured ports are taken again, although connections on them were closed a moment ago.
    EXPECT_EQ(s.listeningMirrorPort(), options.mirrorPort);
    EXPECT_EQ(s.listeningRtspPort(), options.rtspPort);

    Client mirror2(options.mirrorPort);
    Client rtsp2(options.rtspPort);
    ASSERT_TRUE(mirror2.send(packet(513, "two")));
    ASSERT_TRUE(waitUntil([&] { return routes.record.count("camera 1 two 127.0.0.1") == 1; }));
    ASSERT_TRUE(rtsp2.send("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
    EXPECT_NE(rtsp2.readResponse().find("RTSP/1.0 200 OK"), std::string::npos);
}

TEST_F(ReceiverStartup, ScreenAndCameraPacketsReachTheirConsumers) {
    start();
    Client mirror(options.mirrorPort);
    // In these types the high byte separates screen (1) from camera (2), and the low byte arrives
    // as the flag when it is 0 or 1: 513 is 0x0201, so camera 1. Types 259 and 514 reach no
    // consumer, hence four lines for six packets.
    ASSERT_TRUE(mirror.send(packet(256, "sps") + packet(257, "frame") + packet(512, "csps") + packet(513, "cframe") +
                            packet(259, "scrambled") + packet(514, "audio")));
    // Delivery happens on the receiver's thread, so the test waits; a single connection keeps the
    // packets in order.
    ASSERT_TRUE(waitUntil([&] { return routes.record.snapshot().size() == 4; }));
    const std::vector<std::string> want = {"screen 0 sps 127.0.0.1", "screen 1 frame 127.0.0.1",
                                           "camera 0 csps 127.0.0.1", "camera 1 cframe 127.0.0.1"};
    EXPECT_EQ(routes.record.snapshot(), want);
}

TEST_F(ReceiverStartup, ATeardownTellsTheScreenDecoderThePreviewEnded) {
    auto& s = start();
    // The service is the second argument here, whereas the audio callbacks take it as the first.
    AirPlayReceiverService::ifpConnectLostCallBack(nullptr, &s);
    EXPECT_EQ(routes.record.snapshot(), std::vector<std::string>{"exitPreview"});
}

TEST_F(ReceiverStartup, PreviewSoundPlayerFollowsInitDataSwitchAndStop) {
    auto& s = start();
    int inits = 0;
    ObserverScope observer(this);
    observer.add(AirPlayReceiverService::kAudioInitNotification, [&](const Notification&) {
        EXPECT_TRUE(isMainThread());
        ++inits;
    });
    auto data = [&](const char* bytes, int type) {
        AirPlayReceiverService::ifpAudioDataCallBack(&s, nullptr, nullptr, "127.0.0.1", bytes, int(strlen(bytes)), type);
    };
    // Sound before any init plays with the default format.
    data("a", RAOP_AUDIO_PREVIEW);
    // An init makes a player of its format and remembers it; the handle is that player.
    void* handle = AirPlayReceiverService::ifpAudioInitCallBack(&s, nullptr, 16, 1, 48000, "", RAOP_AUDIO_PREVIEW);
    // The handle is a bare pointer to a player that the service holds through a shared pointer.
    EXPECT_EQ(handle, s.streamPlayer().get());
    EXPECT_EQ(s.rememberedFormat().sampleRate, 48000);
    data("b", RAOP_AUDIO_PREVIEW);
    // Switched off: the next packet stops and drops the player.
    routes.playPreview = false;
    data("c", RAOP_AUDIO_PREVIEW);
    EXPECT_EQ(s.streamPlayer(), nullptr);
    // Switched on again: a new player with the remembered format.
    routes.playPreview = true;
    data("d", RAOP_AUDIO_PREVIEW);
    // A stream's end stops the player but keeps it.
    AirPlayReceiverService::ifpAudioStopCallBack(&s, nullptr, nullptr, "", RAOP_AUDIO_MICROPHONE);
    // The stop above names the microphone type and still stops the preview player, as "stop3" in
    // the list below shows.
    EXPECT_NE(s.streamPlayer(), nullptr);
    // Other types are ignored.
    data("e", RAOP_AUDIO_UNUSED);

    // Player 1 has the default format, players 2 and 3 that of the init call. There is no "stop1":
    // a replaced player is dropped without a stop. The packets "c" and "e" leave no play line.
    const std::vector<std::string> want = {
        "player1 44100 2 16 1819304813 12 1", "play1 a", "player2 48000 1 16 1819304813 12 1", "play2 b", "stop2",
        "player3 48000 1 16 1819304813 12 1", "play3 d", "stop3"};
    EXPECT_EQ(routes.record.snapshot(), want);
    // Three players were made but one notice is expected, since only the init callback sends it,
    // and it comes through the main thread's queue.
    ASSERT_TRUE(waitUntil([&] { return inits == 1; }));
    // After the launch clears it, the remembered format is empty again.
    s.clearPreviewSoundFormat();
    EXPECT_EQ(s.rememberedFormat().sampleRate, 0);
}

// The word of a sound format reaches the main thread later: a service that went before it arrived
// leaves nothing to tell for the next one (which may be made where it was).
TEST_F(ReceiverStartup, AFormatOfAServiceThatWentIsNotToldForTheNextOne) {
    AirPlayReceiverService::ifpAudioInitCallBack(&start(), nullptr, 16, 1, 48000, "", RAOP_AUDIO_PREVIEW);
    // The service goes before the event loop has run, so its notice is still on the way when the
    // next service starts.
    service.reset();
    start();
    int inits = 0;
    ObserverScope observer(this);
    observer.add(AirPlayReceiverService::kAudioInitNotification, [&](const Notification&) { ++inits; });
    QCoreApplication::processEvents();
    EXPECT_EQ(inits, 0);
}

TEST_F(ReceiverStartup, MicrophonePacketsGoToTheCameraManager) {
    auto& s = start();
    // A microphone init makes no player, so the handle is null; it resets the camera side's
    // resampling instead.
    EXPECT_EQ(AirPlayReceiverService::ifpAudioInitCallBack(&s, nullptr, 16, 2, 44100, "", RAOP_AUDIO_MICROPHONE),
              nullptr);
    for (const char* p : {"m1", "m2"})
        AirPlayReceiverService::ifpAudioDataCallBack(&s, nullptr, nullptr, "", p, 2, RAOP_AUDIO_MICROPHONE);
    const std::vector<std::string> want = {"resetResample", "mic m1", "mic m2"};
    EXPECT_EQ(routes.record.snapshot(), want);
}

// The mirror stream thread and an audio thread call in at the same time; every call reaches
// the consumer of its own kind with its own bytes. (Run under the ThreadSanitizer build too.)
TEST_F(ReceiverStartup, CallbacksFromTwoThreadsRouteCorrectly) {
    auto& s = start();
    // An even number, so that splitting by odd and even index gives 200 lines of each kind.
    constexpr int kEach = 400;
    Client mirror(options.mirrorPort);
    std::thread video([&] {
        // Joined into one string and sent at once, so packets arrive run together and the receiver
        // has to part them by their length fields.
        std::string stream;
        for (int i = 0; i < kEach; ++i)
            stream += packet(i % 2 ? 257 : 513, "v" + std::to_string(i));
        mirror.send(stream);
    });
    std::thread audio([&] {
        // Odd indexes are preview sound and even ones microphone sound. The init at 0, 100, 200
        // and 300 replaces the player while sound is flowing.
        for (int i = 0; i < kEach; ++i) {
            if (i % 100 == 0)
                AirPlayReceiverService::ifpAudioInitCallBack(&s, nullptr, 16, 2, 44100, "", RAOP_AUDIO_PREVIEW);
            const std::string p = "a" + std::to_string(i);
            AirPlayReceiverService::ifpAudioDataCallBack(&s, nullptr, nullptr, "", p.data(), int(p.size()),
                                                         i % 2 ? RAOP_AUDIO_PREVIEW : RAOP_AUDIO_MICROPHONE);
        }
    });
    // Meanwhile the main thread reads what the audio threads change.
    for (int i = 0; i < 200; ++i) (void)s.streamPlayer();
    // The audio callbacks are direct calls, so their lines are complete after the join. The video
    // thread has only sent its bytes by then, which is why the frames are waited for.
    video.join();
    audio.join();
    ASSERT_TRUE(waitUntil([&] { return routes.record.count("screen ") + routes.record.count("camera ") == kEach; }));

    int screen = 0, camera = 0, played = 0, mic = 0;
    for (const std::string& l : routes.record.snapshot()) {
        // The number in each payload shows its kind by parity, so a call routed to the wrong
        // consumer or mixed with another's bytes fails here.
        int n = -1;
        char tag[16] = {};
        if (std::sscanf(l.c_str(), "screen 1 v%d", &n) == 1) {
            EXPECT_EQ(n % 2, 1) << l;
            ++screen;
        } else if (std::sscanf(l.c_str(), "camera 1 v%d", &n) == 1) {
            EXPECT_EQ(n % 2, 0) << l;
            ++camera;
        } else if (std::sscanf(l.c_str(), "play%15s a%d", tag, &n) == 2) {
            // A line such as "play3 a7" gives tag "3" and n 7. A "player3 44100 ..." line stops
            // after the tag "er3", gives one field instead of two, and is not counted.
            EXPECT_EQ(n % 2, 1) << l;
            ++played;
        } else if (std::sscanf(l.c_str(), "mic a%d", &n) == 1) {
            EXPECT_EQ(n % 2, 0) << l;
            ++mic;
        }
    }
    EXPECT_EQ(screen, kEach / 2);
    EXPECT_EQ(camera, kEach / 2);
    EXPECT_EQ(played, kEach / 2);
    EXPECT_EQ(mic, kEach / 2);
}

}  // namespace
