#pragma once

// Facts about this machine's network: the interface list, which interface plays which part,
// the name of the network it is on, the hardware model and the primary Ethernet address.
// Production code asks NetworkInfo::current(); tests install a FakeNetworkInfo.

#include "platform/Error.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <memory>
#include <optional>

enum class AddressFamily { Link, IPv4, IPv6 };

// One entry of the system's interface list. An interface appears once per address and once for
// its link layer, in the order the system lists them.
struct InterfaceEntry {
    QString name;
    bool up = false;
    bool loopback = false;
    bool broadcast = false;  // the interface can broadcast (a LAN, not a tunnel)
    AddressFamily family = AddressFamily::Link;
    QString address;  // text form; empty for link entries
    QString netmask;  // text form; empty when the system gives none
};

// Which interface plays which part: the shared-connection bridge first, then the LAN interfaces.
// They are found by role, so any interface naming works.
struct InterfaceRoles {
    // The interface through which this machine shares its connection (hotspot); empty when none.
    QString hotspot;
    // LAN interfaces by priority: the default route's first, then physical ones, then the rest.
    QStringList lan;
};

// Orders the LAN interfaces of an interface list. A LAN interface is up, not loopback, able to
// broadcast, has an IPv4 address and is not the hotspot. Interfaces of a default route come first
// (in the order given), then physical interfaces, then the others, each in the order listed.
InterfaceRoles rankInterfaces(const QList<InterfaceEntry>& entries, const QString& hotspot,
                              const QStringList& defaultRouteInterfaces, const QStringList& physicalInterfaces);

using MacAddress = std::array<quint8, 6>;

// Location-authorisation states as the system reports them.
namespace LocationAuthorizationStatus {
inline constexpr int NotDetermined = 0;
inline constexpr int Restricted = 1;
inline constexpr int Denied = 2;
inline constexpr int Authorized = 3;
}  // namespace LocationAuthorizationStatus

// Tells, on the thread that started it, that the network configuration may have changed.
class NetworkChangeSource {
public:
    virtual ~NetworkChangeSource() = default;
    // An error when the system offers no change notifications at all.
    virtual OptionalError start(std::function<void()> onChange) = 0;
};

class NetworkInfo {
public:
    virtual ~NetworkInfo() = default;

    // The interface list, read afresh.
    virtual QList<InterfaceEntry> interfaceEntries() = 0;
    // The roles of the interfaces of that list.
    virtual InterfaceRoles interfaceRoles(const QList<InterfaceEntry>& entries) = 0;
    // The Wi-Fi network's name, else the active connection's name; empty when not connected.
    virtual QString networkName() = 0;
    // Whether reading the network name needs the location permission.
    virtual bool networkNameNeedsLocationPermission() = 0;
    // One of LocationAuthorizationStatus (other values are passed on as the system gives them).
    virtual int locationAuthorizationStatus() = 0;
    // The hardware model name; empty when the system reports none.
    virtual QString hardwareModel() = 0;
    // The primary Ethernet interface's hardware address; none when there is no such interface.
    virtual std::optional<MacAddress> primaryEthernetAddress() = 0;
    virtual std::unique_ptr<NetworkChangeSource> createChangeSource() = 0;

    // The process-wide instance; the Linux backend unless a test installed another.
    static NetworkInfo& current();
    // Installs an instance (nullptr restores the Linux backend). The caller keeps ownership.
    static void setCurrent(NetworkInfo* info);
};

// Calls back on the main thread when the network name changes. Bursts of configuration changes
// are folded into one look at the name, after the current event has been handled.
class NetworkNameWatcher {
public:
    NetworkNameWatcher();
    ~NetworkNameWatcher();
    NetworkNameWatcher(const NetworkNameWatcher&) = delete;
    NetworkNameWatcher& operator=(const NetworkNameWatcher&) = delete;

    // Uses NetworkInfo::current() as it is now. An error when no change notifications exist.
    OptionalError start(std::function<void()> onNameChange);
    // The name last seen.
    QString lastName() const { return lastName_; }

private:
    void changed();
    void check();

    NetworkInfo* info_ = nullptr;
    std::unique_ptr<NetworkChangeSource> source_;
    std::unique_ptr<QObject> context_;
    std::function<void()> onNameChange_;
    QString lastName_;
    bool checkPending_ = false;
};
