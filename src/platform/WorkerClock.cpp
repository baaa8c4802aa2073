/*
 * Waits on descriptors with poll() against an absolute monotonic deadline; sleepFor goes through
 * the virtual nowMs and pollUntil, so another clock governs it too.
 */
#include "platform/WorkerClock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <poll.h>

namespace {

class SystemWorkerClock final : public WorkerClock {
public:
    qint64 nowMs() const override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
    }

    int pollUntil(pollfd* fds, int count, qint64 deadlineMs) override {
        for (;;) {
            int timeout = -1;
            if (deadlineMs >= 0) {
                const qint64 left = deadlineMs - nowMs();
                if (left <= 0) return 0;
                // Round up so the wait never ends just before the deadline and spins.
                timeout = int(std::min<qint64>(left + 1, INT_MAX));
            }
            const int n = ::poll(fds, nfds_t(count), timeout);
            // A signal does not lengthen the wait: the timeout is worked out afresh from the
            // deadline.
            if (n < 0 && errno == EINTR) continue;
            // A deadline 30 days off (2,592,000,000 ms) is cut to INT_MAX, about 24.8 days; the 0
            // poll() then returns is not the deadline yet, so the loop waits out the rest.
            if (n == 0 && deadlineMs >= 0 && nowMs() < deadlineMs) continue;
            return n;
        }
    }
};

}  // namespace

bool WorkerClock::sleepFor(int wakeFd, qint64 durationMs) {
    pollfd p{wakeFd, POLLIN, 0};
    return pollUntil(&p, 1, nowMs() + durationMs) > 0;
}

WorkerClock& WorkerClock::system() {
    static SystemWorkerClock clock;
    return clock;
}
