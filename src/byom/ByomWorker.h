#pragma once

#include "byom/ByomSocket.h"
#include "byom/ByomStateInfo.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class WorkerClock;

// What both camera control clients share: one worker thread, the wake descriptor that ends its
// waits, the connection it owns, the report to the owner and the stop that joins the worker
// before the connection is closed, so the worker never uses a closed descriptor.
class ByomWorker {
public:
    ByomWorker(ByomReportFunc report, void* context, WorkerClock* clock);
    ~ByomWorker();
    ByomWorker(const ByomWorker&) = delete;
    ByomWorker& operator=(const ByomWorker&) = delete;

    // Runs fn on a new worker thread; one that ended on its own is joined first. With
    // onlyOnce, nothing happens when a worker was ever launched.
    void launch(std::function<void()> fn, bool onlyOnce = false);

    // Runs markStop, wakes the worker and joins it, closes the connection; then, once, reports
    // `reported` with connState 0 when the worker gave up connecting. The report is made
    // outside the lock: the owner may act on it (switch channels).
    void stop(const std::function<void()>& markStop, ByomStateInfo& reported);

    WorkerClock& clock() const { return *clock_; }
    ByomIo io() const { return ByomIo{clock_, wake_.fd()}; }
    // Sleeps on the worker clock; a stop ends the sleep at once.
    void sleepFor(int64_t ms) const;

    // Reports a state change from the worker thread. requireContext: the newer channel only
    // reports to an owner that gave its context.
    void report(const ByomStateInfo& state, bool requireContext = false) const;

    std::atomic<bool> connectFailed{false};
    // The connection; worker only until the worker has been joined.
    int socket = -1;
    void closeSocket();

private:
    ByomReportFunc report_;
    void* context_;
    WorkerClock* clock_;
    ByomWake wake_;
    std::mutex mutex_;
    std::thread thread_;
    bool stopReported_ = false;
    bool launched_ = false;
};
