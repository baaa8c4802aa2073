// Levelled logger shared by the library's threads.
#include "internal/logger.h"
#include "airplay.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <string>

// Writes log lines that pass a level to a callback, or to standard error without one, and holds
// back repeated lines about a peer. A plain line goes from the level check through formatting to
// delivery; a line about a peer must also fit that peer's budget, a number of lines per time
// window, before it is formatted. Budgets sit in a map keyed by the peer's text, with one shared
// budget for newcomers while the map is full. The budget lock is released before delivery, so a
// callback may itself log about a peer.
struct log_limit_s {
    struct Budget {
        int64_t window_start_ms = 0;
        int used = 0;
        int64_t held = 0;
    };
    std::mutex mutex;
    int burst = LOG_LIMIT_BURST;
    int64_t interval_ms = LOG_LIMIT_INTERVAL_MS;
    size_t max_peers = LOG_LIMIT_MAX_PEERS;
    std::map<std::string, Budget> peers;
    // Shared by the peers beyond max_peers.
    Budget others;
};

struct logger_s {
    std::mutex level_mutex;
    // Recursive so that a callback which logs again on this logger does not deadlock.
    std::recursive_mutex cb_mutex;
    int level = LOGGER_WARNING;
    void* cls = nullptr;
    logger_callback_t callback = nullptr;

    log_limit_s limit;
    std::mutex clock_mutex;
    int64_t (*now_ms)(void*) = nullptr;
    void* clock_opaque = nullptr;
};

namespace {
// Nested messages (a callback that logs) are delivered up to this depth, then dropped, so a
// callback that always logs cannot recurse without end.
constexpr int kMaxNesting = 4;
// Counts the deliveries in progress on this thread, over all loggers, so nesting on one thread
// never drops another thread's lines.
thread_local int t_depth = 0;

bool passes(logger_t* logger, int level) {
    std::lock_guard<std::mutex> lock(logger->level_mutex);
    // Depth is 0 outside a callback, so depths 0 to 3 pass and a fifth nested delivery is dropped.
    return level <= logger->level && t_depth < kMaxNesting;
}

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The lock stays held while the callback runs, which keeps deliveries to one thread at a time; a
// slow callback makes other logging threads wait.
void deliver(logger_t* logger, int level, const char* buffer) {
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

}  // namespace

log_limit_t* log_limit_init(int burst, int64_t interval_ms, int max_peers) {
    // A negative max_peers would become a huge size_t below and lift the cap on the map.
    if (burst <= 0 || interval_ms <= 0 || max_peers <= 0) return nullptr;
    auto* limit = new (std::nothrow) log_limit_s;
    if (!limit) return nullptr;
    limit->burst = burst;
    limit->interval_ms = interval_ms;
    limit->max_peers = size_t(max_peers);
    return limit;
}

void log_limit_destroy(log_limit_t* limit) { delete limit; }

int log_limit_admit(log_limit_t* limit, const char* peer, int64_t now_ms, int64_t* held) {
    assert(limit);
    std::lock_guard<std::mutex> lock(limit->mutex);
    const std::string key = peer ? peer : "";
    auto it = limit->peers.find(key);
    if (it == limit->peers.end() && limit->peers.size() >= limit->max_peers) {
        // Room is made only from peers whose interval is over and who have no count to tell.
        for (auto old = limit->peers.begin(); old != limit->peers.end();) {
            // With an interval of 1000, a peer whose window began at 5000 can go from 6000 on, but
            // one with held lines stays until its count has been reported.
            const bool over = now_ms - old->second.window_start_ms >= limit->interval_ms;
            old = over && old->second.held == 0 ? limit->peers.erase(old) : std::next(old);
        }
    }
    log_limit_s::Budget* budget = nullptr;
    if (it != limit->peers.end()) {
        budget = &it->second;
    } else if (limit->peers.size() < limit->max_peers) {
        budget = &limit->peers[key];
        budget->window_start_ms = now_ms;
    } else {
        budget = &limit->others;
    }
    // A clock that went backwards also opens a new window; otherwise a used-up budget would stay
    // shut until the clock caught up.
    if (now_ms - budget->window_start_ms >= limit->interval_ms || now_ms < budget->window_start_ms) {
        budget->window_start_ms = now_ms;
        budget->used = 0;
    }
    if (budget->used >= limit->burst) {
        ++budget->held;
        return 0;
    }
    ++budget->used;
    // The count is handed over once, with the first line admitted again. With a burst of 3, five
    // lines in one window give three admitted and two held; the next window's first line reports
    // 2.
    if (held) *held = budget->held;
    budget->held = 0;
    return 1;
}

// Held counts are dropped unreported; burst, interval and peer cap stay.
void log_limit_clear(log_limit_t* limit) {
    assert(limit);
    std::lock_guard<std::mutex> lock(limit->mutex);
    limit->peers.clear();
    limit->others = log_limit_s::Budget{};
}

int log_limit_held_line(char* out, size_t size, int64_t held, const char* peer) {
    return std::snprintf(out, size, "(%lld lines about %s not logged)", static_cast<long long>(held), peer ? peer : "");
}

void log_limit_vwrite(log_limit_t* limit, const char* peer, int64_t now_ms, void (*write)(void*, const char*), void* cls,
                      const char* fmt, va_list ap) {
    int64_t held = 0;
    // A held line returns before any formatting, so it costs only the budget lookup.
    if (!log_limit_admit(limit, peer, now_ms, &held)) return;
    char buffer[4096];
    if (held > 0) {
        log_limit_held_line(buffer, sizeof buffer, held, peer);
        // The buffer is reused for the line itself, so write must finish with the text before it
        // returns.
        write(cls, buffer);
    }
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    write(cls, buffer);
}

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

// Waits for a delivery on another thread to end, so once this returns that thread no longer uses
// the old callback and cls.
void logger_set_callback(logger_t* logger, logger_callback_t callback, void* cls) {
    assert(logger);
    std::lock_guard<std::recursive_mutex> lock(logger->cb_mutex);
    logger->callback = callback;
    logger->cls = cls;
}

void logger_log(logger_t* logger, int level, const char* fmt, ...) {
    assert(logger);
    if (!passes(logger, level)) return;

    char buffer[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    deliver(logger, level, buffer);
}

void logger_set_clock(logger_t* logger, int64_t (*now_ms)(void*), void* opaque) {
    assert(logger);
    std::lock_guard<std::mutex> lock(logger->clock_mutex);
    logger->now_ms = now_ms;
    logger->clock_opaque = opaque;
}

void logger_log_peer(logger_t* logger, const char* peer, int level, const char* fmt, ...) {
    assert(logger);
    // Checked before the budget, so lines the level drops use up none of it.
    if (!passes(logger, level)) return;
    int64_t now = 0;
    {
        std::lock_guard<std::mutex> lock(logger->clock_mutex);
        // The clock runs under clock_mutex, which is not recursive: it must not call
        // logger_log_peer or logger_set_clock on this logger.
        now = logger->now_ms ? logger->now_ms(logger->clock_opaque) : monotonic_ms();
    }
    // Can live on the stack because log_limit_vwrite makes its write calls before returning.
    struct Sink {
        logger_t* logger;
        int level;
    } sink{logger, level};
    va_list ap;
    va_start(ap, fmt);
    log_limit_vwrite(
        &logger->limit, peer, now,
        [](void* cls, const char* line) {
            auto* s = static_cast<Sink*>(cls);
            deliver(s->logger, s->level, line);
        },
        &sink, fmt, ap);
    va_end(ap);
}
