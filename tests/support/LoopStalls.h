#pragma once

#include <QTimer>
#include <QtGlobal>
#include <vector>

// Where the event loop of the thread that made this was held up: asked to turn every tickMs, it
// went longer without turning. Each gap keeps the part of it the thread spent ready to run but
// waiting for a CPU (its run-queue time, as the kernel counts it), so a test can tell what the
// program held its loop for from what a busy machine did. Made, asked and ended on that thread.
class LoopStalls {
public:
    explicit LoopStalls(int tickMs = 1);
    LoopStalls(const LoopStalls&) = delete;
    LoopStalls& operator=(const LoopStalls&) = delete;

    // The wall clock the gaps are on (that of the kernel's arrival stamps); any thread.
    static qint64 nowNs();
    // Whether a gap longer than minNs overlaps fromNs..toNs, waits for a CPU included: the loop's
    // own work was late then, whatever held it.
    bool stalledBetween(qint64 fromNs, qint64 toNs, qint64 minNs) const;
    // The longest gap after fromNs, the open one included, less what the thread waited for a CPU
    // in it: how long the program itself kept its loop from turning. Of a gap that began before
    // fromNs, only what came after, and of its wait only what cannot have come before.
    qint64 longestHeldNs(qint64 fromNs = 0) const;

private:
    struct Gap {
        qint64 fromNs;
        qint64 toNs;
        qint64 cpuWaitNs;
    };
    static qint64 cpuWaitNs();

    QTimer ticks_;
    qint64 lastNs_;
    qint64 lastCpuWaitNs_;
    std::vector<Gap> gaps_;
};
