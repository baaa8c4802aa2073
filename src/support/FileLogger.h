#pragma once

// The rolling log file: a file is written until it is 24 hours old (across launches), named from
// the bundle name and its creation time, the newest 7 kept, in the application's log folder.

#include "platform/Paths.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <memory>
#include <mutex>
#include <spdlog/sinks/base_sink.h>

// Names, recognises and prunes the log files of one folder.
class QVLogFileManager {
public:
    explicit QVLogFileManager(QString logsDirectory = Paths::logsDir(), QString bundleName = BundleInfo::bundleName());

    const QString& logsDirectory() const { return logsDirectory_; }
    // "<bundle name>-<yyyy-MM-dd-HH-mm-ss>.log" of the creation time, in local time.
    QString newLogFileName(const QDateTime& created) const;
    // The creation time a log file's name carries; invalid when it carries none.
    QDateTime creationTime(const QString& fileName) const;
    // Only files that begin with "<bundle name>-" and end in ".log" are counted, rolled and deleted.
    bool isLogFile(const QString& fileName) const;
    // The folder's log files, newest first (the names carry a sortable creation time).
    QStringList sortedLogFileNames() const;
    // Deletes the oldest log files until at most maximum remain; never deletes keep.
    void deleteOldLogFiles(int maximumNumberOfLogFiles, const QString& keep = QString()) const;

private:
    QString logsDirectory_;
    QString bundleName_;
};

// An spdlog sink writing to the manager's current log file. On the first line it goes on with the
// folder's newest log file while that is younger than the rolling frequency (by the time in its
// name, on Clock::current()), else it makes one; quick restarts so share a file instead of pushing
// earlier runs out of the folder. A new file follows once the file's age reaches the rolling
// frequency or the file its size cap, and old files are pruned each time a file is opened; so the
// folder never holds more than the maximum number of files of about the cap each. A full file is
// followed by the next only once the time in the names has moved on (a second); lines in between
// are counted, not written. Every line is flushed at once, so a crash loses nothing written.
class QVRollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static constexpr qint64 kRollingFrequencyMs = 86400 * 1000LL;
    static constexpr int kMaximumNumberOfLogFiles = 7;
    static constexpr qint64 kMaximumFileBytes = 16 * 1024 * 1024;

    explicit QVRollingFileSink(QVLogFileManager manager, qint64 rollingFrequencyMs = kRollingFrequencyMs,
                               int maximumNumberOfLogFiles = kMaximumNumberOfLogFiles,
                               qint64 maximumFileBytes = kMaximumFileBytes);
    ~QVRollingFileSink() override;

    // Path of the file being written (empty before the first line).
    QString currentLogFilePath();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    bool openNewestOrNewFile();
    bool openNewFile();
    bool openFile(const QString& name, qint64 ageMs);
    void closeFile();
    void write(const spdlog::memory_buf_t& text);

    QVLogFileManager manager_;
    qint64 rollingFrequencyMs_;
    int maximumNumberOfLogFiles_;
    qint64 maximumFileBytes_;
    std::FILE* file_ = nullptr;
    QString currentPath_;
    qint64 openedAtMs_ = 0;
    qint64 fileBytes_ = 0;
    qint64 unwrittenLines_ = 0;
};

namespace FileLogger {

// The entry form of every line: time, flag, source file, line and function, message.
inline constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%e [%l] [%s:%# %!] %v";

// Adds the rolling file to the application's logger for the rest of the run. A second call
// replaces the file sink (tests point it at other folders); returns the sink in use.
std::shared_ptr<QVRollingFileSink> initLogTool(QVLogFileManager manager = QVLogFileManager());
// Takes the file sink off the application's logger again (tests only).
void detachForTesting();

// Where the machine's facts are read from (tests point these at sample files).
struct HostFactsSources {
    QString osRelease = QStringLiteral("/etc/os-release");
    QString cpuinfo = QStringLiteral("/proc/cpuinfo");
    QString meminfo = QStringLiteral("/proc/meminfo");
    QString productName = QStringLiteral("/sys/class/dmi/id/product_name");
};

struct HostFacts {
    QString systemName;     // os-release NAME
    QString systemVersion;  // os-release VERSION_ID, else VERSION
    QString buildVersion;   // the running kernel's release
    QString appVersion;
    QString systemLanguage;
    QString model;        // the DMI product name, else the machine's architecture
    QString cpu;          // /proc/cpuinfo's brand
    double memoryGB = 0;  // MemTotal in GiB
};

HostFacts readHostFacts(const HostFactsSources& sources = HostFactsSources());
// The start-up banner's system and hardware lines, in order.
QStringList bannerLines(const HostFacts& facts);
// Writes bannerLines() at info level.
void logSystemAndHardwareFacts(const HostFacts& facts);

}  // namespace FileLogger
