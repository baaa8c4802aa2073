#pragma once

// Levelled logging. Every call carries source file, function and line.
// Levels as flags: error 1, warning 2, info 4, debug 8, verbose 16; the application runs at 15,
// so verbose calls write nothing.

#include <QByteArray>
#include <QString>
#include <memory>
#include <mutex>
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

// Adds a sink to logger() or console() beside its standard error sink, and takes it off again.
// Other threads may be logging meanwhile: change the sinks through these, never through sinks().
void addSink(spdlog::logger& to, std::shared_ptr<spdlog::sinks::sink> sink);
void removeSink(spdlog::logger& from, const std::shared_ptr<spdlog::sinks::sink>& sink);

// Sets the flags that are written (the application's own value is kApplicationLevel).
void setLevelFlags(int flags);

// Bytes a peer sent, as they go into a log line: at most the first maxBytes (control
// characters and invalid UTF-8 escaped), then the whole length, so a peer cannot fill the log.
//   QVLogInfo("8121 socket read = {}", qvlog::peerData(reply));
inline constexpr qsizetype kPeerDataPrefixBytes = 256;
QString peerData(const QByteArray& bytes, qsizetype maxBytes = kPeerDataPrefixBytes);

// Whether each remote-input record is logged (the debug setting kLogRemoteInputRecordsKey; off
// by default, as a receiver sends hundreds of records a second).
inline constexpr const char* kLogRemoteInputRecordsKey = "QVLogRemoteInputRecords";
bool remoteInputRecordsLogged();
void setRemoteInputRecordsLogged(bool on);

// Lets through at most kBurst lines of one call site per interval; what was held back is counted
// and told with the next line that passes. Times on Clock::current(). A fresh start opens every
// gate again (the gates are the call sites' statics, and live for the process).
class RepeatGate {
public:
    static constexpr int kBurst = 5;
    static constexpr qint64 kIntervalMs = 10000;

    RepeatGate();
    ~RepeatGate();
    RepeatGate(const RepeatGate&) = delete;
    RepeatGate& operator=(const RepeatGate&) = delete;

    // Whether the line may be written; held is set to the lines held back since the last one written.
    bool admit(qint64& held);

    // Every gate as a new one: no window begun, nothing held back.
    static void resetAll();

private:
    std::mutex mutex_;
    qint64 windowStartMs_ = -1;
    int inWindow_ = 0;
    qint64 held_ = 0;
};

}  // namespace qvlog

#define QVLOG_CALL_(lg, lvl, ...) \
    (lg).log(spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, lvl, __VA_ARGS__)

#define QVLogError(...) QVLOG_CALL_(::qvlog::logger(), spdlog::level::err, __VA_ARGS__)
#define QVLogWarn(...) QVLOG_CALL_(::qvlog::logger(), spdlog::level::warn, __VA_ARGS__)
#define QVLogInfo(...) QVLOG_CALL_(::qvlog::logger(), spdlog::level::info, __VA_ARGS__)
#define QVLogDebug(...) QVLOG_CALL_(::qvlog::logger(), spdlog::level::debug, __VA_ARGS__)
#define QVLogVerbose(...) QVLOG_CALL_(::qvlog::logger(), spdlog::level::trace, __VA_ARGS__)
// Lines a peer can cause over and over: at most a burst per call site and interval.
#define QVLOG_LIMITED_(lvl, ...)                                                                      \
    do {                                                                                              \
        static ::qvlog::RepeatGate qvlogGate_;                                                        \
        qint64 qvlogHeld_ = 0;                                                                        \
        if (qvlogGate_.admit(qvlogHeld_)) {                                                           \
            if (qvlogHeld_ > 0) QVLOG_CALL_(::qvlog::logger(), lvl, "({} similar lines not logged)", qvlogHeld_); \
            QVLOG_CALL_(::qvlog::logger(), lvl, __VA_ARGS__);                                         \
        }                                                                                             \
    } while (0)
#define QVLogErrorLimited(...) QVLOG_LIMITED_(spdlog::level::err, __VA_ARGS__)
#define QVLogWarnLimited(...) QVLOG_LIMITED_(spdlog::level::warn, __VA_ARGS__)
#define QVLogInfoLimited(...) QVLOG_LIMITED_(spdlog::level::info, __VA_ARGS__)

// One remote-input record, written only when the debug setting asks for it.
#define QVLogInputRecord(...)                                                                         \
    do {                                                                                              \
        if (::qvlog::remoteInputRecordsLogged()) QVLOG_CALL_(::qvlog::logger(), spdlog::level::debug, __VA_ARGS__); \
    } while (0)

#define QVConsole(...) QVLOG_CALL_(::qvlog::console(), spdlog::level::info, __VA_ARGS__)
