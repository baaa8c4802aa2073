#include "platform/NotificationCenter.h"
#include "platform/QVVirtualDisplayManager.h"
#include "platform/SerialQueue.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeVirtualDisplay.h"
#include "support/Settle.h"
#include "support/TestSupport.h"

#include <QList>
#include <QSemaphore>
#include <gtest/gtest.h>

namespace {

struct Result {
    bool success;
    OptionalError error;
};

class VirtualDisplayManagerTest : public ::testing::Test {
protected:
    void SetUp() override { clock.install(); }
    void TearDown() override {
        manager.reset();
    }

    QVVirtualDisplayManager::Completion recorder(QList<Result>& into) {
        return [&into](bool ok, const OptionalError& e) {
            EXPECT_TRUE(isMainThread());
            into << Result{ok, e};
        };
    }
    // Lets the manager's queue and the main thread catch up (no timer is waited for): once the
    // queue is empty, the main thread runs what it posted there. Twice, since what the main
    // thread runs may queue more.
    void drainQueue() {
        for (int round = 0; round < 2; ++round) {
            manager->syncQueue().sync([] {});
            settle();
        }
    }

    FakeClock clock;
    FakeVirtualDisplay* backend = new FakeVirtualDisplay;
    std::unique_ptr<QVVirtualDisplayManager> manager =
        std::make_unique<QVVirtualDisplayManager>(std::unique_ptr<QVVirtualDisplayBackend>(backend));
};

TEST_F(VirtualDisplayManagerTest, AppliedDisplayIsRecognisedByItsVendorAndModel) {
    QList<Result> results;
    manager->createVirtualDisplayAsync(true, 5.0, recorder(results));
    drainQueue();
    EXPECT_EQ(backend->lastDescriptor.name, "Quorvi Virtual Display");
    EXPECT_EQ(backend->lastDescriptor.maxPixelsWide, 2560);
    EXPECT_EQ(backend->lastDescriptor.maxPixelsHigh, 1600);
    EXPECT_EQ(backend->lastDescriptor.serialNum, 1u);
    EXPECT_EQ(backend->lastHiDPI, 2);
    ASSERT_EQ(backend->lastModes.size(), 4);
    EXPECT_EQ(backend->lastModes[1].width, 2560);
    EXPECT_EQ(backend->lastModes[1].refreshRate, 30);
    EXPECT_TRUE(results.isEmpty());

    // Another display with other numbers does not complete the request.
    backend->notify(77, kDisplayAddFlag, 1, 2);
    drainQueue();
    EXPECT_TRUE(results.isEmpty());
    backend->notify(42, kDisplayAddFlag);
    drainQueue();
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results[0].success);
    EXPECT_EQ(manager->getVirtualExtendDisplayId(), 42u);
    EXPECT_EQ(manager->currentVirtualDisplaySize(), QSizeF(1920, 1080));
    // The timer of a recognised display fails nothing.
    clock.advance(10000);
    drainQueue();
    EXPECT_EQ(results.size(), 1);

    // A resolution change of this display is announced; of another display or mid-change, not.
    int changes = 0;
    NotificationCenter::defaultCenter().addObserver(this, kQVVirtualDisplayResolutionChanged,
                                                   [&](const Notification&) { ++changes; });
    backend->notify(42, kDisplaySetModeFlag);
    backend->notify(1, kDisplaySetModeFlag);
    backend->notify(42, kDisplaySetModeFlag | kDisplayBeginConfigurationFlag);
    drainQueue();
    EXPECT_EQ(changes, 1);
    NotificationCenter::defaultCenter().removeObserver(this);

    // A second request while recognised completes at once and changes nothing.
    manager->createVirtualDisplayAsync(true, 5.0, recorder(results));
    drainQueue();
    EXPECT_EQ(results.size(), 2);
    EXPECT_EQ(backend->created.load(), 1);

    // The system removes it: the id goes and a new request makes a new display.
    backend->notify(42, kDisplayRemoveFlag);
    drainQueue();
    EXPECT_EQ(manager->getVirtualExtendDisplayId(), 0u);
    EXPECT_FALSE(backend->exists.load());
    manager->createVirtualDisplayAsync(true, 5.0, recorder(results));
    drainQueue();
    EXPECT_EQ(backend->created.load(), 2);
}

TEST_F(VirtualDisplayManagerTest, FailuresReportTheirCodeOnceAndLeaveNoDisplay) {
    struct Case {
        bool create;
        bool apply;
        qint64 advanceMs;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {false, true, 0, -1, "Init virtual display error!"},
        {true, false, 0, -3, "applySettings failed"},
        {true, true, 5000, -2, "operator timeout"},
    };
    for (const auto& c : cases) {
        backend->createSucceeds = c.create;
        backend->applySucceeds = c.apply;
        QList<Result> results;
        manager->createVirtualDisplayAsync(true, 5.0, recorder(results));
        drainQueue();
        if (c.advanceMs) {
            clock.advance(c.advanceMs - 1);
            drainQueue();
            EXPECT_TRUE(results.isEmpty());
            clock.advance(1);
            drainQueue();
        }
        ASSERT_EQ(results.size(), 1) << c.code;
        EXPECT_FALSE(results[0].success);
        ASSERT_TRUE(results[0].error);
        EXPECT_EQ(results[0].error->domain, "QVVirtualDisplayError");
        EXPECT_EQ(results[0].error->code, c.code);
        EXPECT_EQ(results[0].error->message, c.text);
        EXPECT_FALSE(backend->exists.load());
        EXPECT_FALSE(manager->isCreateSucceed());
        EXPECT_EQ(manager->getVirtualExtendDisplayId(), 0u);
        // A display added after the failure is not taken as created.
        backend->notify(9, kDisplayAddFlag);
        clock.advance(10000);
        drainQueue();
        EXPECT_EQ(results.size(), 1);
        EXPECT_FALSE(manager->isCreateSucceed());
    }
}

TEST_F(VirtualDisplayManagerTest, UnappliedRequestSucceedsAtOnceAndAgainWhenAdded) {
    QList<Result> results;
    manager->createVirtualDisplayAsync(false, 1.0, recorder(results));
    drainQueue();
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results[0].success);
    EXPECT_EQ(manager->getVirtualExtendDisplayId(), 0u);
    EXPECT_EQ(backend->applied.load(), 0);
    clock.advance(5000);
    drainQueue();
    EXPECT_EQ(results.size(), 1);
    backend->notify(5, kDisplayAddFlag);
    drainQueue();
    EXPECT_EQ(results.size(), 2);
    EXPECT_EQ(manager->getVirtualExtendDisplayId(), 5u);
}

TEST_F(VirtualDisplayManagerTest, SecondRequestReplacesTheWaitingOne) {
    QList<Result> first, second;
    manager->createVirtualDisplayAsync(true, 5.0, recorder(first));
    drainQueue();
    manager->createVirtualDisplayAsync(true, 5.0, recorder(second));
    drainQueue();
    EXPECT_EQ(backend->destroyed.load(), 1);
    EXPECT_EQ(backend->created.load(), 2);
    // The first request's timer no longer fails anything; the second one's does.
    clock.advance(5000);
    drainQueue();
    EXPECT_TRUE(first.isEmpty());
    ASSERT_EQ(second.size(), 1);
    EXPECT_EQ(second[0].error->code, -2);
}

// The system's notice of the first request's display comes while the second request is queued:
// it is handled after the second request began, and completes nothing of it.
TEST_F(VirtualDisplayManagerTest, ANoticeForAReplacedRequestCompletesNothing) {
    QList<Result> first, second;
    manager->createVirtualDisplayAsync(true, 5.0, recorder(first));
    drainQueue();
    QSemaphore held, letGo;
    manager->syncQueue().async([&] {
        held.release();
        letGo.acquire();
    });
    held.acquire();
    manager->createVirtualDisplayAsync(true, 5.0, recorder(second));
    backend->notify(42, kDisplayAddFlag);
    letGo.release();
    drainQueue();
    EXPECT_EQ(backend->created.load(), 2);
    EXPECT_TRUE(first.isEmpty());
    EXPECT_TRUE(second.isEmpty()) << "completed by the first display's notice";
    EXPECT_EQ(manager->getVirtualExtendDisplayId(), 0u);

    // The second display's own notice completes it.
    backend->notify(43, kDisplayAddFlag);
    drainQueue();
    ASSERT_EQ(second.size(), 1);
    EXPECT_TRUE(second[0].success);
    EXPECT_EQ(manager->getVirtualExtendDisplayId(), 43u);
    EXPECT_TRUE(first.isEmpty());
}

TEST_F(VirtualDisplayManagerTest, CleanupRemovesTheDisplay) {
    QList<Result> results;
    backend->addOnApplyId = 8;
    manager->createVirtualDisplayAsync(true, 5.0, recorder(results));
    drainQueue();
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results[0].success);
    manager->cleanupVirtualDisplay();
    EXPECT_FALSE(backend->exists.load());
    EXPECT_EQ(manager->getVirtualExtendDisplayId(), 0u);
    EXPECT_FALSE(backend->hasListener());
}

}  // namespace
