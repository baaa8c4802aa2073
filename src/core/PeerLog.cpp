#include "core/PeerLog.h"

#include "airplay.h"
#include "platform/Clock.h"
#include "platform/FreshStart.h"

namespace qvlog {

const int PeerLogGate::kBurst = LOG_LIMIT_BURST;
const qint64 PeerLogGate::kIntervalMs = LOG_LIMIT_INTERVAL_MS;

PeerLogGate::PeerLogGate() : limit_(log_limit_init(kBurst, kIntervalMs, LOG_LIMIT_MAX_PEERS)) {}

bool PeerLogGate::admit(const QString& peer, qint64& held) {
    int64_t count = 0;
    // Short of memory there is no budget to keep: the line is let through.
    if (limit_ && !log_limit_admit(limit_, peer.toUtf8().constData(), Clock::current().monotonicMs(), &count))
        return false;
    held = count;
    return true;
}

void PeerLogGate::reset() {
    if (limit_) log_limit_clear(limit_);
}

QString heldLine(qint64 held, const QString& peer) {
    char line[512];
    log_limit_held_line(line, sizeof line, held, peer.toUtf8().constData());
    return QString::fromUtf8(line);
}

PeerLogGate& peerGate() {
    static PeerLogGate gate;
    return gate;
}

}  // namespace qvlog

namespace {
// Every peer's log budget, counted on the clock of the test that spent it.
[[maybe_unused]] const bool kPeerLogFreshStart = FreshStart::registerReset([] { qvlog::peerGate().reset(); });
}  // namespace
