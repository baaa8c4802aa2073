#pragma once

#include "platform/Error.h"

#include <QString>
#include <QtGlobal>
#include <functional>

// An input device of this machine fed by datagrams of raw PCM (interleaved 32-bit float,
// 2 channels, 44100 Hz, host order, no header) that arrive at 127.0.0.1 on a UDP port: what
// is sent there can be recorded from the device by any application. Only datagrams from this
// machine are taken.
//
// On Linux the datagrams are played into a PulseAudio null sink, and a remap source over the
// sink's monitor is the input device (applications hide monitor sources from their device
// lists). Everything is set up through the client API, so no administrator rights are needed.
//
// One thread at a time (the main thread, or the microphone's conversations); the bridge runs on
// threads of its own.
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

    // Runs work with this microphone where its requests may wait for the sound server without
    // holding up the caller, after the work asked for before it; answered (which may be empty)
    // then runs on the main thread. Once one was asked for, the microphone is used only in work.
    // Any thread. Microphones that answer at once (held in memory) run both before returning.
    virtual void converse(std::function<void(VirtualMicrophone&)> work, std::function<void()> answered) {
        work(*this);
        if (answered) answered();
    }
    // Runs work as converse does and returns once it is done: it holds up the caller (the
    // application's end, which must not leave the microphone behind).
    virtual void converseAndWait(const std::function<void(VirtualMicrophone&)>& work) { work(*this); }

    // The description as the sound server can take it: letters, digits, spaces and a few
    // punctuation marks, at most 64 characters; anything else becomes a space.
    static QString cleanDescription(const QString& description);

    // The process-wide microphone: PulseAudio's unless a test installed another.
    static VirtualMicrophone& current();
    // Installs a microphone (nullptr restores the system's). The caller keeps ownership.
    static void setCurrent(VirtualMicrophone* microphone);
};
