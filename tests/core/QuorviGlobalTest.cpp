/*
 * Checks the program-wide settings and shared objects that QuorviGlobal keeps in static state:
 * flags, the main window, queues, the status item and the mouse overlay. The fixture resets
 * nothing, so a value set by one test is still there for a later test in the same process. Work
 * that touches the status item is posted to the main thread, so those tests run the event loop
 * through waitUntil() before they look at the result.
 */
#include "core/QuorviGlobal.h"

#include "platform/SerialQueue.h"
#include "platform/StatusItem.h"
#include "platform/Window.h"
#include "support/TestSupport.h"

#include <QMenu>
#include <QThread>
#include <gtest/gtest.h>

class QuorviGlobalTest : public ::testing::Test {};

// Holds only while nothing in the process has used the setters or create calls yet, so it has to
// run ahead of the tests below or in a process of its own.
TEST_F(QuorviGlobalTest, StartValues) {
    EXPECT_TRUE(QuorviGlobal::getIsKeepAspectRatio());
    EXPECT_TRUE(QuorviGlobal::getIsCastAutoAccept());
    EXPECT_FALSE(QuorviGlobal::getIsCasting());
    EXPECT_FALSE(QuorviGlobal::getIsFirstSearchDevice());
    EXPECT_FALSE(QuorviGlobal::getIsConnectByIp());
    EXPECT_FALSE(QuorviGlobal::getIsPauseCast());
    EXPECT_EQ(QuorviGlobal::getCastSourceType(), 0);
    EXPECT_EQ(QuorviGlobal::getIsHostPreview(), 0);
    EXPECT_TRUE(QuorviGlobal::getLanguage().isNull());
    EXPECT_EQ(QuorviGlobal::getOnlyWindow(), nullptr);
    EXPECT_EQ(QuorviGlobal::getRealmQueue(), nullptr);
}

TEST_F(QuorviGlobalTest, MainWindowIsNeverClearedByNull) {
    Window w;
    QuorviGlobal::setOnlyWindow(&w);
    QuorviGlobal::setOnlyWindow(nullptr);
    EXPECT_EQ(QuorviGlobal::getOnlyWindow(), &w);
}

// The 32-bit id is widened as an unsigned number. Taken as signed, 0xFFFFFFFF would come out as
// -1.
TEST_F(QuorviGlobalTest, VirtualDisplayIdIsZeroExtended) {
    QuorviGlobal::setVirtualDisplayID(0xFFFFFFFFu);
    EXPECT_EQ(QuorviGlobal::getVirtualDisplayID(), 4294967295LL);
}

// Each test looks at a single bit, 20 for the first function and 24 for the second. 0xFFFFF sets
// bits 0 to 19 and so just misses; -1 has every bit set.
TEST_F(QuorviGlobalTest, FeatureBitTests) {
    EXPECT_TRUE(QuorviGlobal::isSupportMasterCon(0x100000));
    EXPECT_FALSE(QuorviGlobal::isSupportMasterCon(0xFFFFF));
    EXPECT_TRUE(QuorviGlobal::isSupportMasterCon(-1));
    EXPECT_TRUE(QuorviGlobal::judgeVimtAtv(0x1000000));
    EXPECT_FALSE(QuorviGlobal::judgeVimtAtv(0xFFFFFF));
}

TEST_F(QuorviGlobalTest, QueuesHaveTheirLabelsAndCreateReplaces) {
    QuorviGlobal::createRealmQueue();
    QuorviGlobal::createPingQueue();
    QuorviGlobal::createCaptureQueue();
    auto realm = QuorviGlobal::getRealmQueue();
    ASSERT_NE(realm, nullptr);
    EXPECT_EQ(realm->label(), "com.QuorviPub.RealmQueue");
    EXPECT_EQ(QuorviGlobal::getPingQueue()->label(), "com.QuorviPub.PingQueue");
    EXPECT_EQ(QuorviGlobal::getCaptureQueue()->label(), "com.QuorviPub.CaptureQueue");
    QuorviGlobal::createRealmQueue();
    EXPECT_NE(QuorviGlobal::getRealmQueue(), realm);
}

TEST_F(QuorviGlobalTest, CastingFlagFromAnotherThreadSetsTheImageOnTheMainThread) {
    QMenu menu;
    QuorviGlobal::initStatusItem(&menu);
    StatusItem* item = QuorviGlobal::statusItem();
    ASSERT_NE(item, nullptr);
    // The cache key identifies the image's content, which allows comparing icons without comparing
    // pixels.
    const qint64 normal = item->image().cacheKey();
    {
        SerialQueue q("worker");
        // sync() returns after both calls have run, so the flag itself can be read right away. The
        // icon follows later, on the main thread.
        q.sync([] {
            QuorviGlobal::setIsCasting(true);
            QuorviGlobal::setIsCasting(false);
        });
    }
    EXPECT_FALSE(QuorviGlobal::getIsCasting());
    // Everything posted before this marker has run once the marker has.
    bool drained = false;
    dispatchMain([&] { drained = true; });
    ASSERT_TRUE(waitUntil([&] { return drained; }));
    EXPECT_EQ(item->image().cacheKey(), normal);

    QuorviGlobal::setIsCasting(true);
    ASSERT_TRUE(waitUntil([&] { return item->image().cacheKey() != normal; }));
    EXPECT_FALSE(item->image().isNull());
}

TEST_F(QuorviGlobalTest, MouseOverlayIsAddedOnceAndRemoved) {
    Window w;
    auto* page = new QWidget;
    page->resize(300, 200);
    w.setContentView(page);
    QuorviGlobal::setOnlyWindow(&w);

    QuorviGlobal::setIgnoreWindowMouseEvent(true);
    QWidget* overlay = QuorviGlobal::ignoreMouseView();
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->parentWidget(), page);
    const QRect first = overlay->geometry();
    QuorviGlobal::setIgnoreWindowMouseEvent(true);
    // The search also covers nested children, so a count of 1 means the second call added no other
    // overlay.
    EXPECT_EQ(page->findChildren<QWidget*>().size(), 1);

    QuorviGlobal::setIgnoreWindowMouseEvent(false);
    // The overlay is taken off the page but not deleted; the next call puts the same widget back
    // with the same geometry.
    EXPECT_EQ(overlay->parentWidget(), nullptr);
    QuorviGlobal::setIgnoreWindowMouseEvent(false);  // not shown: nothing changes
    QuorviGlobal::setIgnoreWindowMouseEvent(true);
    EXPECT_EQ(QuorviGlobal::ignoreMouseView(), overlay);
    EXPECT_EQ(overlay->parentWidget(), page);
    EXPECT_EQ(overlay->geometry(), first);
    // Detaches the overlay before the page goes away, since Qt deletes a widget's children along
    // with it.
    QuorviGlobal::setIgnoreWindowMouseEvent(false);
}

TEST_F(QuorviGlobalTest, LanguageCodes) {
    const QStringList codes = QuorviGlobal::lanCodes();
    EXPECT_EQ(codes.size(), 38);
    EXPECT_EQ(codes[6], "bn");
    EXPECT_EQ(codes.first(), "zh-Hant");
    EXPECT_EQ(codes.last(), "fi");
    // A set drops repeats, so an equal size proves that no code is listed twice.
    EXPECT_EQ(QSet<QString>(codes.begin(), codes.end()).size(), 38);
}
