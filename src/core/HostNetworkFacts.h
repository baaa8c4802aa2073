#pragma once

#include <QString>
#include <functional>

// The facts about this machine's network that PIN decoding and discovery read. They default to
// the real ones (QVNet and QuorviGlobal's network operations); tests give their own to the objects
// they build. A missing function answers "nothing found": a null text or NO.
struct HostNetworkFacts {
    // QuorviGlobal::getMineIPAddress: this machine's own IPv4 address.
    std::function<QString()> ownIPv4Address;
    // QVNet::getDeviceIPAddresses: the address of the preferred interface (hotspot first).
    std::function<QString()> deviceIPv4Address;
    // QVNet::getBroadcastAddress: the LAN's broadcast address.
    std::function<QString()> broadcastAddress;
    // QVNet::flagWithOpenHotSpot: this machine shares its connection.
    std::function<bool()> hotspotOpen;
    // QuorviGlobal::isConnectWIFI: this machine is on a (Wi-Fi or wired) network.
    std::function<bool()> connectedToWiFi;

    QString ownIPv4() const { return ownIPv4Address ? ownIPv4Address() : QString(); }
    QString deviceIPv4() const { return deviceIPv4Address ? deviceIPv4Address() : QString(); }
    QString broadcast() const { return broadcastAddress ? broadcastAddress() : QString(); }
    bool hotspot() const { return hotspotOpen && hotspotOpen(); }
    bool wifi() const { return connectedToWiFi && connectedToWiFi(); }

    // The process-wide facts: the machine's own (QVNet) unless a test installed others.
    static const HostNetworkFacts& installed();
    static void install(HostNetworkFacts facts);
};
