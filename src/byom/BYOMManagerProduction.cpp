// The running application's camera manager parts: the v4l2loopback driver check, the camera
// decoder and the microphone forwarder.
#include "byom/BYOMManager.h"

#include "byom/BYOMAudioManager.h"
#include "byom/BYOMCameraDecoder.h"
#include "byom/CastCamExInstaller.h"
#include "core/DataManage.h"
#include "platform/VirtualCamera.h"

namespace {

// Holds the decoder by value, so it lives exactly as long as the feed, and passes calls on
// unchanged in the caller's thread.
class CameraDecoderFeed final : public ByomCameraFeed {
public:
    void setupCamPack() override { d_.setupCamPack(); }
    void teardownCamPack() override { d_.teardownCamPack(); }
    void decodeFrameData(const uint8_t* data, int dataLen, int firstFrameFlag, const QString& ipAddr) override {
        d_.decodeFrameData(data, dataLen, firstFrameFlag, ipAddr);
    }
    void setCurrentReceiverAddress(const QString& address) override { d_.setCurrentReceiverAddress(address); }

private:
    BYOMCameraDecoder d_;
};

class AudioManagerFeed final : public ByomMicrophoneFeed {
public:
    OptionalError startMicrophone(const QString& receiverAddress) override {
        // The virtual microphone is named for the receiver the user sees.
        const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
        // Without a connected device the name is an empty string and the start is still attempted.
        return a_.startMicrophone(receiverAddress, device ? device->mDevicename : QString());
    }
    void stopMicrophone() override { a_.stopMicrophone(); }
    void reInitResampleHandle(qint64 type) override { a_.reInitResampleHandle(type); }
    void sendAudioDataToDriver(const QByteArray& data, const QString& fromAddress) override {
        // The default argument of BYOMManager::sendAudioData is an empty address; it selects the
        // overload that takes no sender.
        if (fromAddress.isEmpty()) a_.sendAudioDataToDriver(data);
        else a_.sendAudioDataToDriver(data, fromAddress);
    }

private:
    BYOMAudioManager a_;
};

// The lookup goes by label, so a capture device under a different label counts as absent.
bool cameraDevicePresent() {
    return VirtualCameraSystem::current().captureDeviceWithName(QString::fromLatin1(kVirtualCameraLabel)).has_value();
}

}  // namespace

// Returns recipes only: nothing is built until the BYOMManager constructor runs them, installer
// first. The controller field stays null, which makes that constructor take
// ByomController::getInstance().
BYOMManagerParts BYOMManagerParts::production() {
    BYOMManagerParts p;
    p.makeInstaller = [] { return std::make_unique<CastCamExInstaller>(CastCamExInstaller::systemProbe(&cameraDevicePresent)); };
    p.makeCameraDecoder = [] { return std::make_unique<CameraDecoderFeed>(); };
    p.makeAudioManager = [] { return std::make_unique<AudioManagerFeed>(); };
    return p;
}
