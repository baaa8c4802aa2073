/*
 * Checks the list of shareable file types with its MIME table, and the naming, clean-up and export
 * of log archives. The type tests read QuorviGlobal's tables directly. The archive tests work on
 * real folders, temporary ones for the deletion and the application's log folder for the export.
 * Archives are finished asynchronously, so those tests wait for the file or the callback before
 * they look at the result. The export runs on a fake clock, because the time is part of the
 * archive's name.
 */
#include "support/ZipCheck.h"
#include "core/LogArchive.h"
#include "core/QuorviGlobal.h"
#include "platform/Paths.h"
#include "platform/fake/FakeClock.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// A failed ASSERT leaves only this helper, not the test that called it. The QFile closes on
// return, so the content is on disk before the caller goes on.
void touch(const QString& path, const QByteArray& content = "x") {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// The connected page's look-up: from the last "." to the end, as written, else "*/*".
QString mimeFor(const QString& fileName) {
    const QHash<QString, QString> map = QuorviGlobal::getAllMimeType();
    // "x.tar.gz" gives ".gz". A name without a dot gives index -1, for which mid() returns the
    // whole name, and that finds no dotted key.
    const QString ext = fileName.mid(fileName.lastIndexOf('.'));
    return map.contains(ext) ? map.value(ext) : map.value("*/*");
}

TEST(SharedFileTypes, EveryShareableKindHasItsMimeType) {
    const QStringList types = QuorviGlobal::getSupportedShareFileTypes();
    // Putting the list in a set makes a type listed twice show up as a size below 110.
    const QSet<QString> distinct(types.begin(), types.end());
    EXPECT_EQ(distinct.size(), 110);
    EXPECT_EQ(types.first(), QString("mp1"));
    EXPECT_EQ(types.last(), QString("xlsx"));

    const QHash<QString, QString> map = QuorviGlobal::getAllMimeType();
    EXPECT_EQ(map.size(), 111);
    for (const QString& t : distinct) {
        EXPECT_FALSE(t.startsWith('.'));
        EXPECT_TRUE(map.contains("." + t)) << t.toStdString();
        EXPECT_FALSE(map.value("." + t).isEmpty()) << t.toStdString();
    }
    // value() gives an empty string for a missing key as well, so only contains() proves that the
    // entry exists.
    EXPECT_TRUE(map.contains("*/*"));
    EXPECT_EQ(map.value("*/*"), QString(""));
}

TEST(SharedFileTypes, MimeLookups) {
    const struct {
        const char* file;
        const char* mime;
    } cases[] = {
        {"a.mp2", "audio/x-mpeg"},          {"a.aac", "audio/aac-adts"},
        {"a.m3u", "application/x-mpegurl"}, {"a.m3u8", "audio/x-mpegurl"},
        {"a.asf", "video/x-ms-asf"},        {"deck.pptx", "application/vnd.ms-powerpoint"},
        {"a.docx", "application/msword"},   {"film.mkv", "video/*"},
        {"x.tar.gz", "application/x-gzip"}, {"notes.txt", "text/plain"},
        {"REPORT.PDF", ""},                 // looked up as written: no entry, sent as "*/*"
        {"a.unknown", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mimeFor(c.file), QString(c.mime)) << c.file;
}

TEST(LogArchives, NamesDropTheBlanksOfTheBundleName) {
    const QDateTime t(QDate(2025, 1, 2), QTime(3, 4, 5), Qt::LocalTime);
    // Both blanks of "Quorvi Cast Pro" go, and the fixed ending follows directly.
    EXPECT_EQ(LogArchive::clientArchivePrefix("Quorvi Cast Pro"), QString("QuorviCastProMacClientLog"));
    EXPECT_EQ(LogArchive::clientArchiveName(t, "Quorvi Cast"), QString("QuorviCastMacClientLog-2025-01-02-03-04-05.zip"));
}

TEST(LogArchives, DeletingEarlierArchives) {
    // A .zip goes when its name contains the client prefix at any place, so
    // "old-QuorviCastMacClientLog.zip" goes too. Receiver archives go only when the flag is set.
    // Both matches are case-sensitive, and other endings stay.
    const QStringList files = {
        "QuorviCastMacClientLog-2025-01-02-03-04-05.zip",  // client archive
        "old-QuorviCastMacClientLog.zip",                  // contains the prefix
        "serverlog-2025-01-02-03-04-05.zip",               // receiver archive
        "QuorviCastMacClientLog-2025-01-02.log",           // client prefix, not an archive
        "Quorvi Cast-2025-01-02-03-04-05.log",             // a log file
        "quorvicastmacclientlog.zip",                      // case differs
        "ServerLog-1.zip",                                 // case differs
        "other.zip",
    };
    const struct {
        bool isDeleteServerLog;
        QSet<QString> remaining;
    } cases[] = {
        {false,
         {"serverlog-2025-01-02-03-04-05.zip", "QuorviCastMacClientLog-2025-01-02.log", "Quorvi Cast-2025-01-02-03-04-05.log",
          "quorvicastmacclientlog.zip", "ServerLog-1.zip", "other.zip", "sub"}},
        {true,
         {"QuorviCastMacClientLog-2025-01-02.log", "Quorvi Cast-2025-01-02-03-04-05.log", "quorvicastmacclientlog.zip",
          "ServerLog-1.zip", "other.zip", "sub"}},
    };
    for (const auto& c : cases) {
        // Each case fills a fresh folder, so what the first case deletes is not already missing in
        // the second.
        QTemporaryDir tmp;
        for (const QString& f : files) touch(tmp.path() + "/" + f);
        QDir().mkpath(tmp.path() + "/sub");
        touch(tmp.path() + "/sub/QuorviCastMacClientLog-x.zip");  // not recursive
        LogArchive::deleteZipFilesInLogDirectory(tmp.path(), c.isDeleteServerLog, "Quorvi Cast");
        // The listing includes folders, which is why "sub" stands in both expected sets. They are
        // compared as sets because the order of the listing does not matter.
        const QStringList left = QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        EXPECT_EQ(QSet<QString>(left.begin(), left.end()), c.remaining) << c.isDeleteServerLog;
        EXPECT_TRUE(QFile::exists(tmp.path() + "/sub/QuorviCastMacClientLog-x.zip"));
    }
    // A folder that cannot be listed is only reported.
    LogArchive::deleteZipFilesInLogDirectory("/nonexistent/folder", true, "Quorvi Cast");
}

TEST(LogArchives, AppCachePathIsTheCacheFolder) {
    EXPECT_EQ(QuorviGlobal::appCachePath(), Paths::cacheDir());
    EXPECT_TRUE(QuorviGlobal::appCachePath().endsWith("/" + BundleInfo::bundleIdentifier()));
}

TEST(LogArchives, ExportingTheLogFolderTwice) {
    FakeClock clock;
    clock.install();
    const QString folder = Paths::logsDir();
    // Archives left by an earlier run would otherwise end up in the new one and break the exact
    // list of names checked below.
    QDir(folder).removeRecursively();
    ASSERT_TRUE(Paths::ensureDir(folder));
    touch(folder + "/Quorvi-2025-12-01-08-00-00.log", "day one\n");
    touch(folder + "/Quorvi-2025-12-02-08-00-00.log", "day two\n");
    touch(folder + "/serverlog-2025-12-02-09-00-00.zip", "receiver archive");

    QStringList opened;
    auto opener = [&](const QString& f) { opened << f; };
    auto exportOnce = [&]() {
        LogArchive::getLogsItemClickAction(opener);
        // The expected name uses the fake time, which moves only by advance(), so it still matches
        // however long the writing takes.
        const QString expected = folder + "/" + LogArchive::clientArchiveName(
                                                    QDateTime::fromMSecsSinceEpoch(clock.epochMs()), BundleInfo::bundleName());
        EXPECT_TRUE(waitUntil([&] { return QFile::exists(expected); }, 10000));
        // The console line follows on the main thread after the archive is written.
        QCoreApplication::processEvents();
        return expected;
    };
    const QString first = exportOnce();
    // The opener receives the log folder, not the path of the archive.
    EXPECT_EQ(opened, QStringList({folder}));

    // Names are exact to the second, so without this step the second archive would have the first
    // one's name.
    clock.advance(60 * 1000);
    const QString second = exportOnce();
    ASSERT_NE(first, second);
    EXPECT_FALSE(QFile::exists(first));  // the earlier client archive went
    EXPECT_TRUE(QFile::exists(folder + "/serverlog-2025-12-02-09-00-00.zip"));

    bool ok = false;
    const QStringList names = zipcheck::pythonNames(second, &ok);
    ASSERT_TRUE(ok);
    // The receiver archive is packed along with the logs. Neither the earlier client archive nor
    // the new archive itself is among the entries.
    EXPECT_EQ(names, QStringList({"Quorvi-2025-12-01-08-00-00.log", "Quorvi-2025-12-02-08-00-00.log",
                                  "serverlog-2025-12-02-09-00-00.zip"}));
    EXPECT_EQ(zipcheck::pythonRead(second, "Quorvi-2025-12-02-08-00-00.log"), QByteArray("day two\n"));
    EXPECT_TRUE(zipcheck::unzipTestPasses(second));
}

TEST(LogArchives, CreateZipLogReportsFailure) {
    // result starts as true, so the false expected at the end can only come from the callback.
    bool called = false, result = true;
    LogArchive::createZipLog("/nonexistent/folder", {}, [&](bool ok, const QString&) {
        called = true;
        result = ok;
    });
    // The callback writes to locals of this test, so the test has to wait for it before it ends.
    ASSERT_TRUE(waitUntil([&] { return called; }, 10000));
    EXPECT_FALSE(result);
}

}  // namespace
