#pragma once

#include "byom/ByomStateInfo.h"
#include "platform/fake/FakeWorkerClock.h"
#include "support/TestSupport.h"

#include <QList>
#include <chrono>
#include <mutex>
#include <ostream>

inline std::ostream& operator<<(std::ostream& os, const ByomStateInfo& s) {
    return os << "{" << s.controlType << ", " << s.rxAllow << ", " << s.txAvailable << ", " << s.connState << "}";
}

// Collects what a control client reports, from whichever thread it reports on.
class ReportLog {
public:
    static void record(ByomStateInfo state, void* context) {
        auto* self = static_cast<ReportLog*>(context);
        std::lock_guard lock(self->mutex_);
        self->reports_.append(state);
    }
    QList<ByomStateInfo> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    int count() const { return int(reports().size()); }

private:
    mutable std::mutex mutex_;
    QList<ByomStateInfo> reports_;
};

// Waits (running the peers' event loop) until the worker sits in a wait with a deadline, so
// moving the clock ends that wait rather than one the worker has not begun yet.
inline bool waitForTimedWait(const FakeWorkerClock& clock) {
    return waitUntil([&] { return clock.timedWaiters() > 0; });
}

// Real time a call takes, for the bound on how long a stop may block its caller.
template <typename F>
qint64 elapsedMs(F&& fn) {
    const auto started = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

inline constexpr qint64 kStopBudgetMs = 200;
