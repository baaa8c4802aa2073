/*
 * A repeating timer records the time between turns of the event loop, together with the growth of
 * the thread's run-queue time. The queries then judge those gaps against a span of the wall clock.
 */
#include "LoopStalls.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

LoopStalls::LoopStalls(int tickMs) : lastNs_(nowNs()), lastCpuWaitNs_(cpuWaitNs()) {
    ticks_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticks_, &QTimer::timeout, [this] {
        const qint64 now = nowNs();
        const qint64 waited = cpuWaitNs();
        // Punctual turns are recorded too; the queries do the sorting.
        gaps_.push_back({lastNs_, now, waited - lastCpuWaitNs_});
        lastNs_ = now;
        lastCpuWaitNs_ = waited;
    });
    ticks_.start(tickMs);
}

qint64 LoopStalls::nowNs() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

qint64 LoopStalls::cpuWaitNs() {
    // The calling thread's time on a CPU, its time waiting on a run queue, and its time slices.
    // Without the kernel's scheduler statistics nothing is left out.
    FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
    if (!f) return 0;
    unsigned long long onCpu = 0, waiting = 0;
    const int read = std::fscanf(f, "%llu %llu", &onCpu, &waiting);
    std::fclose(f);
    return read == 2 ? qint64(waiting) : 0;
}

bool LoopStalls::stalledBetween(qint64 fromNs, qint64 toNs, qint64 minNs) const {
    return std::any_of(gaps_.begin(), gaps_.end(), [&](const Gap& g) {
        // Gaps that merely touch the span's ends do not count.
        return g.toNs - g.fromNs > minNs && g.fromNs < toNs && g.toNs > fromNs;
    });
}

qint64 LoopStalls::longestHeldNs(qint64 fromNs) const {
    // For a gap of 0 to 100 with a wait of 30 and fromNs 20, 80 lies after; at least 10 of the
    // wait must too, leaving 70.
    const auto held = [fromNs](const Gap& g) {
        const qint64 before = std::max<qint64>(0, fromNs - g.fromNs);
        const qint64 after = g.toNs - g.fromNs - before;
        return std::max<qint64>(0, after - std::max<qint64>(0, g.cpuWaitNs - before));
    };
    // The gap still open counts as well, since no tick has recorded it yet.
    qint64 longest = held({lastNs_, nowNs(), cpuWaitNs() - lastCpuWaitNs_});
    for (const Gap& g : gaps_) longest = std::max(longest, held(g));
    return longest;
}
