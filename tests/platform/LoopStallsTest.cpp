#include "support/LoopStalls.h"
#include "support/TestSupport.h"

#include <QSemaphore>
#include <atomic>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace {

constexpr qint64 kMsNs = 1000000;

// The "never waits" tests bound the stall at 500 ms: a main thread that waited on a request's
// deadline (2 s) is caught, however busy the machine.
TEST(LoopStalls, AMainThreadBlockedForARequestsDeadlineIsCaught) {
    LoopStalls stalls;
    ASSERT_FALSE(waitUntil([] { return false; }, 20));
    const qint64 from = LoopStalls::nowNs();
    QSemaphore neverReleased;
    EXPECT_FALSE(neverReleased.tryAcquire(1, 2000));
    const qint64 to = LoopStalls::nowNs();
    EXPECT_GE(stalls.longestHeldNs(), 1900 * kMsNs);
    EXPECT_GE(stalls.longestHeldNs(from + 1000 * kMsNs), 900 * kMsNs) << "what came after the mark";
    // Once the loop turned again, the stall is among the gaps.
    ASSERT_FALSE(waitUntil([] { return false; }, 20));
    EXPECT_GE(stalls.longestHeldNs(), 1900 * kMsNs);
    EXPECT_TRUE(stalls.stalledBetween(from + 500 * kMsNs, to - 500 * kMsNs, 1900 * kMsNs));
}

// The main thread shares one CPU with three busy threads while it works 300 ms (by the wall
// clock) without turning its loop: it runs about a quarter of that time and waits for the CPU
// the rest. The wait is left out of what the program held its loop for, not out of the stall.
TEST(LoopStalls, WhatTheThreadWaitedForACpuIsLeftOutOfTheHold) {
    cpu_set_t saved;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof saved, &saved), 0);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &saved)) ++cpu;
    ASSERT_LT(cpu, CPU_SETSIZE);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);

    LoopStalls stalls;
    ASSERT_FALSE(waitUntil([] { return false; }, 20));
    std::atomic<bool> stop{false};
    std::atomic<int> pinned{0};
    std::vector<std::thread> busy;
    for (int i = 0; i < 3; ++i) {
        busy.emplace_back([&] {
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            ++pinned;
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    while (pinned.load() < 3) {
    }
    const qint64 from = LoopStalls::nowNs();
    while (LoopStalls::nowNs() < from + 300 * kMsNs) {
    }
    const qint64 held = stalls.longestHeldNs(from);
    stop = true;
    for (auto& t : busy) t.join();
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof saved, &saved), 0);

    ASSERT_FALSE(waitUntil([] { return false; }, 20));
    EXPECT_TRUE(stalls.stalledBetween(from, from + 300 * kMsNs, 290 * kMsNs)) << "the stall itself counts whole";
    EXPECT_GT(held, 10 * kMsNs) << "the thread's own work counts";
    EXPECT_LT(held, 150 * kMsNs) << "the thread ran about a quarter of 300 ms";
}

}  // namespace
