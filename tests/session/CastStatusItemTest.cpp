/*
 * Checks that the status item's tooltip names the receiver while casting and returns to its idle
 * text afterwards. The test installs the item, makes a receiver the current device, then switches
 * casting on and off and reads the tooltip after each switch.
 */
#include "session/CastStatusItem.h"

#include "core/DataManage.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "platform/SerialQueue.h"
#include "platform/StatusItem.h"
#include "support/TestSupport.h"

#include <QMenu>
#include <gtest/gtest.h>

// X11 shows nothing when the screen is shared: the status item says where it goes.
TEST(CastStatusItemTest, StatusItemNamesTheReceiverWhileCasting) {
    LanguageManager::sharedManager().setLanguage("en");
    QMenu menu;
    QuorviGlobal::initStatusItem(&menu);
    CastStatusItem::install();
    StatusItem* item = QuorviGlobal::statusItem();
    ASSERT_NE(item, nullptr);
    auto receiver = std::make_shared<Device>();
    receiver->mHostIp = "127.0.0.5";
    receiver->mDevicename = "Room 5";
    DataManage::sharedDataManage().curConnectDevice = receiver;
    // Read before any cast, as the text that both stops must bring back.
    const QString idle = item->toolTip();
    EXPECT_FALSE(idle.contains("Room 5"));
    const struct {
        bool casting;
        QString name;
        QString want;
    } steps[] = {
        {true, "Room 5", QString::fromUtf8("Casting to \u201cRoom 5\u201d")},
        {false, "Room 5", idle},
        {true, "", QString::fromUtf8("Casting to \u201c127.0.0.5\u201d")},
        {false, "", idle},
    };
    for (const auto& s : steps) {
        // Set before casting starts, so the new name is there when the tooltip is made; an empty
        // name gives way to the address, 127.0.0.5.
        receiver->mDevicename = s.name;
        QuorviGlobal::setIsCasting(s.casting);
        // The tooltip is read only after the main queue has had its turn.
        bool drained = false;
        dispatchMain([&] { drained = true; });
        ASSERT_TRUE(waitUntil([&] { return drained; }));
        EXPECT_EQ(item->toolTip(), s.want) << s.casting << " " << s.name.toStdString();
    }
    // The shared manager outlives the test and would keep this receiver as the current device.
    DataManage::sharedDataManage().curConnectDevice.reset();
}
