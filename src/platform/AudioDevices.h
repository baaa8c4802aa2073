#pragma once

#include "platform/Error.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

// A wait for the sound server to answer (AudioDevices::waitForAnswer); dropping it ends the wait.
class AudioServerWait {
public:
    virtual ~AudioServerWait() = default;
};

// The system's audio output devices: on Linux the sinks of the PulseAudio server (PipeWire's
// PulseAudio server included). A device's name is also its identity.
class AudioDevices {
public:
    virtual ~AudioDevices() = default;

    // The names of every output device, in the server's order.
    virtual OptionalError deviceNames(QStringList& names) = 0;
    // The name of the default output device; empty when the server has none.
    virtual OptionalError defaultOutput(QString& name) = 0;
    virtual OptionalError setDefaultOutput(const QString& name) = 0;
    // Adds a virtual output device of that name whose monitor carries what is played into it
    // (float samples at the given rate and channel count). It stays until the server ends.
    virtual OptionalError addVirtualOutput(const QString& name, int sampleRate, int channels) = 0;
    // Removes every virtual output device of that name that addVirtualOutput made (in this run or
    // an earlier one); none being there is no failure.
    virtual OptionalError removeVirtualOutput(const QString& name) = 0;

    // Whether a request failed because the server gave no answer: it did not answer in time (held
    // up: stopped, or too busy) or refused the connection (its queue of waiting connections full,
    // or not running), as opposed to answering with a refusal of the request.
    virtual bool isNoAnswer(const Error& error) const = 0;
    // Waits, without holding up the caller, until the server answers again; answered then runs
    // once on the main thread, unless the wait was dropped by then. Main thread only.
    virtual std::unique_ptr<AudioServerWait> waitForAnswer(std::function<void()> answered) = 0;
    // Runs work with these devices where its requests may wait for the server without holding up
    // the main thread, after the work asked for before it; answered (which may be empty) then
    // runs on the main thread. Work touches nothing but the devices and what it was given. Main
    // thread only. Devices that answer at once (held in memory) run both before returning.
    virtual void converse(std::function<void(AudioDevices&)> work, std::function<void()> answered);
    // Runs work as converse does (it touches nothing else either) and returns once it is done: it
    // holds up the caller (the application's end, which must not leave before the server did
    // what it asked).
    virtual void converseAndWait(const std::function<void(AudioDevices&)>& work) { work(*this); }

    // The process-wide devices: the PulseAudio server unless a test installed another.
    static AudioDevices& current();
    // Installs devices (nullptr restores the system's). The caller keeps ownership.
    static void setCurrent(AudioDevices* devices);
};
