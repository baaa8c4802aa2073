/*
 * Makes the shared list on first use and returns it.
 */
#include "cast/AudioSockListManager.h"

AudioSockListManager& AudioSockListManager::getInstance() {
    static AudioSockListManager instance;
    return instance;
}
