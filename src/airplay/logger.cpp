// Levelled logger shared by the library's threads.
#include "airplay.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

struct logger_s {
    std::mutex level_mutex;
    // Recursive so that a callback which logs again on this logger does not deadlock.
    std::recursive_mutex cb_mutex;
    int level = LOGGER_WARNING;
    void* cls = nullptr;
    logger_callback_t callback = nullptr;
};

namespace {
// Nested messages (a callback that logs) are delivered up to this depth, then dropped, so a
// callback that always logs cannot recurse without end.
constexpr int kMaxNesting = 4;
thread_local int t_depth = 0;
}  // namespace

logger_t* logger_init(void) {
    return new (std::nothrow) logger_s;
}

void logger_destroy(logger_t* logger) {
    assert(logger);
    delete logger;
}

void logger_set_level(logger_t* logger, int level) {
    assert(logger);
    std::lock_guard<std::mutex> lock(logger->level_mutex);
    logger->level = level;
}

void logger_set_callback(logger_t* logger, logger_callback_t callback, void* cls) {
    assert(logger);
    std::lock_guard<std::recursive_mutex> lock(logger->cb_mutex);
    logger->callback = callback;
    logger->cls = cls;
}

void logger_log(logger_t* logger, int level, const char* fmt, ...) {
    assert(logger);
    int current;
    {
        std::lock_guard<std::mutex> lock(logger->level_mutex);
        current = logger->level;
    }
    if (level > current || t_depth >= kMaxNesting) return;

    char buffer[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);

    std::lock_guard<std::recursive_mutex> lock(logger->cb_mutex);
    ++t_depth;
    if (logger->callback) {
        logger->callback(logger->cls, level, buffer);
    } else {
        char when[64];
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        std::fprintf(stderr, "%s %s\n", when, buffer);
    }
    --t_depth;
}
