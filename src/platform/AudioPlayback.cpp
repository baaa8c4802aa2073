/*
 * Ties current() and setCurrent() to one Installed slot, with PulseAudioPlayback as the fallback.
 */
#include "platform/AudioPlayback.h"

#include "platform/Installed.h"
#include "platform/linux/PulseAudioPlayback.h"

AudioPlayback& AudioPlayback::current() { return Installed<AudioPlayback>::orSystem<PulseAudioPlayback>(); }

void AudioPlayback::setCurrent(AudioPlayback* playback) { Installed<AudioPlayback>::set(playback); }
