#include "cast/VirtualOutputLifetime.h"

#include "cast/AudioOutputSwitching.h"
#include "platform/AudioDevices.h"
#include "platform/Log.h"

namespace {

// Any thread: the preparer runs where the cast's requests are made.
OptionalError installVirtualOutput(AudioDevices& devices, const QString& name) {
    auto err = VirtualAudioDevice::install(devices, name);
    if (err) QVLogWarn("virtual audio device {} is not available: {}", name, err->message);
    return err;
}

}  // namespace

VirtualOutputLifetime::VirtualOutputLifetime(quint16 pcmPort) : device_(kDoraZivuvDeviceName, pcmPort) {}

VirtualOutputLifetime::~VirtualOutputLifetime() { end(); }

void VirtualOutputLifetime::begin() {
    if (begun_) return;
    begun_ = true;
    // The sound first: removing the device while it is the default would leave the choice of the
    // next default to the sound server. The server takes the requests in the order asked.
    RestoreAudioOutputLeftBehindLater();
    AudioDevices::current().converse(
        [name = device_.name()](AudioDevices& devices) {
            QStringList names;
            if (!devices.deviceNames(names) && names.contains(name)) {
                if (auto err = devices.removeVirtualOutput(name))
                    QVLogWarn("virtual audio device {} left by an earlier run stays: {}", name, err->message);
                else
                    QVLogInfo("virtual audio device {} left by an earlier run removed", name);
            }
            installVirtualOutput(devices, name);
        },
        [] {});
    // A restart of the sound server takes the device and its forwarder with it, and leaves the
    // desktop on the new server's default: a cast that held the sound gets it back.
    device_.recoverAfterServerLoss(&AudioDevices::current(), [] { RetakeDefaultOutputForVirtualDevice(); });
    // A cast that finds the device gone (no sound server at start, or one that lost it) sets it
    // up again before switching to it, where its requests are made: the name alone goes there.
    SetVirtualOutputPreparer(
        [name = device_.name()](AudioDevices& devices) { return installVirtualOutput(devices, name); });
    SetVirtualOutputCarrier([this](bool isDefault) { carry(isDefault); });
}

void VirtualOutputLifetime::end() {
    if (!begun_) return;
    begun_ = false;
    ForgetPendingGiveBack();
    SetVirtualOutputPreparer({});
    SetVirtualOutputCarrier({});
    device_.stopForwarding();
    // After what begin() and the casts asked of the server: nothing of theirs comes after it.
    AudioDevices::current().converseAndWait([name = device_.name()](AudioDevices& devices) {
        if (auto err = VirtualAudioDevice::uninstall(devices, name))
            QVLogWarn("virtual audio device {} is not removed: {}", name, err->message);
    });
}

void VirtualOutputLifetime::carry(bool isDefault) {
    if (!isDefault) {
        device_.stopForwarding();
        return;
    }
    device_.startForwardingLater(AudioDevices::current());
}
