#pragma once

#include "platform/VirtualAudioDevice.h"

#include <QtGlobal>

// The virtual output device "DoraZivuv" over one run of the application. begin() gives the
// sound back from a device that an earlier run left as the default, replaces such a device
// with a fresh one and arranges that its sound is carried to the cast only while it is the
// default output, without holding up the caller (the sound server does it once it answers);
// end() (or the destructor) removes it again and returns once it is gone, so nothing of it
// outlives the run, a give-back still waiting for the sound server included. Nothing happens
// before begin(): a second instance, which ends at once, leaves the first one's device alone.
// Main thread only.
class VirtualOutputLifetime {
public:
    explicit VirtualOutputLifetime(quint16 pcmPort);
    ~VirtualOutputLifetime();
    VirtualOutputLifetime(const VirtualOutputLifetime&) = delete;
    VirtualOutputLifetime& operator=(const VirtualOutputLifetime&) = delete;

    void begin();
    void end();
    const VirtualAudioDevice& device() const { return device_; }

private:
    void carry(bool isDefault);

    VirtualAudioDevice device_;
    bool begun_ = false;
};
