/*
 * Counts attempts in a row and derives each pause from that count alone.
 */
#include "support/ReconnectBackoff.h"

#include "platform/Clock.h"

#include <algorithm>

ReconnectBackoff::ReconnectBackoff(qint64 firstMs, qint64 maxMs, qint64 provenAfterMs)
    : firstMs_(firstMs), maxMs_(maxMs), provenAfterMs_(provenAfterMs) {}

// With firstMs 1000 and maxMs 5000 the pauses run 1000, 2000, 4000, 5000. Limiting the shift to 16
// keeps a long series from overflowing.
qint64 ReconnectBackoff::delayMs() const { return std::min(firstMs_ << std::min(attempts_, 16), maxMs_); }

qint64 ReconnectBackoff::nextDelayMs() {
    const qint64 d = delayMs();
    if (attempts_ < 16) ++attempts_;
    return d;
}

void ReconnectBackoff::connected() { connectedAtMs_ = Clock::current().monotonicMs(); }

void ReconnectBackoff::answered() { attempts_ = 0; }

void ReconnectBackoff::dropped() {
    // -1 means no connection was up, so a failed attempt keeps the count.
    if (connectedAtMs_ >= 0 && Clock::current().monotonicMs() - connectedAtMs_ >= provenAfterMs_) attempts_ = 0;
    connectedAtMs_ = -1;
}

void ReconnectBackoff::reset() {
    attempts_ = 0;
    connectedAtMs_ = -1;
}
