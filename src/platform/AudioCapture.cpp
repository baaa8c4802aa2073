/*
 * Keeps current() and setCurrent() on one Installed slot, with PulseAudioCapture as the fallback.
 */
#include "platform/AudioCapture.h"

#include "platform/Installed.h"
#include "platform/linux/PulseAudioCapture.h"

AudioCapture& AudioCapture::current() { return Installed<AudioCapture>::orSystem<PulseAudioCapture>(); }

void AudioCapture::setCurrent(AudioCapture* capture) { Installed<AudioCapture>::set(capture); }
