#pragma once

#include <QObject>
#include <QtGlobal>
#include <functional>
#include <memory>

// A timer made by a Clock. It fires on the thread that started it (which must run an event loop),
// so a test clock can fire it on demand instead.
class Timer {
public:
    virtual ~Timer() = default;
    // Starts (or restarts) the timer. A repeating timer fires every intervalMs until stopped.
    virtual void start(qint64 intervalMs, bool repeats, std::function<void()> onFire) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

// Time and timers for every rule that waits (probes, heartbeats, ageing, timeouts, lockouts).
// Production code asks Clock::current(); tests install a FakeClock and advance it.
class Clock {
public:
    virtual ~Clock() = default;

    // Milliseconds on a clock that never goes back (for intervals and ageing). The system clock
    // counts from boot (CLOCK_MONOTONIC), which is what wire timestamps carry.
    virtual qint64 monotonicMs() const = 0;
    // Milliseconds since 1970 (for stored times).
    virtual qint64 epochMs() const = 0;

    virtual std::unique_ptr<Timer> createTimer() = 0;

    // Runs fn once after delayMs, unless context has been destroyed by then.
    virtual void singleShot(qint64 delayMs, QObject* context, std::function<void()> fn) = 0;

    // The process-wide clock; the system clock unless a test installed another.
    static Clock& current();
    // Installs a clock (nullptr restores the system clock). The caller keeps ownership.
    static void setCurrent(Clock* clock);
};

// The real clock: QTimer and the system's monotonic and wall clocks.
class SystemClock final : public Clock {
public:
    qint64 monotonicMs() const override;
    qint64 epochMs() const override;
    std::unique_ptr<Timer> createTimer() override;
    void singleShot(qint64 delayMs, QObject* context, std::function<void()> fn) override;
};
