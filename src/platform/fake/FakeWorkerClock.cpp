/*
 * Runs poll() on real descriptors against a clock moved by hand. Each pollUntil call registers an
 * eventfd in waiters_, and advance() writes to all of them so that the waits check their deadlines
 * again.
 */
#include "platform/fake/FakeWorkerClock.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

int FakeWorkerClock::pollUntil(pollfd* fds, int count, qint64 deadlineMs) {
    Waiter self{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), deadlineMs};
    if (self.fd < 0) return -1;
    {
        // Registered before the first look at the clock: an advance() after that look leaves the
        // eventfd readable, so poll() returns at once and the new time is not missed.
        std::lock_guard lock(mutex_);
        waiters_.insert(&self);
    }
    std::vector<pollfd> set(fds, fds + count);
    set.push_back(pollfd{self.fd, POLLIN, 0});
    int result = 0;
    for (;;) {
        // A negative deadline never expires. With a deadline of 50, advance(30) wakes the wait and
        // it polls again; a further advance(20) ends it with 0.
        if (deadlineMs >= 0 && nowMs() >= deadlineMs) {
            result = 0;
            break;
        }
        for (auto& p : set) p.revents = 0;
        const int n = ::poll(set.data(), nfds_t(set.size()), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = -1;
            break;
        }
        int ready = 0;
        for (int i = 0; i < count; ++i) {
            fds[i].revents = set[size_t(i)].revents;
            if (fds[i].revents) ++ready;
        }
        if (ready) {
            result = ready;
            break;
        }
        uint64_t drained = 0;
        [[maybe_unused]] const ssize_t r = ::read(self.fd, &drained, sizeof drained);
    }
    {
        // Removed under the lock before the close, so advance() cannot write to a closed or reused
        // descriptor.
        std::lock_guard lock(mutex_);
        waiters_.erase(&self);
    }
    ::close(self.fd);
    ++completed_;
    return result;
}

void FakeWorkerClock::advance(qint64 ms) {
    nowMs_ += ms;
    std::lock_guard lock(mutex_);
    for (Waiter* w : waiters_) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t r = ::write(w->fd, &one, sizeof one);
    }
}

int FakeWorkerClock::timedWaiters(qint64 withinMs) const {
    std::lock_guard lock(mutex_);
    const qint64 now = nowMs();
    int n = 0;
    for (const Waiter* w : waiters_) {
        // Deadline 150 at time 100 counts for withinMs 50 but not for 49. A wait without a
        // deadline is negative and drops out at the first test.
        if (w->deadline > now && (withinMs < 0 || w->deadline - now <= withinMs)) ++n;
    }
    return n;
}

int FakeWorkerClock::waiters() const {
    std::lock_guard lock(mutex_);
    return int(waiters_.size());
}
