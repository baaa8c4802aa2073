#pragma once

#include "platform/NetworkInfo.h"

#include <memory>
#include <vector>

// Network facts set by a test. Roles are ranked from the listed entries with the real rules.
class FakeNetworkInfo final : public NetworkInfo {
public:
    FakeNetworkInfo() = default;
    ~FakeNetworkInfo() override;

    // Installs this instance as NetworkInfo::current() for its lifetime.
    void install();

    // Adds an interface that is up and can broadcast (its link entry the first time), with an
    // IPv4 or IPv6 address.
    void addIPv4(const QString& name, const QString& address, const QString& netmask);
    void addIPv6(const QString& name, const QString& address);
    // Tells every started change source that the configuration changed.
    void notifyChange();

    QList<InterfaceEntry> entries;
    QString hotspot;
    QStringList defaultRoutes;
    QStringList physical;
    QString name;
    bool needsLocationPermission = false;
    int locationStatus = LocationAuthorizationStatus::Authorized;
    QString model;
    std::optional<MacAddress> mac;
    bool changeNotificationsAvailable = true;

    QList<InterfaceEntry> interfaceEntries() override { return entries; }
    InterfaceRoles interfaceRoles(const QList<InterfaceEntry>& list) override {
        return rankInterfaces(list, hotspot, defaultRoutes, physical);
    }
    QString networkName() override { return name; }
    bool networkNameNeedsLocationPermission() override { return needsLocationPermission; }
    int locationAuthorizationStatus() override { return locationStatus; }
    QString hardwareModel() override { return model; }
    std::optional<MacAddress> primaryEthernetAddress() override { return mac; }
    std::unique_ptr<NetworkChangeSource> createChangeSource() override;

private:
    void addLink(const QString& name);
    void addAddress(const QString& name, AddressFamily family, const QString& address, const QString& netmask);
    std::shared_ptr<std::vector<std::function<void()>>> listeners_ = std::make_shared<std::vector<std::function<void()>>>();
    bool installed_ = false;
};
