/*
 * Runs the receiver library's server and passes the video, microphone sound and preview sound it
 * delivers to the objects in routes_. Starting fills a table of static entries, starts the server
 * and schedules one check, which replaces the server if either port is not listening. The entries
 * get their service back from the context pointer, so the server has to end before the service
 * does. The allowed peer's address is kept outside the object: it can be set before a service
 * starts and carries over to a replacement server. The audio entries share one preview player and
 * its format under audioMutex_.
 */
#include "byom/AirPlayReceiverService.h"

#include "byom/BYOMManager.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/FreshStart.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "preview/H264Decoder.h"
#include "preview/QVCAudioStreamPlayer.h"
#include "preview/ReceiverKey.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

// Default preview-sound format when none was announced.
constexpr qint64 kDefaultSampleRate = 44100;
constexpr qint64 kDefaultChannels = 2;
constexpr qint64 kDefaultBits = 16;
// The microphone's console line shows once per this many packets.
constexpr qint32 kMicLogEvery = 501;

constexpr int kAudioPreview = RAOP_AUDIO_PREVIEW;
constexpr int kAudioMicrophone = RAOP_AUDIO_MICROPHONE;

// The connected receiver's address, and the started service it is applied to (main thread).
QString& allowedPeer() {
    static QString address;
    return address;
}
// The service started last, or null. Constructing a service does not enter it here;
// startAirPlayRaopServicePack does.
AirPlayReceiverService*& activeService() {
    static AirPlayReceiverService* service = nullptr;
    return service;
}
std::atomic<quint64> g_lastServiceSerial{0};

AirPlayReceiverService* self(void* context) { return static_cast<AirPlayReceiverService*>(context); }

// The camera manager's share of the stream. Before launch made the manager, nothing takes it.
class ManagerCameraSink final : public ReceiverCameraSink {
public:
    void decodeCameraFrame(const uint8_t* data, int dataLen, char frameFlag, const QString& ipAddr) override {
        if (BYOMManager* m = BYOMManager::existingInstance())
            m->decodeCameraFrame(data, uint32_t(dataLen), int8_t(frameFlag), ipAddr);
    }
    void resetResampleValue() override {
        if (BYOMManager* m = BYOMManager::existingInstance()) m->resetResampleValue();
    }
    void sendAudioData(const QByteArray& data, const QString& ipAddr) override {
        if (BYOMManager* m = BYOMManager::existingInstance()) m->sendAudioData(data, ipAddr);
    }
};

}  // namespace

ReceiverRoutes ReceiverRoutes::production() {
    ReceiverRoutes r;
    r.screen = H264Decoder::sharedDecoder();
    r.camera = std::make_shared<ManagerCameraSink>();
    r.makePlayer = &QVCAudioStreamPlayer::make;
    // Asked again for each preview packet, so a changed setting takes effect with the next one.
    r.isPlayHostPreviewAudio = [] { return QuorviGlobal::getIsPlayHostPreviewAudio(); };
    return r;
}

AirPlayReceiverService::AirPlayReceiverService(ReceiverRoutes routes)
    : AirPlayReceiverService(std::move(routes), Options{}) {}

AirPlayReceiverService::AirPlayReceiverService(ReceiverRoutes routes, Options options)
    : routes_(std::move(routes)), options_(std::move(options)), serial_(++g_lastServiceSerial) {
    // The data entry calls this without a test, and calling an empty std::function throws.
    if (!routes_.isPlayHostPreviewAudio) routes_.isPlayHostPreviewAudio = [] { return false; };
}

AirPlayReceiverService::~AirPlayReceiverService() {
    // Cleared first, so that neither an address change nor a posted block finds a service that is
    // going. The comparison leaves the slot alone when another service has taken it.
    if (activeService() == this) activeService() = nullptr;
    // The library's threads call into this object: they end before it goes.
    airplay_raopservice_stop(mServer);
    airplay_raopservice_destroy(mServer);
    mServer = nullptr;
}

void AirPlayReceiverService::clearPreviewSoundFormat() {
    std::lock_guard lock(audioMutex_);
    // Zero means that no format is remembered: a player made by the data entry then gets 44100 Hz,
    // 2 channels and 16 bits. An existing player is left as it is.
    sampleRate_ = bitsPerChannel_ = channels_ = 0;
}

void AirPlayReceiverService::startAirPlayRaopServicePack() {
    // A second call while a server exists does nothing, so there is neither a second server nor a
    // second check.
    if (mServer) return;
    // Key and bind address are kept in members because a restart uses them again without going
    // back to the options.
    key_ = options_.pemKey.isEmpty() ? ReceiverKey::loadOrCreate() : options_.pemKey;
    if (key_.isEmpty()) QVLogError("the receiver key could not be read or made: the RTSP server stays off");
    bindAddress_ = options_.bindAddress.toLatin1();

    ifpCallBack = IFPCallBack{};
    ifpCallBack.context = this;
    ifpCallBack.video_data = &AirPlayReceiverService::ifpVideoDataCallBack;
    ifpCallBack.connect_lost = &AirPlayReceiverService::ifpConnectLostCallBack;
    ifpCallBack.audio_init = &AirPlayReceiverService::ifpAudioInitCallBack;
    ifpCallBack.audio_data = &AirPlayReceiverService::ifpAudioDataCallBack;
    ifpCallBack.audio_stop = &AirPlayReceiverService::ifpAudioStopCallBack;

    // From here on setCurrentReceiverAddress reaches this service.
    activeService() = this;
    startService(false);
    // Scheduled here and not in startService, so a replacement server is not checked in turn and a
    // port that stays taken causes no restart loop.
    Clock::current().singleShot(kCheckDelayMs, &timerContext_, [this] { checkAirPlayServerStatus(); });
}

void AirPlayReceiverService::startService(bool replaceRunning) {
    // The old server goes before the new one is made, since both are configured with the same
    // ports.
    if (replaceRunning) {
        airplay_raopservice_stop(mServer);
        airplay_raopservice_destroy(mServer);
        mServer = nullptr;
    }
    // Read at every start, so a replacement server gets the address that is current then.
    const QByteArray peer = allowedPeer().toLatin1();
    airplay_raopservice_config_t config;
    airplay_raopservice_config_default(&config);
    config.bind_address = bindAddress_.constData();
    config.mirror_port = options_.mirrorPort;
    config.rtsp_port = options_.rtspPort;
    config.pem_key = key_.isEmpty() ? nullptr : key_.constData();
    // No connected receiver is passed as null, not as an empty string.
    config.allowed_peer = peer.isEmpty() ? nullptr : peer.constData();
    mServer = airplay_raopservice_init(&ifpCallBack, &config);
    airplay_raopservice_start(mServer);
}

void AirPlayReceiverService::checkAirPlayServerStatus() {
    const int pid = int(getpid());
    QVLogInfo("current pid = {}", pid);
    // Asked of our own servers: a port we do not listen on is either free or held by another.
    auto report = [](quint16 port, bool listening, int error) {
        // The error counts only when the port is not listening: EADDRINUSE means that another
        // holder has it, anything else is logged as not listened on.
        if (listening)
            QVLogInfo("{} is current process listened", port);
        else if (error == EADDRINUSE)
            QVLogInfo("{} isn't current process listened", port);
        else
            QVLogInfo("{} not listen", port);
    };
    const bool mirror = listeningMirrorPort() != 0;
    const bool rtsp = listeningRtspPort() != 0;
    // The log names the configured port, while the listening state comes from the running server.
    report(options_.mirrorPort, mirror, airplay_raopservice_mirror_error(mServer));
    report(options_.rtspPort, rtsp, airplay_raopservice_rtsp_error(mServer));
    // Both ports belong to one server, so one missing port replaces the whole of it, including a
    // port that was working.
    if (!mirror || !rtsp) restartAirPlayServer();
}

void AirPlayReceiverService::restartAirPlayServer() {
    ++restarts_;
    QVLogInfo("restarting the built-in stream receiver");
    startService(true);
}

void AirPlayReceiverService::postAudioInitNotify() {
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kAudioInitNotification));
}

void AirPlayReceiverService::setCurrentReceiverAddress(const QString& address) {
    // Stored before it is applied, because applyAllowedPeer reads it from here. With no started
    // service it waits for startService.
    allowedPeer() = address;
    if (AirPlayReceiverService* s = activeService()) s->applyAllowedPeer();
    // The screen decoder takes payloads from the same one receiver.
    if (const auto decoder = QuorviGlobal::getH264Decoder()) decoder->setCurrentReceiverAddress(address);
}

void AirPlayReceiverService::applyAllowedPeer() {
    const QByteArray peer = allowedPeer().toLatin1();
    airplay_raopservice_set_allowed_peer(mServer, peer.isEmpty() ? nullptr : peer.constData());
}

quint16 AirPlayReceiverService::listeningMirrorPort() const { return airplay_raopservice_mirror_port(mServer); }
quint16 AirPlayReceiverService::listeningRtspPort() const { return airplay_raopservice_rtsp_port(mServer); }

PreviewSoundFormat AirPlayReceiverService::rememberedFormat() const {
    std::lock_guard lock(audioMutex_);
    // Only the three remembered values are filled in; the other fields keep the defaults of
    // PreviewSoundFormat.
    PreviewSoundFormat f;
    f.sampleRate = sampleRate_;
    f.channelsPerFrame = channels_;
    f.bitsPerChannel = bitsPerChannel_;
    return f;
}

std::shared_ptr<PreviewSoundPlayer> AirPlayReceiverService::streamPlayer() const {
    std::lock_guard lock(audioMutex_);
    // The returned copy shares ownership, so the caller's player stays alive after the lock is
    // released even if another thread swaps it out.
    return streamPlayer_;
}

std::shared_ptr<PreviewSoundPlayer> AirPlayReceiverService::makePlayer(qint64 rate, qint64 channels, qint64 bits) {
    // Without a factory there is no player, and the callers accept null: the format is still
    // remembered and the sound is dropped.
    if (!routes_.makePlayer) return nullptr;
    PreviewSoundFormat f;
    f.sampleRate = rate;
    f.formatID = kLinearPCM;
    f.formatFlags = kPcmFlags;
    f.channelsPerFrame = channels;
    f.bitsPerChannel = bits;
    // In uncompressed PCM a packet is a single frame.
    f.framesPerPacket = 1;
    return routes_.makePlayer(f);
}

// --- the entries (library threads) -------------------------------------------------------------

void AirPlayReceiverService::ifpVideoDataCallBack(int kind, const uint8_t* data, uint32_t length, int flag,
                                                  void* context, const char* ipAddr) {
    AirPlayReceiverService* s = self(context);
    if (!s) return;
    const QString address = QString::fromLatin1(ipAddr ? ipAddr : "");
    // Kind 0 is the screen's stream and kind 1 the camera's; other kinds are dropped, as is a
    // stream whose route is null.
    switch (kind) {
    case 0:
        if (s->routes_.screen) s->routes_.screen->decodeFrameData(data, int(length), flag, address);
        break;
    case 1:
        if (s->routes_.camera) s->routes_.camera->decodeCameraFrame(data, int(length), char(flag), address);
        break;
    default:
        break;
    }
}

void AirPlayReceiverService::ifpConnectLostCallBack(void*, void* context) {
    AirPlayReceiverService* s = self(context);
    if (s && s->routes_.screen) s->routes_.screen->exitPreviewForAbnormalBySelf();
}

void* AirPlayReceiverService::ifpAudioInitCallBack(void* context, void*, int bits, int channels, int sampleRate,
                                                   const char*, int type) {
    AirPlayReceiverService* s = self(context);
    if (!s) return nullptr;
    // A microphone stream only resets the camera side's resampling; it leaves the preview player
    // and format untouched.
    if (type == kAudioMicrophone) {
        if (s->routes_.camera) s->routes_.camera->resetResampleValue();
    } else if (type == kAudioPreview) {
        // Made before the lock is taken, so the other audio threads do not wait while a player is
        // set up.
        auto player = s->makePlayer(sampleRate, channels, bits);
        // Declared outside the locked block: if this is the last reference, the old player is
        // destroyed after the lock is released.
        std::shared_ptr<PreviewSoundPlayer> old;
        {
            std::lock_guard lock(s->audioMutex_);
            // The old player goes once no stream thread holds it.
            old = std::exchange(s->streamPlayer_, player);
            // Changed under the same lock as the player, so the data entry never sees a new player
            // with an old format. The values outlive the player and serve to make the next one.
            s->sampleRate_ = sampleRate;
            s->bitsPerChannel_ = bits;
            s->channels_ = channels;
        }
        // Carries the serial and not the pointer, as the service may be gone when the main thread
        // gets here. If service 1 posted this and service 2 is active by then, 1 and 2 differ and
        // nothing is posted.
        dispatchMain([serial = s->serial_] {
            AirPlayReceiverService* active = activeService();
            if (active && active->serial_ == serial) active->postAudioInitNotify();
        });
    }
    std::lock_guard lock(s->audioMutex_);
    // A bare pointer that owns nothing, and null when there is no player. The data and stop
    // entries ignore the handle passed to them and go by streamPlayer_.
    return s->streamPlayer_.get();
}

void AirPlayReceiverService::ifpAudioDataCallBack(void* context, void*, void*, const char* ipAddr, const void* data,
                                                  int length, int type) {
    AirPlayReceiverService* s = self(context);
    if (!s || !data || length < 0) return;
    if (type == kAudioMicrophone) {
        qint32 count = s->micPacketCount_.load();
        // The count starts at 0 and is 501 after 501 packets, so packet 502 logs and stores 1; the
        // next line comes 501 packets later, at packet 1003.
        if (count >= kMicLogEvery) {
            count = 0;
            QVConsole("------------receive buffer len = {}", length);
        }
        s->micPacketCount_.store(count + 1);
        // QByteArray copies the bytes here, so the sink does not depend on the library's buffer.
        if (s->routes_.camera)
            s->routes_.camera->sendAudioData(QByteArray(static_cast<const char*>(data), length),
                                             QString::fromLatin1(ipAddr ? ipAddr : ""));
    } else if (type == kAudioPreview) {
        std::shared_ptr<PreviewSoundPlayer> player;
        // At most one of the two pointers is set. Both are used after the lock is released, so a
        // slow play or stop does not hold up the other audio threads.
        std::shared_ptr<PreviewSoundPlayer> dropped;
        if (s->routes_.isPlayHostPreviewAudio()) {
            std::lock_guard lock(s->audioMutex_);
            if (!s->streamPlayer_) {
                // Reached when the sound was off or no player could be made earlier. Each missing
                // value is replaced by itself: a remembered 48000 with channels and bits at 0
                // gives 48000 Hz, 2 channels, 16 bits.
                s->streamPlayer_ = s->makePlayer(s->sampleRate_ ? s->sampleRate_ : kDefaultSampleRate,
                                                 s->channels_ ? s->channels_ : kDefaultChannels,
                                                 s->bitsPerChannel_ ? s->bitsPerChannel_ : kDefaultBits);
            }
            player = s->streamPlayer_;
        } else {
            std::lock_guard lock(s->audioMutex_);
            // The first packet after the sound is turned off takes the player out to be stopped;
            // later ones find null. Turning the sound on again makes a new player from the
            // remembered format.
            dropped = std::exchange(s->streamPlayer_, nullptr);
        }
        if (player) player->play(QByteArray(static_cast<const char*>(data), length));
        if (dropped) dropped->stop();
    }
}

void AirPlayReceiverService::ifpAudioStopCallBack(void* context, void*, void*, const char*, int) {
    AirPlayReceiverService* s = self(context);
    if (!s) return;
    std::shared_ptr<PreviewSoundPlayer> player = s->streamPlayer();
    // The player is stopped but stays in streamPlayer_, so later preview packets go to the same
    // one.
    if (player) player->stop();
}

namespace {
// No receiver connected yet.
[[maybe_unused]] const bool kAllowedPeerFreshStart = FreshStart::registerReset([] {
    // The empty address is what startService and applyAllowedPeer turn into a null peer.
    allowedPeer() = QString();
});
}  // namespace
