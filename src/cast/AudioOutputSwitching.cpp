#include "cast/AudioOutputSwitching.h"

#include "platform/AudioDevices.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

#include <cstdio>
#include <cstring>

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

std::function<bool()>& virtualOutputPreparer() {
    static std::function<bool()> prepare;
    return prepare;
}

std::function<void(bool)>& virtualOutputCarrier() {
    static std::function<void(bool)> carry;
    return carry;
}

void keepDeviceToRestore(const QString& deviceId) {
    defaults().setString(kAudioDeviceToRestoreKey, deviceId);
    defaults().synchronize();  // must survive a crash
}

void keepDeviceOfRestartedServer(const QString& deviceId) {
    defaults().setString(kAudioDeviceOfRestartedServerKey, deviceId);
    defaults().synchronize();
}

void forgetDeviceToRestore() {
    if (!defaults().objectForKey(kAudioDeviceToRestoreKey).isValid() &&
        !defaults().objectForKey(kAudioDeviceOfRestartedServerKey).isValid())
        return;
    defaults().removeObject(kAudioDeviceToRestoreKey);
    defaults().removeObject(kAudioDeviceOfRestartedServerKey);
    defaults().synchronize();
}

// A give-back the sound server did not answer, waiting for it to answer.
std::unique_ptr<AudioServerWait>& pendingGiveBack() {
    static std::unique_ptr<AudioServerWait> wait;
    return wait;
}

OptionalError switchDefaultOutput(const QString& deviceId) {
    if (auto err = AudioDevices::current().setDefaultOutput(deviceId)) return err;
    std::printf("cheers, set output device id success!!!\n");
    std::fflush(stdout);
    // Whoever holds the sound now, a give-back still waiting would take it from them.
    pendingGiveBack().reset();
    const bool toVirtual = deviceId == kDoraZivuvDeviceName;
    if (!toVirtual) forgetDeviceToRestore();
    if (virtualOutputCarrier()) virtualOutputCarrier()(toVirtual);
    return std::nullopt;
}

// keptAtStart while it is listed, else the default the sound server came back with if it
// restarted during the cast; the virtual device never.
QString deviceToGiveBack(const QString& keptAtStart, const QStringList& names) {
    for (const QString& candidate : {keptAtStart, defaults().stringForKey(kAudioDeviceOfRestartedServerKey)}) {
        if (candidate.isEmpty() || candidate == QLatin1String(kDoraZivuvDeviceName)) continue;
        if (names.contains(candidate)) return candidate;
    }
    return QString();
}

// Gives the sound to deviceToGiveBack(); found tells whether there was one.
OptionalError switchToDeviceToGiveBack(const QString& keptAtStart, bool& found) {
    QStringList names;
    if (auto err = AudioDevices::current().deviceNames(names)) return err;
    const QString deviceId = deviceToGiveBack(keptAtStart, names);
    found = !deviceId.isEmpty();
    if (!found) {
        QVLogWarn("no output device to give the sound back to (the one of the start: '{}')", keptAtStart);
        return std::nullopt;
    }
    return switchDefaultOutput(deviceId);
}

// One try; the error of the request that failed.
OptionalError giveBackOnce(const QString& keptAtStart) {
    QString current;
    if (auto err = AudioDevices::current().defaultOutput(current)) return err;
    // Someone gave the sound back already (the quit path does): it stays where it is.
    if (current != QLatin1String(kDoraZivuvDeviceName)) return std::nullopt;
    bool found = false;
    return switchToDeviceToGiveBack(keptAtStart, found);
}

}  // namespace

int GetAudioDeviceList(QStringList* deviceIds, quint32* count) {
    QStringList names;
    if (auto err = AudioDevices::current().deviceNames(names)) {
        std::fprintf(stderr, "AudioObjectGetPropertyData (kAudioHardwarePropertyDevices) failed: %i\n", int(err->code));
        return err->code ? int(err->code) : -1;
    }
    if (deviceIds) *deviceIds = names;
    if (count) *count = quint32(names.size());
    return 0;
}

int AudioDeviceNameEquals(const QString& deviceName, const char* name) {
    if (!name) return 0;
    return deviceName.toUtf8() == QByteArray(name) ? 1 : 0;
}

int AudioDeviceExistsWithName(const char* name) {
    QStringList ids;
    quint32 count = 0;
    if (GetAudioDeviceList(&ids, &count) != 0 || count == 0) return 0;
    for (const QString& id : ids) {
        if (AudioDeviceNameEquals(id, name)) return 1;
    }
    return 0;
}

// The messages below are whole lines: the log's lines on standard error follow them in the same
// terminal or journal.
QString GetAudioDeviceIdByName(const char* name) {
    QStringList ids;
    if (GetAudioDeviceList(&ids, nullptr) != 0) {
        std::fprintf(stderr, "Error to get device list in get ot device id from name\n");
        ids.clear();
    }
    for (const QString& id : ids) {
        if (AudioDeviceNameEquals(id, name)) return id;
    }
    std::printf("ulno, error! cant find output audio by name\n");
    std::fflush(stdout);
    return QString("");
}

QString GetDefaultOutputDevice() {
    QString id;
    if (AudioDevices::current().defaultOutput(id)) return QString("");
    std::printf("current output device get property no error\n");
    std::fflush(stdout);
    return id;
}

int SetDefaultOutputDevice(const QString& deviceId) {
    if (auto err = switchDefaultOutput(deviceId)) return err->code ? int(err->code) : -1;
    return 0;
}

void SetVirtualOutputPreparer(std::function<bool()> prepare) { virtualOutputPreparer() = std::move(prepare); }

void SetVirtualOutputCarrier(std::function<void(bool)> carry) { virtualOutputCarrier() = std::move(carry); }

int SetDefaultOutputDeviceByName(const char* name) {
    QString id = GetAudioDeviceIdByName(name);
    if (id.isEmpty() && AudioDeviceNameEquals(QString::fromLatin1(kDoraZivuvDeviceName), name) &&
        virtualOutputPreparer() && virtualOutputPreparer()()) {
        QVLogInfo("the virtual output device {} was missing and is set up again", kDoraZivuvDeviceName);
        id = GetAudioDeviceIdByName(name);
    }
    // No device of that name: the default stays as it is (there is no device "0" to set).
    if (id.isEmpty()) return -1;
    bool kept = false;
    if (id == kDoraZivuvDeviceName) {
        const QString current = GetDefaultOutputDevice();
        kept = !current.isEmpty() && current != id;
        if (kept) keepDeviceToRestore(current);
    }
    const int status = SetDefaultOutputDevice(id);
    // What an earlier cast kept stays: its sound may still wait to be given back.
    if (status != 0 && kept) forgetDeviceToRestore();
    return status;
}

void StopCarryingVirtualOutput() {
    if (virtualOutputCarrier()) virtualOutputCarrier()(false);
}

bool RetakeDefaultOutputForVirtualDevice() {
    const QString current = GetDefaultOutputDevice();
    if (current == QLatin1String(kDoraZivuvDeviceName)) return true;
    const QString keptAtStart = defaults().stringForKey(kAudioDeviceToRestoreKey);
    if (SetDefaultOutputDeviceByName(kDoraZivuvDeviceName) != 0) {
        QVLogWarn("the sound stays on {} after the sound server came back", current);
        return false;
    }
    // The switch kept the new server's default to restore; the device of the cast's start stays
    // that one, and the new server's default is where the sound goes if it is gone at the end.
    if (!keptAtStart.isEmpty()) keepDeviceToRestore(keptAtStart);
    if (!current.isEmpty()) keepDeviceOfRestartedServer(current);
    QVLogInfo("the sound server came back: the sound goes to {} again, and after the cast to {} (else to {})",
              kDoraZivuvDeviceName, keptAtStart, current);
    return true;
}

QString OutputDeviceToGiveBack(const QString& keptAtStart) {
    QStringList names;
    if (GetAudioDeviceList(&names, nullptr) != 0) return QString();
    return deviceToGiveBack(keptAtStart, names);
}

int RestoreDefaultOutputDevice(const QString& keptAtStart) {
    bool found = false;
    if (auto err = switchToDeviceToGiveBack(keptAtStart, found)) return err->code ? int(err->code) : -1;
    return found ? 0 : -1;
}

QString GetDefaultOutputDeviceToGiveBackLater() {
    const QString current = GetDefaultOutputDevice();
    if (current != QLatin1String(kDoraZivuvDeviceName)) return current;
    return defaults().stringForKey(kAudioDeviceToRestoreKey);
}

void GiveBackDefaultOutputDevice(const QString& keptAtStart) {
    pendingGiveBack().reset();
    const OptionalError err = giveBackOnce(keptAtStart);
    if (!err) return;
    if (!AudioDevices::current().isNoAnswer(*err)) {
        QVLogWarn("the sound is not given back from {}: {}", kDoraZivuvDeviceName, err->message);
        return;
    }
    QVLogWarn("the sound server did not answer: the sound leaves {} once it does", kDoraZivuvDeviceName);
    pendingGiveBack() = AudioDevices::current().waitForAnswer([keptAtStart] { GiveBackDefaultOutputDevice(keptAtStart); });
}

void ForgetPendingGiveBack() { pendingGiveBack().reset(); }

bool RestoreAudioOutputLeftBehind() {
    const QString saved = defaults().stringForKey(kAudioDeviceToRestoreKey);
    if (saved.isEmpty() && defaults().stringForKey(kAudioDeviceOfRestartedServerKey).isEmpty()) {
        forgetDeviceToRestore();
        return false;
    }
    // The user may have chosen another device meanwhile; that choice stands.
    QString current;
    if (AudioDevices::current().defaultOutput(current)) return false;  // try again next time
    if (current != kDoraZivuvDeviceName) {
        forgetDeviceToRestore();
        return false;
    }
    const QString deviceId = OutputDeviceToGiveBack(saved);
    if (deviceId.isEmpty()) {
        QVLogWarn("the sound was left on {}; the former output device {} is gone", current, saved);
        forgetDeviceToRestore();
        return false;
    }
    if (SetDefaultOutputDevice(deviceId) != 0) {
        QVLogWarn("cannot give the sound back to {}", deviceId);
        return false;
    }
    QVLogInfo("the sound was left on {} by an earlier run; given back to {}", current, deviceId);
    return true;
}
