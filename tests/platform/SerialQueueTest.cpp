/*
 * Checks that a queue runs its blocks one after another on a thread of its own, finishes what it
 * holds before it is destroyed, and can hand work back to the main thread. Results land in locals
 * captured by reference, so a sync, the end of the queue's scope or a waitUntil has to come before
 * they are read. The last two tests are a pair: the second starts this same executable again with
 * an environment variable set, without which the first skips itself.
 */
#include "platform/SerialQueue.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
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
        // Returns only after the 100 blocks queued ahead of it, so order can be read here without
        // a lock.
        q.sync([&] { seen = QThread::currentThread(); });
        EXPECT_EQ(order.size(), 100u);
        EXPECT_FALSE(q.isCurrent());
        q.sync([&] { EXPECT_TRUE(q.isCurrent()); });
    }
    ASSERT_NE(seen, nullptr);
    // The queue has ended by now, so the pointer is only compared, never followed.
    EXPECT_NE(seen, QThread::currentThread());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[size_t(i)], i);
}

TEST(SerialQueue, DestructionRunsWhatIsAlreadyQueued) {
    std::atomic<int> ran{0};
    {
        SerialQueue q("drain");
        // No sync follows: the queue's destructor is the only thing that waits for these blocks.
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
    // The main thread has not returned to its event loop since the block was posted, so it is
    // still pending; waitUntil lets it run.
    EXPECT_FALSE(ran);
    ASSERT_TRUE(waitUntil([&] { return ran; }));
    EXPECT_EQ(where, QThread::currentThread());
    EXPECT_TRUE(isMainThread());
}

// Plain data crosses in both directions and a buffer's last owner may be either side: besides
// the values, the ThreadSanitizer run checks that each hand-off orders the two threads.
TEST(SerialQueue, HandOffsOrderWhatEitherSideWrote) {
    SerialQueue q("hand-off");
    std::vector<int> seen;
    for (int i = 0; i < 100; ++i) {
        auto bytes = std::make_shared<std::vector<int>>(64, 0);
        (*bytes)[63] = i;
        q.async([bytes, &seen] { seen.push_back((*bytes)[63]); });
        // If the block has already run and gone, this frees the buffer; otherwise the queue's
        // thread does.
        bytes.reset();
    }
    int fromMain = -1;
    q.sync([&] {
        EXPECT_EQ(seen.size(), 100u);
        seen.push_back(-1);
        auto bytes = std::make_shared<std::vector<int>>(64, 7);
        dispatchMain([bytes, &fromMain] { fromMain = bytes->back(); });
    });
    ASSERT_TRUE(waitUntil([&] { return fromMain == 7; }));
    ASSERT_EQ(seen.size(), 101u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[size_t(i)], i);
}

// Run in a child without the test application: static objects end after the application
// object, and their queues must neither lose a waited-for block nor hang the exit.
TEST(SerialQueueAfterApplication, ChildProcess) {
    if (!qEnvironmentVariableIsSet("QUORVI_TEST_WITHOUT_APPLICATION")) GTEST_SKIP() << "runs inside the next test";
    // Made before the application object and held by a raw pointer, so that it outlives the inner
    // scope.
    auto* queue = new SerialQueue("outlives the application");
    {
        int argc = 1;
        char name[] = "child";
        char* argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);
        int before = 0;
        queue->sync([&] { before = 1; });
        ASSERT_EQ(before, 1);
    }
    bool ran = false;
    queue->sync([&] { ran = true; });
    EXPECT_TRUE(ran);
    delete queue;
}

TEST(SerialQueueAfterApplication, WaitingAndEndingDoNotHangOnceTheApplicationHasGone) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUORVI_TEST_WITHOUT_APPLICATION", "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("/proc/self/exe", {"--gtest_filter=SerialQueueAfterApplication.ChildProcess"});
    ASSERT_TRUE(child.waitForStarted());
    // A watchdog, not a timer the code waits for: a hung child never ends by itself.
    const bool ended = child.waitForFinished(30000);
    if (!ended) child.kill();
    child.waitForFinished();
    const QByteArray output = child.readAll();
    ASSERT_TRUE(ended) << "the child hung:\n" << output.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // A skipped test also exits with 0, so the count shows that the child really ran the body.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}
