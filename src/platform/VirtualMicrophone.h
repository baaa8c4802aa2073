#pragma once

#include "platform/Error.h"

#include <QString>
#include <QtGlobal>

// An input device of this machine fed by datagrams of raw PCM (interleaved 32-bit float,
// 2 channels, 44100 Hz, host order, no header) that arrive at 127.0.0.1 on a UDP port: what
// is sent there can be recorded from the device by any application. Only datagrams from this
// machine are taken.
//
// On Linux the datagrams are played into a PulseAudio null sink, and a remap source over the
// sink's monitor is the input device (applications hide monitor sources from their device
// lists). Everything is set up through the client API, so no administrator rights are needed.
//
// One thread at a time (the main thread); the bridge runs on threads of its own.
class VirtualMicrophone {
public:
    static constexpr int kSampleRate = 44100;
    static constexpr int kChannels = 2;
    static constexpr int kBytesPerFrame = 8;
    // The device's and its feed's names on the sound server.
    static constexpr const char* kSourceName = "QuorviMicrophone";
    static constexpr const char* kSinkName = "QuorviMicrophoneSink";

    virtual ~VirtualMicrophone() = default;

    // Sets up the device, shown to the user as description, and starts taking datagrams at
    // port; one that runs is replaced. On an error nothing is left behind.
    virtual OptionalError start(const QString& description, quint16 port) = 0;
    // Stops taking datagrams and removes the device; nothing happens when none runs.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // Removes a device that an earlier run left on the sound server (it ended without stopping).
    virtual OptionalError removeLeftovers() = 0;

    // The description as the sound server can take it: letters, digits, spaces and a few
    // punctuation marks, at most 64 characters; anything else becomes a space.
    static QString cleanDescription(const QString& description);

    // The process-wide microphone: PulseAudio's unless a test installed another.
    static VirtualMicrophone& current();
    // Installs a microphone (nullptr restores the system's). The caller keeps ownership.
    static void setCurrent(VirtualMicrophone* microphone);
};
