#include "cast/AudioOutputSwitching.h"

#include "platform/AudioDevices.h"
#include "platform/FreshStart.h"
#include "platform/LatestAsk.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

std::function<OptionalError(AudioDevices&)>& virtualOutputPreparer() {
    static std::function<OptionalError(AudioDevices&)> prepare;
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

// A move of the sound that the sound server did not answer, waiting for it to answer.
std::unique_ptr<AudioServerWait>& serverWait() {
    static std::unique_ptr<AudioServerWait> wait;
    return wait;
}

// What was asked here that decides where the sound goes (a give-back, a cast taking the sound, a
// switch): an answer of the server to a move that a later one replaced does not act on what it
// found. A fresh start replaces them all.
LatestAsk& soundMoves() {
    static LatestAsk moves;
    return moves;
}

LatestAsk::Ticket newMove() {
    serverWait().reset();
    return soundMoves().ask();
}

void resetSoundMoves() {
    serverWait().reset();
    soundMoves().drop();
}

[[maybe_unused]] const bool kSoundMovesFreshStart = FreshStart::registerReset(&resetSoundMoves);

// How a move's conversations run: answered later on the main thread, or before returning (the
// synchronous calls, which never wait for a server that does not answer).
enum class Answered { Later, Now };

// Runs work with the current devices; answered then gets its result on the main thread.
template <class Result>
void converse(Answered when, std::function<Result(AudioDevices&)> work, std::function<void(const Result&)> answered) {
    auto result = std::make_shared<Result>();
    if (when == Answered::Now) {
        AudioDevices::current().converseAndWait([&](AudioDevices& d) { *result = work(d); });
        answered(*result);
        return;
    }
    AudioDevices::current().converse([work = std::move(work), result](AudioDevices& d) { *result = work(d); },
                                     [answered = std::move(answered), result] { answered(*result); });
}

// A server that did not answer in time, or refused the connection, is waited for once: the move
// is asked again when it answers, unless a later move dropped the wait. False when err is an
// answer (or the caller does not wait).
bool askAgainOnceAnswered(Answered when, const Error& err, const QString& what, std::function<void()> again) {
    if (when == Answered::Now || !AudioDevices::current().isNoAnswer(err)) return false;
    QVLogWarn("the sound server did not answer ({}): {} once it does", err.message, what);
    serverWait() = AudioDevices::current().waitForAnswer(std::move(again));
    return true;
}

// What follows a switch of the default output made here.
void switched(const QString& deviceId) {
    std::printf("cheers, set output device id success!!!\n");
    std::fflush(stdout);
    const bool toVirtual = deviceId == kDoraZivuvDeviceName;
    if (!toVirtual) forgetDeviceToRestore();
    if (virtualOutputCarrier()) virtualOutputCarrier()(toVirtual);
}

OptionalError switchDefaultOutput(const QString& deviceId) {
    newMove();
    if (auto err = AudioDevices::current().setDefaultOutput(deviceId)) return err;
    switched(deviceId);
    return std::nullopt;
}

int statusOf(const OptionalError& err) { return !err ? 0 : err->code ? int(err->code) : -1; }

// The devices the sound may go back to, the first one listed taking it: keptAtStart, else the
// device kept when the sound was taken (the crash record: a give-back asked before the take's
// answer came has no keptAtStart), else the default the sound server came back with if it
// restarted during the cast.
QStringList giveBackCandidates(const QString& keptAtStart) {
    return {keptAtStart, defaults().stringForKey(kAudioDeviceToRestoreKey),
            defaults().stringForKey(kAudioDeviceOfRestartedServerKey)};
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

void giveBack(const QString& keptAtStart, const LatestAsk::Ticket& move);

// On the main thread, with a try's outcome.
void finishGiveBack(const QString& keptAtStart, const LatestAsk::Ticket& move, const GiveBackTry& t) {
    if (!t.switchedTo.isEmpty()) {
        switched(t.switchedTo);
        return;
    }
    if (t.noDevice) warnNoDeviceToGiveBack(keptAtStart);
    // Something asked for since decides where the sound goes.
    if (!move.current()) return;
    // The sound is not on the virtual device (its switch never landed): nothing is left to restore.
    if (t.defaultRead && t.current != QLatin1String(kDoraZivuvDeviceName)) forgetDeviceToRestore();
    if (!t.error) return;
    const QString leaves = QStringLiteral("the sound leaves %1").arg(QLatin1String(kDoraZivuvDeviceName));
    if (askAgainOnceAnswered(Answered::Later, *t.error, leaves, [keptAtStart, move] { giveBack(keptAtStart, move); }))
        return;
    QVLogWarn("the sound is not given back from {}: {}", kDoraZivuvDeviceName, t.error->message);
}

void giveBack(const QString& keptAtStart, const LatestAsk::Ticket& move) {
    const QStringList candidates = giveBackCandidates(keptAtStart);
    converse<GiveBackTry>(Answered::Later,
                          [candidates](AudioDevices& devices) { return giveBackOnce(devices, candidates); },
                          [keptAtStart, move](const GiveBackTry& t) { finishGiveBack(keptAtStart, move, t); });
}

// What a take of the sound reads first.
struct TakeRead {
    OptionalError error;  // no answer is not "not listed"
    QString current;      // the default output
    bool virtualListed = false;
};

// On the devices' side: the virtual device is set up again first where it is missing.
TakeRead readBeforeTake(AudioDevices& devices, const std::function<OptionalError(AudioDevices&)>& prepare) {
    TakeRead r;
    if ((r.error = devices.defaultOutput(r.current))) return r;
    QStringList names;
    if ((r.error = devices.deviceNames(names))) return r;
    r.virtualListed = names.contains(QLatin1String(kDoraZivuvDeviceName));
    if (r.virtualListed || !prepare) return r;
    if (const OptionalError err = prepare(devices)) {
        // A server that did not answer the set-up is asked again; one that refused it has no device.
        if (devices.isNoAnswer(*err)) r.error = err;
        return r;
    }
    QVLogInfo("the virtual output device {} was missing and is set up again", kDoraZivuvDeviceName);
    if ((r.error = devices.deviceNames(names))) return r;
    r.virtualListed = names.contains(QLatin1String(kDoraZivuvDeviceName));
    return r;
}

// A cast's take of the sound: the user's device is read and kept, then the sound switched.
struct Take {
    LatestAsk::Ticket move;
    Answered when;
    std::function<void(const QString&)> known;
    std::function<void(int)> taken;
};

void take(const std::shared_ptr<Take>& t);

void switchForTake(const std::shared_ptr<Take>& t, bool kept) {
    converse<OptionalError>(
        t->when,
        [](AudioDevices& devices) { return devices.setDefaultOutput(QString::fromLatin1(kDoraZivuvDeviceName)); },
        [t, kept](const OptionalError& err) {
            // A Stop asked for while the switch was on its way gives the sound back after it:
            // nothing may start carrying it, nor end that give-back's wait.
            if (!t->move.current()) return;
            if (!err) {
                switched(QString::fromLatin1(kDoraZivuvDeviceName));
                t->taken(0);
                return;
            }
            // The device kept stays: the switch may have landed unanswered.
            if (askAgainOnceAnswered(t->when, *err, QStringLiteral("the sound is taken"), [t] { take(t); })) return;
            // What an earlier cast kept stays: its sound may still wait to be given back.
            if (kept) forgetDeviceToRestore();
            t->taken(statusOf(err));
        });
}

void take(const std::shared_ptr<Take>& t) {
    const std::function<OptionalError(AudioDevices&)> prepare = virtualOutputPreparer();
    converse<TakeRead>(
        t->when, [prepare](AudioDevices& devices) { return readBeforeTake(devices, prepare); },
        [t](const TakeRead& r) {
            if (!t->move.current()) return;
            if (r.error) {
                if (askAgainOnceAnswered(t->when, *r.error, QStringLiteral("the sound is taken"), [t] { take(t); })) return;
                t->taken(statusOf(r.error));
                return;
            }
            const QString dora = QString::fromLatin1(kDoraZivuvDeviceName);
            // While the sound is still on the virtual device (an earlier give-back that has not
            // happened, or this take's switch that landed unanswered), it goes back where it
            // was taken from.
            if (t->known) t->known(r.current != dora ? r.current : defaults().stringForKey(kAudioDeviceToRestoreKey));
            if (!t->move.current()) return;
            if (!r.virtualListed) {
                std::printf("ulno, error! cant find output audio by name\n");
                std::fflush(stdout);
                t->taken(-1);
                return;
            }
            // Kept before the switch, to survive a crash during the cast.
            const bool kept = !r.current.isEmpty() && r.current != dora;
            if (kept) keepDeviceToRestore(r.current);
            switchForTake(t, kept);
        });
}

// A retake of the sound after a restart of the sound server, on the devices' side.
struct RetakeTry {
    TakeRead read;
    OptionalError switchError;
    bool switched = false;
};

void retake(const LatestAsk::Ticket& move, std::function<void(bool)> done);

void finishRetake(const LatestAsk::Ticket& move, const std::function<void(bool)>& done, const RetakeTry& t) {
    // A Stop, a switch or a cast's take asked for since decides where the sound goes.
    if (!move.current()) return;
    const OptionalError& err = t.read.error ? t.read.error : t.switchError;
    if (err && askAgainOnceAnswered(Answered::Later, *err, QStringLiteral("the sound is taken again"),
                                    [move, done] { retake(move, done); }))
        return;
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
    // The device of the cast's start stays the one to restore (the new server's default only
    // where none was kept); the new server's default is where the sound goes if that one is
    // gone at the end.
    const QString keptAtStart = defaults().stringForKey(kAudioDeviceToRestoreKey);
    if (!keptAtStart.isEmpty()) keepDeviceToRestore(keptAtStart);
    else if (!current.isEmpty()) keepDeviceToRestore(current);
    if (!current.isEmpty()) keepDeviceOfRestartedServer(current);
    switched(QString::fromLatin1(kDoraZivuvDeviceName));
    QVLogInfo("the sound server came back: the sound goes to {} again, and after the cast to {} (else to {})",
              kDoraZivuvDeviceName, keptAtStart, current);
    if (done) done(true);
}

void retake(const LatestAsk::Ticket& move, std::function<void(bool)> done) {
    const std::function<OptionalError(AudioDevices&)> prepare = virtualOutputPreparer();
    converse<RetakeTry>(
        Answered::Later,
        [prepare](AudioDevices& devices) {
            RetakeTry t;
            t.read = readBeforeTake(devices, prepare);
            const QString dora = QString::fromLatin1(kDoraZivuvDeviceName);
            if (t.read.error || t.read.current == dora || !t.read.virtualListed) return t;
            t.switchError = devices.setDefaultOutput(dora);
            t.switched = !t.switchError;
            return t;
        },
        [move, done = std::move(done)](const RetakeTry& t) { finishRetake(move, done, t); });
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

int SetDefaultOutputDevice(const QString& deviceId) { return statusOf(switchDefaultOutput(deviceId)); }

void SetVirtualOutputPreparer(std::function<OptionalError(AudioDevices&)> prepare) { virtualOutputPreparer() = std::move(prepare); }

void SetVirtualOutputCarrier(std::function<void(bool)> carry) { virtualOutputCarrier() = std::move(carry); }

int SetDefaultOutputDeviceByName(const char* name) {
    if (AudioDeviceNameEquals(QString::fromLatin1(kDoraZivuvDeviceName), name)) {
        int status = -1;
        take(std::make_shared<Take>(Take{newMove(), Answered::Now, {}, [&status](int s) { status = s; }}));
        return status;
    }
    const QString id = GetAudioDeviceIdByName(name);
    // No device of that name: the default stays as it is (there is no device "0" to set).
    if (id.isEmpty()) return -1;
    return SetDefaultOutputDevice(id);
}

void StopCarryingVirtualOutput() {
    if (virtualOutputCarrier()) virtualOutputCarrier()(false);
}

void RetakeDefaultOutputForVirtualDevice(std::function<void(bool)> done) { retake(newMove(), std::move(done)); }

int RestoreDefaultOutputDevice(const QString& keptAtStart) {
    newMove();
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
    if (err) return statusOf(err);
    if (deviceId.isEmpty()) {
        warnNoDeviceToGiveBack(keptAtStart);
        return -1;
    }
    switched(deviceId);
    return 0;
}

void GiveBackDefaultOutputDevice(const QString& keptAtStart) { giveBack(keptAtStart, newMove()); }

void ForgetPendingGiveBack() { newMove(); }

void TakeSoundForCast(std::function<void(const QString&)> known, std::function<void(int)> taken) {
    // A move an earlier cast left waiting would take the sound from this one: the new move drops it.
    take(std::make_shared<Take>(Take{newMove(), Answered::Later, std::move(known), std::move(taken)}));
}

namespace {

// On the main thread, with what the try found.
void finishLeftBehind(const QString& saved, const GiveBackTry& t) {
    if (!t.defaultRead) return;  // try again next time
    // The user may have chosen another device meanwhile; that choice stands.
    if (t.current != QLatin1String(kDoraZivuvDeviceName)) {
        forgetDeviceToRestore();
        return;
    }
    if (t.noDevice) {
        QVLogWarn("the sound was left on {}; the former output device {} is gone", t.current, saved);
        forgetDeviceToRestore();
        return;
    }
    if (t.switchedTo.isEmpty()) {
        QVLogWarn("cannot give the sound back from {}: {}", t.current, t.error ? t.error->message : QString());
        return;
    }
    switched(t.switchedTo);
    QVLogInfo("the sound was left on {} by an earlier run; given back to {}", t.current, t.switchedTo);
}

}  // namespace

void RestoreAudioOutputLeftBehindLater() {
    if (defaults().stringForKey(kAudioDeviceToRestoreKey).isEmpty() &&
        defaults().stringForKey(kAudioDeviceOfRestartedServerKey).isEmpty()) {
        forgetDeviceToRestore();
        return;
    }
    const QString saved = defaults().stringForKey(kAudioDeviceToRestoreKey);
    const QStringList candidates = giveBackCandidates(saved);
    const LatestAsk::Ticket move = newMove();
    converse<GiveBackTry>(Answered::Later,
                          [candidates](AudioDevices& devices) { return giveBackOnce(devices, candidates); },
                          [saved, move](const GiveBackTry& t) {
                              if (move.current()) finishLeftBehind(saved, t);
                          });
}
