#pragma once

#include "platform/Clock.h"

#include <QPointer>
#include <map>
#include <memory>

// A clock that only moves when a test advances it. Timers fire in order of their due time,
// each seeing now() equal to its due time.
class FakeClock final : public Clock {
public:
    explicit FakeClock(qint64 epochStartMs = 1'765'000'000'000);
    ~FakeClock() override;

    qint64 monotonicMs() const override { return nowMs_; }
    qint64 epochMs() const override { return epochStartMs_ + nowMs_; }
    std::unique_ptr<Timer> createTimer() override;
    void singleShot(qint64 delayMs, QObject* context, std::function<void()> fn) override;

    // Moves time forward by ms, firing every timer that falls due on the way.
    void advance(qint64 ms);
    // Number of timers and single shots waiting to fire.
    int pendingCount() const { return int(entries_.size()); }

    // Installs this clock as Clock::current() for its lifetime.
    void install() { Clock::setCurrent(this); installed_ = true; }

private:
    friend class FakeTimer;
    struct Entry {
        qint64 due = 0;
        qint64 interval = 0;
        bool repeats = false;
        bool guarded = false;
        QPointer<QObject> context;
        std::function<void()> fn;
    };
    quint64 schedule(Entry e);
    void cancel(quint64 id);
    bool isScheduled(quint64 id) const { return entries_.count(id) != 0; }

    // Timers hold this weakly: one that outlives its clock (a shared window made under an
    // earlier test's clock) then runs on the clock of the moment instead of touching one that
    // has gone.
    std::shared_ptr<FakeClock*> self_ = std::make_shared<FakeClock*>(this);
    qint64 epochStartMs_;
    qint64 nowMs_ = 0;
    quint64 nextId_ = 1;
    std::map<quint64, Entry> entries_;
    bool installed_ = false;
};
