#pragma once

// NetworkManager over D-Bus: what it says about the active connections, and the two facts taken
// from that (the network name and the shared-connection interface). Reading and judging are
// kept apart so the rules can be checked against recorded replies.

#include <QDBusConnection>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// A connection's settings as NetworkManager sends them (D-Bus type a{sa{sv}}).
using NMSettingsMap = QMap<QString, QVariantMap>;
Q_DECLARE_METATYPE(NMSettingsMap)

inline constexpr const char* kNetworkManagerService = "org.freedesktop.NetworkManager";
inline constexpr const char* kNetworkManagerPath = "/org/freedesktop/NetworkManager";

struct NMActiveConnection {
    QString path;
    QString id;            // the connection's name
    QString type;          // "802-11-wireless", "802-3-ethernet", "loopback", ...
    int state = 0;         // 2: activated
    bool primary = false;  // NetworkManager's primary connection (the default route's)
    QStringList interfaces;
    QString ipv4Method;    // "shared" for a connection this machine shares (hotspot)
    QByteArray ssid;       // Wi-Fi connections only
};

struct NMState {
    bool available = false;  // NetworkManager answered
    QList<NMActiveConnection> active;  // in NetworkManager's order
};

inline constexpr int kNMActiveConnectionActivated = 2;

// The network name: the SSID of an activated Wi-Fi connection (its name when the SSID cannot be
// read), else the primary connection's name, else the first activated wired connection's, else
// the first other activated one's. Loopback and shared connections are not networks one is on.
QString nmNetworkName(const NMState& state);
// The interface of the first activated shared connection; empty when none.
QString nmHotspotInterface(const NMState& state);

class NetworkManagerClient {
public:
    explicit NetworkManagerClient(QDBusConnection bus, int timeoutMs = 1000);

    // Whether NetworkManager is on the bus at all.
    bool isRunning() const;
    // Reads the active connections; available is false when NetworkManager does not answer.
    NMState read() const;

private:
    QVariantMap getAll(const QString& path, const QString& interface, bool* ok = nullptr) const;
    NMSettingsMap settings(const QString& path) const;

    QDBusConnection bus_;
    int timeoutMs_;
};
