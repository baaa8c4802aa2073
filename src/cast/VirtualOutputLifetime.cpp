#include "cast/VirtualOutputLifetime.h"

#include "cast/AudioOutputSwitching.h"
#include "platform/AudioDevices.h"
#include "platform/Log.h"

VirtualOutputLifetime::VirtualOutputLifetime(quint16 pcmPort) : device_(kDoraZivuvDeviceName, pcmPort) {}

VirtualOutputLifetime::~VirtualOutputLifetime() { end(); }

void VirtualOutputLifetime::begin() {
    if (begun_) return;
    begun_ = true;
    // The sound first: removing the device while it is the default would leave the choice of the
    // next default to the sound server.
    RestoreAudioOutputLeftBehind();
    if (AudioDeviceExistsWithName(kDoraZivuvDeviceName) == 1) {
        if (auto err = device_.uninstall(AudioDevices::current()))
            QVLogWarn("virtual audio device {} left by an earlier run stays: {}", device_.name(), err->message);
    }
    prepare();
    // A cast that finds the device gone (no sound server at start, or one that lost it) sets it
    // up again before switching to it.
    SetVirtualOutputPreparer([this] { return prepare(); });
    SetVirtualOutputCarrier([this](bool isDefault) { carry(isDefault); });
}

void VirtualOutputLifetime::end() {
    if (!begun_) return;
    begun_ = false;
    ForgetPendingGiveBack();
    SetVirtualOutputPreparer({});
    SetVirtualOutputCarrier({});
    if (auto err = device_.uninstall(AudioDevices::current()))
        QVLogWarn("virtual audio device {} is not removed: {}", device_.name(), err->message);
}

bool VirtualOutputLifetime::prepare() {
    if (auto err = device_.install(AudioDevices::current())) {
        QVLogWarn("virtual audio device {} is not available: {}", device_.name(), err->message);
        return false;
    }
    // A restart of the sound server takes the device and its forwarder with it, and leaves the
    // desktop on the new server's default: a cast that held the sound gets it back.
    device_.recoverAfterServerLoss(&AudioDevices::current(), [] { RetakeDefaultOutputForVirtualDevice(); });
    return true;
}

void VirtualOutputLifetime::carry(bool isDefault) {
    if (!isDefault) {
        device_.stopForwarding();
        return;
    }
    if (auto err = device_.startForwarding()) QVLogWarn("audio forwarder did not start: {}", err->message);
}
