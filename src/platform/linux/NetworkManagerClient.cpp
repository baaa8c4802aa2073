/*
 * Takes a snapshot of NetworkManager's active connections over D-Bus and picks a network name and
 * a hotspot interface from it. read() does the talking: it asks the manager for its connections,
 * then each connection for its properties, and for the activated ones also their devices and
 * settings. The nm functions work on the finished NMState alone and make no calls. Failed or oddly
 * typed replies become empty values, which the rules then treat as no match.
 */
#include "platform/linux/NetworkManagerClient.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <mutex>

namespace {

constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kManagerInterface = "org.freedesktop.NetworkManager";
constexpr const char* kActiveInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kDeviceInterface = "org.freedesktop.NetworkManager.Device";
constexpr const char* kSettingsConnectionInterface = "org.freedesktop.NetworkManager.Settings.Connection";

void registerTypes() {
    static std::once_flag once;
    std::call_once(once, [] { qDBusRegisterMetaType<NMSettingsMap>(); });
}

// Object paths arrive either as the list itself or still marshalled, depending on how the
// variant was read.
QList<QDBusObjectPath> objectPaths(const QVariant& v) {
    if (v.metaType() == QMetaType::fromType<QList<QDBusObjectPath>>()) return v.value<QList<QDBusObjectPath>>();
    if (v.metaType() == QMetaType::fromType<QDBusArgument>()) {
        const QDBusArgument arg = v.value<QDBusArgument>();
        // The signature is checked before the cast; a reply of another type ends as an empty list,
        // which read() takes as no entries.
        if (arg.currentSignature() == "ao") return qdbus_cast<QList<QDBusObjectPath>>(arg);
    }
    return {};
}

// A missing or differently typed property gives an empty string, which read() and settings() take
// as "no such object".
QString objectPath(const QVariant& v) {
    if (v.metaType() == QMetaType::fromType<QDBusObjectPath>()) return v.value<QDBusObjectPath>().path();
    return QString();
}

bool isActivated(const NMActiveConnection& c) { return c.state == kNMActiveConnectionActivated; }
bool isShared(const NMActiveConnection& c) { return c.ipv4Method == "shared"; }
bool isLoopback(const NMActiveConnection& c) { return c.type == "loopback"; }

}  // namespace

// Each rule runs over the whole list before the next one gets a turn, so rank beats position: with
// a wired connection first and an activated Wi-Fi second, the Wi-Fi's SSID is returned.
QString nmNetworkName(const NMState& state) {
    for (const auto& c : state.active) {
        if (!isActivated(c) || isShared(c) || c.type != "802-11-wireless") continue;
        return c.ssid.isEmpty() ? c.id : QString::fromUtf8(c.ssid);
    }
    // The later rules share this filter, so a hotspot or loopback is not named even when it is
    // marked primary.
    const auto usable = [](const NMActiveConnection& c) { return isActivated(c) && !isShared(c) && !isLoopback(c); };
    for (const auto& c : state.active)
        if (usable(c) && c.primary) return c.id;
    for (const auto& c : state.active)
        if (usable(c) && c.type == "802-3-ethernet") return c.id;
    for (const auto& c : state.active)
        if (usable(c)) return c.id;
    return QString();
}

QString nmHotspotInterface(const NMState& state) {
    // A shared connection whose devices gave no interface name is passed over, and the search goes
    // on to the next.
    for (const auto& c : state.active)
        if (isActivated(c) && isShared(c) && !c.interfaces.isEmpty()) return c.interfaces.first();
    return QString();
}

NetworkManagerClient::NetworkManagerClient(QDBusConnection bus, int timeoutMs) : bus_(std::move(bus)), timeoutMs_(timeoutMs) {
    registerTypes();
}

bool NetworkManagerClient::isRunning() const {
    // interface() is null without a connection, so both are tested before it is used.
    if (!bus_.isConnected() || !bus_.interface()) return false;
    return bus_.interface()->isServiceRegistered(kNetworkManagerService).value();
}

// Blocks for up to timeoutMs_. An empty map can be a valid answer, so a caller that must tell it
// from a failure passes ok.
QVariantMap NetworkManagerClient::getAll(const QString& path, const QString& interface, bool* ok) const {
    QDBusMessage call = QDBusMessage::createMethodCall(kNetworkManagerService, path, kPropertiesInterface, "GetAll");
    call << interface;
    const QDBusMessage reply = bus_.call(call, QDBus::Block, timeoutMs_);
    const bool good = reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1;
    if (ok) *ok = good;
    if (!good) return {};
    const QVariant v = reply.arguments().first();
    // A map inside a message usually arrives still marshalled, and toMap() would make that an
    // empty map.
    if (v.metaType() == QMetaType::fromType<QDBusArgument>()) return qdbus_cast<QVariantMap>(v.value<QDBusArgument>());
    return v.toMap();
}

NMSettingsMap NetworkManagerClient::settings(const QString& path) const {
    if (path.isEmpty()) return {};
    const QDBusMessage call = QDBusMessage::createMethodCall(kNetworkManagerService, path, kSettingsConnectionInterface, "GetSettings");
    const QDBusMessage reply = bus_.call(call, QDBus::Block, timeoutMs_);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return {};
    const QVariant v = reply.arguments().first();
    if (v.metaType() != QMetaType::fromType<QDBusArgument>()) return {};
    const QDBusArgument arg = v.value<QDBusArgument>();
    if (arg.currentSignature() != "a{sa{sv}}") return {};
    return qdbus_cast<NMSettingsMap>(arg);
}

// The calls run one after another, each with its own timeout: two activated connections with one
// device and readable settings each take 1 + 2 * 3 = 7 calls.
NMState NetworkManagerClient::read() const {
    NMState state;
    if (!bus_.isConnected()) return state;
    bool ok = false;
    const QVariantMap manager = getAll(kNetworkManagerPath, kManagerInterface, &ok);
    if (!ok) return state;
    // Set once the manager has answered, so available with an empty list means that nothing is
    // active.
    state.available = true;
    const QString primary = objectPath(manager.value("PrimaryConnection"));
    for (const QDBusObjectPath& path : objectPaths(manager.value("ActiveConnections"))) {
        const QVariantMap props = getAll(path.path(), kActiveInterface, &ok);
        if (!ok) continue;  // went away while we looked
        NMActiveConnection c;
        c.path = path.path();
        c.id = props.value("Id").toString();
        c.type = props.value("Type").toString();
        c.state = props.value("State").toInt();
        // The empty check keeps a missing PrimaryConnection from matching anything.
        c.primary = !primary.isEmpty() && primary == c.path;
        // Only activated connections are worth the extra calls, as every rule above tests for that
        // state first.
        if (isActivated(c)) {
            for (const QDBusObjectPath& device : objectPaths(props.value("Devices"))) {
                const QVariantMap d = getAll(device.path(), kDeviceInterface);
                QString name = d.value("IpInterface").toString();
                // IpInterface is the one that carries the addresses and may differ from the
                // device's own; it can be empty, and then Interface stands in.
                if (name.isEmpty()) name = d.value("Interface").toString();
                if (!name.isEmpty()) c.interfaces << name;
            }
            // Settings of connections that belong to other users cannot be read: such a
            // connection then counts as neither shared nor named by SSID.
            const NMSettingsMap s = settings(objectPath(props.value("Connection")));
            // A missing group or key yields an empty value here, so a wired connection simply ends
            // up with an empty ssid.
            c.ipv4Method = s.value("ipv4").value("method").toString();
            c.ssid = s.value("802-11-wireless").value("ssid").toByteArray();
        }
        state.active << c;
    }
    return state;
}
