// QuorviGlobal: network facts.

#include "core/QVLocationServer.h"
#include "core/QVNet.h"
#include "core/QuorviGlobal.h"
#include "platform/NetworkInfo.h"

namespace {

// Where reading the network name needs the location permission and it is not granted, a name
// cannot be read; an own address then stands for being on a network.
bool nameHiddenByLocationPermission(NetworkInfo& net) {
    return net.networkNameNeedsLocationPermission() && QVLocationServer::getLocationServerStatus() < 1;
}

}  // namespace

// Looks at the first two LAN interfaces and returns their first IPv4 address that is not loopback.
// Loopback is returned only if nothing better turns up, and an empty string if there is no IPv4
// address.
QString QuorviGlobal::getMineIPAddress() {
    NetworkInfo& net = NetworkInfo::current();
    const QList<InterfaceEntry> entries = net.interfaceEntries();
    const InterfaceRoles roles = net.interfaceRoles(entries);
    // value() gives an empty name when there are fewer than two LAN interfaces.
    const QString en0 = roles.lan.value(0), en1 = roles.lan.value(1);
    QString address;
    for (const auto& e : entries) {
        if (e.family != AddressFamily::IPv4 || e.address.isEmpty()) continue;
        // An unnamed entry has to be skipped explicitly, or it would match a role that is missing
        // and therefore empty.
        if (e.name.isEmpty() || (e.name != en0 && e.name != en1)) continue;
        address = e.address;
        if (address != "127.0.0.1") return address;
    }
    return address;
}

bool QuorviGlobal::isConnectWIFI() {
    NetworkInfo& net = NetworkInfo::current();
    if (!net.networkName().isEmpty()) return true;
    if (nameHiddenByLocationPermission(net)) return QuorviGlobal::isValidIPAddress(getMineIPAddress());
    return false;
}

QString QuorviGlobal::getCurrentSSID() {
    NetworkInfo& net = NetworkInfo::current();
    const QString name = net.networkName();
    if (!name.isEmpty()) return name;
    if (nameHiddenByLocationPermission(net) && QuorviGlobal::isValidIPAddress(getMineIPAddress())) return "Wi-Fi";
    return "";
}

QString QuorviGlobal::machineModel() {
    const QString model = NetworkInfo::current().hardwareModel();
    return model.isEmpty() ? QStringLiteral("Just an Apple Computer") : model;
}

// Drops the separators: "02:00:00:00:00:00" would become "020000000000".
QString QuorviGlobal::getMineMacAddress() { return QString::fromLatin1(macAddressString()).remove(':'); }
