#include "platform/SerialQueue.h"

#include "support/TestSupport.h"

#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <vector>

TEST(SerialQueue, RunsBlocksInOrderOnItsOwnThread) {
    std::vector<int> order;
    QThread* seen = nullptr;
    {
        SerialQueue q("com.QuorviPub.RealmQueue");
        EXPECT_EQ(q.label(), "com.QuorviPub.RealmQueue");
        for (int i = 0; i < 100; ++i) q.async([&order, i] { order.push_back(i); });
        q.sync([&] { seen = QThread::currentThread(); });
        EXPECT_EQ(order.size(), 100u);
        EXPECT_FALSE(q.isCurrent());
        q.sync([&] { EXPECT_TRUE(q.isCurrent()); });
    }
    ASSERT_NE(seen, nullptr);
    EXPECT_NE(seen, QThread::currentThread());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[size_t(i)], i);
}

TEST(SerialQueue, DestructionRunsWhatIsAlreadyQueued) {
    std::atomic<int> ran{0};
    {
        SerialQueue q("drain");
        for (int i = 0; i < 50; ++i) q.async([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(SerialQueue, DispatchMainRunsLaterOnTheMainThread) {
    bool ran = false;
    QThread* where = nullptr;
    {
        SerialQueue q("worker");
        q.sync([&] {
            dispatchMain([&] {
                ran = true;
                where = QThread::currentThread();
            });
        });
    }
    EXPECT_FALSE(ran);
    ASSERT_TRUE(waitUntil([&] { return ran; }));
    EXPECT_EQ(where, QThread::currentThread());
    EXPECT_TRUE(isMainThread());
}
