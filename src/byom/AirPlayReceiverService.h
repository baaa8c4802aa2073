#pragma once

// The application's side of the built-in stream receiver: the IFPCallBack entries that the
// receiver library calls, its start at launch, the check a second later that both ports are
// listened on, and the one restart. What the receiver delivers is routed through the small
// interfaces below; the decoding, preview and camera parts of the application fill them in.
//
// Threads: the entries run on the library's threads (video on the mirror stream thread, the
// teardown on the RTSP thread, audio on each RTP stream's thread). The routes are fixed before
// the receiver starts and never replaced while it runs; the preview-sound player and its
// remembered format are guarded by a lock; notifications are posted on the main thread.

#include "preview/BuiltInReceiver.h"

#include "airplay.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

// Where the receiver's streams go. Each member is made once, before the receiver starts.
struct ReceiverRoutes {
    std::shared_ptr<ReceiverScreenDecoder> screen;
    std::shared_ptr<ReceiverCameraSink> camera;
    std::function<std::shared_ptr<PreviewSoundPlayer>(const PreviewSoundFormat&)> makePlayer;
    // Whether the preview sound is to be played (QuorviGlobal's setting by default).
    std::function<bool()> isPlayHostPreviewAudio;

    // The running application's: the shared screen decoder, the camera manager (once launch
    // made it) and the preview-sound player.
    static ReceiverRoutes production();
};

class AirPlayReceiverService final : public BuiltInReceiver {
public:
    static constexpr quint16 kMirrorPort = AIRPLAY_MIRROR_PORT;
    static constexpr quint16 kRtspPort = AIRPLAY_RTSP_PORT;
    static constexpr qint64 kCheckDelayMs = 1000;
    // 'lpcm', signed integer and packed.
    static constexpr quint32 kLinearPCM = 0x6c70636d;
    static constexpr quint32 kPcmFlags = 12;
    static constexpr const char* kAudioInitNotification = "localReverseDoraZivuvInit";

    struct Options {
        // Numeric address to listen on; empty: all interfaces.
        QString bindAddress;
        quint16 mirrorPort = kMirrorPort;
        quint16 rtspPort = kRtspPort;
        // The RSA key; empty: the user's own receiver key (made on first use).
        QByteArray pemKey;
    };

    explicit AirPlayReceiverService(ReceiverRoutes routes = ReceiverRoutes::production());
    AirPlayReceiverService(ReceiverRoutes routes, Options options);
    ~AirPlayReceiverService() override;
    AirPlayReceiverService(const AirPlayReceiverService&) = delete;
    AirPlayReceiverService& operator=(const AirPlayReceiverService&) = delete;

    // BuiltInReceiver (main thread).
    void clearPreviewSoundFormat() override;
    void startAirPlayRaopServicePack() override;

    void checkAirPlayServerStatus();
    void restartAirPlayServer();
    void postAudioInitNotify();

    // The receiver the application is connected to (dotted IPv4), or empty: the only peer,
    // besides this machine, whose connections the receiver takes. Main thread.
    static void setCurrentReceiverAddress(const QString& address);

    // Ports the servers listen on now (0: not listening); any thread.
    quint16 listeningMirrorPort() const;
    quint16 listeningRtspPort() const;
    int restartCount() const { return restarts_; }
    airplay_raopservice_t* server() const { return mServer; }

    // The entries handed to the library.
    static void ifpVideoDataCallBack(int kind, const uint8_t* data, uint32_t length, int flag, void* context,
                                     const char* ipAddr);
    static void ifpConnectLostCallBack(void* library, void* context);
    static void* ifpAudioInitCallBack(void* context, void* library, int bits, int channels, int sampleRate,
                                      const char* ipAddr, int type);
    static void ifpAudioDataCallBack(void* context, void* library, void* handle, const char* ipAddr, const void* data,
                                     int length, int type);
    static void ifpAudioStopCallBack(void* context, void* library, void* handle, const char* ipAddr, int type);

    // What the audio entries remember (for tests and the preview windows).
    PreviewSoundFormat rememberedFormat() const;
    std::shared_ptr<PreviewSoundPlayer> streamPlayer() const;

private:
    // Makes and starts a service, first stopping and releasing the running one if asked.
    void startService(bool replaceRunning);
    void applyAllowedPeer();
    std::shared_ptr<PreviewSoundPlayer> makePlayer(qint64 rate, qint64 channels, qint64 bits);

    ReceiverRoutes routes_;
    Options options_;
    QByteArray key_;
    QByteArray bindAddress_;
    IFPCallBack ifpCallBack{};
    airplay_raopservice_t* mServer = nullptr;
    int restarts_ = 0;
    QObject timerContext_;
    // This service's own number in the process: a block posted for a service that has gone does
    // not act for a later one made where it was.
    const quint64 serial_;

    // The preview-sound player and format, shared by the RTP threads.
    mutable std::mutex audioMutex_;
    std::shared_ptr<PreviewSoundPlayer> streamPlayer_;
    qint32 sampleRate_ = 0;
    qint32 bitsPerChannel_ = 0;
    qint32 channels_ = 0;
    std::atomic<qint32> micPacketCount_{0};
};
