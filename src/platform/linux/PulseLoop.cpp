#include "platform/linux/PulseLoop.h"

#include <algorithm>
#include <poll.h>
#include <pthread.h>
#include <pulse/mainloop.h>

PulseLoop::PulseLoop() : loop_(pa_mainloop_new()) {
    if (loop_) pa_mainloop_set_poll_func(loop_, &PulseLoop::poll, this);
}

PulseLoop::~PulseLoop() {
    stop();
    if (loop_) pa_mainloop_free(loop_);
}

pa_mainloop_api* PulseLoop::api() const { return loop_ ? pa_mainloop_get_api(loop_) : nullptr; }

bool PulseLoop::start() {
    if (!loop_ || thread_.joinable()) return false;
    stopping_ = false;
    thread_ = std::thread([this] {
        // The name libpulse gives its own loop's thread, so a cost by thread reads as before.
        pthread_setname_np(pthread_self(), "threaded-ml");
        std::lock_guard<std::mutex> held(mutex_);
        pa_mainloop_run(loop_, nullptr);
    });
    return true;
}

void PulseLoop::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> held(mutex_);
        stopping_ = true;
        pa_mainloop_quit(loop_, 0);
    }
    woken_.notify_all();
    thread_.join();
}

int PulseLoop::poll(pollfd* fds, unsigned long count, int timeoutMs, void* self) {
    auto* l = static_cast<PulseLoop*>(self);
    // Called on the loop's thread holding the lock.
    const auto now = Clock::now();
    if (l->restUntil_ > now && !l->stopping_) {
        // What is already there is read first: the rest begins once the socket is empty.
        if (const int ready = ::poll(fds, count, 0); ready != 0) return ready;
        const auto timersDue = timeoutMs < 0 ? Clock::time_point::max() : now + std::chrono::milliseconds(timeoutMs);
        l->woken_.wait_until(l->mutex_, std::min(l->restUntil_, timersDue), [l] { return l->stopping_; });
        if (timeoutMs >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(timersDue - Clock::now()).count();
            timeoutMs = int(std::max<long long>(0, left));
        }
    }
    l->restUntil_ = {};
    l->mutex_.unlock();
    const int ready = ::poll(fds, count, timeoutMs);
    l->mutex_.lock();
    return ready;
}
