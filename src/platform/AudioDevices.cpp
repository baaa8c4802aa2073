#include "platform/AudioDevices.h"

#include "platform/FreshStart.h"
#include "platform/linux/PulseAudioDevices.h"

#include <atomic>

namespace {
std::atomic<AudioDevices*> g_installedDevices{nullptr};
[[maybe_unused]] const bool kAudioDevicesFreshStart = FreshStart::registerReset([] { AudioDevices::setCurrent(nullptr); });
}  // namespace

AudioDevices& AudioDevices::current() {
    if (AudioDevices* d = g_installedDevices.load()) return *d;
    static PulseAudioDevices system;
    return system;
}

void AudioDevices::setCurrent(AudioDevices* devices) { g_installedDevices.store(devices); }
