#pragma once

// Facts about this machine's network, read afresh from the system on every call.
//
// Interface names here stand for roles (see InterfaceRoles): "bridge100" is the hotspot
// interface, "en0" the first LAN interface (the default route's), "en1" and "en2" the next ones.

#include <QString>
#include <QVariantMap>

class QVNet {
public:
    QVNet() = delete;

    // This machine's IPv4 address: the hotspot interface's, else en0's, en1's, en2's; null when
    // none of them has one. An interface with several addresses answers with the last listed.
    static QString getDeviceIPAddresses();
    // "<interface>/ipv4" and "<interface>/ipv6" of every interface that is up, with the address
    // (a later address of one kind replaces an earlier); empty when there is none.
    static QVariantMap getIPAddresses();
    // True while this machine shares its connection (hotspot).
    static bool flagWithOpenHotSpot();
    // en0's IPv4 address with all host bits set; null when en0 has no IPv4 address.
    static QString getBroadcastAddress();
    static bool containIP(const QString& text);
    static bool isWiFiEnabled();
    static bool areFirstThreeSegmentsEqualForIP(const QString& ip1, const QString& ip2);
};

// The primary Ethernet interface's hardware address as "%02x:%02x:%02x:%02x:%02x:%02x", in
// static storage that the next call overwrites (copy it at once); empty when there is none.
const char* macAddressString();

// A newly allocated UTF-8 copy of the bundle identifier; release it with freeCString.
char* copyBundleIdentifierCString();
void freeCString(char* string);
