#pragma once

#include "platform/Error.h"

#include <functional>
#include <memory>

// Tells when the system is about to sleep and when it has woken up again.
class SystemSleepMonitor {
public:
    // true: the system is about to sleep; false: it has woken.
    using Handler = std::function<void(bool goingToSleep)>;

    virtual ~SystemSleepMonitor() = default;
    // Reports on the thread that called start (it must run an event loop). An error when the
    // system offers no such notice; the caller goes on without it.
    virtual OptionalError start(Handler handler) = 0;

    // The system's monitor: logind's PrepareForSleep signal on the system bus.
    static std::unique_ptr<SystemSleepMonitor> createDefault();
};
