#include "platform/AudioPlayback.h"

#include "platform/FreshStart.h"
#include "platform/linux/PulseAudioPlayback.h"

#include <atomic>

namespace {
std::atomic<AudioPlayback*> g_installedPlayback{nullptr};
[[maybe_unused]] const bool kAudioPlaybackFreshStart = FreshStart::registerReset([] { AudioPlayback::setCurrent(nullptr); });
}  // namespace

AudioPlayback& AudioPlayback::current() {
    if (AudioPlayback* p = g_installedPlayback.load()) return *p;
    static PulseAudioPlayback system;
    return system;
}

void AudioPlayback::setCurrent(AudioPlayback* playback) { g_installedPlayback.store(playback); }
