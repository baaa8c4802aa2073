/*
 * Joins a receiver's camera and microphone to the local virtual devices. startBYOM registers this
 * object as the controller's delegate and opens the channel; openBYOM and closeBYOM then send
 * device commands, while stream data enters through decodeCameraFrame and sendAudioData and goes
 * straight to the feeds. State changes come back from the controller through
 * byomStateChangedAction and go on to the delegate. Open, close and quit do nothing before the
 * first start, and a missing installer, decoder or forwarder is skipped.
 */
#include "byom/BYOMManager.h"

#include "byom/CastCamDrvInstaller.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"

#include <QObject>
#include <atomic>

namespace {

std::atomic<BYOMManager*> g_instance{nullptr};

}  // namespace

// Runs a stop asked for off the main thread there. A member function, not a closure: nothing
// crosses threads but the wake-up.
struct ByomStopPump : QObject {
    explicit ByomStopPump(BYOMManager* owner) : owner_(owner) {}
    void stop() { owner_->stopBYOM(); }
    BYOMManager* owner_;
};

BYOMManager& BYOMManager::getInstance() {
    static BYOMManager instance(BYOMManagerParts::production());
    g_instance.store(&instance);
    return instance;
}

BYOMManager* BYOMManager::existingInstance() { return g_instance.load(); }

BYOMManager::BYOMManager(BYOMManagerParts parts)
    : sharedController_(parts.controller ? parts.controller : &ByomController::getInstance()),
      context_(std::make_unique<QObject>()), stopPump_(std::make_unique<ByomStopPump>(this)) {
    // An empty factory leaves its part null, which the other methods check for before each use.
    if (parts.makeInstaller) castCamDrvInstaller_ = parts.makeInstaller();
    if (castCamDrvInstaller_) castCamDrvInstaller_->installCamDrv();
    if (parts.makeCameraDecoder) byomCameraDecoder_ = parts.makeCameraDecoder();
    if (parts.makeAudioManager) byomAudioManager_ = parts.makeAudioManager();
}

BYOMManager::~BYOMManager() {
    // Another object may have become the controller's delegate since; only our own registration is
    // removed.
    if (byomController_ && byomController_->delegate() == this) byomController_->setDelegate(nullptr);
    BYOMManager* self = this;
    // Clears the pointer only if it names this object, so a manager constructed directly leaves
    // the shared one's entry alone.
    g_instance.compare_exchange_strong(self, nullptr);
}

void BYOMManager::startBYOM(const QString& ip) {
    stopBYOM();
    byomController_ = sharedController_;
    // Delegate and addresses are set before init, so they are in place for the first report and
    // the first frame.
    byomController_->setDelegate(this);
    receiverAddress_ = ip;
    if (byomCameraDecoder_) byomCameraDecoder_->setCurrentReceiverAddress(ip);
    byomController_->init(ip);
}

void BYOMManager::stopBYOM() {
    // The disconnect stops from a worker; the controller is the main thread's alone.
    if (!isMainThread()) {
        // The pump lives on the thread that made the manager, so the queued call runs there; it is
        // dropped if the pump is destroyed first.
        QMetaObject::invokeMethod(stopPump_.get(), &ByomStopPump::stop, Qt::QueuedConnection);
        return;
    }
    if (!byomController_) return;
    // Detached before unInit, so nothing the shutdown reports reaches this object. The controller
    // pointer stays set, and a second stop simply finds no clients.
    byomController_->setDelegate(nullptr);
    byomController_->unInit();
    if (byomAudioManager_) byomAudioManager_->stopMicrophone();
    if (byomCameraDecoder_) byomCameraDecoder_->setCurrentReceiverAddress(QString());
    receiverAddress_.clear();
}

void BYOMManager::openBYOM(bool camera, bool microphone) {
    if (!byomController_) return;
    if (camera && !isBYOMCameraRuning()) byomController_->startCamera(kCameraWidth, kCameraHeight, kCameraFps);
    if (!microphone) return;
    if (!isBYOMMicrophoneRunning()) {
        // The rate follows the channel: type 2 asks for 22050, type 1 for 44100. After a stop the
        // type is -1, so this logs and returns before the virtual microphone is started.
        const qint64 type = byomController_->getControlType();
        if (type == 2) {
            byomController_->startMicphone(kOlderMicrophoneRate, 1);
        } else if (type == 1) {
            byomController_->startMicphone(kNewerMicrophoneRate, 1);
        } else {
            QVLogInfo("ControlType error:{}", type);
            return;
        }
    }
    if (byomAudioManager_) {
        if (auto err = byomAudioManager_->startMicrophone(receiverAddress_))
            QVLogWarn("virtual microphone not available: {}", err->message);
    }
}

void BYOMManager::closeBYOM(bool camera, bool microphone) {
    if (!byomController_) return;
    if (camera && isBYOMCameraRuning()) byomController_->stopCamera();
    if (!microphone) return;
    if (isBYOMMicrophoneRunning()) byomController_->stopMicphone();
    if (byomAudioManager_) byomAudioManager_->stopMicrophone();
}

void BYOMManager::quitBYOM() {
    if (byomController_) byomController_->quitByom();
}

bool BYOMManager::isBYOMCameraRuning() const { return byomController_ && byomController_->getIsCameraRunning(); }

bool BYOMManager::isBYOMMicrophoneRunning() const {
    return byomController_ && byomController_->getIsMicPhoneRuning();
}

void BYOMManager::setupCam() {
    if (castCamDrvInstaller_ && castCamDrvInstaller_->isCamDrvInstalled() && byomCameraDecoder_)
        byomCameraDecoder_->setupCamPack();
}

void BYOMManager::teardownCam() {
    if (byomCameraDecoder_) byomCameraDecoder_->teardownCamPack();
}

void BYOMManager::decodeCameraFrame(const uint8_t* data, uint32_t dataLen, int8_t frameFlag, const QString& ipAddr) {
    if (byomCameraDecoder_) byomCameraDecoder_->decodeFrameData(data, int(dataLen), frameFlag, ipAddr);
}

void BYOMManager::resetResampleValue() {
    // Reads sharedController_, which is fixed at construction, because byomController_ is written
    // by the main thread while this runs on the audio thread; the type itself is atomic.
    const qint64 type = sharedController_->getControlType();
    QVLogInfo("Enter reset resample value:{}", type);
    if (type < 1 || type > 2) {
        QVLogInfo("Reset resample value cause type error:{}", type);
        return;
    }
    if (byomAudioManager_) byomAudioManager_->reInitResampleHandle(type);
}

void BYOMManager::sendAudioData(const QByteArray& data, const QString& fromAddress) {
    if (byomAudioManager_) byomAudioManager_->sendAudioDataToDriver(data, fromAddress);
}

void BYOMManager::byomStateChangedAction(const ByomStateInfo* info) {
    // Later than the report: a start or stop made from the delegate never runs inside the controller.
    QMetaObject::invokeMethod(
        context_.get(),
        [this, info] {
            // The record is read when this runs, not when it was queued: if two reports are
            // handled before it, both calls show the second one's values.
            if (delegate_) delegate_->byomStatusChangedEvent(info);
        },
        Qt::QueuedConnection);
}
