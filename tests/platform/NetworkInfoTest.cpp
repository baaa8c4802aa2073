/*
 * Checks how the platform layer ranks LAN interfaces, names the network, finds a hotspot and
 * notices changes. The ranking and naming rules get hand-built lists, while the Linux backend's
 * file readers get a temporary root laid out like /proc and /sys. The D-Bus tests start a private
 * bus on which a fake service answers from its own thread, so that blocking reads on the test
 * thread can complete; its state is recorded before the service name is claimed. The name watcher
 * runs on a fake clock, so its deferred check happens only when the test advances that clock.
 */
#include "platform/NetworkInfo.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeNetworkInfo.h"
#include "platform/linux/LinuxNetworkInfo.h"
#include "platform/linux/NetworkManagerClient.h"
#include "support/TestSupport.h"

#include "support/PrivateBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace {

// The defaults describe an ordinary LAN interface: up, able to broadcast, not loopback. IPv4
// entries get a /24 netmask and other families an empty one, so a test states only what makes its
// interface unusual.
InterfaceEntry entry(const QString& name, AddressFamily family, const QString& address, bool up = true,
                     bool broadcast = true, bool loopback = false) {
    InterfaceEntry e;
    e.name = name;
    e.family = family;
    e.address = address;
    e.netmask = family == AddressFamily::IPv4 ? "255.255.255.0" : QString();
    e.up = up;
    e.broadcast = broadcast;
    e.loopback = loopback;
    return e;
}

}  // namespace

// --- ranking of interfaces ------------------------------------------------------------------

TEST(RankInterfaces, OrdersLanInterfacesByRole) {
    // The order here matters, because interfaces of equal rank are expected back in this order.
    // eth0 appears three times, once as a link entry and twice with an IPv4 address, yet must come
    // out once.
    const QList<InterfaceEntry> entries = {
        entry("lo", AddressFamily::IPv4, "127.0.0.1", true, false, true),
        entry("docker0", AddressFamily::IPv4, "172.17.0.1"),
        entry("tun0", AddressFamily::IPv4, "10.8.0.2", true, false),        // no broadcast: a tunnel
        entry("eth1", AddressFamily::IPv4, "192.168.5.2", false),           // down
        entry("eth0", AddressFamily::Link, QString()),
        entry("eth0", AddressFamily::IPv4, "192.168.1.20"),
        entry("eth0", AddressFamily::IPv4, "192.168.1.21"),
        entry("wlan0", AddressFamily::IPv4, "10.42.0.1"),
        entry("wlan1", AddressFamily::IPv6, "fe80::1"),                     // no IPv4
        entry("enp3s0", AddressFamily::IPv4, "192.168.7.3"),
    };
    // The three inputs of rankInterfaces besides the shared entries, then the two results wanted.
    // The text is printed on failure, since the cases share one loop.
    struct Case {
        const char* what;
        QString hotspot;
        QStringList defaultRoutes;
        QStringList physical;
        QString wantHotspot;
        QStringList wantLan;
    };
    // In the first case enp3s0 leads as the default route although it is listed last; eth0 and
    // wlan0 follow as physical, and docker0 ends the list. In the third, the physical argument
    // names enp3s0 before eth0 but the result has eth0 first: the argument only marks membership,
    // and the entries give the order. lo, tun0, eth1 and wlan1 never appear in a LAN list, even
    // when one of them holds a default route.
    const Case cases[] = {
        {"default route first, then physical, then virtual", "", {"enp3s0"}, {"eth0", "enp3s0", "wlan0"}, "",
         {"enp3s0", "eth0", "wlan0", "docker0"}},
        {"the hotspot is never a LAN interface", "wlan0", {"eth0"}, {"eth0", "wlan0"}, "wlan0",
         {"eth0", "docker0", "enp3s0"}},
        {"no default route: physical in listed order", "", {}, {"enp3s0", "eth0"}, "",
         {"eth0", "enp3s0", "docker0", "wlan0"}},
        {"a default route through a tunnel or a down interface is no LAN", "", {"tun0", "eth1", "wlan0"}, {}, "",
         {"wlan0", "docker0", "eth0", "enp3s0"}},
    };
    for (const auto& c : cases) {
        const InterfaceRoles roles = rankInterfaces(entries, c.hotspot, c.defaultRoutes, c.physical);
        EXPECT_EQ(roles.hotspot, c.wantHotspot) << c.what;
        EXPECT_EQ(roles.lan, c.wantLan) << c.what;
    }
}

TEST(RankInterfaces, NoNetworkGivesNoLan) {
    const QList<InterfaceEntry> entries = {entry("lo", AddressFamily::IPv4, "127.0.0.1", true, false, true),
                                           entry("lo", AddressFamily::IPv6, "::1", true, false, true)};
    // Loopback stays out even when it is named as the default route, so that role alone cannot
    // make an interface a LAN.
    EXPECT_TRUE(rankInterfaces(entries, "", {"lo"}, {}).lan.isEmpty());
    EXPECT_TRUE(rankInterfaces({}, "", {}, {}).lan.isEmpty());
}

// --- the Linux backend's files --------------------------------------------------------------

class LinuxFiles : public ::testing::Test {
protected:
    // The relative path must begin with a slash, as it is appended directly to the root. Missing
    // parent folders are created and an existing file is replaced. The file is closed on return,
    // so a reader called next sees the full contents. A failed ASSERT leaves only this helper, not
    // the test that called it.
    void write(const QString& relative, const QByteArray& contents) {
        const QString path = root_.path() + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(contents);
    }
    // Values end in a newline as they do in sysfs, so the readers have to trim them. What makes a
    // device physical here is the mere existence of its "device" entry; a plain folder stands in
    // for the link the kernel provides.
    void netDevice(const QString& name, const QByteArray& type, const QByteArray& index, const QByteArray& address,
                   bool physical) {
        write("/sys/class/net/" + name + "/type", type + "\n");
        write("/sys/class/net/" + name + "/ifindex", index + "\n");
        write("/sys/class/net/" + name + "/address", address + "\n");
        if (physical) QDir().mkpath(root_.path() + "/sys/class/net/" + name + "/device");
    }
    // Each call builds a new backend over the same root, so files written between two calls are
    // seen by the second.
    LinuxNetworkInfo info() { return LinuxNetworkInfo(QDBusConnection(QString()), root_.path()); }

    // googletest makes a new fixture for each test, so every test starts with an empty root, and
    // the folder is deleted with the fixture.
    QTemporaryDir root_;
};

TEST_F(LinuxFiles, DefaultRoutesComeByMetricAndOnlyWhenUp) {
    // Only two rows are usable default routes: wlan0 with metric 600 and eth0 with metric 100, so
    // eth0 comes first despite its later row. The second eth0 row has a destination other than
    // zero. tun0 lacks the up bit (flags 0000). usb0 has a zero destination but the mask 000000FF,
    // which covers only part of the address space. Both of those carry metric 50 and would lead
    // the result if they were wrongly accepted.
    write("/proc/net/route",
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
          "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
          "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
          "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
          "tun0\t00000000\t00000000\t0000\t0\t0\t50\t00000000\t0\t0\t0\n"
          "usb0\t00000000\t00000000\t0001\t0\t0\t50\t000000FF\t0\t0\t0\n");
    EXPECT_EQ(info().defaultRouteInterfaces(), (QStringList{"eth0", "wlan0"}));
}

// The root is empty here, so a route file that cannot be opened has to give an empty list.
TEST_F(LinuxFiles, NoRoutingTableMeansNoDefaultRoute) { EXPECT_TRUE(info().defaultRouteInterfaces().isEmpty()); }

TEST_F(LinuxFiles, PhysicalInterfacesHaveADevice) {
    netDevice("eth0", "1", "2", "00:11:22:33:44:55", true);
    netDevice("docker0", "1", "5", "02:42:ac:11:00:01", false);
    // docker0 exists but has no device entry, and "missing" has no folder at all; both are dropped
    // from the names passed in.
    EXPECT_EQ(info().physicalInterfaces({"docker0", "eth0", "missing"}), QStringList{"eth0"});
}

// enp1s0 (index 2) must win over wlp2s0 (index 3), which is created first, so creation order does
// not decide. The other three have lower indexes, 1, 1 and 0, and each fails for one reason: no
// device entry, a type other than 1, or an address of three bytes instead of six.
TEST_F(LinuxFiles, PrimaryEthernetAddressIsTheFirstPhysicalEthernetDevice) {
    netDevice("wlp2s0", "1", "3", "a4:5e:60:0b:0c:0d", true);
    netDevice("enp1s0", "1", "2", "00:1A:2b:3c:4d:5e", true);
    netDevice("docker0", "1", "1", "02:42:ac:11:00:01", false);  // virtual
    netDevice("lo", "772", "1", "00:00:00:00:00:00", true);       // not Ethernet
    netDevice("bad0", "1", "0", "00:11:22", true);               // unreadable address
    const auto mac = info().primaryEthernetAddress();
    // An ASSERT, because the next line dereferences the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(mac.has_value());
    // The address file mixes upper and lower case ("1A", "2b"), so the parser has to take both.
    EXPECT_EQ(*mac, (MacAddress{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
}

TEST_F(LinuxFiles, NoEthernetDeviceGivesNoAddress) {
    netDevice("lo", "772", "1", "00:00:00:00:00:00", false);
    EXPECT_FALSE(info().primaryEthernetAddress().has_value());
}

TEST_F(LinuxFiles, HardwareModelFromFirmwareTables) {
    // With neither firmware table present the model is an empty string.
    EXPECT_EQ(info().hardwareModel(), QString());
    // The length is given because the contents include a NUL: 30 characters of text plus the
    // terminator that device tree strings carry make 31 bytes. Without it the array would stop at
    // the NUL, and the trimming of that byte would go untested.
    write("/sys/firmware/devicetree/base/model", QByteArray("Raspberry Pi 4 Model B Rev 1.4\0", 31));
    EXPECT_EQ(info().hardwareModel(), "Raspberry Pi 4 Model B Rev 1.4");
    // The device tree file is still there, so this also shows that the DMI product name takes
    // precedence when both exist. Its trailing newline must not reach the result.
    write("/sys/class/dmi/id/product_name", "ThinkPad X1 Carbon Gen 9\n");
    EXPECT_EQ(info().hardwareModel(), "ThinkPad X1 Carbon Gen 9");
}

// Reads the real interfaces of the machine running the test, which therefore needs a loopback
// called lo with the address 127.0.0.1.
TEST(LinuxInterfaces, ListsLoopbackWithItsAddress) {
    LinuxNetworkInfo info{QDBusConnection(QString())};
    bool found = false;
    for (const auto& e : info.interfaceEntries()) {
        // The other entries depend on the machine, so they are passed over rather than checked.
        if (e.family != AddressFamily::IPv4 || e.address != "127.0.0.1") continue;
        found = true;
        EXPECT_EQ(e.name, "lo");
        EXPECT_TRUE(e.up);
        EXPECT_TRUE(e.loopback);
        EXPECT_EQ(e.netmask, "255.0.0.0");
    }
    // Without this the test would pass on an empty list, as the checks inside the loop would never
    // run.
    EXPECT_TRUE(found);
}

// --- NetworkManager rules -------------------------------------------------------------------

namespace {

// State 2 means activated and 1 activating. The defaults give an activated connection with
// automatic IPv4, no SSID and no primary role; the method "shared" is what turns one into a
// hotspot.
NMActiveConnection nm(const QString& id, const QString& type, int state = 2, const QStringList& ifaces = {},
                      const QString& method = "auto", const QByteArray& ssid = {}, bool primary = false) {
    NMActiveConnection c;
    c.id = id;
    c.type = type;
    c.state = state;
    c.interfaces = ifaces;
    c.ipv4Method = method;
    c.ssid = ssid;
    c.primary = primary;
    return c;
}

}  // namespace

TEST(NetworkManagerRules, NetworkName) {
    const auto lo = nm("lo", "loopback", 2, {"lo"}, "manual", {}, false);
    const auto wired = nm("Wired connection 1", "802-3-ethernet", 2, {"eth0"});
    const auto wiredPrimary = nm("Office LAN", "802-3-ethernet", 2, {"eth1"}, "auto", {}, true);
    // The SSID is raw bytes, here UTF-8 with a two-byte letter, and differs from the connection's
    // id "Home", so the test can tell which of the two was used. The hex escape ends correctly
    // because the "m" after it is not a hex digit.
    const auto wifi = nm("Home", "802-11-wireless", 2, {"wlan0"}, "auto", "H\xc3\xb6me 5G");
    const auto wifiNoSsid = nm("Guest", "802-11-wireless", 2, {"wlan0"});
    const auto wifiActivating = nm("Cafe", "802-11-wireless", 1, {"wlan0"}, "auto", "Cafe");
    const auto hotspot = nm("Hotspot", "802-11-wireless", 2, {"wlan1"}, "shared", "MyHotspot");
    const auto bridge = nm("docker0", "bridge", 2, {"docker0"}, "manual");
    struct Case {
        const char* what;
        QList<NMActiveConnection> active;
        QString want;
    };
    // The cases fix the precedence: Wi-Fi, then the primary wired connection, then other wired
    // ones, then the rest. Position in the list does not override it: with wired listed before
    // wiredPrimary the answer is still "Office LAN". Loopback, shared and activating connections
    // give no name, so a list holding nothing else yields an empty string.
    const Case cases[] = {
        {"Wi-Fi SSID wins over the primary wired connection", {lo, wiredPrimary, wifi}, "H\xc3\xb6me 5G"},
        {"Wi-Fi without a readable SSID: its name", {wifiNoSsid}, "Guest"},
        {"Ethernet only", {lo, wired}, "Wired connection 1"},
        {"primary before other wired", {wired, wiredPrimary}, "Office LAN"},
        {"wired before other kinds", {lo, bridge, wired}, "Wired connection 1"},
        {"any other activated connection", {lo, bridge}, "docker0"},
        {"a hotspot is not the network one is on", {lo, hotspot}, ""},
        {"activating connections do not count", {lo, wifiActivating}, ""},
        {"no network", {lo}, ""},
        {"nothing active", {}, ""},
    };
    for (const auto& c : cases) {
        NMState s;
        s.available = true;
        s.active = c.active;
        EXPECT_EQ(nmNetworkName(s), c.want) << c.what;
    }
}

TEST(NetworkManagerRules, HotspotInterface) {
    NMState s;
    s.available = true;
    // The shared Wi-Fi connection has state 1, so its method alone does not make it the hotspot.
    s.active = {nm("Wired", "802-3-ethernet", 2, {"eth0"}), nm("Hotspot", "802-11-wireless", 1, {"wlan0"}, "shared")};
    EXPECT_EQ(nmHotspotInterface(s), "");  // still activating
    // Wi-Fi is not required: a shared Ethernet connection counts once activated, and the
    // activating one ahead of it in the list is skipped.
    s.active << nm("Shared LAN", "802-3-ethernet", 2, {"eth1"}, "shared");
    EXPECT_EQ(nmHotspotInterface(s), "eth1");
}

// --- NetworkManager over D-Bus, against a fake service on a private bus ------------------------

namespace {

// Serves recorded replies for NetworkManager's objects, from its own thread.
class FakeNetworkManager final : public QDBusVirtualObject {
public:
    // Called from the test thread while the service thread may be answering a message, hence the
    // lock. Path and interface together form the key, since GetAll asks for the properties of one
    // interface of one object. A second call for the same key replaces the whole map.
    void setProperties(const QString& path, const QString& interface, const QVariantMap& props) {
        QMutexLocker lock(&mutex_);
        props_[path + "|" + interface] = props;
    }
    void setSettings(const QString& path, const NMSettingsMap& settings) {
        QMutexLocker lock(&mutex_);
        settings_[path] = settings;
    }
    // From here on GetSettings for this path is answered with PermissionDenied, just like a path
    // that was never given settings.
    void forgetSettings(const QString& path) {
        QMutexLocker lock(&mutex_);
        settings_.remove(path);
    }
    QString introspect(const QString&) const override { return QString(); }
    // Runs on the service thread and answers GetAll and GetSettings from the recorded maps.
    // Whatever has no recorded answer still gets an error reply, so a blocking caller fails at
    // once instead of waiting for its timeout. The result tells QtDBus whether the message was
    // dealt with.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        QMutexLocker lock(&mutex_);
        if (message.interface() == "org.freedesktop.DBus.Properties" && message.member() == "GetAll") {
            const QString key = message.path() + "|" + message.arguments().value(0).toString();
            // An unknown key falls through to the UnknownObject reply at the end.
            if (props_.contains(key)) return connection.send(message.createReply(QVariant::fromValue(props_[key])));
        } else if (message.member() == "GetSettings" && settings_.contains(message.path())) {
            return connection.send(message.createReply(QVariant::fromValue(settings_[message.path()])));
        } else if (message.member() == "GetSettings") {
            return connection.send(message.createErrorReply("org.freedesktop.NetworkManager.Settings.PermissionDenied",
                                                            "not yours"));
        }
        return connection.send(message.createErrorReply("org.freedesktop.DBus.Error.UnknownObject", message.path()));
    }

private:
    // Guards both maps, which the test thread writes and the service thread reads.
    QMutex mutex_;
    QHash<QString, QVariantMap> props_;
    QHash<QString, NMSettingsMap> settings_;
};

QDBusObjectPath op(const QString& p) { return QDBusObjectPath(p); }

// Gives each test its own bus with two connections to it, one for the fake service and one for the
// code under test. The service name stays unclaimed until own() is called.
class NetworkManagerBus : public ::testing::Test {
protected:
    void SetUp() override {
        // QtDBus can only marshal the nested settings map once its type is registered, so this has
        // to come before the first GetSettings reply.
        qDBusRegisterMetaType<NMSettingsMap>();
        ASSERT_FALSE(bus_.address().isEmpty()) << "dbus-daemon did not start";
        // Connections are looked up by name within the process, and connecting again under a live
        // name returns the old connection. TearDown therefore drops both names; otherwise the next
        // test would talk to this test's bus.
        service_ = QDBusConnection::connectToBus(bus_.address(), "fake-nm-service");
        client_ = QDBusConnection::connectToBus(bus_.address(), "fake-nm-client");
        ASSERT_TRUE(service_.isConnected());
        ASSERT_TRUE(client_.isConnected());
        // Registered first: registration gives the object a helper child, which then moves
        // along to the service thread (blocking calls from this thread need another to answer).
        ASSERT_TRUE(service_.registerVirtualObject("/org/freedesktop", &fake_, QDBusConnection::SubPath));
        fake_.moveToThread(&thread_);
        thread_.start();
    }
    void TearDown() override {
        // The order matters: the object is unregistered so that no new messages reach it, then its
        // thread is ended and waited for, then the connections are dropped. Only afterwards are
        // the members destroyed, when no thread is using the fake.
        service_.unregisterObject("/org/freedesktop", QDBusConnection::UnregisterTree);
        thread_.quit();
        thread_.wait();
        QDBusConnection::disconnectFromBus("fake-nm-service");
        QDBusConnection::disconnectFromBus("fake-nm-client");
    }
    // Kept apart from SetUp so that a test can record its state before the name appears on the
    // bus, or leave the name unowned.
    void own() { ASSERT_TRUE(service_.registerService(kNetworkManagerService)); }

    // An Ethernet connection (primary), a Wi-Fi connection, a shared connection, loopback, and
    // one connection that is still activating.
    void recordState() {
        const QString nmPath = kNetworkManagerPath;
        const QString ac = nmPath + "/ActiveConnection/";
        // Object 2 is named as the primary connection, so the client has to match this path
        // against the list. The numbers are unsigned because the values travel as typed D-Bus
        // variants.
        fake_.setProperties(nmPath, "org.freedesktop.NetworkManager",
                            {{"ActiveConnections", QVariant::fromValue(QList<QDBusObjectPath>{
                                                       op(ac + "1"), op(ac + "2"), op(ac + "3"), op(ac + "4"), op(ac + "5")})},
                             {"PrimaryConnection", QVariant::fromValue(op(ac + "2"))},
                             {"State", 70u}});
        // Ties the objects together by number: ActiveConnection/n points to Settings/n, while the
        // device is chosen separately, so two connections can name the same one.
        const auto active = [&](int n, const QString& id, const QString& type, uint state, const QString& device) {
            fake_.setProperties(ac + QString::number(n), "org.freedesktop.NetworkManager.Connection.Active",
                                {{"Id", id},
                                 {"Type", type},
                                 {"State", state},
                                 {"Default", n == 2},
                                 {"Devices", QVariant::fromValue(QList<QDBusObjectPath>{op(nmPath + "/Devices/" + device)})},
                                 {"Connection", QVariant::fromValue(op("/org/freedesktop/NetworkManager/Settings/" +
                                                                       QString::number(n)))}});
        };
        active(1, "lo", "loopback", 2, "1");
        active(2, "Wired connection 1", "802-3-ethernet", 2, "2");
        active(3, "Home", "802-11-wireless", 2, "3");
        active(4, "Hotspot", "802-11-wireless", 2, "4");
        // It names device 2, which exists, so an empty interface list in the result shows that the
        // device was not looked up. Settings/5 is never recorded, and a request for it would get
        // PermissionDenied.
        active(5, "VPN", "vpn", 1, "2");
        const auto device = [&](const QString& n, const QString& iface, const QString& ipIface) {
            fake_.setProperties(nmPath + "/Devices/" + n, "org.freedesktop.NetworkManager.Device",
                                {{"Interface", iface}, {"IpInterface", ipIface}, {"DeviceType", 1u}});
        };
        device("1", "lo", "lo");
        // With an empty IpInterface the client has to fall back on Interface, giving enp1s0.
        device("2", "enp1s0", "");
        device("3", "wlp2s0", "wlp2s0");
        device("4", "wlan1", "wlan1");
        const QString settings = "/org/freedesktop/NetworkManager/Settings/";
        fake_.setSettings(settings + "1", {{"connection", {{"id", "lo"}}}, {"ipv4", {{"method", "manual"}}}});
        fake_.setSettings(settings + "2", {{"connection", {{"id", "Wired connection 1"}}}, {"ipv4", {{"method", "auto"}}}});
        // The SSID "Home 5G" differs from the id "Home" on purpose: the first shows that the
        // settings were read, the second that they were not.
        fake_.setSettings(settings + "3", {{"connection", {{"id", "Home"}}},
                                           {"802-11-wireless", {{"ssid", QByteArray("Home 5G")}, {"mode", "infrastructure"}}},
                                           {"ipv4", {{"method", "auto"}}}});
        fake_.setSettings(settings + "4", {{"802-11-wireless", {{"ssid", QByteArray("Share")}, {"mode", "ap"}}},
                                           {"ipv4", {{"method", "shared"}}}});
    }

    // The bus is declared first and so destroyed last, after the connections, the thread and the
    // fake that depend on it.
    PrivateBus bus_;
    QDBusConnection service_{QString()};
    QDBusConnection client_{QString()};
    QThread thread_;
    FakeNetworkManager fake_;
};

}  // namespace

TEST_F(NetworkManagerBus, ReadsActiveConnections) {
    recordState();
    own();
    NetworkManagerClient client(client_);
    EXPECT_TRUE(client.isRunning());
    const NMState state = client.read();
    ASSERT_TRUE(state.available);
    // An ASSERT, as the lines below index the list. It keeps the order of ActiveConnections, so
    // index 1 is object 2.
    ASSERT_EQ(state.active.size(), 5);
    const NMActiveConnection& wired = state.active[1];
    EXPECT_EQ(wired.id, "Wired connection 1");
    EXPECT_EQ(wired.type, "802-3-ethernet");
    EXPECT_EQ(wired.state, 2);
    EXPECT_TRUE(wired.primary);
    EXPECT_EQ(wired.interfaces, QStringList{"enp1s0"});  // no IP interface of its own
    EXPECT_EQ(wired.ipv4Method, "auto");
    EXPECT_EQ(state.active[2].ssid, QByteArray("Home 5G"));
    EXPECT_FALSE(state.active[2].primary);
    EXPECT_EQ(state.active[3].ipv4Method, "shared");
    EXPECT_EQ(state.active[3].interfaces, QStringList{"wlan1"});
    EXPECT_EQ(state.active[4].state, 1);
    EXPECT_TRUE(state.active[4].interfaces.isEmpty());  // not read while activating

    // Feeds the state read over D-Bus into the rules tested above: the Wi-Fi SSID wins although
    // the wired connection is primary, and the shared connection supplies the hotspot.
    EXPECT_EQ(nmNetworkName(state), "Home 5G");
    EXPECT_EQ(nmHotspotInterface(state), "wlan1");
}

TEST_F(NetworkManagerBus, BackendNamesTheNetworkAndFindsTheHotspot) {
    recordState();
    own();
    // An empty root leaves the backend without a routing table or sysfs, so the hotspot can be
    // known only through D-Bus.
    QTemporaryDir root;
    LinuxNetworkInfo info(client_, root.path());
    EXPECT_EQ(info.networkName(), "Home 5G");

    // Both interfaces look like an ordinary LAN, so wlan1 drops out of the LAN list only because
    // its connection is shared.
    QList<InterfaceEntry> entries = {entry("enp1s0", AddressFamily::IPv4, "192.168.1.20"),
                                     entry("wlan1", AddressFamily::IPv4, "10.42.0.1")};
    const InterfaceRoles roles = info.interfaceRoles(entries);
    EXPECT_EQ(roles.hotspot, "wlan1");
    EXPECT_EQ(roles.lan, QStringList{"enp1s0"});
}

TEST_F(NetworkManagerBus, UnreadableSettingsStillNameTheConnection) {
    recordState();
    // The Wi-Fi connection belongs to another user: its settings cannot be read.
    fake_.forgetSettings("/org/freedesktop/NetworkManager/Settings/3");
    own();
    NMState state = NetworkManagerClient(client_).read();
    ASSERT_TRUE(state.available);
    // Without settings there is no SSID, so the name falls back to the Id property, which is still
    // readable on the active connection. One refused request must not make the whole state
    // unavailable.
    EXPECT_EQ(nmNetworkName(state), "Home");
}

TEST_F(NetworkManagerBus, AbsentNetworkManagerIsNotAvailable) {
    // own() has not been called, so the service name has no owner on this bus.
    NetworkManagerClient client(client_, 500);
    EXPECT_FALSE(client.isRunning());
    EXPECT_FALSE(client.read().available);
}

TEST_F(NetworkManagerBus, ChangeSourceWakesOnSignalsAndOwnerChanges) {
    recordState();
    own();
    LinuxNetworkInfo info(client_);
    auto source = info.createChangeSource();
    int changes = 0;
    // start() returns an optional error, so no value means that it succeeded.
    ASSERT_FALSE(source->start([&] { ++changes; }).has_value());

    QDBusMessage signal = QDBusMessage::createSignal(QString(kNetworkManagerPath) + "/ActiveConnection/3",
                                                     "org.freedesktop.DBus.Properties", "PropertiesChanged");
    // PropertiesChanged carries three arguments: the interface, the changed values and the names
    // of invalidated properties.
    signal << QString("org.freedesktop.NetworkManager.Connection.Active") << QVariantMap{{"State", 4u}} << QStringList();
    ASSERT_TRUE(service_.send(signal));
    // Delivery is asynchronous, hence the wait. The test asks for at least one call because it
    // does not fix how many wakes one signal causes.
    EXPECT_TRUE(waitUntil([&] { return changes >= 1; }));

    // NetworkManager going away counts as a change too.
    const int before = changes;
    ASSERT_TRUE(service_.unregisterService(kNetworkManagerService));
    EXPECT_TRUE(waitUntil([&] { return changes > before; }));
}

// --- the name watcher -------------------------------------------------------------------------

TEST(NetworkNameWatcher, CallsBackOnceWhenTheNameChanges) {
    // The clock and the fake network are installed before the watcher is created, so its deferred
    // check and its name lookup both use the fakes.
    FakeClock clock;
    clock.install();
    FakeNetworkInfo net;
    net.install();
    // Set before start(), so "Home" is the name later ones are compared with.
    net.name = "Home";
    NetworkNameWatcher watcher;
    int calls = 0;
    ASSERT_FALSE(watcher.start([&] { ++calls; }).has_value());

    net.notifyChange();  // nothing changed in the name
    clock.advance(0);
    EXPECT_EQ(calls, 0);

    net.name = "Wired connection 1";
    net.notifyChange();
    net.notifyChange();
    net.notifyChange();
    EXPECT_EQ(calls, 0);  // looked at after the burst, not during it
    // Advancing by zero runs the work that is already due. Three notifications lead to one check
    // and so to one callback.
    clock.advance(0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(watcher.lastName(), "Wired connection 1");

    // Losing the network is a change as well: going from a name to an empty string calls back a
    // second time, for a total of 2.
    net.name = "";
    net.notifyChange();
    clock.advance(0);
    EXPECT_EQ(calls, 2);
}

TEST(NetworkNameWatcher, ReportsMissingChangeNotifications) {
    FakeNetworkInfo net;
    net.install();
    net.changeNotificationsAvailable = false;
    NetworkNameWatcher watcher;
    // When the network source cannot report changes, start() must return an error, as the watcher
    // would otherwise never call back.
    EXPECT_TRUE(watcher.start([] {}).has_value());
}
