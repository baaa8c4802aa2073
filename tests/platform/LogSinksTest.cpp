// Sinks (a test's capture, the log file) are added and taken off while other threads log.
#include "platform/Log.h"
#include "support/LogCapture.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(LogSinks, CapturesComeAndGoWhileAnotherThreadLogs) {
    std::atomic<bool> stop{false};
    // The writer logs only while a capture comes, takes lines and goes: the test's output stays short.
    std::atomic<bool> churning{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        while (!stop.load()) {
            if (!churning.load()) {
                std::this_thread::yield();
                continue;
            }
            QVLogInfo("sink churn {}", written.load());
            written.fetch_add(1);
        }
    });
    bool everyCaptureSawALine = true;
    for (int round = 0; round < 300 && everyCaptureSawALine; ++round) {
        churning.store(true);
        {
            // Every other capture also takes the console's lines, so both loggers' sinks change.
            LogCapture capture(round % 2 == 1);
            // It sees a line written after it came (bounded by lines written, not by time).
            const int from = written.load();
            while (!capture.contains("sink churn") && written.load() < from + 100000) std::this_thread::yield();
            everyCaptureSawALine = capture.contains("sink churn");
        }
        churning.store(false);
    }
    stop.store(true);
    writer.join();
    EXPECT_TRUE(everyCaptureSawALine);
}

TEST(LogSinks, TakingACaptureOffLeavesTheOthers) {
    auto first = std::make_unique<LogCapture>();
    LogCapture second;
    QVLogWarn("before the first went");
    ASSERT_TRUE(first->contains("before the first went"));
    first.reset();
    QVLogWarn("after the first went");
    EXPECT_TRUE(second.contains("before the first went"));
    EXPECT_TRUE(second.contains("after the first went"));
}

}  // namespace
