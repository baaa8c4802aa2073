/*
 * Writes printf-style log lines to a file and echoes them to standard output. The level methods
 * generated by a macro pass their arguments to write(), which filters by threshold, builds the
 * line in a stack buffer and rolls the file over once it is large enough. One lock covers the
 * whole of write(), so lines from different threads cannot mix. The shared instance has an owner
 * guarded by its own mutex and an atomic pointer that readers load without locking.
 */
#include "byom/QVLog.h"

#include "platform/FreshStart.h"
#include "platform/Paths.h"

#include <QByteArray>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

std::atomic<QVLog*> g_shared{nullptr};

// The shared logger's owner, and the lock its making and dropping take.
std::mutex& sharedMutex() {
    // Built on first use, so it is ready even for code that runs during static initialisation.
    static std::mutex mutex;
    return mutex;
}
std::unique_ptr<QVLog>& sharedLog() {
    static std::unique_ptr<QVLog> log;
    return log;
}

}  // namespace

QVLog::QVLog(const QString& folder) : processId_(int(::getpid())) { enable(folder.isEmpty() ? Paths::cacheDir() : folder); }

QVLog::~QVLog() {
    std::lock_guard lock(lock_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

// Runs from the constructor, before another thread can see the object, and so takes no lock.
void QVLog::enable(const QString& folder) {
    const QByteArray dir = QFile::encodeName(folder);
    path_ = dir.toStdString() + "/byom.log";
    rotatedPath_ = dir.toStdString() + "/byom.log.1";
    const std::string parent = path_.substr(0, path_.rfind('/'));
    struct stat st {};
    // Only the folder itself: a missing parent leaves the file closed.
    if (::stat(parent.c_str(), &st) != 0) ::mkdir(parent.c_str(), 0700);
    // Append mode keeps the lines of earlier runs, and their bytes count towards the rollover
    // size.
    file_ = std::fopen(path_.c_str(), "a+");
}

bool QVLog::isFileOpen() const {
    std::lock_guard lock(lock_);
    return file_ != nullptr;
}

void QVLog::setThreshold(int threshold) {
    std::lock_guard lock(lock_);
    threshold_ = threshold;
}

void QVLog::write(int limit, const char* file, int line, const char* function, const char* tag, const char* format,
                  va_list values) {
    std::lock_guard lock(lock_);
    // With a threshold of 8, logLevel4 (limit 8) still writes and logLevel3 (limit 4) is dropped.
    // The initial 0 lets all five levels through.
    if (threshold_ > limit) return;

    timeval now {};
    ::gettimeofday(&now, nullptr);
    std::tm local {};
    ::localtime_r(&now.tv_sec, &local);
    char text[kMaxLineBytes];
    size_t used = 0;
    // Appends while there is room; the line is cut at the limit, its end kept for the newline.
    auto append = [&](int wrote) {
        // snprintf returns the length it wanted, not what it stored, so the sum is clamped. At
        // most 4094 bytes of text remain, leaving index 4094 for the newline and 4095 for the
        // terminator.
        if (wrote > 0) used = std::min(kMaxLineBytes - 2, used + size_t(wrote));
    };
    append(std::snprintf(text, sizeof text - 1, "[%04d-%02d-%02d %02d:%02d:%02d.%03d][%d][%ld]", local.tm_year + 1900,
                         local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                         int(now.tv_usec / 1000), processId_, long(::gettid())));
    if (showFile_ && file) append(std::snprintf(text + used, sizeof text - 1 - used, "[%s]", file));
    if (showLine_) append(std::snprintf(text + used, sizeof text - 1 - used, "[%d]", line));
    if (showFunction_ && function) append(std::snprintf(text + used, sizeof text - 1 - used, "[%s]", function));
    if (tag) append(std::snprintf(text + used, sizeof text - 1 - used, "[%s]", tag));
    append(std::vsnprintf(text + used, sizeof text - 1 - used, format, values));
    text[used++] = '\n';
    text[used] = '\0';

    if (enabled_ && file_) {
        std::fwrite(text, 1, used, file_);
        std::fflush(file_);
        // Checked after the write, so a file can pass 10 MiB by part of its last line. The rename
        // replaces an earlier byom.log.1, so one old file is kept. If reopening fails, file_ is
        // null and later lines go to standard output alone.
        if (std::ftell(file_) >= kRotateBytes) {
            std::fclose(file_);
            std::rename(path_.c_str(), rotatedPath_.c_str());
            file_ = std::fopen(path_.c_str(), "w");
        }
    }
    std::fwrite(text, 1, used, stdout);
    std::fflush(stdout);
}

#define QVLOG_LEVEL_(name, limit)                                                                                 \
    void QVLog::name(const char* file, int line, const char* function, const char* tag, const char* format, ...) { \
        va_list values;                                                                                           \
        va_start(values, format);                                                                                 \
        write(limit, file, line, function, tag, format, values);                                                  \
        va_end(values);                                                                                           \
    }
QVLOG_LEVEL_(logLevel1, 1)
QVLOG_LEVEL_(logLevel2, 2)
QVLOG_LEVEL_(logLevel3, 4)
QVLOG_LEVEL_(logLevel4, 8)
QVLOG_LEVEL_(logLevel5, 15)
#undef QVLOG_LEVEL_

void QVLog::createShared() {
    std::lock_guard lock(sharedMutex());
    if (sharedLog()) return;
    sharedLog() = std::make_unique<QVLog>();
    g_shared = sharedLog().get();
}

QVLog* QVLog::shared() { return g_shared.load(); }

namespace {
// No shared logger: the next start makes it, with its folder and file, in the home of the moment.
[[maybe_unused]] const bool kQVLogFreshStart = FreshStart::registerReset([] {
    std::lock_guard lock(sharedMutex());
    // Cleared before the logger is destroyed, so that new calls to shared() get null. Pointers
    // fetched earlier must no longer be used.
    g_shared = nullptr;
    sharedLog().reset();
});
}  // namespace
