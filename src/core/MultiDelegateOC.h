#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

// Passes each message of one source on to an ordered list of listeners, each held weakly, so a
// listener that goes away simply stops receiving. Messages may come from any thread (capture,
// encoder, audio); the list may change meanwhile. Listeners are called without the lock held,
// in list order, on the caller's thread; a change during a delivery does not alter that delivery.
//
// Listener is the source's delegate interface; a message is a pointer to one of its members.
template <class Listener>
class MultiDelegateOC {
public:
    using Ptr = std::shared_ptr<Listener>;

    MultiDelegateOC() = default;
    MultiDelegateOC(const MultiDelegateOC&) = delete;
    MultiDelegateOC& operator=(const MultiDelegateOC&) = delete;

    void addDelegate(const Ptr& listener) { addDelegate(listener, false, nullptr); }
    void addDelegateBefore(const Ptr& listener, const Ptr& reference) { addDelegate(listener, true, reference); }
    void addDelegateAfter(const Ptr& listener, const Ptr& reference) { addDelegate(listener, false, reference); }

    // Adds listener before or after reference. An already listed listener moves there, or stays
    // where it is when the reference is not listed; a new one goes to the end in that case.
    void addDelegate(const Ptr& listener, bool before, const Ptr& reference) {
        if (!listener) return;
        std::lock_guard lock(mutex_);
        const int refIndex = indexOf(reference.get());
        const int own = indexOf(listener.get());
        if (own >= 0) {
            if (refIndex < 0 || reference == listener) return;
            entries_.erase(entries_.begin() + own);
        } else if (refIndex < 0 || reference == listener) {
            entries_.push_back(Entry{listener, listener.get()});
            return;
        }
        const int ref = indexOf(reference.get());
        const size_t at = before ? size_t(ref) : std::min(size_t(ref) + 1, entries_.size());
        entries_.insert(entries_.begin() + std::ptrdiff_t(at), Entry{listener, listener.get()});
    }

    void removeDelegate(const Listener* listener) {
        std::lock_guard lock(mutex_);
        const int i = indexOf(listener);
        if (i >= 0) entries_.erase(entries_.begin() + i);
        compactLocked();
    }
    void removeDelegate(const Ptr& listener) { removeDelegate(listener.get()); }

    void removeAllDelegates() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

    // Drops the entries of listeners that are gone.
    void compact() {
        std::lock_guard lock(mutex_);
        compactLocked();
    }

    // The live listeners, in order.
    std::vector<Ptr> delegates() const {
        std::vector<Ptr> live;
        for (const Entry& e : snapshot()) {
            if (Ptr p = e.weak.lock()) live.push_back(std::move(p));
        }
        return live;
    }

    bool contains(const Listener* listener) const {
        std::lock_guard lock(mutex_);
        return indexOf(listener) >= 0;
    }

    size_t count() const { return delegates().size(); }

    // Delivers a message to every live listener, in order. A message nobody takes is swallowed.
    // For a message with a result, the caller gets the last non-zero result any listener gave
    // (zero when all gave zero or there was nobody).
    template <class R, class... Params, class... Args>
    R invoke(R (Listener::*message)(Params...), Args&&... args) {
        if constexpr (std::is_void_v<R>) {
            for (const Entry& e : snapshot()) {
                if (Ptr p = e.weak.lock()) ((*p).*message)(args...);
            }
        } else {
            R kept{};
            for (const Entry& e : snapshot()) {
                Ptr p = e.weak.lock();
                if (!p) continue;
                R r = ((*p).*message)(args...);
                if (r != R{}) kept = r;
            }
            return kept;
        }
    }

private:
    struct Entry {
        std::weak_ptr<Listener> weak;
        const Listener* identity;  // for look-ups only, never dereferenced
    };

    int indexOf(const Listener* listener) const {
        if (!listener) return -1;
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].identity == listener && !entries_[i].weak.expired()) return int(i);
        }
        return -1;
    }

    void compactLocked() {
        std::erase_if(entries_, [](const Entry& e) { return e.weak.expired(); });
    }

    std::vector<Entry> snapshot() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

    mutable std::recursive_mutex mutex_;
    std::vector<Entry> entries_;
};
