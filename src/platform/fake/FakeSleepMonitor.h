#pragma once

#include "platform/SystemSleep.h"

// A sleep notice that a test sends by hand.
class FakeSleepMonitor final : public SystemSleepMonitor {
public:
    OptionalError start(Handler handler) override {
        handler_ = std::move(handler);
        ++starts;
        return failure;
    }
    void sleep() { if (handler_) handler_(true); }
    void wake() { if (handler_) handler_(false); }

    OptionalError failure;
    int starts = 0;

private:
    Handler handler_;
};
