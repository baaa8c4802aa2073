#pragma once

// Lines a peer can make us write again and again (each message of a hostile receiver, each of
// its reconnects) share one budget per peer address, whatever the call site: a few lines per
// interval, then a count told with the peer's next line let through. The budget is kept before
// the line reaches any sink, so the console and the log files see the same. Times on
// Clock::current().
//   QVLogInfoFromPeer(hostIP_, "ConnectManage read cmd = {}", qvlog::peerData(message));

#include <QString>

#include "platform/Log.h"

struct log_limit_s;

namespace qvlog {

class PeerLogGate {
public:
    // The receiver library's budget (LOG_LIMIT_BURST lines per LOG_LIMIT_INTERVAL_MS).
    static const int kBurst;
    static const qint64 kIntervalMs;

    PeerLogGate();
    PeerLogGate(const PeerLogGate&) = delete;
    PeerLogGate& operator=(const PeerLogGate&) = delete;

    // Whether a line about peer may be written now; held is set to the lines about it held back
    // since its last line written.
    bool admit(const QString& peer, qint64& held);
    // Forgets every peer and count (a test starting on a clock of its own).
    void reset();

private:
    // Never freed: the gate is a static, and a line logged while the program ends must still
    // find its budget.
    log_limit_s* limit_;
};

// The application's gate.
PeerLogGate& peerGate();

// The line told before a peer's first line let through after held lines about it were held back.
QString heldLine(qint64 held, const QString& peer);

}  // namespace qvlog

#define QVLOG_FROM_PEER_(lvl, peer, ...)                                                              \
    do {                                                                                              \
        const QString qvlogPeer_ = (peer);                                                            \
        qint64 qvlogHeld_ = 0;                                                                        \
        if (::qvlog::peerGate().admit(qvlogPeer_, qvlogHeld_)) {                                      \
            if (qvlogHeld_ > 0)                                                                       \
                QVLOG_CALL_(::qvlog::logger(), lvl, "{}", ::qvlog::heldLine(qvlogHeld_, qvlogPeer_)); \
            QVLOG_CALL_(::qvlog::logger(), lvl, __VA_ARGS__);                                         \
        }                                                                                             \
    } while (0)
#define QVLogErrorFromPeer(peer, ...) QVLOG_FROM_PEER_(spdlog::level::err, peer, __VA_ARGS__)
#define QVLogWarnFromPeer(peer, ...) QVLOG_FROM_PEER_(spdlog::level::warn, peer, __VA_ARGS__)
#define QVLogInfoFromPeer(peer, ...) QVLOG_FROM_PEER_(spdlog::level::info, peer, __VA_ARGS__)
