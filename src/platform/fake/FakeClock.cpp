/*
 * Keeps time as a plain number that moves only inside advance(), which picks the earliest waiting
 * entry, sets the time to its due time and runs its callback. Timers and single shots share one
 * map of entries keyed by a growing id, and a timer remembers just the id of its own entry. A
 * timer reaches its clock through a weak pointer, so once the clock has gone it passes its work to
 * a timer made by the current clock.
 */
#include "platform/fake/FakeClock.h"

#include <limits>

class FakeTimer final : public Timer {
public:
    explicit FakeTimer(std::weak_ptr<FakeClock*> clock) : clock_(std::move(clock)) {}
    ~FakeTimer() override { stop(); }
    void start(qint64 intervalMs, bool repeats, std::function<void()> onFire) override {
        stop();
        FakeClock* clock = alive();
        if (!clock) {
            // It outlived its clock (a shared window made under an earlier test's clock): it runs
            // on the clock of the moment, as a timer made now would.
            Clock& now = Clock::current();
            // The successor is reused while the same clock stays current; under another clock a
            // fresh one replaces it.
            if (!successor_ || successorClock_ != &now) {
                successor_ = now.createTimer();
                successorClock_ = &now;
            }
            successor_->start(intervalMs, repeats, std::move(onFire));
            return;
        }
        FakeClock::Entry e;
        e.due = clock->nowMs_ + qMax<qint64>(0, intervalMs);
        e.interval = qMax<qint64>(0, intervalMs);
        e.repeats = repeats;
        e.fn = std::move(onFire);
        id_ = clock->schedule(std::move(e));
    }
    void stop() override {
        // The id may belong to a one-shot that has already fired; erasing an absent id does
        // nothing. Zero stands for no entry, since ids begin at 1.
        if (FakeClock* clock = alive(); clock && id_) clock->cancel(id_);
        id_ = 0;
        if (successor_) successor_->stop();
    }
    bool isActive() const override {
        if (successor_) return successor_->isActive();
        const FakeClock* clock = alive();
        return clock && id_ && clock->isScheduled(id_);
    }

private:
    FakeClock* alive() const {
        const auto self = clock_.lock();
        return self ? *self : nullptr;
    }
    std::weak_ptr<FakeClock*> clock_;
    quint64 id_ = 0;
    std::unique_ptr<Timer> successor_;
    const Clock* successorClock_ = nullptr;
};

FakeClock::FakeClock(qint64 epochStartMs) : epochStartMs_(epochStartMs) {}

FakeClock::~FakeClock() {
    if (installed_) Clock::setCurrent(nullptr);
}

std::unique_ptr<Timer> FakeClock::createTimer() { return std::make_unique<FakeTimer>(self_); }

void FakeClock::singleShot(qint64 delayMs, QObject* context, std::function<void()> fn) {
    Entry e;
    // A negative delay counts as zero, and such an entry fires on the next advance(), even
    // advance(0), because its due time is not past the target.
    e.due = nowMs_ + qMax<qint64>(0, delayMs);
    e.guarded = context != nullptr;
    e.context = context;
    e.fn = std::move(fn);
    schedule(std::move(e));
}

quint64 FakeClock::schedule(Entry e) {
    const quint64 id = nextId_++;
    entries_.emplace(id, std::move(e));
    return id;
}

void FakeClock::cancel(quint64 id) { entries_.erase(id); }

void FakeClock::advance(qint64 ms) {
    const qint64 target = nowMs_ + ms;
    // The map is searched afresh each round, so an entry added by a callback still fires in this
    // call if it falls due by the target.
    for (;;) {
        // Earliest due entry; ties fire in the order they were scheduled (ids grow).
        quint64 bestId = 0;
        qint64 bestDue = std::numeric_limits<qint64>::max();
        for (const auto& [id, e] : entries_) {
            if (e.due < bestDue) {
                bestDue = e.due;
                bestId = id;
            }
        }
        if (!bestId || bestDue > target) break;
        nowMs_ = qMax(nowMs_, bestDue);
        Entry& e = entries_.at(bestId);
        // Copied out because the entry may be erased below, or by the callback itself when it
        // stops or restarts its timer.
        std::function<void()> fn = e.fn;
        // The flag tells a context that has since been destroyed, whose callback is dropped, from
        // one that was never given; the pointer is null in both cases.
        const bool skip = e.guarded && e.context.isNull();
        // Rescheduling comes before the call so that a stop() inside the callback finds the entry
        // and ends the repetition. With an interval of 10 started at 0, advance(25) fires at 10
        // and 20, leaves the next due time at 30 and ends at 25.
        if (e.repeats) {
            // A zero interval would never let time move on.
            e.due = nowMs_ + qMax<qint64>(1, e.interval);
        } else {
            entries_.erase(bestId);
        }
        if (!skip && fn) fn();
    }
    nowMs_ = target;
}
