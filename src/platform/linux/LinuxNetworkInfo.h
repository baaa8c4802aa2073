#pragma once

#include "platform/NetworkInfo.h"
#include "platform/linux/NetworkManagerClient.h"

#include <QDBusConnection>

// The Linux network facts: getifaddrs for the interface list, the kernel's routing table for the
// default route, sysfs for physical interfaces, hardware addresses and the model, and
// NetworkManager over D-Bus for the network name and the shared (hotspot) connection.
class LinuxNetworkInfo final : public NetworkInfo {
public:
    // root is prepended to /sys and /proc paths (tests point it at a prepared folder).
    explicit LinuxNetworkInfo(QDBusConnection bus = QDBusConnection::systemBus(), QString root = QString());

    QList<InterfaceEntry> interfaceEntries() override;
    InterfaceRoles interfaceRoles(const QList<InterfaceEntry>& entries) override;
    QString networkName() override;
    // Linux gates no location permission: the network name is readable by any process.
    bool networkNameNeedsLocationPermission() override { return false; }
    int locationAuthorizationStatus() override { return LocationAuthorizationStatus::Authorized; }
    QString hardwareModel() override;
    std::optional<MacAddress> primaryEthernetAddress() override;
    std::unique_ptr<NetworkChangeSource> createChangeSource() override;

    // Interfaces that carry an IPv4 default route, lowest metric first.
    QStringList defaultRouteInterfaces() const;
    // Interfaces backed by a device (not bridges, tunnels or veth pairs).
    QStringList physicalInterfaces(const QStringList& names) const;

private:
    QDBusConnection bus_;
    QString root_;
    NetworkManagerClient nm_;
};
