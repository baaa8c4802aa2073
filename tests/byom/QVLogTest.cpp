// The camera channel's own log file.

#include "TestSupport.h"
#include "byom/QVLog.h"
#include "platform/FreshStart.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// A file that cannot be opened reads as empty, the same as an empty log.
QByteArray readAll(const std::string& path) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(QVLogTest, MakesTheCacheFolderPrivatelyAndAnEmptyLog) {
    TempHome home;
    // Makes sure the folder found later was made by the logger and not by the temporary home.
    ASSERT_FALSE(QDir(Paths::cacheDir()).exists());
    QVLog log;
    EXPECT_TRUE(log.isFileOpen());
    EXPECT_EQ(log.path(), (Paths::cacheDir() + "/byom.log").toStdString());
    const QFileInfo folder(Paths::cacheDir());
    ASSERT_TRUE(folder.isDir());
    // Masks out the owner's bits and requires the group and other bits to be clear.
    EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(log.path())));
    // Opening the log writes no header or first line.
    EXPECT_EQ(QFileInfo(QString::fromStdString(log.path())).size(), 0);
}

// The shared logger is the process's: after a fresh start the next one is made, with its folder
// and file, in the home of the moment.
TEST(QVLogTest, AFreshStartMakesTheSharedLogAnew) {
    {
        // This home ends with the block while the shared logger still exists, so the logger
        // outlives the folder it was made in.
        TempHome earlier;
        QVLog::createShared();
        ASSERT_NE(QVLog::shared(), nullptr);
    }
    FreshStart::resetAll();
    EXPECT_EQ(QVLog::shared(), nullptr);
    TempHome home;
    QVLog::createShared();
    ASSERT_NE(QVLog::shared(), nullptr);
    // A logger kept from the first home would still report the earlier path.
    EXPECT_EQ(QVLog::shared()->path(), (Paths::cacheDir() + "/byom.log").toStdString());
    EXPECT_TRUE(QVLog::shared()->isFileOpen());
    EXPECT_TRUE(QFileInfo::exists(Paths::cacheDir() + "/byom.log"));
}

TEST(QVLogTest, AnExistingLogIsAppendedTo) {
    QTemporaryDir dir;
    {
        // The inner block closes the file, so its text is on disk before the logger opens it.
        QFile f(dir.filePath("byom.log"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("earlier\n");
    }
    QVLog log(dir.path());
    testing::internal::CaptureStdout();
    log.logLevel1(__FILE__, __LINE__, __func__, "cam", "frame %d of %s", 7, "receiver");
    const std::string echoed = testing::internal::GetCapturedStdout();
    const QByteArray text = readAll(log.path());
    ASSERT_TRUE(text.startsWith("earlier\n"));
    // Skips the 8 bytes of "earlier" and its newline, leaving just what the logger added.
    const QByteArray line = text.mid(8);
    EXPECT_EQ(echoed, line.toStdString());
    // The fields are a timestamp with milliseconds, the process id, a number, the tag and the
    // formatted message. The pattern is anchored at both ends, so nothing else may stand in the
    // line.
    const QRegularExpression form(QString(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[%1\]\[\d+\]\[cam\]frame 7 of receiver\n$)")
                                      .arg(::getpid()));
    EXPECT_TRUE(form.match(QString::fromUtf8(line)).hasMatch()) << line.toStdString();
}

TEST(QVLogTest, AMissingParentIsNotMadeAndLinesStillReachTheConsole) {
    QTemporaryDir dir;
    // Two levels are missing. The logger does not create "no", so the file stays closed and the
    // console is the remaining output.
    QVLog log(dir.filePath("no/such"));
    EXPECT_FALSE(log.isFileOpen());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("no")));
    testing::internal::CaptureStdout();
    // A null tag is accepted; the bracket searched for below closes the last field before the
    // message.
    log.logLevel2(__FILE__, __LINE__, __func__, nullptr, "hello");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("]hello\n"), std::string::npos);
}

TEST(QVLogTest, EachLevelWritesUpToItsThreshold) {
    QTemporaryDir dir;
    QVLog log(dir.path());
    // With 5 set, levels 1 to 3 are silent while 4 and 5 still write, so the rule is not simply
    // that the level must reach the threshold.
    log.setThreshold(5);
    testing::internal::CaptureStdout();
    log.logLevel1(nullptr, 0, nullptr, nullptr, "one");
    log.logLevel2(nullptr, 0, nullptr, nullptr, "two");
    log.logLevel3(nullptr, 0, nullptr, nullptr, "three");
    log.logLevel4(nullptr, 0, nullptr, nullptr, "four");
    log.logLevel5(nullptr, 0, nullptr, nullptr, "five");
    // Ends the capture and drops the echoed lines; the check uses the file.
    testing::internal::GetCapturedStdout();
    const QByteArray text = readAll(log.path());
    EXPECT_FALSE(text.contains("]one\n") || text.contains("]two\n") || text.contains("]three\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("]four\n") && text.contains("]five\n")) << text.toStdString();
}

TEST(QVLogTest, ALongLineIsCutAtTheLimit) {
    QTemporaryDir dir;
    QVLog log(dir.path());
    const std::string big(10000, 'x');
    testing::internal::CaptureStdout();
    log.logLevel1(nullptr, 0, nullptr, nullptr, "%s", big.c_str());
    testing::internal::GetCapturedStdout();
    const QByteArray text = readAll(log.path());
    // The limit covers the whole line, prefix and newline included. The message is what gets
    // shortened, and the margin of 8 bytes shows that the line is filled nearly to the limit.
    EXPECT_LE(size_t(text.size()), QVLog::kMaxLineBytes);
    EXPECT_GT(size_t(text.size()), QVLog::kMaxLineBytes - 8);
    EXPECT_TRUE(text.endsWith("x\n"));
    // The cut part is dropped, not carried over to a second line.
    EXPECT_EQ(text.count('\n'), 1);
}

TEST(QVLogTest, TheLineThatFillsTenMebibytesEndsTheFileAndOnlyOneOldFileStays) {
    QTemporaryDir dir;
    const QString path = dir.filePath("byom.log");
    auto fillTo = [&](qint64 bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(bytes, 'p'));
    };
    // Leaves 10 bytes of room, less than the next line needs with its prefix. The file is filled
    // before the logger opens it, so its existing size has to count.
    fillTo(QVLog::kRotateBytes - 10);
    QVLog log(dir.path());
    testing::internal::CaptureStdout();
    log.logLevel1(nullptr, 0, nullptr, nullptr, "filling");
    log.logLevel1(nullptr, 0, nullptr, nullptr, "first of the new file");
    testing::internal::GetCapturedStdout();
    const QByteArray old = readAll(log.rotatedPath());
    // The line that crosses the limit is written whole before the roll-over, so the old file may
    // be larger than the limit and ends with that line.
    EXPECT_GE(old.size(), QVLog::kRotateBytes);
    EXPECT_TRUE(old.endsWith("]filling\n"));
    const QByteArray current = readAll(log.path());
    EXPECT_TRUE(current.endsWith("]first of the new file\n"));
    // A single newline means that the new file began with this line.
    EXPECT_EQ(current.count('\n'), 1);

    // The next roll-over replaces the old file.
    testing::internal::CaptureStdout();
    // Counts 4000 bytes a line and leaves out prefix and newline, so the estimate stays below the
    // real size and the limit is reached before the loop ends.
    for (qint64 written = current.size(); written < QVLog::kRotateBytes;) {
        log.logLevel1(nullptr, 0, nullptr, nullptr, "%s", std::string(4000, 'r').c_str());
        written += 4000;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(readAll(log.rotatedPath()).contains("filling"));
    // The current log and one old file; a roll-over does not add a third.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);
}

}  // namespace
