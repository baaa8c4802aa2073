#include "cast/AudioOutputSwitching.h"

#include "platform/AudioDevices.h"
#include "platform/FreshStart.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

std::function<bool(AudioDevices&)>& virtualOutputPreparer() {
    static std::function<bool(AudioDevices&)> prepare;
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

// Counts what was asked here that decides where the sound goes (a give-back, a cast taking the
// sound, a switch, the end of waiting): an answer of the server that comes after a later one was
// asked for does not act on what it found.
quint64& soundMovesAsked() {
    static quint64 asked = 0;
    return asked;
}

// Answers of the server asked for before a fresh start act on nothing after it.
quint64& freshStarts() {
    static quint64 starts = 0;
    return starts;
}

void resetSoundMoves() {
    pendingGiveBack().reset();
    ++soundMovesAsked();
    ++freshStarts();
}

[[maybe_unused]] const bool kSoundMovesFreshStart = FreshStart::registerReset(&resetSoundMoves);

// Runs work with the current devices as AudioDevices::converse does; answered then gets its
// result on the main thread, unless a fresh start came between.
template <class Result>
void converse(std::function<Result(AudioDevices&)> work, std::function<void(const Result&)> answered) {
    auto result = std::make_shared<Result>();
    const quint64 startsAtAsking = freshStarts();
    AudioDevices::current().converse([work = std::move(work), result](AudioDevices& d) { *result = work(d); },
                                     [answered = std::move(answered), result, startsAtAsking] {
                                         if (startsAtAsking == freshStarts()) answered(*result);
                                     });
}

// What follows a switch of the default output made here.
void switched(const QString& deviceId) {
    std::printf("cheers, set output device id success!!!\n");
    std::fflush(stdout);
    // Whoever holds the sound now, a give-back still waiting would take it from them.
    pendingGiveBack().reset();
    const bool toVirtual = deviceId == kDoraZivuvDeviceName;
    if (!toVirtual) forgetDeviceToRestore();
    if (virtualOutputCarrier()) virtualOutputCarrier()(toVirtual);
}

OptionalError switchDefaultOutput(const QString& deviceId) {
    ++soundMovesAsked();
    if (auto err = AudioDevices::current().setDefaultOutput(deviceId)) return err;
    switched(deviceId);
    return std::nullopt;
}

// The devices the sound may go back to, the first one listed taking it: keptAtStart, else the
// default the sound server came back with if it restarted during the cast.
QStringList giveBackCandidates(const QString& keptAtStart) {
    return {keptAtStart, defaults().stringForKey(kAudioDeviceOfRestartedServerKey)};
}

// The first candidate listed; the virtual device never.
QString deviceToGiveBack(const QStringList& candidates, const QStringList& names) {
    for (const QString& candidate : candidates) {
        if (candidate.isEmpty() || candidate == QLatin1String(kDoraZivuvDeviceName)) continue;
        if (names.contains(candidate)) return candidate;
    }
    return QString();
}

void warnNoDeviceToGiveBack(const QString& keptAtStart) {
    QVLogWarn("no output device to give the sound back to (the one of the start: '{}')", keptAtStart);
}

// One try of a give-back, on the devices' side.
struct GiveBackTry {
    OptionalError error;  // of the request that failed
    bool defaultRead = false;
    QString current;     // the default output, once read
    QString switchedTo;  // empty when the sound stayed where it was
    bool noDevice = false;
};

GiveBackTry giveBackOnce(AudioDevices& devices, const QStringList& candidates) {
    GiveBackTry t;
    if ((t.error = devices.defaultOutput(t.current))) return t;
    t.defaultRead = true;
    // Someone gave the sound back already (the quit path does): it stays where it is.
    if (t.current != QLatin1String(kDoraZivuvDeviceName)) return t;
    QStringList names;
    if ((t.error = devices.deviceNames(names))) return t;
    const QString deviceId = deviceToGiveBack(candidates, names);
    t.noDevice = deviceId.isEmpty();
    if (t.noDevice) return t;
    if ((t.error = devices.setDefaultOutput(deviceId))) return t;
    t.switchedTo = deviceId;
    return t;
}

// On the main thread, with a try's outcome.
void finishGiveBack(const QString& keptAtStart, quint64 asked, const GiveBackTry& t) {
    if (!t.switchedTo.isEmpty()) {
        switched(t.switchedTo);
        return;
    }
    if (t.noDevice) warnNoDeviceToGiveBack(keptAtStart);
    if (!t.error) return;
    if (!AudioDevices::current().isNoAnswer(*t.error)) {
        QVLogWarn("the sound is not given back from {}: {}", kDoraZivuvDeviceName, t.error->message);
        return;
    }
    // Something asked for since decides where the sound goes.
    if (asked != soundMovesAsked()) return;
    QVLogWarn("the sound server did not answer: the sound leaves {} once it does", kDoraZivuvDeviceName);
    pendingGiveBack() = AudioDevices::current().waitForAnswer([keptAtStart] { GiveBackDefaultOutputDevice(keptAtStart); });
}

// What a cast's take of the sound reads first.
struct TakeRead {
    QString current;  // the default output; empty when it could not be read
    bool virtualListed = false;
};

// On the devices' side: the virtual device is set up again first where it is missing.
TakeRead readBeforeTake(AudioDevices& devices, const std::function<bool(AudioDevices&)>& prepare) {
    TakeRead r;
    if (devices.defaultOutput(r.current)) r.current.clear();
    QStringList names;
    if (devices.deviceNames(names)) return r;
    r.virtualListed = names.contains(QLatin1String(kDoraZivuvDeviceName));
    if (!r.virtualListed && prepare && prepare(devices)) {
        QVLogInfo("the virtual output device {} was missing and is set up again", kDoraZivuvDeviceName);
        r.virtualListed = !devices.deviceNames(names) && names.contains(QLatin1String(kDoraZivuvDeviceName));
    }
    return r;
}

// A retake of the sound after a restart of the sound server, on the devices' side.
struct RetakeTry {
    TakeRead read;
    bool switched = false;
};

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

void SetVirtualOutputPreparer(std::function<bool(AudioDevices&)> prepare) { virtualOutputPreparer() = std::move(prepare); }

void SetVirtualOutputCarrier(std::function<void(bool)> carry) { virtualOutputCarrier() = std::move(carry); }

int SetDefaultOutputDeviceByName(const char* name) {
    QString id = GetAudioDeviceIdByName(name);
    if (id.isEmpty() && AudioDeviceNameEquals(QString::fromLatin1(kDoraZivuvDeviceName), name) &&
        virtualOutputPreparer() && virtualOutputPreparer()(AudioDevices::current())) {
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

void RetakeDefaultOutputForVirtualDevice(std::function<void(bool)> done) {
    const quint64 asked = ++soundMovesAsked();
    const std::function<bool(AudioDevices&)> prepare = virtualOutputPreparer();
    converse<RetakeTry>(
        [prepare](AudioDevices& devices) {
            RetakeTry t;
            t.read = readBeforeTake(devices, prepare);
            const QString dora = QString::fromLatin1(kDoraZivuvDeviceName);
            if (t.read.current != dora && t.read.virtualListed) t.switched = !devices.setDefaultOutput(dora);
            return t;
        },
        [done = std::move(done), asked](const RetakeTry& t) {
            // A Stop, a switch or a cast's take asked for since decides where the sound goes.
            if (asked != soundMovesAsked()) return;
            const QString& current = t.read.current;
            const bool there = current == QLatin1String(kDoraZivuvDeviceName);
            if (!there && !t.switched) {
                QVLogWarn("the sound stays on {} after the sound server came back", current);
                if (done) done(false);
                return;
            }
            if (there) {
                if (done) done(true);
                return;
            }
            // The device of the cast's start stays the one to restore (the new server's default
            // only where none was kept); the new server's default is where the sound goes if that
            // one is gone at the end.
            const QString keptAtStart = defaults().stringForKey(kAudioDeviceToRestoreKey);
            if (!keptAtStart.isEmpty()) keepDeviceToRestore(keptAtStart);
            else if (!current.isEmpty()) keepDeviceToRestore(current);
            if (!current.isEmpty()) keepDeviceOfRestartedServer(current);
            switched(QString::fromLatin1(kDoraZivuvDeviceName));
            QVLogInfo("the sound server came back: the sound goes to {} again, and after the cast to {} (else to {})",
                      kDoraZivuvDeviceName, keptAtStart, current);
            if (done) done(true);
        });
}

QString OutputDeviceToGiveBack(const QString& keptAtStart) {
    QStringList names;
    if (GetAudioDeviceList(&names, nullptr) != 0) return QString();
    return deviceToGiveBack(giveBackCandidates(keptAtStart), names);
}

int RestoreDefaultOutputDevice(const QString& keptAtStart) {
    ++soundMovesAsked();
    const QStringList candidates = giveBackCandidates(keptAtStart);
    OptionalError err;
    QString deviceId;
    // After what the casts asked of the server, so none of theirs lands after it.
    AudioDevices::current().converseAndWait([&](AudioDevices& devices) {
        QStringList names;
        if ((err = devices.deviceNames(names))) return;
        deviceId = deviceToGiveBack(candidates, names);
        if (!deviceId.isEmpty()) err = devices.setDefaultOutput(deviceId);
    });
    if (err) return err->code ? int(err->code) : -1;
    if (deviceId.isEmpty()) {
        warnNoDeviceToGiveBack(keptAtStart);
        return -1;
    }
    switched(deviceId);
    return 0;
}

QString GetDefaultOutputDeviceToGiveBackLater() {
    const QString current = GetDefaultOutputDevice();
    if (current != QLatin1String(kDoraZivuvDeviceName)) return current;
    return defaults().stringForKey(kAudioDeviceToRestoreKey);
}

void GiveBackDefaultOutputDevice(const QString& keptAtStart) {
    pendingGiveBack().reset();
    const quint64 asked = ++soundMovesAsked();
    const QStringList candidates = giveBackCandidates(keptAtStart);
    converse<GiveBackTry>([candidates](AudioDevices& devices) { return giveBackOnce(devices, candidates); },
                          [keptAtStart, asked](const GiveBackTry& t) { finishGiveBack(keptAtStart, asked, t); });
}

void ForgetPendingGiveBack() {
    pendingGiveBack().reset();
    ++soundMovesAsked();
}

void TakeSoundForCast(std::function<void(const QString&)> known, std::function<void(int)> taken) {
    // A give-back an earlier cast left waiting would take the sound from this one.
    pendingGiveBack().reset();
    const quint64 asked = ++soundMovesAsked();
    const QString keptEarlier = defaults().stringForKey(kAudioDeviceToRestoreKey);
    const std::function<bool(AudioDevices&)> prepare = virtualOutputPreparer();
    converse<TakeRead>(
        [prepare](AudioDevices& devices) { return readBeforeTake(devices, prepare); },
        [known = std::move(known), taken = std::move(taken), asked, keptEarlier](const TakeRead& r) {
            if (asked != soundMovesAsked()) return;
            // While the sound is still on the virtual device (an earlier give-back that has not
            // happened), it goes back where the earlier cast took it from.
            known(r.current != QLatin1String(kDoraZivuvDeviceName) ? r.current : keptEarlier);
            if (asked != soundMovesAsked()) return;
            if (!r.virtualListed) {
                std::printf("ulno, error! cant find output audio by name\n");
                std::fflush(stdout);
                taken(-1);
                return;
            }
            // Kept before the switch, to survive a crash during the cast.
            const bool kept = !r.current.isEmpty() && r.current != QLatin1String(kDoraZivuvDeviceName);
            if (kept) keepDeviceToRestore(r.current);
            converse<OptionalError>(
                [](AudioDevices& devices) { return devices.setDefaultOutput(QString::fromLatin1(kDoraZivuvDeviceName)); },
                [taken, kept, asked](const OptionalError& err) {
                    if (!err) {
                        // A Stop asked for while the switch was on its way gives the sound back
                        // after it: nothing may start carrying it, nor end that give-back's wait.
                        if (asked == soundMovesAsked()) switched(QString::fromLatin1(kDoraZivuvDeviceName));
                        taken(0);
                        return;
                    }
                    // What an earlier cast kept stays: its sound may still wait to be given back.
                    if (kept) forgetDeviceToRestore();
                    taken(err->code ? int(err->code) : -1);
                });
        });
}

namespace {

// On the main thread, with what the try found: as RestoreAudioOutputLeftBehind() tells.
bool finishLeftBehind(const QString& saved, const GiveBackTry& t) {
    if (!t.defaultRead) return false;  // try again next time
    // The user may have chosen another device meanwhile; that choice stands.
    if (t.current != QLatin1String(kDoraZivuvDeviceName)) {
        forgetDeviceToRestore();
        return false;
    }
    if (t.noDevice) {
        QVLogWarn("the sound was left on {}; the former output device {} is gone", t.current, saved);
        forgetDeviceToRestore();
        return false;
    }
    if (t.switchedTo.isEmpty()) {
        QVLogWarn("cannot give the sound back from {}: {}", t.current, t.error ? t.error->message : QString());
        return false;
    }
    switched(t.switchedTo);
    QVLogInfo("the sound was left on {} by an earlier run; given back to {}", t.current, t.switchedTo);
    return true;
}

// Whether an earlier run may have left the sound on the virtual device.
bool soundMayBeLeftBehind() {
    if (!defaults().stringForKey(kAudioDeviceToRestoreKey).isEmpty() ||
        !defaults().stringForKey(kAudioDeviceOfRestartedServerKey).isEmpty())
        return true;
    forgetDeviceToRestore();
    return false;
}

}  // namespace

bool RestoreAudioOutputLeftBehind() {
    if (!soundMayBeLeftBehind()) return false;
    const QString saved = defaults().stringForKey(kAudioDeviceToRestoreKey);
    return finishLeftBehind(saved, giveBackOnce(AudioDevices::current(), giveBackCandidates(saved)));
}

void RestoreAudioOutputLeftBehindLater() {
    if (!soundMayBeLeftBehind()) return;
    const QString saved = defaults().stringForKey(kAudioDeviceToRestoreKey);
    const QStringList candidates = giveBackCandidates(saved);
    converse<GiveBackTry>([candidates](AudioDevices& devices) { return giveBackOnce(devices, candidates); },
                          [saved](const GiveBackTry& t) { finishLeftBehind(saved, t); });
}
