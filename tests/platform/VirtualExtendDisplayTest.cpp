// The older, synchronous virtual extended display on a fake system backend.

#include "platform/QVVirtualExtendDisplay.h"
#include "platform/fake/FakeVirtualDisplay.h"

#include <gtest/gtest.h>

namespace {

// Declaration order matters here: fake is initialised before display, whose constructor takes it
// over through the unique_ptr. The raw pointer is then just a view for the tests, and the backend
// must not be deleted through it.
struct Rig {
    Rig() : display(std::unique_ptr<QVVirtualDisplayBackend>(fake)) {}
    FakeVirtualDisplay* fake = new FakeVirtualDisplay;
    QVVirtualExtendDisplay display;
};

constexpr quint32 kEnabledFlag = 0x100;

}  // namespace

TEST(QVVirtualExtendDisplay, CreateMakesOneDisplayAtOnceAndLearnsItsIdFromTheSystem) {
    Rig rig;
    // The frame flag is static, shared by every display in the process, so it is checked before
    // create to show that a new display begins with frames off.
    EXPECT_FALSE(QVVirtualExtendDisplay::isEnableGetFrame());
    EXPECT_TRUE(rig.display.create(true));
    EXPECT_TRUE(rig.display.isCreateSucceed());
    EXPECT_EQ(rig.fake->created.load(), 1);
    EXPECT_EQ(rig.fake->applied.load(), 1);
    EXPECT_EQ(rig.fake->lastHiDPI, 2);
    ASSERT_EQ(rig.fake->lastModes.size(), 2);
    EXPECT_EQ(rig.fake->lastModes[0].refreshRate, 30);
    EXPECT_EQ(rig.fake->lastModes[1].refreshRate, 60);
    EXPECT_EQ(rig.fake->lastModes[1].width, 2560);
    EXPECT_EQ(rig.fake->lastModes[1].height, 1600);
    // Same name, size limit and vendor as the asynchronous display; its own product number.
    const VirtualDisplayDescriptor d = rig.fake->lastDescriptor;
    EXPECT_EQ(d.name, kQVVirtualDisplayName);
    EXPECT_EQ(d.maxPixelsWide, 2560);
    EXPECT_EQ(d.vendorID, QVVirtualDisplayManager::kVendorID);
    EXPECT_NE(d.productID, QVVirtualDisplayManager::kProductID);
    EXPECT_EQ(d.widthMm, 0);

    // No id until the system tells of the display; the other kind of virtual display and other
    // displays do not count.
    EXPECT_EQ(rig.display.getQVVirtualExtendDisplayId(), 0u);
    // The filter needs both numbers to match: 40 comes with notify's default pair, and 41 has the
    // right product but vendor 7, so both leave the id at 0. Then 42 carries both and is taken.
    rig.fake->notify(40, kDisplayAddFlag);  // the asynchronous manager's pair
    rig.fake->notify(41, kDisplayAddFlag, 7, QVVirtualExtendDisplay::kProductID);
    EXPECT_EQ(rig.display.getQVVirtualExtendDisplayId(), 0u);
    EXPECT_FALSE(QVVirtualExtendDisplay::isEnableGetFrame());
    rig.fake->notify(42, kDisplayAddFlag, QVVirtualDisplayManager::kVendorID, QVVirtualExtendDisplay::kProductID);
    EXPECT_EQ(rig.display.getQVVirtualExtendDisplayId(), 42u);
    EXPECT_TRUE(QVVirtualExtendDisplay::isEnableGetFrame());

    // A second create keeps the display.
    EXPECT_TRUE(rig.display.create(true));
    EXPECT_EQ(rig.fake->created.load(), 1);

    // Teardown also drops the listener and sets the id back from 42 to 0, while the fake itself
    // stays alive to be asked about it.
    rig.display.destory();
    EXPECT_EQ(rig.fake->destroyed.load(), 1);
    EXPECT_FALSE(rig.fake->exists.load());
    EXPECT_FALSE(rig.fake->hasListener());
    EXPECT_EQ(rig.display.getQVVirtualExtendDisplayId(), 0u);
}

TEST(QVVirtualExtendDisplay, SettingsOnlyWhenAskedAndRefusalsAreNoErrors) {
    struct Case {
        const char* name;
        bool apply;
        bool createSucceeds;
        bool applySucceeds;
        int applied;
        bool hasDisplay;
    };
    const Case cases[] = {
        {"without settings", false, true, true, 0, true},
        {"settings refused", true, true, false, 1, true},
        {"no display given", true, false, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.fake->createSucceeds = c.createSucceeds;
        rig.fake->applySucceeds = c.applySucceeds;
        // create returns true in all three rows, so its result does not tell whether a display
        // exists. In the last row the backend gives none, so the settings step is never reached
        // (applied 0) and no listener stays behind.
        EXPECT_TRUE(rig.display.create(c.apply));
        EXPECT_EQ(rig.fake->applied.load(), c.applied);
        EXPECT_EQ(rig.fake->exists.load(), c.hasDisplay);
        EXPECT_EQ(rig.fake->hasListener(), c.hasDisplay);
        EXPECT_EQ(rig.display.getQVVirtualExtendDisplayId(), 0u);
    }
}

TEST(QVVirtualExtendDisplay, EnabledNoticeAllowsFramesAndANewDisplayStartsWithout) {
    {
        Rig rig;
        rig.display.create(false);
        // An enabled notice alone turns frames on, with no add notice before it.
        rig.fake->notify(5, kEnabledFlag, QVVirtualDisplayManager::kVendorID, QVVirtualExtendDisplay::kProductID);
        EXPECT_TRUE(QVVirtualExtendDisplay::isEnableGetFrame());
        // The system removing the display takes its id.
        rig.fake->notify(42, kDisplayAddFlag, QVVirtualDisplayManager::kVendorID, QVVirtualExtendDisplay::kProductID);
        rig.fake->notify(42, kDisplayRemoveFlag, QVVirtualDisplayManager::kVendorID, QVVirtualExtendDisplay::kProductID);
        EXPECT_EQ(rig.display.getQVVirtualExtendDisplayId(), 0u);
    }
    // The first rig is gone by now, but the static flag was true during its life. A new display
    // must read false whatever came before it.
    Rig next;
    EXPECT_FALSE(QVVirtualExtendDisplay::isEnableGetFrame());
}
