#include "platform/AudioDevices.h"

#include "platform/linux/PulseAudioDevices.h"

#include <atomic>

namespace {
std::atomic<AudioDevices*> g_installed{nullptr};
}  // namespace

AudioDevices& AudioDevices::current() {
    if (AudioDevices* d = g_installed.load()) return *d;
    static PulseAudioDevices system;
    return system;
}

void AudioDevices::setCurrent(AudioDevices* devices) { g_installed.store(devices); }
