#include "platform/AudioCapture.h"

#include "platform/FreshStart.h"
#include "platform/linux/PulseAudioCapture.h"

#include <atomic>

namespace {
std::atomic<AudioCapture*> g_installedCapture{nullptr};
[[maybe_unused]] const bool kAudioCaptureFreshStart = FreshStart::registerReset([] { AudioCapture::setCurrent(nullptr); });
}  // namespace

AudioCapture& AudioCapture::current() {
    if (AudioCapture* c = g_installedCapture.load()) return *c;
    static PulseAudioCapture system;
    return system;
}

void AudioCapture::setCurrent(AudioCapture* capture) { g_installedCapture.store(capture); }
