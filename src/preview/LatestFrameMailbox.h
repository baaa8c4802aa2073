#pragma once

#include <mutex>
#include <optional>
#include <utility>

// A one-slot mailbox between a producing thread and the main thread: put() replaces whatever
// still waits, so a slow consumer only ever sees the newest value and nothing queues up.
// put() answers true when the slot was empty, i.e. when the consumer must be woken (one wake-up
// per empty-to-full change: a wake-up finds the newest value whatever arrived after it).
template <typename T>
class LatestFrameMailbox {
public:
    // Any thread. True: the slot was empty, wake the consumer; false: a waiting value was
    // replaced (the consumer has a wake-up pending already).
    bool put(T value) {
        std::lock_guard lock(mutex_);
        const bool wasEmpty = !slot_.has_value();
        if (!wasEmpty) ++replaced_;
        slot_ = std::move(value);
        return wasEmpty;
    }

    // Any thread (the consumer's). Empties the slot.
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        std::optional<T> out;
        out.swap(slot_);
        return out;
    }

    // Drops what waits (e.g. when the consumer goes away).
    void clear() {
        std::lock_guard lock(mutex_);
        slot_.reset();
    }

    bool isEmpty() const {
        std::lock_guard lock(mutex_);
        return !slot_.has_value();
    }

    // How many values were replaced before anyone took them.
    unsigned long long replacedCount() const {
        std::lock_guard lock(mutex_);
        return replaced_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> slot_;
    unsigned long long replaced_ = 0;
};
