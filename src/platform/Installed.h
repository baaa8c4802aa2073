#pragma once

#include "platform/FreshStart.h"

#include <atomic>

// The facility a test installed in place of the system's own, process-wide, for Foo::current()
// and Foo::setCurrent(). A fresh start takes it out again.
template <typename Facility>
class Installed {
public:
    // Null when none is installed.
    static Facility* get() {
        (void)kFreshStart;
        return installed_.load(std::memory_order_acquire);
    }
    static void set(Facility* facility) {
        (void)kFreshStart;
        installed_.store(facility, std::memory_order_release);
    }
    // The installed facility, else the system's own of type System, made on first use.
    template <typename System>
    static Facility& orSystem() {
        if (Facility* facility = get()) return *facility;
        static System system;
        return system;
    }

private:
    static inline std::atomic<Facility*> installed_{nullptr};
    // Registered while static objects are initialised (get and set use it, so it is made
    // wherever they are).
    static inline const bool kFreshStart = FreshStart::registerReset([] { installed_.store(nullptr); });
};
