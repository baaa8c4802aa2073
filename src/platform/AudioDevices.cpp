/*
 * Chooses the devices in use and supplies the converse() for devices that answer at once.
 */
#include "platform/AudioDevices.h"

#include "platform/Installed.h"
#include "platform/linux/PulseAudioDevices.h"

AudioDevices& AudioDevices::current() { return Installed<AudioDevices>::orSystem<PulseAudioDevices>(); }

void AudioDevices::setCurrent(AudioDevices* devices) { Installed<AudioDevices>::set(devices); }

void AudioDevices::converse(std::function<void(AudioDevices&)> work, std::function<void()> answered) {
    // Runs on the caller's thread, finishing before answered.
    work(*this);
    if (answered) answered();
}
