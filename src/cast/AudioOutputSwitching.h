#pragma once

// Finding output devices by name and switching the default output device. A device's identity
// is its name (a PulseAudio sink name); the empty text means no device. A few progress lines go
// to standard output; warnings go to the application's log. Main thread only.
// What a cast does at its start and its end (TakeSoundForCast, GiveBackDefaultOutputDevice)
// holds up no one: the sound server answers it later, as AudioDevices::converse runs it. Every
// such move has one shape: when the server does not answer in time or refuses the connection,
// it is waited for once (AudioDevices::waitForAnswer) and asked again; any later move drops that
// wait, and an answer to a move a later one replaced does nothing.

#include "platform/Error.h"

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
// Switching to the virtual device takes the sound as TakeSoundForCast does, holding up the caller
// until the server answered (and not waiting for one that does not): the current default is kept
// first, so a run that ends without restoring is repaired by RestoreAudioOutputLeftBehindLater()
// at the next start.
int SetDefaultOutputDeviceByName(const char* name);

// Sets up the virtual device "DoraZivuv" through the devices given; no error when it exists
// afterwards. It may run off the main thread, in a conversation of AudioDevices::converse, so it
// touches nothing else. The application installs its own; an empty function removes it.
void SetVirtualOutputPreparer(std::function<OptionalError(AudioDevices&)> prepare);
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

// Where the sound goes back to when a cast lets go of it, decided then: the first listed of
// keptAtStart (the default the cast switched from), the device kept when the sound was taken, and
// the default the sound server came back with if it restarted during the cast; the virtual device
// never. Holds up the caller until the server answered (the application's end); 0 on success.
int RestoreDefaultOutputDevice(const QString& keptAtStart);

// A cast takes the sound: known runs with the user's device, read before the switch, that the
// sound goes back to at its end (while the sound is still on the virtual device, the device kept
// when it was taken), then taken with the status of the switch to the virtual device. Both run
// on the main thread once the server answered, after every wait for it; neither once a later move
// of the sound was asked for.
void TakeSoundForCast(std::function<void(const QString& giveBackLater)> known, std::function<void(int status)> taken);
// The cast lets go of the sound: unless it is off the virtual device already, it goes where
// RestoreDefaultOutputDevice would give it, decided when the server answers. The device kept to
// restore stays kept while the server is waited for.
void GiveBackDefaultOutputDevice(const QString& keptAtStart);
// A later move of the sound: whatever waits for the server, or is on its way, does nothing.
void ForgetPendingGiveBack();

// When an earlier run left the sound on the virtual device, gives it back as that run would have,
// without holding up the caller: the server answers it later, as AudioDevices::converse runs it.
void RestoreAudioOutputLeftBehindLater();
