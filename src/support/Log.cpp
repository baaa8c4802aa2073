/*
 * Builds two stderr loggers on first use, one levelled for the application and one for plain
 * console lines, and turns level flags into a spdlog level.
 */
#include "support/Log.h"

#include <spdlog/sinks/stdout_color_sinks.h>

namespace qvlog {
namespace {

// The most detailed flag decides, and the more severe levels come along: 15 gives debug, 8 alone
// does too, 0 gives off.
spdlog::level::level_enum lowestLevelFor(int flags) {
    if (flags & Verbose) return spdlog::level::trace;
    if (flags & Debug) return spdlog::level::debug;
    if (flags & Info) return spdlog::level::info;
    if (flags & Warning) return spdlog::level::warn;
    if (flags & Error) return spdlog::level::err;
    return spdlog::level::off;
}

std::shared_ptr<spdlog::logger> makeLogger(const char* name, const char* pattern) {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    auto lg = std::make_shared<spdlog::logger>(name, sink);
    lg->set_pattern(pattern);
    return lg;
}

}  // namespace

spdlog::logger& logger() {
    static std::shared_ptr<spdlog::logger> lg = [] {
        auto l = makeLogger("quorvi", "%Y-%m-%d %H:%M:%S.%e [%^%l%$] [%s:%# %!] %v");
        l->set_level(lowestLevelFor(kApplicationLevel));
        l->flush_on(spdlog::level::warn);
        return l;
    }();
    return *lg;
}

spdlog::logger& console() {
    // A logger of its own, so setLevelFlags() and sinks added to logger() do not touch it.
    static std::shared_ptr<spdlog::logger> lg = makeLogger("console", "%Y-%m-%d %H:%M:%S.%e %v");
    return *lg;
}

void setLevelFlags(int flags) { logger().set_level(lowestLevelFor(flags)); }

}  // namespace qvlog
