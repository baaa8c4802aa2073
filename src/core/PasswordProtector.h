#pragma once

#include <QtGlobal>
#include <optional>

class Clock;

// The one failed-attempt lock of PIN, address and password entry. Failures below maxAttempts
// never expire; from maxAttempts on, entry is locked until lockoutDuration has passed since the
// latest failure, and the first question after that clears the count. Memory only: every run
// starts unlocked. Main thread only.
class PasswordProtector {
public:
    static PasswordProtector& sharedProtector();

    // clock: where "now" comes from; Clock::current() at each call when null.
    explicit PasswordProtector(Clock* clock = nullptr);
    PasswordProtector(const PasswordProtector&) = delete;
    PasswordProtector& operator=(const PasswordProtector&) = delete;

    void recordFailedAttempt();
    void resetFailedAttempts();
    // May clear the count (an expired lock).
    bool isLocked();
    // Seconds left of the lock; 0.0 when not locked.
    double remainingLockoutTime();

    qint64 maxAttempts() const { return maxAttempts_; }
    void setMaxAttempts(qint64 v) { maxAttempts_ = v; }
    double lockoutDuration() const { return lockoutDuration_; }
    void setLockoutDuration(double seconds) { lockoutDuration_ = seconds; }
    qint64 failedAttempts() const { return failedAttempts_; }
    void setFailedAttempts(qint64 v) { failedAttempts_ = v; }
    // Time of the latest failure on the clock's monotonic scale (ms); none after a reset.
    std::optional<qint64> lastFailedAttempt() const { return lastFailedAttempt_; }
    void setLastFailedAttempt(std::optional<qint64> ms) { lastFailedAttempt_ = ms; }

private:
    qint64 nowMs() const;

    Clock* clock_;
    qint64 maxAttempts_ = 5;
    double lockoutDuration_ = 60.0;
    qint64 failedAttempts_ = 0;
    std::optional<qint64> lastFailedAttempt_;
};
