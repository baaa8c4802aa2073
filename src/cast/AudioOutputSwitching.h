#pragma once

// Finding output devices by name and switching the default output device. A device's identity
// is its name (a PulseAudio sink name); the empty text means no device. Progress and error lines
// go to standard output and standard error, not to the application's log. Main thread only.
// What a cast does at its start and its end (TakeSoundForCast, GiveBackDefaultOutputDevice)
// holds up no one: the sound server answers it later, as AudioDevices::converse runs it.

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>

class AudioDevices;

// The virtual output device that carries the sound to the cast, and the older one of that role.
inline constexpr const char* kDoraZivuvDeviceName = "DoraZivuv";
inline constexpr const char* kQuorviAudioDeviceName = "QuorviAudio";
// Where the virtual device sends its PCM.
inline constexpr quint16 kDoraZivuvPcmPort = 51066;
// The device to give back the sound to, kept while the sound is on the virtual device.
inline constexpr const char* kAudioDeviceToRestoreKey = "QuorviAudioDeviceToRestore";
// The default the sound server came back with after a restart during a cast: the sound goes
// there when the device kept to restore is gone by the time it is given back.
inline constexpr const char* kAudioDeviceOfRestartedServerKey = "QuorviAudioDeviceOfRestartedServer";

// Status of a failed device-list allocation ('nope').
inline constexpr int kAudioStatusNope = 0x6E6F7065;

// Reads the device list; 0 on success, else the failing status. Either out-parameter may be null.
int GetAudioDeviceList(QStringList* deviceIds, quint32* count);
// 1 when deviceName equals name byte for byte in UTF-8, else 0.
int AudioDeviceNameEquals(const QString& deviceName, const char* name);
int AudioDeviceExistsWithName(const char* name);
// The first device of that name, the empty text when none.
QString GetAudioDeviceIdByName(const char* name);
// The default output device, the empty text when it cannot be read.
QString GetDefaultOutputDevice();
// 0 on success. Switching away from the virtual device forgets the device kept to restore; any
// switch ends a give-back that waits for the sound server (GiveBackDefaultOutputDevice).
int SetDefaultOutputDevice(const QString& deviceId);
// Switching to the virtual device first keeps the current default for a later restore, so a run
// that ends without restoring can be repaired by RestoreAudioOutputLeftBehind() at the next start.
// A virtual device that is missing then (the sound server was away when the application started,
// or lost the device since) is set up again through the installed preparer first.
int SetDefaultOutputDeviceByName(const char* name);

// Sets up the virtual device "DoraZivuv" through the devices given; true when it exists
// afterwards. It may run off the main thread, in a conversation of AudioDevices::converse, so it
// touches nothing else. The application installs its own; an empty function removes it.
void SetVirtualOutputPreparer(std::function<bool(AudioDevices&)> prepare);
// Told after every change of the default output made here whether the virtual device is the
// default now: its sound is carried to the cast only while it is. The application installs its
// own; an empty function removes it.
void SetVirtualOutputCarrier(std::function<void(bool isDefault)> carry);

// The cast lets go of the sound: the installed carrier stops, also when no switch made here
// tells it so (a recovery after a restart of the sound server started it again, or the default
// was changed elsewhere).
void StopCarryingVirtualOutput();
// After the sound server came back while a cast held the sound (a restart gives the desktop the
// new server's default): the virtual device is made the default again, without holding up the
// caller (the server answers it later, as AudioDevices::converse runs it). The device kept for
// the restore stays the one of the cast's start (it may come back a moment after the server),
// and the new server's default is kept beside it. done, when given, is then told on the main
// thread whether the virtual device is the default; neither happens when a move of the sound
// asked for meanwhile (a give-back, a switch, a cast's take) decides instead.
void RetakeDefaultOutputForVirtualDevice(std::function<void(bool retaken)> done = {});

// The device the sound goes back to when a cast lets go of it, decided then: keptAtStart (the
// default the cast switched from) while it exists, else the default the sound server came back
// with if it restarted during the cast; the empty text when neither exists.
QString OutputDeviceToGiveBack(const QString& keptAtStart);
// Gives the sound back to OutputDeviceToGiveBack(keptAtStart); 0 on success.
int RestoreDefaultOutputDevice(const QString& keptAtStart);

// The device a cast starting now gives the sound back to at its end: the default output, or
// while the sound is still on the virtual device (an earlier give-back that has not happened),
// the device kept to restore. The empty text when it cannot be read.
QString GetDefaultOutputDeviceToGiveBackLater();
// A cast takes the sound: known runs with the device it gives the sound back to at its end (as
// GetDefaultOutputDeviceToGiveBackLater reads it), then taken with the status of the switch to
// the virtual device (as SetDefaultOutputDeviceByName(kDoraZivuvDeviceName) returns it). Both
// run on the main thread once the server answered; neither when a give-back or
// ForgetPendingGiveBack() was asked for before the server's first answer. A give-back waiting for
// the server ends here.
void TakeSoundForCast(std::function<void(const QString& giveBackLater)> known, std::function<void(int status)> taken);
// The cast lets go of the sound: unless it is off the virtual device already, it goes to
// OutputDeviceToGiveBack(keptAtStart), decided when the server answers. When the sound server
// does not answer in time, the same is done again as soon as it answers, unless a switch made
// here, a cast's take, a later give-back or ForgetPendingGiveBack() came first; the device kept
// to restore stays kept meanwhile.
void GiveBackDefaultOutputDevice(const QString& keptAtStart);
void ForgetPendingGiveBack();

// When an earlier run left the sound on the virtual device, gives it back as that run would have
// (OutputDeviceToGiveBack with the device it had switched from). Returns true when it switched.
bool RestoreAudioOutputLeftBehind();
// The same without holding up the caller: the server answers it later, as AudioDevices::converse
// runs it.
void RestoreAudioOutputLeftBehindLater();
