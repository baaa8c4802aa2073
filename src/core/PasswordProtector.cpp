/*
 * Turns a failure count and the time of the latest failure into a timed lock. No timer runs:
 * expiry is noticed only when isLocked() or remainingLockoutTime() is called, so failedAttempts()
 * can still show the old count after the lockout has passed.
 */
#include "core/PasswordProtector.h"

#include "platform/Clock.h"
#include "platform/FreshStart.h"

PasswordProtector& PasswordProtector::sharedProtector() {
    static PasswordProtector protector;
    return protector;
}

PasswordProtector::PasswordProtector(Clock* clock) : clock_(clock) {}

qint64 PasswordProtector::nowMs() const { return (clock_ ? *clock_ : Clock::current()).monotonicMs(); }

void PasswordProtector::recordFailedAttempt() {
    ++failedAttempts_;
    // A failure recorded during a lock restarts the full lockout.
    lastFailedAttempt_ = nowMs();
}

void PasswordProtector::resetFailedAttempts() {
    failedAttempts_ = 0;
    lastFailedAttempt_.reset();
}

bool PasswordProtector::isLocked() {
    // Failures below the limit never expire.
    if (failedAttempts_ < maxAttempts_) return false;
    // A count set without a time gives nothing to measure from, so it does not lock.
    if (!lastFailedAttempt_) return false;
    const double elapsed = double(nowMs() - *lastFailedAttempt_) / 1000.0;
    if (lockoutDuration_ > elapsed) return true;
    resetFailedAttempts();
    return false;
}

double PasswordProtector::remainingLockoutTime() {
    if (!isLocked()) return 0.0;
    // isLocked() was true, so the time is present; 45 s into a 60 s lockout this gives 15.0.
    return lockoutDuration_ - double(nowMs() - *lastFailedAttempt_) / 1000.0;
}

namespace {
// Entry unlocked, with the usual limits.
[[maybe_unused]] const bool kPasswordProtectorFreshStart = FreshStart::registerReset([] {
    const PasswordProtector fresh;
    PasswordProtector& shared = PasswordProtector::sharedProtector();
    shared.setMaxAttempts(fresh.maxAttempts());
    shared.setLockoutDuration(fresh.lockoutDuration());
    shared.setFailedAttempts(fresh.failedAttempts());
    shared.setLastFailedAttempt(fresh.lastFailedAttempt());
});
}  // namespace
