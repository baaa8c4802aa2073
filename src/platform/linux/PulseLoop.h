#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

struct pa_mainloop;
struct pa_mainloop_api;
struct pollfd;

// A PulseAudio main loop on a thread of its own, run as pa_threaded_mainloop runs one (a lock
// that the thread holds except while it polls, a wait and its signal), whose thread can also rest
// before it polls again: what the server sends meanwhile stays in the socket and is read in one
// go, and no lock is held while it rests.
class PulseLoop {
public:
    using Clock = std::chrono::steady_clock;

    PulseLoop();
    // Stops the thread first.
    ~PulseLoop();
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    bool valid() const { return loop_ != nullptr; }
    pa_mainloop_api* api() const;
    bool start();
    // Not on the loop's thread, nor holding the lock; returns once the thread has ended.
    void stop();

    // Not on the loop's thread (whose callbacks run holding the lock).
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    // Holding the lock: waits for a signal, the lock released meanwhile.
    void wait() { signalled_.wait(mutex_); }
    // Wakes every wait.
    void signal() { signalled_.notify_all(); }

    // On the loop's thread: once nothing is left to read, the thread polls again only at until
    // (or sooner for the loop's own timers). A later call replaces an earlier one.
    void restUntil(Clock::time_point until) { restUntil_ = until; }

private:
    static int poll(pollfd* fds, unsigned long count, int timeoutMs, void* self);

    pa_mainloop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable_any signalled_;
    // Cuts a rest short when the loop stops.
    std::condition_variable_any woken_;
    bool stopping_ = false;
    Clock::time_point restUntil_{};
    std::thread thread_;
};
