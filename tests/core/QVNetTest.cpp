/*
 * Checks what the program is told about the machine's network: its addresses, hotspot, network
 * name, MAC address, model and location permission. A test fills a FakeNetworkInfo with facts and
 * calls install(); the static QVNet and QuorviGlobal calls then answer from it. Tables that need
 * fresh facts for each row install a local fake over the fixture's own. The location state belongs
 * to QVLocationServer as a whole, not to one watcher, so those tables reset it per row and run the
 * event loop to deliver its queued announcements.
 */
#include "core/PermissionUtils.h"
#include "core/QVLocationServer.h"
#include "core/QVNet.h"
#include "core/QuorviGlobal.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/fake/FakeNetworkInfo.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace {

class NetFacts : public ::testing::Test {
protected:
    void SetUp() override {
        net.install();
    }

    // A machine on a wired LAN: eth0 holds the default route.
    void wired(const QString& address = "192.168.1.20", const QString& netmask = "255.255.255.0") {
        net.addIPv4("eth0", address, netmask);
        net.addIPv6("eth0", "fe80::1");
        net.defaultRoutes = {"eth0"};
        net.physical << "eth0";
    }
    // The entry is up and has an IPv4 address and netmask, so only its loopback flag, name or 127
    // address can tell it from a usable interface. A search that merely skips interfaces without
    // an address would wrongly take it.
    void loopbackOnly() {
        InterfaceEntry lo;
        lo.name = "lo";
        lo.up = true;
        lo.loopback = true;
        lo.family = AddressFamily::IPv4;
        lo.address = "127.0.0.1";
        lo.netmask = "255.0.0.0";
        net.entries << lo;
    }

    FakeNetworkInfo net;
};

}  // namespace

TEST_F(NetFacts, BroadcastAddressSetsTheHostBitsOfEn0) {
    struct Case {
        QString address, netmask, want;
    };
    const Case cases[] = {
        {"192.168.1.20", "255.255.255.0", "192.168.1.255"},
        {"192.168.1.20", "255.255.0.0", "192.168.255.255"},
        {"10.1.2.3", "255.0.0.0", "10.255.255.255"},
        {"172.16.5.4", "255.255.255.252", "172.16.5.7"},
        {"192.168.1.20", "255.255.255.255", "192.168.1.20"},
    };
    for (const auto& c : cases) {
        FakeNetworkInfo local;
        // From here the queries answer from this row's facts instead of the fixture's net, so no
        // interface of an earlier row is seen.
        local.install();
        local.addIPv4("eth0", c.address, c.netmask);
        local.defaultRoutes = {"eth0"};
        EXPECT_EQ(QVNet::getBroadcastAddress(), c.want) << c.address.toStdString() << "/" << c.netmask.toStdString();
    }
}

TEST_F(NetFacts, BroadcastAddressFollowsTheDefaultRouteAndTheLastAddress) {
    net.addIPv4("docker0", "172.17.0.1", "255.255.0.0");  // listed first, virtual
    net.addIPv4("wlan0", "10.0.0.7", "255.255.255.0");
    net.addIPv4("wlan0", "192.168.1.20", "255.255.255.0");
    net.addIPv4("wlan0", "192.168.4.9", "255.255.0.0");  // without a netmask below: skipped
    net.entries.last().netmask.clear();
    net.defaultRoutes = {"wlan0"};
    EXPECT_EQ(QVNet::getBroadcastAddress(), "192.168.1.255");
}

// With nothing but loopback the address getters return a null QString, while the network name is
// empty but not null.
TEST_F(NetFacts, NoNetworkGivesNothing) {
    loopbackOnly();
    EXPECT_TRUE(QVNet::getBroadcastAddress().isNull());
    EXPECT_TRUE(QVNet::getDeviceIPAddresses().isNull());
    EXPECT_FALSE(QVNet::flagWithOpenHotSpot());
    EXPECT_FALSE(QVNet::isWiFiEnabled());
    EXPECT_TRUE(QuorviGlobal::getMineIPAddress().isNull());
    EXPECT_FALSE(QuorviGlobal::isConnectWIFI());
    EXPECT_EQ(QuorviGlobal::getCurrentSSID(), "");
    // Needed beside the comparison above, since Qt treats a null QString as equal to an empty one.
    EXPECT_FALSE(QuorviGlobal::getCurrentSSID().isNull());

    net.entries.clear();
    EXPECT_TRUE(QVNet::getIPAddresses().isEmpty());
    EXPECT_TRUE(QVNet::getDeviceIPAddresses().isNull());
}

// The same interfaces are asked twice, first without and then with wlan0 named as the hotspot.
// That name alone moves the device address from eth0 to wlan0.
TEST_F(NetFacts, HotspotAddressComesFirst) {
    wired();
    net.addIPv4("wlan0", "192.168.2.1", "255.255.255.0");
    net.physical << "wlan0";
    EXPECT_EQ(QVNet::getDeviceIPAddresses(), "192.168.1.20");
    EXPECT_FALSE(QVNet::flagWithOpenHotSpot());

    // Sharing the connection over wlan0: discovery then broadcasts to 192.168.2.15.
    net.hotspot = "wlan0";
    EXPECT_TRUE(QVNet::flagWithOpenHotSpot());
    EXPECT_EQ(QVNet::getDeviceIPAddresses(), "192.168.2.1");
    EXPECT_EQ(QVNet::getDeviceIPAddresses().split('.').size(), 4);
    // The hotspot is not the LAN: the broadcast address and the own address stay eth0's.
    EXPECT_EQ(QVNet::getBroadcastAddress(), "192.168.1.255");
    EXPECT_EQ(QuorviGlobal::getMineIPAddress(), "192.168.1.20");
}

// A hotspot name counts only if that interface has an address. Without one the device address
// falls back to the default route's interface, just as if no hotspot were set.
TEST_F(NetFacts, HotspotWithoutAnAddressIsNotShared) {
    wired();
    net.hotspot = "wlan1";  // not in the interface list
    EXPECT_FALSE(QVNet::flagWithOpenHotSpot());
    EXPECT_EQ(QVNet::getDeviceIPAddresses(), "192.168.1.20");
}

TEST_F(NetFacts, DeviceAddressFallsBackThroughTheLanInterfaces) {
    struct Case {
        const char* what;
        QStringList defaultRoutes;
        QStringList physical;
        QString want;
    };
    // Listed: docker0, enp2s0, enp3s0, enp4s0, enp5s0.
    const Case cases[] = {
        {"default route", {"enp4s0"}, {"enp2s0", "enp3s0", "enp4s0"}, "10.0.4.2"},
        {"no default route: the first physical interface", {}, {"enp3s0", "enp2s0"}, "10.0.2.2"},
        {"virtual interfaces only", {}, {}, "172.17.0.1"},
    };
    for (const auto& c : cases) {
        FakeNetworkInfo local;
        local.install();
        local.addIPv4("docker0", "172.17.0.1", "255.255.0.0");
        // Number i appears in both name and address, so a result shows which interface was chosen:
        // enp4s0 has 10.0.4.2.
        for (int i = 2; i <= 5; ++i) local.addIPv4(QString("enp%1s0").arg(i), QString("10.0.%1.2").arg(i), "255.255.255.0");
        local.defaultRoutes = c.defaultRoutes;
        local.physical = c.physical;
        EXPECT_EQ(QVNet::getDeviceIPAddresses(), c.want) << c.what;
    }
}

// The map holds one value per interface and family under the key "name/family". So eth0's second
// IPv6 address takes the place of the first, and eth1, which is down, adds no key although it has
// an address.
TEST_F(NetFacts, IPAddressesOfInterfacesThatAreUp) {
    wired();
    net.addIPv6("eth0", "2001:db8::20");  // replaces fe80::1
    net.addIPv4("eth1", "10.9.9.9", "255.0.0.0");
    for (auto& e : net.entries)
        if (e.name == "eth1") e.up = false;
    const QVariantMap addresses = QVNet::getIPAddresses();
    EXPECT_EQ(addresses, (QVariantMap{{"eth0/ipv4", "192.168.1.20"}, {"eth0/ipv6", "2001:db8::20"}}));
}

// Despite the test's name the interface is eth0: a wired LAN with an address is enough to count as
// enabled.
TEST_F(NetFacts, WifiEnabledNeedsEn0WithAnAddress) {
    EXPECT_FALSE(QVNet::isWiFiEnabled());
    wired();
    EXPECT_TRUE(QVNet::isWiFiEnabled());
}

// Only the first two LAN interfaces are candidates, and of those the one the system lists first
// wins. So wlan0 beats eth0 here even though eth0 holds the default route, and eth0 takes over
// once wlan0's entry is removed.
TEST_F(NetFacts, MineAddressIsTheFirstOfEn0OrEn1InSystemOrder) {
    net.addIPv4("wlan0", "192.168.8.4", "255.255.255.0");   // listed first, second LAN interface
    net.addIPv4("eth0", "192.168.1.20", "255.255.255.0");
    net.addIPv4("enp9s0", "10.1.1.1", "255.255.255.0");     // third LAN interface: not asked
    net.defaultRoutes = {"eth0"};
    net.physical = {"wlan0", "eth0", "enp9s0"};
    EXPECT_EQ(QuorviGlobal::getMineIPAddress(), "192.168.8.4");

    net.entries.removeIf([](const InterfaceEntry& e) { return e.name == "wlan0"; });
    EXPECT_EQ(QuorviGlobal::getMineIPAddress(), "192.168.1.20");
}

TEST_F(NetFacts, WiredLanCountsAsANetwork) {
    wired();
    net.name = "Wired connection 1";
    EXPECT_TRUE(QuorviGlobal::isConnectWIFI());
    EXPECT_EQ(QuorviGlobal::getCurrentSSID(), "Wired connection 1");
}

// Shows how a missing network name is read. It means "not connected" unless the system may be
// withholding the name for lack of permission.
TEST_F(NetFacts, NetworkNameAndTheLocationPermission) {
    struct Case {
        const char* what;
        QString name;
        bool needsPermission;
        int permission;
        bool withAddress;
        bool wantConnected;
        QString wantSsid;
    };
    using namespace LocationAuthorizationStatus;
    const Case cases[] = {
        {"named network", "Office", false, Authorized, true, true, "Office"},
        {"named network, permission needed and denied", "Office", true, Denied, true, true, "Office"},
        {"no name, no permission gate", "", false, NotDetermined, true, false, ""},
        {"no name hidden by an undetermined permission", "", true, NotDetermined, true, true, "Wi-Fi"},
        {"no name hidden by a denied permission", "", true, Denied, true, true, "Wi-Fi"},
        {"no name, permission granted", "", true, Authorized, true, false, ""},
        {"no name, no address", "", true, NotDetermined, false, false, ""},
    };
    for (const auto& c : cases) {
        FakeNetworkInfo local;
        local.install();
        // The status is kept across watchers, so without this a row would start from the status
        // the row before it left.
        QVLocationServer::resetForTesting();
        if (c.withAddress) {
            local.addIPv4("en0", "192.168.1.20", "255.255.255.0");
            local.defaultRoutes = {"en0"};
        }
        local.name = c.name;
        local.needsLocationPermission = c.needsPermission;
        local.locationStatus = c.permission;
        // Built after locationStatus is set, because the constructor already takes over the
        // system's state. Being declared after local, it is also destroyed before it.
        QVLocationServer watcher(local);
        EXPECT_EQ(QuorviGlobal::isConnectWIFI(), c.wantConnected) << c.what;
        EXPECT_EQ(QuorviGlobal::getCurrentSSID(), c.wantSsid) << c.what;
    }
    // Left in the queue, they would be delivered in a later test that runs the event loop.
    QCoreApplication::processEvents();  // the watchers' announcements
}

TEST_F(NetFacts, MachineModel) {
    EXPECT_EQ(QuorviGlobal::machineModel(), "Just an Apple Computer");
    net.model = "ThinkPad X1 Carbon Gen 9";
    EXPECT_EQ(QuorviGlobal::machineModel(), "ThinkPad X1 Carbon Gen 9");
}

// One form has colons and the other has none; both use lower-case hex with two digits a byte, so
// 0x04 becomes "04".
TEST_F(NetFacts, MacAddress) {
    EXPECT_STREQ(macAddressString(), "");
    EXPECT_EQ(QuorviGlobal::getMineMacAddress(), "");

    net.mac = MacAddress{0x00, 0x1a, 0x2b, 0xc3, 0x04, 0xff};
    EXPECT_STREQ(macAddressString(), "00:1a:2b:c3:04:ff");
    EXPECT_EQ(QuorviGlobal::getMineMacAddress(), "001a2bc304ff");

    // An address of six zero bytes is still an address and gives twelve zeros. Only an unset one
    // gives the empty string.
    net.mac = MacAddress{};
    EXPECT_EQ(QuorviGlobal::getMineMacAddress(), "000000000000");
    net.mac.reset();
    EXPECT_EQ(QuorviGlobal::getMineMacAddress(), "");  // the buffer is cleared on every call
}

// The caller owns the returned C string and has to hand it back through freeCString().
TEST(BundleIdentifierCString, IsACopyOfTheIdentifier) {
    char* id = copyBundleIdentifierCString();
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(QString::fromUtf8(id), BundleInfo::bundleIdentifier());
    freeCString(id);
}

TEST(QVNetText, ContainIP) {
    struct Case {
        QString text;
        bool want;
    };
    const Case cases[] = {
        {"192.168.1.20", true},
        {"receiver at 10.0.0.1:8121", true},
        {"0.0.0.0", false},
        {"10.0.0.1 and 0.0.0.0", false},
        {"1.2.3", false},
        {"no address", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(QVNet::containIP(c.text), c.want) << c.text.toStdString();
}

// Both texts need at least four parts: "192.168.1" fails although its three parts match, and two
// empty texts fail although they are equal. Parts after the third are not compared, so a five-part
// text can still match.
TEST(QVNetText, FirstThreeSegments) {
    struct Case {
        QString a, b;
        bool want;
    };
    const Case cases[] = {
        {"192.168.1.20", "192.168.1.1", true},
        {"192.168.1.20", "192.168.2.20", false},
        {"192.168.1", "192.168.1.1", false},
        {"192.168.1.1.5", "192.168.1.9", true},
        {"", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVNet::areFirstThreeSegmentsEqualForIP(c.a, c.b), c.want) << c.a.toStdString() << " " << c.b.toStdString();
}

// --- the location watcher ---------------------------------------------------------------------

TEST(QVLocationServerTest, MapsTheSystemStateAndAnnouncesChanges) {
    struct Case {
        int system;
        qint64 want;
        bool announced;
    };
    using namespace LocationAuthorizationStatus;
    const Case cases[] = {
        {NotDetermined, -1, false},  // both start undetermined: nothing to announce
        {Restricted, 0, true},
        {Denied, 0, true},
        {Authorized, 1, true},
        {42, -1, false},  // unknown: unchanged
    };
    for (const auto& c : cases) {
        QVLocationServer::resetForTesting();
        FakeNetworkInfo net;
        net.locationStatus = c.system;
        // Declared before scope, so the counter outlives the observer that refers to it.
        int posts = 0;
        const int token = 0;
        ObserverScope scope(&token);
        scope.add("locationAuthorizeChanged", [&](const Notification&) { ++posts; });

        QVLocationServer watcher(net);
        EXPECT_EQ(QVLocationServer::getLocationServerStatus(), c.want) << c.system;
        EXPECT_EQ(posts, 0) << "announced on the main queue, not at once";
        QCoreApplication::processEvents();
        EXPECT_EQ(posts, c.announced ? 1 : 0) << c.system;

        QVLocationServer again(net);  // same state again: no second announcement
        QCoreApplication::processEvents();
        EXPECT_EQ(posts, c.announced ? 1 : 0) << c.system;
    }
}

// Uses the shared instance instead of a fake: on Linux it reports 1, the value for a granted
// permission.
TEST(QVLocationServerTest, LinuxGatesNoLocationPermission) {
    EXPECT_EQ(QVLocationServer::getInstance().getLocationServerStatus(), 1);
    QCoreApplication::processEvents();
}
