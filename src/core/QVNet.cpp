/*
 * Answers questions about the machine's addresses by taking one list of interface entries from
 * NetworkInfo and filtering it. Methods that need a particular interface pass that same list to
 * interfaceRoles, so names and addresses come from one reading. No network facts are kept between
 * calls, apart from the text left in macAddressString's static buffer. Two of the methods work on
 * text alone.
 */
#include "core/QVNet.h"

#include "platform/Log.h"
#include "platform/NetworkInfo.h"
#include "platform/Paths.h"

#include <QHash>
#include <QRegularExpression>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The interfaces by role, in the order getDeviceIPAddresses asks for them.
QStringList priorityInterfaces(const InterfaceRoles& roles) {
    // value(n) gives an empty name when there are fewer LAN interfaces, and getDeviceIPAddresses
    // skips empty names.
    return {roles.hotspot, roles.lan.value(0), roles.lan.value(1), roles.lan.value(2)};
}

QVariantMap ipAddresses(const QList<InterfaceEntry>& entries) {
    QVariantMap out;
    for (const auto& e : entries) {
        if (!e.up || e.address.isEmpty()) continue;
        if (e.family == AddressFamily::IPv4) out.insert(e.name + "/ipv4", e.address);
        if (e.family == AddressFamily::IPv6) out.insert(e.name + "/ipv6", e.address);
    }
    return out;
}

}  // namespace

QString QVNet::getDeviceIPAddresses() {
    NetworkInfo& net = NetworkInfo::current();
    const QList<InterfaceEntry> entries = net.interfaceEntries();
    QHash<QString, QString> ipv4;
    for (const auto& e : entries)
        if (e.family == AddressFamily::IPv4 && !e.address.isEmpty()) ipv4.insert(e.name, e.address);
    if (ipv4.isEmpty()) return QString();
    for (const QString& name : priorityInterfaces(net.interfaceRoles(entries)))
        if (!name.isEmpty() && ipv4.contains(name)) return ipv4.value(name);
    return QString();
}

QVariantMap QVNet::getIPAddresses() { return ipAddresses(NetworkInfo::current().interfaceEntries()); }

bool QVNet::flagWithOpenHotSpot() {
    NetworkInfo& net = NetworkInfo::current();
    const QList<InterfaceEntry> entries = net.interfaceEntries();
    const QVariantMap addresses = ipAddresses(entries);
    if (addresses.isEmpty()) return false;
    const QString hotspot = net.interfaceRoles(entries).hotspot;
    if (hotspot.isEmpty()) return false;
    // Keys look like "name/ipv4", so the part before the slash is the interface; an address of
    // either family on the hotspot interface is enough.
    for (auto it = addresses.cbegin(); it != addresses.cend(); ++it)
        if (it.key().section('/', 0, 0) == hotspot) return true;
    return false;
}

QString QVNet::getBroadcastAddress() {
    NetworkInfo& net = NetworkInfo::current();
    const QList<InterfaceEntry> entries = net.interfaceEntries();
    const QString en0 = net.interfaceRoles(entries).lan.value(0);
    if (en0.isEmpty()) return QString();
    QString broadcast;
    for (const auto& e : entries) {
        if (e.name != en0 || e.family != AddressFamily::IPv4) continue;
        in_addr address{}, netmask{};
        const QByteArray a = e.address.toLatin1(), m = e.netmask.toLatin1();
        // An address without a netmask defines no broadcast address.
        if (inet_pton(AF_INET, a.constData(), &address) != 1 || inet_pton(AF_INET, m.constData(), &netmask) != 1) continue;
        in_addr result{};
        result.s_addr = address.s_addr | ~netmask.s_addr;
        char buf[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &result, buf, sizeof buf)) broadcast = QString::fromLatin1(buf);
    }
    return broadcast;
}

bool QVNet::containIP(const QString& text) {
    if (text.contains("0.0.0.0")) return false;
    static const QRegularExpression ip(
        R"(((2(5[0-5]|[0-4]\d))|[0-1]?\d{1,2})(\.((2(5[0-5]|[0-4]\d))|[0-1]?\d{1,2})){3})");
    qint64 matches = 0;
    for (auto it = ip.globalMatch(text); it.hasNext(); it.next()) ++matches;
    QVLogInfo("---match = {}", matches);
    return matches > 0;
}

bool QVNet::isWiFiEnabled() {
    NetworkInfo& net = NetworkInfo::current();
    const QList<InterfaceEntry> entries = net.interfaceEntries();
    QHash<QString, int> counts;
    for (const auto& e : entries)
        if (e.up) ++counts[e.name];
    const QString en0 = net.interfaceRoles(entries).lan.value(0);
    // The answer rests on the number of up entries under en0's name: one IPv4 and one IPv6 entry
    // make 2 and pass, a single entry does not.
    const bool open = !en0.isEmpty() && counts.value(en0) >= 2;
    QVLogInfo("wifi open status: {}", open ? "open" : "unopen");
    return open;
}

bool QVNet::areFirstThreeSegmentsEqualForIP(const QString& ip1, const QString& ip2) {
    const QStringList a = ip1.split('.'), b = ip2.split('.');
    if (a.size() < 4 || b.size() < 4) return false;
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

const char* macAddressString() {
    static char buffer[32];
    // Clearing first makes the result an empty string, not the previous address, when no address
    // is found.
    std::memset(buffer, 0, sizeof buffer);
    const std::optional<MacAddress> mac = NetworkInfo::current().primaryEthernetAddress();
    if (!mac) {
        std::printf("GetMACAddress returned 0x%08x\n", 5u);
        return buffer;
    }
    const MacAddress& m = *mac;
    std::snprintf(buffer, sizeof buffer, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buffer;
}

// The temporary UTF-8 array lives until strdup has copied it. The copy comes from malloc, which is
// why freeCString uses free and not delete.
char* copyBundleIdentifierCString() { return ::strdup(BundleInfo::bundleIdentifier().toUtf8().constData()); }

void freeCString(char* string) { std::free(string); }
