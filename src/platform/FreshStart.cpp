#include "platform/FreshStart.h"

#include <algorithm>
#include <vector>

namespace {

// Built on first use: registrations run while other files' static objects are initialised.
std::vector<FreshStart::Reset>& registered() {
    static std::vector<FreshStart::Reset> resets;
    return resets;
}

}  // namespace

bool FreshStart::registerReset(Reset reset) {
    std::vector<Reset>& resets = registered();
    if (reset && std::find(resets.begin(), resets.end(), reset) == resets.end()) resets.push_back(reset);
    return true;
}

void FreshStart::resetAll() {
    for (Reset reset : registered()) reset();
}
