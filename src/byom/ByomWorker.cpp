/*
 * Runs a client's worker thread and ends it in a fixed order: signal, join, then close the
 * connection. launch() and stop() take turns on mutex_ and both join, so neither belongs on the
 * worker thread itself.
 */
#include "byom/ByomWorker.h"

#include "platform/WorkerClock.h"

ByomWorker::ByomWorker(ByomReportFunc report, void* context, WorkerClock* clock)
    : report_(report), context_(context), clock_(clock ? clock : &WorkerClock::system()) {}

ByomWorker::~ByomWorker() {
    wake_.signal();
    if (thread_.joinable()) thread_.join();
    closeSocket();
}

void ByomWorker::launch(std::function<void()> fn, bool onlyOnce) {
    std::lock_guard lock(mutex_);
    if (onlyOnce && launched_) return;
    launched_ = true;
    if (thread_.joinable()) thread_.join();
    // Reset only after the join: the old worker may still need the signal to finish, while the new
    // one would have its waits cut short by it.
    wake_.reset();
    stopReported_ = false;
    connectFailed = false;
    thread_ = std::thread(std::move(fn));
}

void ByomWorker::stop(const std::function<void()>& markStop, ByomStateInfo& reported) {
    ByomStateInfo failed{};
    bool reportFailure = false;
    {
        std::lock_guard lock(mutex_);
        markStop();
        wake_.signal();
        if (thread_.joinable()) thread_.join();
        closeSocket();
        // Read after the join, so the worker's verdict is final. stopReported_ silences further
        // stops until the next launch().
        if (connectFailed && !stopReported_) {
            stopReported_ = true;
            reported.connState = 0;
            failed = reported;
            reportFailure = true;
        }
    }
    if (reportFailure && report_) report_(failed, context_);
}

void ByomWorker::sleepFor(int64_t ms) const { clock_->sleepFor(wake_.fd(), ms); }

void ByomWorker::report(const ByomStateInfo& state, bool requireContext) const {
    if (report_ && (context_ || !requireContext)) report_(state, context_);
}

void ByomWorker::closeSocket() {
    if (socket < 0) return;
    byom_socket_close(socket);
    socket = -1;
}
