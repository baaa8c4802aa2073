/*
 * Supplies time and timers from Qt and the system, behind a replaceable process-wide clock.
 * Clock::current() looks up the installed clock on each call, so a replacement affects later calls
 * only. Timers already made stay with the clock that made them.
 */
#include "platform/Clock.h"

#include "platform/Installed.h"

#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <limits>
#include <time.h>

namespace {

class QtTimer final : public Timer {
public:
    QtTimer() {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // Copy: the callback may restart or destroy this timer.
            auto fn = onFire_;
            if (fn) fn();
        });
    }
    void start(qint64 intervalMs, bool repeats, std::function<void()> onFire) override {
        // Stored before the timer is armed; a restart replaces the earlier callback.
        onFire_ = std::move(onFire);
        timer_.setSingleShot(!repeats);
        // QTimer takes an int: a negative interval becomes 0, and a longer one is held at
        // 2147483647 ms, about 24.8 days.
        timer_.start(int(std::clamp<qint64>(intervalMs, 0, std::numeric_limits<int>::max())));
    }
    void stop() override { timer_.stop(); }
    bool isActive() const override { return timer_.isActive(); }

private:
    QTimer timer_;
    std::function<void()> onFire_;
};

SystemClock& systemClock() {
    static SystemClock clock;
    return clock;
}

}  // namespace

qint64 SystemClock::monotonicMs() const {
    // Time since boot, not since the process started: receivers read wire timestamps taken
    // from this clock as the sender's uptime.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole milliseconds, rounded down: 5 s and 250999999 ns give 5250.
    return qint64(now.tv_sec) * 1000 + qint64(now.tv_nsec) / 1000000;
}

qint64 SystemClock::epochMs() const { return QDateTime::currentMSecsSinceEpoch(); }

std::unique_ptr<Timer> SystemClock::createTimer() { return std::make_unique<QtTimer>(); }

void SystemClock::singleShot(qint64 delayMs, QObject* context, std::function<void()> fn) {
    // With a context, Qt drops the call once that object is gone and otherwise runs it on the
    // object's thread.
    if (context) {
        QTimer::singleShot(int(delayMs), Qt::PreciseTimer, context, std::move(fn));
    } else {
        QTimer::singleShot(int(delayMs), Qt::PreciseTimer, std::move(fn));
    }
}

Clock& Clock::current() {
    Clock* c = Installed<Clock>::get();
    return c ? *c : systemClock();
}

void Clock::setCurrent(Clock* clock) { Installed<Clock>::set(clock); }
