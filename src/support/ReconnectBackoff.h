#pragma once

#include <QtGlobal>

// The pause before each reconnect of a series: the first delay, doubling with each attempt in a
// row, up to the cap. A connection ends the series only once it has proved itself, by living a
// while or by the peer answering: a peer that accepts and closes at once would otherwise be
// reconnected at the first delay for ever. Times come from Clock::current().
class ReconnectBackoff {
public:
    static constexpr qint64 kProvenAfterMs = 5000;

    ReconnectBackoff(qint64 firstMs, qint64 maxMs, qint64 provenAfterMs = kProvenAfterMs);

    // The pause before the next attempt of the series.
    qint64 delayMs() const;
    // delayMs(), and counts the attempt.
    qint64 nextDelayMs();

    // A connection is up.
    void connected();
    // The peer answered on the connection: the series starts afresh.
    void answered();
    // The connection ended (or an attempt failed): one that lived long enough starts afresh.
    void dropped();
    // A connect asked for anew (not a retry) starts afresh.
    void reset();

    int attempts() const { return attempts_; }

private:
    qint64 firstMs_;
    qint64 maxMs_;
    qint64 provenAfterMs_;
    int attempts_ = 0;
    qint64 connectedAtMs_ = -1;
};
