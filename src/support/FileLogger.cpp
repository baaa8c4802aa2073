/*
 * Writes the application's log lines to dated files in one folder, and gathers facts about the
 * machine for a start-up banner. A line reaches the sink through a slot on the shared logger; the
 * sink opens or rolls its file first if needed, then formats, writes and flushes. A file's age
 * after a restart, the sort order and the pruning are taken from the time in its name, not from
 * file system dates. The sink's state (open file, age, byte count, skipped lines) is guarded by
 * the lock of its spdlog base class.
 */
#include "support/FileLogger.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/SystemInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <algorithm>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <sys/utsname.h>

// --- QVLogFileManager ---------------------------------------------------------------------------

QVLogFileManager::QVLogFileManager(QString logsDirectory, QString bundleName)
    : logsDirectory_(std::move(logsDirectory)), bundleName_(std::move(bundleName)) {}

namespace {
// Zero-padded fields from year down to second make the order of the text the order of time, which
// the sorting by name relies on. Changing the format breaks both that order and the reading of
// existing names.
constexpr QLatin1StringView kLogNameTimeFormat("yyyy-MM-dd-HH-mm-ss");
constexpr QLatin1StringView kLogFileSuffix(".log");
}  // namespace

QString QVLogFileManager::newLogFileName(const QDateTime& created) const {
    return QString("%1-%2%3").arg(bundleName_, created.toLocalTime().toString(kLogNameTimeFormat), kLogFileSuffix);
}

QDateTime QVLogFileManager::creationTime(const QString& fileName) const {
    if (!isLogFile(fileName)) return QDateTime();
    // For a bundle name "App", from is 4; a name of 27 characters then gives 27 - 4 - 4 = 19
    // characters of stamp. A matching name with other text in the middle, such as "App-notes.log",
    // parses to an invalid time.
    const qsizetype from = bundleName_.size() + 1;
    const QString stamp = fileName.mid(from, fileName.size() - from - kLogFileSuffix.size());
    return QDateTime::fromString(stamp, kLogNameTimeFormat);
}

bool QVLogFileManager::isLogFile(const QString& fileName) const {
    return fileName.startsWith(bundleName_ + QLatin1Char('-')) && fileName.endsWith(kLogFileSuffix);
}

QStringList QVLogFileManager::sortedLogFileNames() const {
    QStringList names;
    // Hidden is asked for because a bundle name that starts with a dot would otherwise yield no
    // entries. The order is set by the sort below.
    const QStringList entries = QDir(logsDirectory_).entryList(QDir::Files | QDir::Hidden, QDir::NoSort);
    for (const QString& n : entries)
        if (isLogFile(n)) names.append(n);
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a > b; });
    return names;
}

// Walks from newest to oldest, letting files pass while there is room and removing the rest. With
// a maximum of 7 and nine files including keep, room starts at 6: the six newest others stay and
// two go. keep survives even if its name is not among the newest.
void QVLogFileManager::deleteOldLogFiles(int maximumNumberOfLogFiles, const QString& keep) const {
    const QStringList names = sortedLogFileNames();
    // The file being written always stays and counts as one of those kept.
    int room = maximumNumberOfLogFiles - (names.contains(keep) ? 1 : 0);
    for (const QString& n : names) {
        if (n == keep) continue;
        if (room > 0) {
            --room;
            continue;
        }
        QFile::remove(QDir(logsDirectory_).filePath(n));
    }
}

// --- QVRollingFileSink --------------------------------------------------------------------------

QVRollingFileSink::QVRollingFileSink(QVLogFileManager manager, qint64 rollingFrequencyMs, int maximumNumberOfLogFiles,
                                     qint64 maximumFileBytes)
    : manager_(std::move(manager)),
      rollingFrequencyMs_(rollingFrequencyMs),
      maximumNumberOfLogFiles_(maximumNumberOfLogFiles),
      maximumFileBytes_(maximumFileBytes) {
    set_formatter_(std::make_unique<spdlog::pattern_formatter>(FileLogger::kPattern));
}

QVRollingFileSink::~QVRollingFileSink() { closeFile(); }

// Takes the lock that the base class holds while sink_it_() runs, so the path is never read
// halfway through a roll. The mutex is not recursive: don't call this from inside the sink.
QString QVRollingFileSink::currentLogFilePath() {
    std::lock_guard lock(mutex_);
    return currentPath_;
}

// Clearing the pointer makes a second call harmless and tells sink_it_() that a file must be
// opened.
void QVRollingFileSink::closeFile() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

bool QVRollingFileSink::openNewestOrNewFile() {
    const qint64 now = Clock::current().epochMs();
    for (const QString& name : manager_.sortedLogFileNames()) {
        const QDateTime created = manager_.creationTime(name);
        // A name without a readable time is passed over and the next one tried; the first dated
        // name settles the matter.
        if (!created.isValid()) continue;
        // Only the newest dated file may be continued. One named ahead of the clock (set back
        // since) has no age to go by: it is left as it is.
        const qint64 age = now - created.toMSecsSinceEpoch();
        // At the default frequency of 86,400,000 ms, a file named three hours ago (10,800,000 ms)
        // is continued, and one exactly 24 hours old is not.
        if (age >= 0 && age < rollingFrequencyMs_) return openFile(name, age);
        break;
    }
    return openNewFile();
}

bool QVRollingFileSink::openNewFile() {
    return openFile(manager_.newLogFileName(QDateTime::fromMSecsSinceEpoch(Clock::current().epochMs())), 0);
}

// The old file is closed first, so a failure on the way leaves no file open and the next line
// starts again from the search for one. Pruning comes last: nothing is deleted unless the new file
// is open.
bool QVRollingFileSink::openFile(const QString& name, qint64 ageMs) {
    closeFile();
    const QString dir = manager_.logsDirectory();
    if (!Paths::ensureDir(dir)) return false;
    const QString path = QDir(dir).filePath(name);
    // A run cut off mid-line leaves a line without its end: the next run starts on its own line.
    bool endsMidLine = false;
    // The size check keeps the seek off position -1 in an empty file. The reading handle lives
    // only as long as this statement, so it is closed before the file is opened for appending.
    if (QFile previous(path); previous.size() > 0 && previous.open(QIODevice::ReadOnly) &&
                              previous.seek(previous.size() - 1)) {
        char last = '\n';
        endsMidLine = previous.getChar(&last) && last != '\n';
    }
    // Append: what earlier runs wrote is continued, never overwritten.
    file_ = std::fopen(QFile::encodeName(path).constData(), "ab");
    if (!file_) return false;
    currentPath_ = path;
    // Backdates the opening by the file's age, so that the age counts across runs. With the
    // monotonic clock at 5,000,000 and an age of 10,800,000 this is -5,800,000, and the file falls
    // due 21 hours from now. Later changes to the wall clock don't move that moment.
    openedAtMs_ = Clock::current().monotonicMs() - ageMs;
    // Must be set before the newline below, since write() adds to it.
    fileBytes_ = QFileInfo(path).size();
    if (endsMidLine) {
        spdlog::memory_buf_t newline;
        newline.push_back('\n');
        write(newline);
    }
    manager_.deleteOldLogFiles(maximumNumberOfLogFiles_, name);
    return true;
}

// Called by the base class with its lock held. Age and size are checked before the line is
// written, so a file may pass its cap by the last line it takes.
void QVRollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    // A folder that cannot be written is tried again with the next line.
    if (!file_ && !openNewestOrNewFile()) return;
    Clock& clock = Clock::current();
    const bool due = clock.monotonicMs() - openedAtMs_ >= rollingFrequencyMs_;
    const bool full = fileBytes_ >= maximumFileBytes_;
    if (full && !due) {
        // The next file would have this one's name (and be appended to): wait for the next second.
        const QString next = manager_.newLogFileName(QDateTime::fromMSecsSinceEpoch(clock.epochMs()));
        // A file created at 10:00:05 and full within that same second would get its own name
        // again. Lines are counted until the clock shows 10:00:06.
        if (QDir(manager_.logsDirectory()).filePath(next) == currentPath_) {
            ++unwrittenLines_;
            return;
        }
    }
    if ((due || full) && !openNewFile()) return;
    // Reached only with a file open and ready, so the note stands ahead of the first line written
    // after the gap.
    if (unwrittenLines_ > 0) {
        spdlog::memory_buf_t note;
        const std::string text = "[log] " + std::to_string(unwrittenLines_) +
                                 " lines not written: the log file before this one reached its size cap\n";
        note.append(text.data(), text.data() + text.size());
        write(note);
        unwrittenLines_ = 0;
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    write(formatted);
}

// Needs an open file. Counting the bytes here spares asking the file system for the size on each
// line.
void QVRollingFileSink::write(const spdlog::memory_buf_t& text) {
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
    fileBytes_ += qint64(text.size());
}

void QVRollingFileSink::flush_() {
    if (file_) std::fflush(file_);
}

// --- FileLogger -----------------------------------------------------------------------------------

namespace FileLogger {
namespace {

// The one slot on the application's logger that file sinks go into; attached once, its
// content swapped under the slot's own lock.
std::shared_ptr<spdlog::sinks::dist_sink_mt> fileSlot() {
    // A function-local static is initialised once even if threads arrive together, so the logger
    // gets a single slot.
    static std::shared_ptr<spdlog::sinks::dist_sink_mt> slot = [] {
        auto s = std::make_shared<spdlog::sinks::dist_sink_mt>();
        qvlog::addSink(qvlog::logger(), s);
        return s;
    }();
    return slot;
}

// A file that cannot be opened reads as empty text, which callers treat as a fact not found.
// Reading to the end also suits /proc files, which report a size of 0.
QString readTrimmed(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return QString();
    return QString::fromUtf8(f.readAll()).trimmed();
}

QString unquote(QString v) {
    v = v.trimmed();
    // Strips one matching pair of quotes. The length check keeps a lone quote from counting as
    // both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.mid(1, v.size() - 2);
    return v;
}

}  // namespace

std::shared_ptr<QVRollingFileSink> initLogTool(QVLogFileManager manager) {
    auto sink = std::make_shared<QVRollingFileSink>(std::move(manager));
    // Replaces the whole list, so the slot lets go of an earlier sink; that one's file closes when
    // its last owner drops it. The new sink opens no file until its first line.
    fileSlot()->set_sinks({sink});
    return sink;
}

// The slot itself stays on the logger, so a later initLogTool() works as before.
void detachForTesting() { fileSlot()->set_sinks({}); }

// The sources are read independently: one that is missing leaves its own fields empty, at zero or
// on their fallback, and the others are still filled.
HostFacts readHostFacts(const HostFactsSources& sources) {
    HostFacts facts;
    QString version, versionId;
    const QStringList lines = readTrimmed(sources.osRelease).split('\n');
    for (const QString& line : lines) {
        const qsizetype eq = line.indexOf('=');
        // Drops lines without "=" (position -1) or without a key before it (position 0), and
        // comments.
        if (eq <= 0 || line.startsWith('#')) continue;
        const QString key = line.left(eq).trimmed();
        const QString value = unquote(line.mid(eq + 1));
        if (key == "NAME") facts.systemName = value;
        else if (key == "VERSION_ID") versionId = value;
        else if (key == "VERSION") version = value;
    }
    // Chosen after the loop because the two keys may come in either order.
    facts.systemVersion = versionId.isEmpty() ? version : versionId;

    struct utsname u {};
    QString machine;
    if (::uname(&u) == 0) {
        facts.buildVersion = QString::fromLocal8Bit(u.release);
        machine = QString::fromLocal8Bit(u.machine);
    }
    facts.appVersion = BundleInfo::shortVersion();
    facts.systemLanguage = QLocale::system().uiLanguages().value(0);

    facts.model = readTrimmed(sources.productName);
    if (facts.model.isEmpty()) facts.model = machine;
    facts.cpu = SystemInfo::cpuBrandText(sources.cpuinfo);

    const QStringList mem = readTrimmed(sources.meminfo).split('\n');
    for (const QString& line : mem) {
        if (!line.startsWith("MemTotal:")) continue;
        // "MemTotal:" is 9 characters long, and simplified() collapses the padding. "MemTotal:
        // 16384000 kB" gives "16384000" and "kB", and 16384000 * 1024 / 1073741824 = 15.625, shown
        // in the banner as 15.6. Text that is not a number leaves 0.
        const QStringList parts = line.mid(9).simplified().split(' ');
        bool ok = false;
        const double kib = parts.value(0).toDouble(&ok);
        if (ok) facts.memoryGB = kib * 1024.0 / 1073741824.0;
        break;
    }
    return facts;
}

QStringList bannerLines(const HostFacts& facts) {
    return {
        "=== system information ===",
        QString("system name: %1").arg(facts.systemName),
        QString("system version: %1").arg(facts.systemVersion),
        QString("build version: %1").arg(facts.buildVersion),
        QString("app version: %1").arg(facts.appVersion),
        QString("system lan: %1").arg(facts.systemLanguage),
        "=== hardware information ===",
        QString("system model: %1").arg(facts.model),
        QString("cpu: %1").arg(facts.cpu),
        QString("system memsize: %1 GB").arg(QString::number(facts.memoryGB, 'f', 1)),
    };
}

void logSystemAndHardwareFacts(const HostFacts& facts) {
    // The text is passed as an argument, not as the format, so braces in a fact are not taken for
    // placeholders.
    for (const QString& line : bannerLines(facts)) QVLogInfo("{}", line);
}

}  // namespace FileLogger
