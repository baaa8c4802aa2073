/*
 * Checks how PinCode turns a pin into an IPv4 address. Eight letters carry a whole address, while
 * six digits carry only the lower two octets and take the upper two from the host's own address.
 * Both need the counts set by initMaxComb first, and a refused pin comes back as a null string.
 */
#include "core/HostNetworkFacts.h"
#include "core/PinCode.h"

#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

PinCode readyPinCode(QString ownAddress) {
    PinCode p([ownAddress] { return ownAddress; });
    p.initMaxComb();
    return p;
}

}  // namespace

TEST(PinCode, CountsAndAlphabet) {
    PinCode p([] { return QString(); });
    EXPECT_EQ(p.alphabet.size(), 26);
    EXPECT_EQ(p.alphabet.first(), "A");
    EXPECT_EQ(p.alphabet.last(), "Z");
    EXPECT_EQ(p.allCharComb, 0);
    p.initMaxComb();
    EXPECT_EQ(p.allCharComb, 0x309F102100LL);
    EXPECT_EQ(p.all6CharComb, 308915776);
    EXPECT_EQ(p.allIPComb, 4294967296LL);
    // The exponent is one less than the argument, and 0 gives 1 as well: 2 gives 26 and 8 gives
    // 26^7.
    EXPECT_EQ(p.get26Power(0), 1);
    EXPECT_EQ(p.get26Power(1), 1);
    EXPECT_EQ(p.get26Power(2), 26);
    EXPECT_EQ(p.get26Power(8), 8031810176LL);  // 26^7
    EXPECT_EQ(p.getSpecificCharAtIndex(0, "KETTLEON"), 10);
    EXPECT_EQ(p.getSpecificCharAtIndex(7, "KETTLEON"), 13);
    // A character outside A to Z, lower case included, gives the largest qint64 instead of an
    // index.
    EXPECT_EQ(p.getSpecificCharAtIndex(1, "K3"), std::numeric_limits<qint64>::max());
    EXPECT_EQ(p.getSpecificCharAtIndex(0, "k"), std::numeric_limits<qint64>::max());
}

TEST(PinCode, LettersPinsDecodeToTheWholeAddress) {
    const PinCode p = readyPinCode("192.168.1.20");
    struct Case {
        QString pin;
        QString address;  // null: refused
    };
    // The letters form a base 26 number v, A being 0, and the address is (26^8 - 1 - v) mod 2^32.
    // ZZZZZZZZ is 26^8 - 1 and so gives 0.0.0.0.
    const std::vector<Case> cases = {
        {"KETTLEON", "148.24.86.174"},
        {"AAAAAAAA", "159.16.32.255"},
        {"ZZZZZZZZ", "0.0.0.0"},
        // A digit counts as -1 where N counted 13, so the address lies 14 above KETTLEON.
        {"KETTLEO1", "148.24.86.188"},
        {"", "159.16.32.255"},  // v = 0
        // Longer than eight letters the dividend turns negative and the octets with it.
        {"ZZZZZZZZZ", QString()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p.eightCharPinToIP(c.pin), c.address) << c.pin.toStdString();
        // A null QString compares equal to an empty one, so the refusal needs its own check.
        EXPECT_EQ(p.eightCharPinToIP(c.pin).isNull(), c.address.isNull()) << c.pin.toStdString();
    }
}

TEST(PinCode, LettersPinBeforeCountsAreSetIsRefused) {
    PinCode p([] { return QString("192.168.1.20"); });
    EXPECT_TRUE(p.eightCharPinToIP("KETTLEON").isNull());
}

TEST(PinCode, DigitsPinsKeepTheOwnSixteenBitPrefix) {
    struct Case {
        QString own;
        QString pin;
        QString address;  // null: refused
    };
    // The lower octets are (999999 - pin) mod 65536: 123456 leaves 876543, then 24575, which is 95
    // * 256 + 255.
    const std::vector<Case> cases = {
        {"192.168.1.20", "123456", "192.168.95.255"},
        {"192.168.7.9", "999999", "192.168.0.0"},
        {"192.168.1.20", "000000", "192.168.66.63"},
        {"192.168.1.20", "12AB34", "192.168.66.51"},  // read as 12
        {"10.20.30.40", "123456", "10.20.95.255"},
        {"192.168.1.20", "ABCDEF", "192.168.66.63"},  // no digits: 0
        {QString(), "123456", QString()},             // no network address
        {"error", "123456", QString()},
        {"192.168.1.20", "1000000", QString()},       // w < 0 gives negative octets
    };
    for (const Case& c : cases) {
        const PinCode p = readyPinCode(c.own);
        const QString got = p.sixNumberPinToIP(c.pin);
        EXPECT_EQ(got, c.address) << c.own.toStdString() << " " << c.pin.toStdString();
        EXPECT_EQ(got.isNull(), c.address.isNull()) << c.own.toStdString() << " " << c.pin.toStdString();
    }
}

TEST(PinCode, DigitsPinTakesTheInstalledOwnAddressByDefault) {
    const HostNetworkFacts saved = HostNetworkFacts::installed();
    HostNetworkFacts facts;
    facts.ownIPv4Address = [] { return QString("172.16.4.2"); };
    HostNetworkFacts::install(facts);
    PinCode p;
    p.initMaxComb();
    EXPECT_EQ(p.sixNumberPinToIP("123456"), "172.16.95.255");
    // The same PinCode now refuses, so it asks for the own address at each call and keeps no copy.
    HostNetworkFacts::install(HostNetworkFacts{});  // nothing known of the network
    EXPECT_TRUE(p.sixNumberPinToIP("123456").isNull());
    HostNetworkFacts::install(saved);
}
