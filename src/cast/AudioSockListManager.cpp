#include "cast/AudioSockListManager.h"

#include "platform/FreshStart.h"

AudioSockListManager& AudioSockListManager::getInstance() {
    static AudioSockListManager instance;
    return instance;
}

namespace {
// No receiver's audio socket.
[[maybe_unused]] const bool kAudioSockListFreshStart = FreshStart::registerReset([] {
    AudioSockListManager::getInstance().clearAudioSockList();
});
}  // namespace
