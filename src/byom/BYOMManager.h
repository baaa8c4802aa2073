#pragma once

#include "byom/ByomController.h"
#include "platform/Error.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

class CastCamDrvInstaller;
class QObject;
struct ByomStopPump;

// The camera decoder as the manager drives it (BYOMCameraDecoder in the running application).
class ByomCameraFeed {
public:
    virtual ~ByomCameraFeed() = default;
    virtual void setupCamPack() = 0;
    virtual void teardownCamPack() = 0;
    // On the stream receiver's mirror thread; data is read during the call only.
    virtual void decodeFrameData(const uint8_t* data, int dataLen, int firstFrameFlag, const QString& ipAddr) = 0;
    // Whose camera payloads are taken; empty: nobody's. Any thread.
    virtual void setCurrentReceiverAddress(const QString& address) = 0;
};

// The microphone forwarder as the manager drives it (BYOMAudioManager in the running application).
class ByomMicrophoneFeed {
public:
    virtual ~ByomMicrophoneFeed() = default;
    // Main thread: the receiver's microphone is on / off.
    virtual OptionalError startMicrophone(const QString& receiverAddress) = 0;
    virtual void stopMicrophone() = 0;
    // On the stream receiver's RTP audio thread.
    virtual void reInitResampleHandle(qint64 type) = 0;
    virtual void sendAudioDataToDriver(const QByteArray& data, const QString& fromAddress) = 0;
};

class BYOMManagerOperator {
public:
    virtual ~BYOMManagerOperator() = default;
    // On the main thread; the record is the controller's and the same on every call.
    virtual void byomStatusChangedEvent(const ByomStateInfo* info) { (void)info; }
};

// What the manager is made of; the running application's unless a test gives others.
struct BYOMManagerParts {
    std::function<std::unique_ptr<CastCamDrvInstaller>()> makeInstaller;
    std::function<std::unique_ptr<ByomCameraFeed>()> makeCameraDecoder;
    std::function<std::unique_ptr<ByomMicrophoneFeed>()> makeAudioManager;
    // Null: the shared controller.
    ByomController* controller = nullptr;

    static BYOMManagerParts production();
};

// The receiver camera and microphone as this machine's virtual camera and microphone: the one
// facade the connected page and the stream receiver talk to. Made at the end of launch, when it
// installs the virtual-camera driver (where missing) and makes the camera decoder and the
// microphone forwarder.
//
// Threads: start, stop, open, close, quit, setupCam and the flags on the main thread (stopBYOM
// called elsewhere moves itself there); teardownCam on any thread; decodeCameraFrame on the
// mirror stream thread; resetResampleValue and sendAudioData on the RTP audio thread. The
// delegate is called on the main thread only.
class BYOMManager final : public ByomControllerOperator {
public:
    static constexpr int kCameraWidth = 1280;
    static constexpr int kCameraHeight = 720;
    static constexpr int kCameraFps = 30;
    static constexpr int kNewerMicrophoneRate = 44100;
    static constexpr int kOlderMicrophoneRate = 22050;

    // The process-wide manager, made on first use (on the main thread).
    static BYOMManager& getInstance();
    // The manager once getInstance made it, else null. Any thread.
    static BYOMManager* existingInstance();

    explicit BYOMManager(BYOMManagerParts parts);
    ~BYOMManager() override;  // out of line: the pump's type is the source file's
    BYOMManager(const BYOMManager&) = delete;
    BYOMManager& operator=(const BYOMManager&) = delete;

    void startBYOM(const QString& ip);
    void stopBYOM();
    void openBYOM(bool camera, bool microphone);
    void closeBYOM(bool camera, bool microphone);
    void quitBYOM();
    bool isBYOMCameraRuning() const;
    bool isBYOMMicrophoneRunning() const;
    void setupCam();
    void teardownCam();

    void decodeCameraFrame(const uint8_t* data, uint32_t dataLen, int8_t frameFlag, const QString& ipAddr);
    void resetResampleValue();
    void sendAudioData(const QByteArray& data, const QString& fromAddress = QString());

    void byomStateChangedAction(const ByomStateInfo* info) override;

    BYOMManagerOperator* delegate() const { return delegate_; }
    // Weak: the delegate clears itself before it goes.
    void setDelegate(BYOMManagerOperator* delegate) { delegate_ = delegate; }

    ByomController* byomController() const { return byomController_; }
    CastCamDrvInstaller* castCamDrvInstaller() const { return castCamDrvInstaller_.get(); }

private:
    ByomController* byomController_ = nullptr;  // none until the first start
    BYOMManagerOperator* delegate_ = nullptr;
    std::unique_ptr<CastCamDrvInstaller> castCamDrvInstaller_;
    std::unique_ptr<ByomCameraFeed> byomCameraDecoder_;
    std::unique_ptr<ByomMicrophoneFeed> byomAudioManager_;
    // The controller starts take (the shared one unless a test gave another), resolved at creation.
    ByomController* sharedController_ = nullptr;
    // The receiver of the running session (main thread).
    QString receiverAddress_;
    std::unique_ptr<QObject> context_;
    std::unique_ptr<ByomStopPump> stopPump_;
};
