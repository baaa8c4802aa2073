/*
 * Answers questions about interfaces, routes, network name and hardware from the kernel's files
 * and calls, joined with NetworkManager's state where it is available. interfaceRoles() and
 * networkName() collect addresses, default routes and physical devices and leave the choice to
 * rankInterfaces. root_ is put before the /proc and /sys paths only; getifaddrs and netlink use
 * the running system. The change source reports that something changed, not what, so its owner has
 * to query again.
 */
#include "platform/linux/LinuxNetworkInfo.h"

#include "platform/Log.h"

#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A null address or a family other than IPv4 and IPv6 gives an empty string.
QString addressText(const sockaddr* sa) {
    if (!sa) return QString();
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return QString::fromLatin1(buf);
    } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return QString::fromLatin1(buf);
    }
    return QString();
}

// A file that cannot be opened looks the same as an empty one, and the callers here treat both as
// no value. At most 4096 bytes are read.
QByteArray readSmallFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    return f.read(4096);
}

// Wakes its owner when NetworkManager reports a change on any of its objects (the manager,
// active connections, devices, access points), when NetworkManager comes or goes, and when the
// kernel reports a link, IPv4 address or IPv4 route change (machines without NetworkManager).
class LinuxNetworkChangeSource final : public QObject, public NetworkChangeSource {
    Q_OBJECT
public:
    explicit LinuxNetworkChangeSource(QDBusConnection bus) : bus_(std::move(bus)) {}
    ~LinuxNetworkChangeSource() override {
        // The notifier goes before its descriptor is closed, so it never watches a closed or
        // reused one.
        delete notifier_;
        if (netlinkFd_ >= 0) ::close(netlinkFd_);
    }

    // Succeeds when at least one of the two sources could be set up. Notices arrive through Qt's
    // event loop, so the thread this object lives in has to run one.
    OptionalError start(std::function<void()> onChange) override {
        onChange_ = std::move(onChange);
        bool watching = false;
        if (bus_.isConnected()) {
            // The empty path matches every object of the service, so devices and access points
            // that appear later are covered too.
            watching = bus_.connect(kNetworkManagerService, QString(), "org.freedesktop.DBus.Properties",
                                    "PropertiesChanged", this, SLOT(networkManagerChanged()));
            auto* watcher = new QDBusServiceWatcher(kNetworkManagerService, bus_,
                                                    QDBusServiceWatcher::WatchForOwnerChange, this);
            connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { fire(); });
        }
        // openNetlink() stands on the left so that it runs even when the bus is already watched;
        // the other order would skip it.
        watching = openNetlink() || watching;
        if (!watching) return Error{"Quorvi", -1, "no network change notifications: neither the system bus nor netlink is available"};
        return std::nullopt;
    }

private slots:
    void networkManagerChanged() { fire(); }

private:
    void fire() {
        if (onChange_) onChange_();
    }

    bool openNetlink() {
        // Non-blocking mode is what ends the recv loop below once the queue is empty; a blocking
        // socket would hang the event loop there.
        netlinkFd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (netlinkFd_ < 0) return false;
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
        if (::bind(netlinkFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(netlinkFd_);
            // Back to -1 so that the destructor does not close the descriptor a second time.
            netlinkFd_ = -1;
            return false;
        }
        notifier_ = new QSocketNotifier(netlinkFd_, QSocketNotifier::Read);
        connect(notifier_, &QSocketNotifier::activated, this, [this] {
            // Only the fact of a change matters; the contents are read afresh by the owner.
            char buf[8192];
            // Emptying the queue first turns a burst of messages into a single fire().
            while (::recv(netlinkFd_, buf, sizeof buf, 0) > 0) {
            }
            fire();
        });
        return true;
    }

    QDBusConnection bus_;
    std::function<void()> onChange_;
    int netlinkFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace

// bus_ takes a copy because bus is moved into nm_. Members are initialized in the order the class
// declares them, so bus_ has to stay declared before nm_.
LinuxNetworkInfo::LinuxNetworkInfo(QDBusConnection bus, QString root)
    : bus_(bus), root_(std::move(root)), nm_(std::move(bus)) {}

// Gives one entry per address, so an interface with an IPv4 and an IPv6 address appears twice
// under the same name. Entries with neither kind are kept for their name and flags. A failed
// getifaddrs gives an empty list.
QList<InterfaceEntry> LinuxNetworkInfo::interfaceEntries() {
    QList<InterfaceEntry> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        InterfaceEntry e;
        e.name = QString::fromLocal8Bit(i->ifa_name);
        e.up = (i->ifa_flags & IFF_UP) != 0;
        e.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        e.broadcast = (i->ifa_flags & IFF_BROADCAST) != 0;
        const int family = i->ifa_addr ? i->ifa_addr->sa_family : AF_UNSPEC;
        if (family == AF_INET || family == AF_INET6) {
            e.family = family == AF_INET ? AddressFamily::IPv4 : AddressFamily::IPv6;
            e.address = addressText(i->ifa_addr);
            if (i->ifa_netmask && i->ifa_netmask->sa_family == family) e.netmask = addressText(i->ifa_netmask);
        }
        out << e;
    }
    ::freeifaddrs(list);
    return out;
}

// Reads the kernel's IPv4 routes and returns the interfaces of the default ones, lowest metric
// first. With wlan0 at metric 600 and eth0 at 100, the result is eth0, wlan0.
QStringList LinuxNetworkInfo::defaultRouteInterfaces() const {
    QFile f(root_ + "/proc/net/route");
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    struct Route {
        QString iface;
        qint64 metric;
    };
    QList<Route> routes;
    f.readLine();  // header
    while (!f.atEnd()) {
        const QStringList fields = QString::fromLatin1(f.readLine()).split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
        if (fields.size() < 8) continue;
        bool flagsOk = false, metricOk = false;
        const uint flags = fields[3].toUInt(&flagsOk, 16);
        const qint64 metric = fields[6].toLongLong(&metricOk);
        if (!flagsOk || !metricOk || !(flags & 0x1 /* RTF_UP */)) continue;
        // Fields 1 and 7 are destination and mask. The mask must be zero as well, since a /1 route
        // over the lower half of the address space also has an all-zero destination.
        if (fields[1] != "00000000" || fields[7] != "00000000") continue;
        routes << Route{fields[0], metric};
    }
    // The stable sort keeps the kernel's order for equal metrics, and the loop below then keeps an
    // interface at its best position.
    std::stable_sort(routes.begin(), routes.end(), [](const Route& a, const Route& b) { return a.metric < b.metric; });
    QStringList out;
    for (const auto& r : routes)
        if (!out.contains(r.iface)) out << r.iface;
    return out;
}

QStringList LinuxNetworkInfo::physicalInterfaces(const QStringList& names) const {
    QStringList out;
    for (const QString& name : names)
        if (QFileInfo::exists(root_ + "/sys/class/net/" + name + "/device")) out << name;
    return out;
}

InterfaceRoles LinuxNetworkInfo::interfaceRoles(const QList<InterfaceEntry>& entries) {
    QStringList names;
    for (const auto& e : entries)
        if (!names.contains(e.name)) names << e.name;
    // Read once, so the hotspot interface comes from a single snapshot of NetworkManager's state.
    const NMState state = nm_.read();
    return rankInterfaces(entries, nmHotspotInterface(state), defaultRouteInterfaces(), physicalInterfaces(names));
}

QString LinuxNetworkInfo::networkName() {
    const NMState state = nm_.read();
    if (state.available) return nmNetworkName(state);
    // Without NetworkManager there are no connection names; the LAN interface the machine
    // would use stands in for one, so a wired machine still counts as connected.
    const QList<InterfaceEntry> entries = interfaceEntries();
    QStringList names;
    for (const auto& e : entries)
        if (!names.contains(e.name)) names << e.name;
    const InterfaceRoles roles = rankInterfaces(entries, QString(), defaultRouteInterfaces(), physicalInterfaces(names));
    // value(0) gives an empty string when no LAN interface was found.
    return roles.lan.value(0);
}

// The DMI name wins; the device tree is read only when that is missing or blank. With neither, the
// result is empty.
QString LinuxNetworkInfo::hardwareModel() {
    QString model = QString::fromUtf8(readSmallFile(root_ + "/sys/class/dmi/id/product_name")).trimmed();
    if (model.isEmpty()) {
        // Device-tree machines (ARM boards) name themselves here, NUL-terminated.
        QByteArray dt = readSmallFile(root_ + "/sys/firmware/devicetree/base/model");
        if (const int nul = dt.indexOf('\0'); nul >= 0) dt.truncate(nul);
        model = QString::fromUtf8(dt).trimmed();
    }
    return model;
}

// Takes the lowest ifindex among hardware interfaces with a well-formed address. Names are visited
// in order, so enp5s0 with index 3 is replaced by eth0 with index 2. Returns nullopt when none
// qualifies.
std::optional<MacAddress> LinuxNetworkInfo::primaryEthernetAddress() {
    // The primary interface is the Ethernet-type (wired or Wi-Fi) device the system found first.
    const QString base = root_ + "/sys/class/net/";
    std::optional<MacAddress> best;
    qint64 bestIndex = 0;
    for (const QString& name : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString dir = base + name + "/";
        if (!QFileInfo::exists(dir + "device")) continue;
        if (readSmallFile(dir + "type").trimmed() != "1") continue;  // ARPHRD_ETHER
        bool indexOk = false;
        const qint64 index = readSmallFile(dir + "ifindex").trimmed().toLongLong(&indexOk);
        if (!indexOk) continue;
        const QList<QByteArray> parts = readSmallFile(dir + "address").trimmed().split(':');
        if (parts.size() != 6) continue;
        MacAddress mac{};
        bool good = true;
        for (int k = 0; k < 6 && good; ++k) {
            bool ok = false;
            const uint byte = parts[k].toUInt(&ok, 16);
            // Each part must be exactly two hex digits: "0a" passes, "a" does not. One bad part
            // rejects the interface, so a partly filled mac is never used.
            good = ok && parts[k].size() == 2 && byte <= 0xff;
            mac[size_t(k)] = quint8(byte);
        }
        if (!good) continue;
        if (!best || index < bestIndex) {
            best = mac;
            bestIndex = index;
        }
    }
    return best;
}

// Nothing is watched until the caller calls start() on the returned object.
std::unique_ptr<NetworkChangeSource> LinuxNetworkInfo::createChangeSource() {
    return std::make_unique<LinuxNetworkChangeSource>(bus_);
}

#include "LinuxNetworkInfo.moc"
