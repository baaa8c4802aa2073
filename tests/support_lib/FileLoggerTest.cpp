/*
 * Exercises log files in temporary folders under a fake clock: naming, rolling by age and by size,
 * continuing a file across launches and pruning old ones, then the application's log macros,
 * redaction and the host facts banner. The clock is installed before a sink is made, because file
 * names and ages are taken from it. Some tests drive a sink through a private spdlog logger;
 * others attach the application-wide one and must detach it again, or later log calls would still
 * reach their folder.
 */
#include "platform/Log.h"
#include "platform/fake/FakeClock.h"
#include "support/FileLogger.h"
#include "support/LogRedaction.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Leaves a file of four bytes, replacing what was there. A failed ASSERT in here returns from this
// helper only, so the calling test goes on.
void touch(const QString& path) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old\n");
}

// A file that cannot be opened reads as empty, so a check that some text is absent also passes
// when the file is missing; pair it with a check that something is present.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

spdlog::logger loggerWith(const std::shared_ptr<QVRollingFileSink>& sink) {
    spdlog::logger lg("file-test", sink);
    // spdlog loggers start at info, which would drop debug lines before they reach the sink.
    lg.set_level(spdlog::level::debug);
    return lg;
}

TEST(QVLogFileManager, NamesKeepTheBundleNameAsItIs) {
    // Names carry local time without a zone, so the expected value has to be built as local time
    // too.
    const QDateTime t(QDate(2025, 3, 4), QTime(5, 6, 7), Qt::LocalTime);
    EXPECT_EQ(QVLogFileManager("/x", "Quorvi").newLogFileName(t), QString("Quorvi-2025-03-04-05-06-07.log"));
    EXPECT_EQ(QVLogFileManager("/x", "Quorvi Cast").newLogFileName(t), QString("Quorvi Cast-2025-03-04-05-06-07.log"));
    // The name gives its creation time back; a name without one gives none.
    EXPECT_EQ(QVLogFileManager("/x", "Quorvi Cast").creationTime("Quorvi Cast-2025-03-04-05-06-07.log"), t);
    EXPECT_FALSE(QVLogFileManager("/x", "Quorvi").creationTime("Quorvi-notes.log").isValid());
    // The time is well formed here, but the prefix belongs to another application. The line above
    // has the reverse: the right prefix and no time.
    EXPECT_FALSE(QVLogFileManager("/x", "Quorvi").creationTime("Other-2025-03-04-05-06-07.log").isValid());
}

TEST(QVLogFileManager, IsLogFile) {
    const QVLogFileManager m("/x", "Quorvi");
    const struct {
        const char* name;
        bool expected;
    } cases[] = {
        {"Quorvi-2025-03-04-05-06-07.log", true},
        {"Quorvi-anything.log", true},
        {"Quorvi-2025-03-04-05-06-07.zip", false},  // same prefix, not a log
        {"QuorviMacClientLog-2025-03-04-05-06-07.zip", false},
        {"Other-2025-03-04-05-06-07.log", false},  // another prefix
        {"Quorvi2025.log", false},
        {"quorvi-2025.log", false},
        {"Quorvi-2025.log.old", false},
    };
    // The rule the rows pin down is the prefix with its hyphen, case-sensitive, and a .log ending.
    // The middle need not be a time, which is why "Quorvi-anything.log" counts.
    for (const auto& c : cases) EXPECT_EQ(m.isLogFile(c.name), c.expected) << c.name;
}

TEST(QVRollingFileSink, AFolderWithNineOldFilesKeepsSeven) {
    QTemporaryDir tmp;
    FakeClock clock;  // 2025-12-06: later than every old file below
    clock.install();
    QStringList old;
    for (int day = 1; day <= 9; ++day) {
        // The day is padded to two digits, so that the order of the names is the order of the
        // dates.
        old << QString("Quorvi-2025-11-%1-08-00-00.log").arg(day, 2, 10, QChar('0'));
        touch(tmp.path() + "/" + old.last());
    }
    touch(tmp.path() + "/QuorviMacClientLog-2025-11-01-08-00-00.zip");
    touch(tmp.path() + "/notes.log");

    auto sink = std::make_shared<QVRollingFileSink>(QVLogFileManager(tmp.path(), "Quorvi"));
    auto lg = loggerWith(sink);
    // The newest old file is weeks old by the fake clock, so this line starts a tenth file rather
    // than continuing one; pruning then has to remove three.
    lg.info("first line");

    const QVLogFileManager m(tmp.path(), "Quorvi");
    const QStringList logs = m.sortedLogFileNames();
    ASSERT_EQ(logs.size(), 7);
    // Names are sorted newest first, so the file being written leads the list.
    EXPECT_EQ(QDir(tmp.path()).filePath(logs.first()), sink->currentLogFilePath());
    // The six newest old files stay, the three oldest are gone.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(logs.contains(old[i]), i >= 3) << old[i].toStdString();
    // Files that are not log files are never touched.
    EXPECT_TRUE(QFile::exists(tmp.path() + "/QuorviMacClientLog-2025-11-01-08-00-00.zip"));
    EXPECT_TRUE(QFile::exists(tmp.path() + "/notes.log"));
}

TEST(QVRollingFileSink, RollsAfterTwentyFourHoursOfRunning) {
    QTemporaryDir tmp;
    FakeClock clock;
    clock.install();
    auto sink = std::make_shared<QVRollingFileSink>(QVLogFileManager(tmp.path(), "Quorvi"));
    auto lg = loggerWith(sink);
    lg.info("day one");
    const QString first = sink->currentLogFilePath();
    EXPECT_EQ(QFileInfo(first).fileName(),
              QVLogFileManager(tmp.path(), "Quorvi").newLogFileName(QDateTime::fromMSecsSinceEpoch(clock.epochMs())));

    // One millisecond short of 24 hours still belongs to the first file; the single millisecond
    // added below reaches the limit and rolls.
    clock.advance(86400 * 1000LL - 1);
    lg.info("still day one");
    EXPECT_EQ(sink->currentLogFilePath(), first);

    clock.advance(1);
    lg.info("day two");
    const QString second = sink->currentLogFilePath();
    EXPECT_NE(second, first);
    EXPECT_TRUE(readAll(first).contains("still day one"));
    EXPECT_FALSE(readAll(first).contains("day two"));
    // The sink is still open and nobody has flushed it, so a line has to be readable on disk once
    // the log call returns.
    EXPECT_TRUE(readAll(second).contains("day two"));

    // Over a week of running, never more than seven files.
    for (int day = 0; day < 8; ++day) {
        clock.advance(86400 * 1000LL);
        lg.info("another day");
    }
    // Ten files have been made by now, two above and eight in the loop, so the three oldest are
    // gone, the first among them.
    EXPECT_EQ(QVLogFileManager(tmp.path(), "Quorvi").sortedLogFileNames().size(), 7);
    EXPECT_FALSE(QFile::exists(first));
}

TEST(QVRollingFileSink, AnUnwritableFolderDropsLinesUntilItCanBeMade) {
    QTemporaryDir tmp;
    FakeClock clock;
    clock.install();
    const QString blocker = tmp.path() + "/Logs";
    // A plain file in the way makes creating the folder fail even for root, whom permissions would
    // not stop.
    touch(blocker);  // a file where the folder should be
    auto sink = std::make_shared<QVRollingFileSink>(QVLogFileManager(blocker, "Quorvi"));
    auto lg = loggerWith(sink);
    lg.info("lost");
    EXPECT_TRUE(sink->currentLogFilePath().isEmpty());
    QFile::remove(blocker);
    // The clock has not moved, so the sink must try the folder again on the next line and not wait
    // for a roll.
    lg.info("kept");
    EXPECT_TRUE(readAll(sink->currentLogFilePath()).contains("kept"));
}

// Every log file of the folder, oldest first, as one text.
QByteArray allLogs(const QString& dir) {
    const QStringList names = QVLogFileManager(dir, "Quorvi").sortedLogFileNames();
    QByteArray all;
    // Walked backwards because the names come newest first.
    for (auto it = names.crbegin(); it != names.crend(); ++it) all += readAll(QDir(dir).filePath(*it));
    return all;
}

// One run of the application as far as its log goes: the file logger from launch to quit.
void launch(const QString& dir, int run, int lines = 3) {
    // A new manager and sink know nothing of the previous run but what the folder shows, as after
    // a real restart.
    auto sink = FileLogger::initLogTool(QVLogFileManager(dir, "Quorvi"));
    QVLogInfo("run {} started", run);
    for (int i = 0; i < lines; ++i) QVLogInfo("run {} line {}", run, i);
    // Without the detach the next run would start with this run's sink still attached.
    FileLogger::detachForTesting();
}

TEST(QVRollingFileSink, EightQuickLaunchesKeepEveryRunsLines) {
    QTemporaryDir tmp;
    FakeClock clock;
    clock.install();
    // A person restarting while a problem lasts: eight runs, seven seconds apart.
    for (int run = 1; run <= 8; ++run) {
        launch(tmp.path(), run);
        clock.advance(7000);
    }
    const QStringList files = QVLogFileManager(tmp.path(), "Quorvi").sortedLogFileNames();
    EXPECT_EQ(files.size(), 1) << files.join(' ').toStdString();
    const QByteArray all = allLogs(tmp.path());
    // Each search starts where the last hit was, so the loop proves the order of the lines as well
    // as their presence.
    qsizetype at = 0;
    for (int run = 1; run <= 8; ++run) {
        for (const QString& line : {QString("run %1 started").arg(run), QString("run %1 line 2").arg(run)}) {
            const qsizetype found = all.indexOf(line.toUtf8(), at);
            ASSERT_GE(found, 0) << line.toStdString() << " missing or out of order in\n" << all.toStdString();
            at = found;
        }
    }
    // The runs follow one another as whole lines.
    const QList<QByteArray> lines = all.split('\n');
    // Splitting after a final newline leaves one empty piece, which shows that the last line was
    // finished. The loop below leaves that piece out.
    ASSERT_TRUE(lines.last().isEmpty());
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(lines[i].contains(" [info] [") && lines[i].contains("run ")) << lines[i].toStdString();

    // Launches a day or more apart each start a file, and the folder keeps the last seven.
    for (int run = 9; run <= 16; ++run) {
        // 25 hours put the previous file past its 24-hour limit, so each of these launches has to
        // start a new one.
        clock.advance(25 * 3600 * 1000LL);
        launch(tmp.path(), run);
    }
    const QVLogFileManager m(tmp.path(), "Quorvi");
    const QStringList kept = m.sortedLogFileNames();
    ASSERT_EQ(kept.size(), 7);
    for (int i = 0; i < 7; ++i) {
        const QByteArray text = readAll(QDir(tmp.path()).filePath(kept[i]));
        // Newest first: index 0 holds run 16 and index 6 holds run 10. Nine files were made in
        // all, and the shared one of runs 1 to 8 and that of run 9 have been pruned.
        const int run = 16 - i;
        EXPECT_TRUE(text.contains(QString("] run %1 started\n").arg(run).toUtf8())) << kept[i].toStdString();
        // A single start line shows that no two of these launches shared a file.
        EXPECT_EQ(text.count("started"), 1) << kept[i].toStdString();
    }
}

// Lays down an older and a newest file, starts a sink and checks which file the first line lands
// in. The newest is continued when its age, taken from its name, is at least zero and under a day,
// and its size is under the cap. The file a byte under the cap is continued although the line
// takes it past: the size is compared before writing, and lines are not split.
TEST(QVRollingFileSink, ALaunchContinuesTheNewestFileWhileItIsYoungAndUnderItsBound) {
    constexpr qint64 cap = 1024;
    constexpr qint64 day = 86400 * 1000LL;
    const struct {
        const char* what;
        // Age as told by the name; negative means a name in the future. Names hold whole seconds,
        // so one second short of a day is the closest step worth testing.
        qint64 ageMs;
        qint64 bytes;
        bool endsMidLine;
        bool continued;
    } cases[] = {
        {"a minute old", 60'000, 100, false, true},
        {"a second short of a day", day - 1000, 100, false, true},
        {"a day old", day, 100, false, false},
        {"a week old", 7 * day, 100, false, false},
        {"a byte under its bound", 60'000, cap - 1, false, true},
        {"at its bound", 60'000, cap, false, false},
        {"past its bound", 60'000, cap + 300, false, false},
        {"cut off mid-line by a crash", 60'000, 100, true, true},
        {"named an hour ahead of the clock", -3600'000, 100, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir tmp;
        FakeClock clock;
        clock.install();
        const QVLogFileManager m(tmp.path(), "Quorvi");
        const qint64 now = clock.epochMs();
        auto pathMadeAt = [&](qint64 ms) {
            return QDir(tmp.path()).filePath(m.newLogFileName(QDateTime::fromMSecsSinceEpoch(ms)));
        };
        // In the week-old row this file is really the younger of the two, but at three days it is
        // too old to continue as well.
        const QString older = pathMadeAt(now - 3 * day);
        const QString newest = pathMadeAt(now - c.ageMs);
        // One byte fewer than asked, as the last one is added below: a newline, or another letter
        // to mimic a line cut short.
        QByteArray before(c.bytes - 1, 'o');
        before += c.endsMidLine ? 'o' : '\n';
        for (const auto& [path, content] : {std::pair{older, QByteArray("older\n")}, std::pair{newest, before}}) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        // A file of the prefix whose name carries no time sorts first but is never continued.
        touch(tmp.path() + "/Quorvi-notes.log");

        // The cap is the last parameter, so the defaults before it have to be spelled out.
        auto sink = std::make_shared<QVRollingFileSink>(m, QVRollingFileSink::kRollingFrequencyMs,
                                                        QVRollingFileSink::kMaximumNumberOfLogFiles, cap);
        auto lg = loggerWith(sink);
        lg.info("launched");
        const QString current = sink->currentLogFilePath();
        const QByteArray newestText = readAll(newest);
        if (c.continued) {
            EXPECT_EQ(current.toStdString(), newest.toStdString());
            EXPECT_TRUE(newestText.startsWith(before));
            // The new run begins on a line of its own.
            const QByteArray added = newestText.mid(before.size());
            // A log line opens with its year, hence "20". After a cut-off line the sink must first
            // add a newline, or the new line would be glued to the broken one.
            EXPECT_TRUE(added.startsWith(c.endsMidLine ? "\n20" : "20")) << added.toStdString();
            EXPECT_TRUE(added.endsWith(" launched\n")) << added.toStdString();
        } else {
            EXPECT_EQ(current.toStdString(), pathMadeAt(now).toStdString());
            // A file that is not continued must stay as it was, byte for byte.
            EXPECT_EQ(newestText, before);
            EXPECT_TRUE(readAll(current).contains(" launched\n"));
        }
        EXPECT_EQ(readAll(older), QByteArray("older\n"));
    }
}

TEST(QVRollingFileSink, AContinuedFileRollsWhenItIsADayOld) {
    QTemporaryDir tmp;
    FakeClock clock;
    clock.install();
    const QVLogFileManager m(tmp.path(), "Quorvi");
    // Made 23 hours ago, so one more hour brings it to its limit. Were the age counted from the
    // launch, it would last another 24 hours and the last checks would fail.
    const QString made = QDir(tmp.path()).filePath(
        m.newLogFileName(QDateTime::fromMSecsSinceEpoch(clock.epochMs() - 23 * 3600 * 1000LL)));
    touch(made);
    auto sink = std::make_shared<QVRollingFileSink>(m);
    auto lg = loggerWith(sink);
    lg.info("late in the file's day");
    EXPECT_EQ(sink->currentLogFilePath().toStdString(), made.toStdString());
    // Its day is counted from its making, not from this launch.
    clock.advance(3600 * 1000LL - 1);
    lg.info("its last line");
    EXPECT_EQ(sink->currentLogFilePath().toStdString(), made.toStdString());
    clock.advance(1);
    lg.info("a new day");
    EXPECT_NE(sink->currentLogFilePath(), made);
    EXPECT_TRUE(readAll(made).contains("its last line"));
    EXPECT_FALSE(readAll(made).contains("a new day"));
}

// Names go by the second, so a file full in the current second blocks the only name a new one
// could take. The line is then dropped and counted, and the next file opens with that count.
TEST(QVRollingFileSink, ALaunchInTheSecondOfAFullFileWaitsForTheNextSecond) {
    QTemporaryDir tmp;
    FakeClock clock;
    clock.install();
    constexpr qint64 cap = 1024;
    const QVLogFileManager m(tmp.path(), "Quorvi");
    const QString full = QDir(tmp.path()).filePath(m.newLogFileName(QDateTime::fromMSecsSinceEpoch(clock.epochMs())));
    {
        // The inner block closes the file, so its full size is on disk before the sink looks at
        // it.
        QFile f(full);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(cap - 1, 'x') + '\n');
    }
    auto sink = std::make_shared<QVRollingFileSink>(m, QVRollingFileSink::kRollingFrequencyMs,
                                                    QVRollingFileSink::kMaximumNumberOfLogFiles, cap);
    auto lg = loggerWith(sink);
    lg.info("too soon");
    // Neither appended to nor truncated: the refused line must leave the full file alone.
    EXPECT_EQ(QFileInfo(full).size(), cap);
    clock.advance(1000);
    lg.info("next second");
    EXPECT_NE(sink->currentLogFilePath(), full);
    EXPECT_EQ(QFileInfo(full).size(), cap);
    const QByteArray next = readAll(sink->currentLogFilePath());
    EXPECT_TRUE(next.startsWith("[log] 1 lines not written")) << next.toStdString();
    EXPECT_TRUE(next.contains("next second"));
}

TEST(FileLogger, ApplicationLinesReachTheFileWithTheirSource) {
    QTemporaryDir tmp;
    FakeClock clock;
    clock.install();
    auto sink = FileLogger::initLogTool(QVLogFileManager(tmp.path(), "Quorvi"));
    QVLogInfo("hello {}", QString("file"));
    QVLogDebug("debug is written");
    QVLogVerbose("verbose is not");
    // The sink pointer is kept past the detach because the path of its file is asked for
    // afterwards.
    FileLogger::detachForTesting();
    // The macro must stay callable with no file attached; the line just does not reach this file.
    QVLogInfo("after detach");

    const QByteArray text = readAll(sink->currentLogFilePath());
    EXPECT_TRUE(text.contains("hello file"));
    EXPECT_TRUE(text.contains("[info]"));
    EXPECT_TRUE(text.contains("FileLoggerTest.cpp"));
    EXPECT_TRUE(text.contains("debug is written"));
    EXPECT_FALSE(text.contains("verbose is not"));
    EXPECT_FALSE(text.contains("after detach"));
}

TEST(LogRedaction, SecretsNeverAppear) {
    EXPECT_EQ(qvlog::redacted("hunter2"), QString(qvlog::kRedactedMark));
    EXPECT_EQ(qvlog::redacted("a-much-longer-password"), qvlog::redacted("x"));  // length not told
    // An empty value stays empty, so a log still shows that nothing was set, while any other value
    // gives the same fixed mark.
    EXPECT_EQ(qvlog::redacted(""), QString(""));
    EXPECT_EQ(qvlog::redacted(QString()), QString(""));

    const struct {
        const char* text;
        QStringList secrets;
        const char* expected;
    } cases[] = {
        {"CHECKPASSWORD\r\nhunter2\r\n\r\n", {"hunter2"}, "CHECKPASSWORD\r\n******\r\n\r\n"},
        {"pin 123456 then 123456", {"123456"}, "pin ****** then ******"},
        {"word secretword", {"secret", "secretword"}, "word ******"},  // the longer secret whole
        {"nothing to hide", {"", QString()}, "nothing to hide"},
    };
    // The rows hold two traps. Replacing "secret" before "secretword" would leave "******word", so
    // the longer one has to go first; and an empty secret has to be skipped, since an empty search
    // text matches at each position.
    for (const auto& c : cases) EXPECT_EQ(qvlog::redactSecrets(c.text, c.secrets), QString(c.expected)) << c.text;
}

TEST(FileLogger, HostFactsFromSystemFiles) {
    QTemporaryDir tmp;
    auto write = [&](const char* name, const QByteArray& content) {
        QFile f(tmp.path() + "/" + name);
        // EXPECT, not ASSERT: ASSERT returns without a value, which does not compile in a lambda
        // that returns the path.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return f.fileName();
    };
    FileLogger::HostFactsSources s;
    // Built to catch loose matching: PRETTY_NAME comes before NAME and ends in it, VERSION stands
    // beside VERSION_ID, and a comment line sits between them. The quotes are not part of the
    // values.
    s.osRelease = write("os-release",
                        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n# comment\nNAME=\"Debian GNU/Linux\"\n"
                        "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n");
    s.cpuinfo = write("cpuinfo", "processor\t: 0\nmodel name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz\n");
    s.meminfo = write("meminfo", "MemTotal:       16303508 kB\nMemFree:         1000 kB\n");
    s.productName = write("product_name", "ThinkPad X1 Carbon\n");
    FileLogger::HostFacts f = FileLogger::readHostFacts(s);
    EXPECT_EQ(f.systemName, QString("Debian GNU/Linux"));
    EXPECT_EQ(f.systemVersion, QString("12"));
    // None of the four files supplies this value, so it can only be checked for presence; it is
    // overwritten below to make the banner predictable.
    EXPECT_FALSE(f.buildVersion.isEmpty());
    EXPECT_EQ(f.model, QString("ThinkPad X1 Carbon"));
    EXPECT_EQ(f.cpu, QString("Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz"));
    // 16303508 kB / 1048576 is about 15.548, which the banner rounds to 15.5.
    EXPECT_NEAR(f.memoryGB, 15.548, 0.001);

    f.appVersion = "1.2.3";
    f.systemLanguage = "en-US";
    f.buildVersion = "6.1.0-18-amd64";
    EXPECT_EQ(FileLogger::bannerLines(f),
              QStringList({"=== system information ===", "system name: Debian GNU/Linux", "system version: 12",
                           "build version: 6.1.0-18-amd64", "app version: 1.2.3", "system lan: en-US",
                           "=== hardware information ===", "system model: ThinkPad X1 Carbon",
                           "cpu: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz", "system memsize: 15.5 GB"}));

    // Missing files leave the facts empty (the machine's architecture stands in for the model).
    FileLogger::HostFactsSources missing;
    missing.osRelease = missing.cpuinfo = missing.meminfo = missing.productName = tmp.path() + "/none";
    const FileLogger::HostFacts none = FileLogger::readHostFacts(missing);
    EXPECT_TRUE(none.systemName.isEmpty());
    EXPECT_TRUE(none.cpu.isEmpty());
    EXPECT_EQ(none.memoryGB, 0);
    EXPECT_FALSE(none.model.isEmpty());
}

}  // namespace

// Floods a sink with a small cap and checks both bounds, on each file and on their number. A full
// file can be followed by a new one only in the next second, so each second fills one file and
// loses the rest of its lines.
TEST(QVRollingFileSink, AFullFileRollsEarlyAndTheFolderStaysBounded) {
    QTemporaryDir tmp;
    FakeClock clock;
    clock.install();
    constexpr qint64 cap = 4096;
    auto sink = std::make_shared<QVRollingFileSink>(QVLogFileManager(tmp.path(), "Quorvi"),
                                                    QVRollingFileSink::kRollingFrequencyMs,
                                                    QVRollingFileSink::kMaximumNumberOfLogFiles, cap);
    auto lg = loggerWith(sink);
    // At over 200 bytes a line, about twenty fill the 4096-byte cap, so well over half of each
    // hundred is lost.
    const std::string flood(200, 'x');
    // A peer floods the log: 100 lines a second for 20 seconds.
    for (int second = 0; second < 20; ++second) {
        for (int i = 0; i < 100; ++i) lg.info("second {} line {} {}", second, i, flood);
        clock.advance(1000);
    }
    lg.info("after the flood");
    const QVLogFileManager m(tmp.path(), "Quorvi");
    const QStringList logs = m.sortedLogFileNames();
    ASSERT_EQ(logs.size(), QVRollingFileSink::kMaximumNumberOfLogFiles);
    // A line is accepted while the file is under the cap and then written whole. The 400 bytes of
    // slack cover one flood line with its prefix.
    for (const QString& name : logs) {
        // Never more than one line past the cap.
        EXPECT_LE(QFileInfo(QDir(tmp.path()).filePath(name)).size(), cap + 400) << name.toStdString();
    }
    const QByteArray newest = readAll(sink->currentLogFilePath());
    EXPECT_TRUE(newest.contains("after the flood"));
    // What could not be written is told, with its count, in the next file.
    const QRegularExpressionMatch note =
        QRegularExpression("^\\[log\\] (\\d+) lines not written: the log file before this one reached its size cap\n")
            .match(QString::fromUtf8(newest));
    // The pattern is anchored, so the note must be the very first thing in the file, ahead of the
    // line that opened it.
    ASSERT_TRUE(note.hasMatch()) << newest.left(200).toStdString();
    EXPECT_GT(note.captured(1).toInt(), 50);
    // The count covers the last flooded second only: below 100 because some of its lines were
    // written, and not a total over the whole flood.
    EXPECT_LT(note.captured(1).toInt(), 100);

    // The day rule still holds beside the cap.
    const QString before = sink->currentLogFilePath();
    // This file is far from full, so only its age can make it roll here.
    clock.advance(86400 * 1000LL);
    lg.info("next day");
    EXPECT_NE(sink->currentLogFilePath(), before);
}
