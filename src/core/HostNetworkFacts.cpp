#include "core/HostNetworkFacts.h"

namespace {
HostNetworkFacts& storage() {
    static HostNetworkFacts facts;
    return facts;
}
}  // namespace

const HostNetworkFacts& HostNetworkFacts::installed() { return storage(); }

void HostNetworkFacts::install(HostNetworkFacts facts) { storage() = std::move(facts); }
