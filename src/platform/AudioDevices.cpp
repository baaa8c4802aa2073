#include "platform/AudioDevices.h"

#include "platform/Installed.h"
#include "platform/linux/PulseAudioDevices.h"

AudioDevices& AudioDevices::current() { return Installed<AudioDevices>::orSystem<PulseAudioDevices>(); }

void AudioDevices::setCurrent(AudioDevices* devices) { Installed<AudioDevices>::set(devices); }
