/*
 * Checks the core's plain data pieces: a new record's empty values, a copy that is independent of
 * its source, hex text turned into signed 64-bit feature bits, and the single holder through which
 * the current device is shared. Nothing here waits for a timer or a network. The last test changes
 * process-wide state, so it has to undo that before it ends.
 */
#include "core/DataManage.h"
#include "core/Device.h"
#include "core/QuorviGlobal.h"

#include <gtest/gtest.h>

TEST(Device, FreshRecordIsEmpty) {
    Device d;
    EXPECT_EQ(d.mServer_features, 0);
    EXPECT_EQ(d.heart_beatPort, 0);
    EXPECT_FALSE(d.isConnect || d.haveHostModel || d.isPro || d.unnSupportMirror || d.dravekSafetyVer);
    EXPECT_TRUE(d.mDevicename.isNull());
    EXPECT_TRUE(d.pwd.isNull());
}

TEST(Device, CopyHoldsEveryFieldAndIsIndependent) {
    auto d = std::make_shared<Device>();
    d->mDevicename = "Room 4";
    d->mHostIp = "192.168.5.20";
    d->mServer_features = 0x100140;
    d->heart_beatPort = kModeratorPort;
    d->hardCodeState = 1;
    d->serverPlatform = "rk3588-811";
    d->isCrossNetworkMode = true;
    d->serverType = 1;

    DevicePtr c = d->copy();
    ASSERT_NE(c.get(), d.get());
    EXPECT_EQ(c->mDevicename, "Room 4");
    EXPECT_EQ(c->mHostIp, "192.168.5.20");
    EXPECT_EQ(c->mServer_features, 0x100140);
    // Spelled out instead of named, so a changed kModeratorPort fails here.
    EXPECT_EQ(c->heart_beatPort, 57395);
    EXPECT_EQ(c->hardCodeState, 1);
    EXPECT_EQ(c->serverPlatform, "rk3588-811");
    EXPECT_TRUE(c->isCrossNetworkMode);
    EXPECT_EQ(c->serverType, 1u);

    // QString shares its buffer until someone writes, so both an append and a write through
    // operator[] must detach the copy's text from the source's.
    c->mDevicename.append(" (copy)");
    c->mHostIp[0] = QChar('8');
    EXPECT_EQ(d->mDevicename, "Room 4");
    EXPECT_EQ(d->mHostIp, "192.168.5.20");
}

TEST(FeatureBits, HexTextIsSignExtendedFrom32Bits) {
    struct Case {
        const char* text;
        qint64 expected;
    };
    const Case cases[] = {
        {"0", 0},
        {"140", 0x140},
        {"100341", 0x100341},
        {"7fffffff", 0x7fffffff},
        {"80000000", -2147483648LL},
        {"FFFFFFFF", -1},
        {"8f000001", qint64(qint32(0x8f000001u))},
        {"0x200000", 0x200000},
        {"zz", 0},
        {"", 0},
        {" 100", 0x100},
    };
    for (const Case& c : cases) {
        const qint64 v = QuorviGlobal::numberWithHexString(c.text);
        EXPECT_EQ(v, c.expected) << c.text;
        // The sign has to fill the upper half: "80000000" becomes 0xFFFFFFFF80000000.
        if (c.expected < 0) {
            EXPECT_EQ(quint64(v) >> 32, 0xFFFFFFFFu) << c.text;
        }
    }
}

TEST(DataManage, OneInstanceHoldsTheCurrentDevice) {
    DataManage& a = DataManage::sharedDataManage();
    DataManage& b = DataManage::sharedDataManage();
    EXPECT_EQ(&a, &b);
    auto dev = std::make_shared<Device>();
    a.curConnectDevice = dev;
    dev->isConnect = true;  // updated in place: every reader sees it
    EXPECT_TRUE(b.curConnectDevice->isConnect);
    // The holder outlives this test, so the device would otherwise stay visible to later ones.
    a.curConnectDevice.reset();
}
