/*
 * Binds each network fact to a live QuorviGlobal or QVNet call and keeps the set in one
 * process-wide object, built on first use.
 */
#include "core/HostNetworkFacts.h"

#include "core/QVNet.h"
#include "core/QuorviGlobal.h"

namespace {

// The machine's real network facts, answered afresh on every call.
HostNetworkFacts systemFacts() {
    HostNetworkFacts f;
    f.ownIPv4Address = [] { return QuorviGlobal::getMineIPAddress(); };
    f.deviceIPv4Address = [] { return QVNet::getDeviceIPAddresses(); };
    f.broadcastAddress = [] { return QVNet::getBroadcastAddress(); };
    f.hotspotOpen = [] { return QVNet::flagWithOpenHotSpot(); };
    f.connectedToWiFi = [] { return QuorviGlobal::isConnectWIFI(); };
    return f;
}

HostNetworkFacts& storage() {
    static HostNetworkFacts facts = systemFacts();
    return facts;
}

}  // namespace

const HostNetworkFacts& HostNetworkFacts::installed() { return storage(); }

// Assigns into the same object, so a reference taken earlier from installed() sees the new facts
// too.
void HostNetworkFacts::install(HostNetworkFacts facts) { storage() = std::move(facts); }
