/*
 * Drives time by hand to check timer behaviour. Tests make a FakeClock, set timers or single shots
 * on it and move it with advance(), which runs whatever came due before it returns, so
 * expectations can follow at once without an event loop or a real wait. A clock becomes
 * Clock::current() through install() and stops being so when it is destroyed.
 */
#include "platform/fake/FakeClock.h"

#include <QObject>
#include <gtest/gtest.h>
#include <vector>

TEST(FakeClock, FiresTimersInDueOrderWithTheirOwnTime) {
    FakeClock clock;
    std::vector<std::pair<int, qint64>> fired;
    auto probe = clock.createTimer();
    auto ageing = clock.createTimer();
    probe->start(600, true, [&] { fired.push_back({1, clock.monotonicMs()}); });
    ageing->start(1600, false, [&] { fired.push_back({2, clock.monotonicMs()}); });

    clock.advance(2000);
    // Each entry holds the time read inside the callback, which must be the due time and not the
    // 2000 that advance() is heading for. The repeating timer is due at 600, 1200 and 1800, and
    // the single one at 1600 falls between the last two.
    const std::vector<std::pair<int, qint64>> expected{{1, 600}, {1, 1200}, {2, 1600}, {1, 1800}};
    EXPECT_EQ(fired, expected);
    EXPECT_TRUE(probe->isActive());
    EXPECT_FALSE(ageing->isActive());
    EXPECT_EQ(clock.monotonicMs(), 2000);
}

TEST(FakeClock, TimerStoppedOrRestartedFromItsOwnCallback) {
    FakeClock clock;
    int ticks = 0;
    auto t = clock.createTimer();
    t->start(1000, true, [&] {
        if (++ticks == 2) t->stop();
    });
    clock.advance(10'000);
    EXPECT_EQ(ticks, 2);

    // Restarting with a new interval from inside the callback (a probe that slows down).
    ticks = 0;
    t->start(600, true, [&] {
        ++ticks;
        t->start(5000, true, [&] { ++ticks; });
    });
    // The clock already stands at 10000, so this fires at 10600. The restart counts from there:
    // 4999 more reaches 15599, one short of the new due time.
    clock.advance(600);
    EXPECT_EQ(ticks, 1);
    clock.advance(4999);
    EXPECT_EQ(ticks, 1);
    clock.advance(1);
    EXPECT_EQ(ticks, 2);
}

TEST(FakeClock, DestroyedTimerNeverFires) {
    FakeClock clock;
    int fired = 0;
    {
        auto t = clock.createTimer();
        t->start(100, false, [&] { ++fired; });
    }
    clock.advance(1000);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(clock.pendingCount(), 0);
}

// A shared window keeps timers made under an earlier test's clock: they go quiet with it and
// then run on the clock of the moment, as timers the window made now would.
TEST(FakeClock, TimerThatOutlivesItsClockRunsOnTheClockOfTheMoment) {
    std::unique_ptr<Timer> t;
    int fired = 0;
    {
        FakeClock clock;
        clock.install();
        t = clock.createTimer();
        t->start(100, true, [&] { ++fired; });
        clock.advance(100);
        EXPECT_EQ(fired, 1);
        EXPECT_TRUE(t->isActive());
    }
    EXPECT_FALSE(t->isActive());
    for (int round = 0; round < 2; ++round) {
        FakeClock next;
        next.install();
        t->start(10, false, [&] { ++fired; });
        EXPECT_TRUE(t->isActive());
        EXPECT_EQ(next.pendingCount(), 1);
        next.advance(9);
        // One firing came from the first clock, so round 0 goes from 1 to 2 and round 1 from 2 to
        // 3.
        EXPECT_EQ(fired, 1 + round);
        next.advance(1);
        EXPECT_EQ(fired, 2 + round);
        EXPECT_FALSE(t->isActive());
        t->start(10, false, [&] { ++fired; });
        t->stop();
        EXPECT_EQ(next.pendingCount(), 0);
    }
    // No fake installed: the system's clock.
    t->start(60000, false, [&] { ++fired; });
    EXPECT_TRUE(t->isActive());
    t->stop();
    EXPECT_FALSE(t->isActive());
    t.reset();
    EXPECT_EQ(fired, 3);
}

TEST(FakeClock, SingleShotSkippedWhenItsContextIsGone) {
    FakeClock clock;
    int fired = 0;
    auto* context = new QObject;
    clock.singleShot(250, context, [&] { ++fired; });
    // The different step tells the callbacks apart: 10 means only this one ran, 11 would mean the
    // deleted context's ran too.
    clock.singleShot(250, nullptr, [&] { fired += 10; });
    delete context;
    clock.advance(250);
    EXPECT_EQ(fired, 10);
}

TEST(FakeClock, InstalledAsCurrentAndRemovedWithIt) {
    {
        FakeClock clock(1000);
        clock.install();
        EXPECT_EQ(&Clock::current(), &clock);
        clock.advance(5);
        EXPECT_EQ(Clock::current().epochMs(), 1005);
    }
    EXPECT_NE(dynamic_cast<SystemClock*>(&Clock::current()), nullptr);
}
