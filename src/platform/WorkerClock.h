#pragma once

#include <QtGlobal>

struct pollfd;

// Time for worker threads that block in poll() instead of running an event loop (the camera
// control clients). Every wait of such a worker goes through pollUntil, so a test clock can
// end it by moving time, and a wake descriptor in the set can end it at once.
class WorkerClock {
public:
    virtual ~WorkerClock() = default;

    // Milliseconds on a clock that never goes back. Safe from any thread.
    virtual qint64 nowMs() const = 0;

    // Waits until one of the descriptors is ready or nowMs() reaches deadlineMs (-1: no
    // deadline). Returns what poll() would: the ready count, 0 at the deadline, -1 on error.
    virtual int pollUntil(pollfd* fds, int count, qint64 deadlineMs) = 0;

    // Waits until the descriptor (a wake descriptor) is ready or durationMs have passed.
    // Returns true when the descriptor woke the wait.
    bool sleepFor(int wakeFd, qint64 durationMs);

    // The real clock: CLOCK_MONOTONIC and poll()'s own timeout.
    static WorkerClock& system();
};
