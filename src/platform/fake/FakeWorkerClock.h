#pragma once

#include "platform/WorkerClock.h"

#include <atomic>
#include <mutex>
#include <set>

// A worker clock that only moves when a test advances it. Waits on real descriptors still end
// when a descriptor becomes ready; a deadline ends a wait only once the test moved time past it.
class FakeWorkerClock final : public WorkerClock {
public:
    qint64 nowMs() const override { return nowMs_.load(); }
    int pollUntil(pollfd* fds, int count, qint64 deadlineMs) override;

    // Moves time forward and wakes every wait so it can look at its deadline.
    void advance(qint64 ms);
    // Number of threads inside pollUntil with a deadline still ahead of them (and, when
    // withinMs is given, at most that far ahead).
    int timedWaiters(qint64 withinMs = -1) const;
    // Number of threads inside pollUntil, with or without a deadline.
    int waiters() const;
    // Number of pollUntil calls that have returned.
    int completedWaits() const { return completed_.load(); }

private:
    struct Waiter {
        int fd;
        qint64 deadline;
    };
    std::atomic<qint64> nowMs_{0};
    std::atomic<int> completed_{0};
    mutable std::mutex mutex_;
    std::set<Waiter*> waiters_;
};
