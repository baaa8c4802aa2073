#pragma once

// Levelled logging. Every call carries source file, function and line.
// Levels as flags: error 1, warning 2, info 4, debug 8, verbose 16; the application runs at 15,
// so verbose calls write nothing.

#include <QByteArray>
#include <QString>
#include <spdlog/spdlog.h>
#include <string_view>

template <>
struct fmt::formatter<QString> : fmt::formatter<std::string_view> {
    auto format(const QString& s, fmt::format_context& ctx) const {
        const QByteArray utf8 = s.toUtf8();
        return fmt::formatter<std::string_view>::format(std::string_view(utf8.constData(), size_t(utf8.size())), ctx);
    }
};

template <>
struct fmt::formatter<QByteArray> : fmt::formatter<std::string_view> {
    auto format(const QByteArray& s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(std::string_view(s.constData(), size_t(s.size())), ctx);
    }
};

namespace qvlog {

enum Flag : int { Error = 1, Warning = 2, Info = 4, Debug = 8, Verbose = 16 };
inline constexpr int kApplicationLevel = Error | Warning | Info | Debug;

// The logger behind the QVLog* macros; file sinks are attached to it by the file logger.
spdlog::logger& logger();
// Console-only lines: never written to log files.
spdlog::logger& console();

// Sets the flags that are written (the application's own value is kApplicationLevel).
void setLevelFlags(int flags);

}  // namespace qvlog

#define QVLOG_CALL_(lg, lvl, ...) \
    (lg).log(spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, lvl, __VA_ARGS__)

#define QVLogError(...) QVLOG_CALL_(::qvlog::logger(), spdlog::level::err, __VA_ARGS__)
#define QVLogWarn(...) QVLOG_CALL_(::qvlog::logger(), spdlog::level::warn, __VA_ARGS__)
#define QVLogInfo(...) QVLOG_CALL_(::qvlog::logger(), spdlog::level::info, __VA_ARGS__)
#define QVLogDebug(...) QVLOG_CALL_(::qvlog::logger(), spdlog::level::debug, __VA_ARGS__)
#define QVLogVerbose(...) QVLOG_CALL_(::qvlog::logger(), spdlog::level::trace, __VA_ARGS__)
#define QVConsole(...) QVLOG_CALL_(::qvlog::console(), spdlog::level::info, __VA_ARGS__)
