// The relaunch tool, run as the built program.

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "UpdateFixtures.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

using namespace updatetest;

namespace {

// The tool is a process of its own that waits for a process id to end before it swaps folders, so
// a sleeping child plays the application. The installation lies alone in its parent folder, which
// lets leftovers() show whatever a swap leaves beside it.
class RelaunchToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        host_ = dir_.filePath("opt/Quorvi");
        download_ = dir_.filePath("cache/Quorvi 1");
        marker_ = dir_.filePath("marker");
        ASSERT_TRUE(makeInstallation(host_, "old"));
        // Stands in for the quitting application.
        application_.start("sleep", {"600"});
        // The process id that arguments() hands out exists only once the child has started. Its
        // 600 seconds of sleep outlast the 60 that runTool() waits.
        ASSERT_TRUE(application_.waitForStarted());
    }
    void TearDown() override {
        application_.kill();
        application_.waitForFinished();
    }

    // Starts the tool for the folders, ends the stand-in and waits for the tool to finish.
    int runTool(const QStringList& arguments) {
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The tool hands its environment on to the program it starts, and the tests read from the
        // marker which version ran.
        env.insert("QUORVI_TEST_MARKER", marker_);
        tool.setProcessEnvironment(env);
        tool.setProcessChannelMode(QProcess::ForwardedChannels);
        tool.start(QUORVI_RELAUNCH_TOOL_EXECUTABLE, arguments);
        EXPECT_TRUE(tool.waitForStarted());
        // While the application runs, nothing is replaced.
        EXPECT_EQ(readFile(host_ + "/share/version.txt"), "old\n");
        application_.terminate();
        EXPECT_TRUE(tool.waitForFinished(60000));
        // A crash gives -1, which differs from the codes the tests expect: 0 for a swap, 1 for a
        // failed one and 64 for refused arguments.
        return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    }
    QStringList arguments() const {
        return {host_, host_, QString::number(application_.processId()), download_, "1", "1"};
    }
    // Lists the folder around the installation with its hidden entries, so a backup or half-made
    // copy would appear beside Quorvi.
    QStringList leftovers() const {
        return QDir(QFileInfo(host_).path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    QTemporaryDir dir_;
    QString host_, download_, marker_;
    QProcess application_;
};

}  // namespace

TEST_F(RelaunchToolTest, SwapsTheInstallationAndStartsTheNewVersion) {
    ASSERT_TRUE(makeInstallation(download_ + "/Quorvi", "new"));
    // Taken while the stand-in runs: once it has ended, its process id reads 0.
    const QStringList given = arguments();
    EXPECT_EQ(runTool(given), 0);
    EXPECT_EQ(readFile(host_ + "/share/version.txt"), "new\n");
    EXPECT_EQ(leftovers(), QStringList{"Quorvi"});  // the previous version is gone
    // The new version runs on its own after the tool has exited, so its marker may come a little
    // later.
    ASSERT_TRUE(waitUntil([&] { return !readFile(marker_).isEmpty(); }, 20000));
    EXPECT_EQ(readFile(marker_), "new\n");
    // The tool records what it was given.
    const QString log = QString::fromUtf8(readFile(Paths::logsDir() + "/Autoupdate.log"));
    EXPECT_TRUE(log.contains("arguments: " + given.join(" | "))) << log.toStdString();
}

TEST_F(RelaunchToolTest, CopiesTheUpdateFromAnotherFileSystem) {
    QTemporaryDir other(QDir::cleanPath("/dev/shm/quorvi-test-XXXXXX"));
    struct stat a {}, b {};
    // A rename cannot cross file systems, so the tool has to copy here. That is put to the test
    // only if the two folders report different devices; on a machine where they share one, the
    // test is skipped.
    if (!other.isValid() || ::stat("/dev/shm", &a) != 0 || ::stat(QFile::encodeName(dir_.path()).constData(), &b) != 0 ||
        a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to download into";
    download_ = other.filePath("Quorvi 1");
    ASSERT_TRUE(makeInstallation(download_ + "/Quorvi", "new"));
    EXPECT_EQ(runTool(arguments()), 0);
    EXPECT_EQ(readFile(host_ + "/share/version.txt"), "new\n");
    // The copy must keep the permission to execute, which a rename would have kept by itself.
    EXPECT_TRUE(QFileInfo(host_ + "/bin/quorvi").isExecutable());
    EXPECT_EQ(leftovers(), QStringList{"Quorvi"});
}

// A swap that cannot be made leaves the installed version as it was, and starts it again.
TEST_F(RelaunchToolTest, AFailedSwapKeepsTheInstalledVersionWorking) {
    struct Case {
        const char* name;
        // Gets the path at which the tool looks for the update and lays out what the case needs
        // there, or nothing at all.
        std::function<bool(const QString& update)> lay;
    } cases[] = {
        {"no update in the download folder", [](const QString&) { return true; }},
        {"an update without our program", [](const QString& u) { return writeFile(u + "/share/version.txt", "new\n"); }},
        {"an update that is a link",
         [this](const QString& u) { return QDir().mkpath(QFileInfo(u).path()) && QFile::link(host_, u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(download_).removeRecursively();
        // Every case expects "old" in the marker, so one left by the case before would satisfy the
        // wait below too early.
        QFile::remove(marker_);
        ASSERT_TRUE(c.lay(download_ + "/Quorvi"));
        if (application_.state() == QProcess::NotRunning) {
            application_.start("sleep", {"600"});
            ASSERT_TRUE(application_.waitForStarted());
        }
        EXPECT_EQ(runTool(arguments()), 1);
        application_.waitForFinished();
        EXPECT_EQ(readFile(host_ + "/share/version.txt"), "old\n");
        EXPECT_EQ(leftovers(), QStringList{"Quorvi"});
        ASSERT_TRUE(waitUntil([&] { return !readFile(marker_).isEmpty(); }, 20000));
        EXPECT_EQ(readFile(marker_), "old\n");
    }
}

TEST_F(RelaunchToolTest, AnInstallationThatCannotBeReplacedStaysAsItWas) {
    ASSERT_TRUE(makeInstallation(download_ + "/Quorvi", "new"));
    const QString parent = QFileInfo(host_).path();
    // Entries of an immutable folder can be neither renamed nor replaced, so the swap fails at the
    // installation itself. Setting the flag may be refused, and then there is nothing to test.
    if (!setImmutable(parent, true)) GTEST_SKIP() << "no way to refuse a write here";
    const int code = runTool(arguments());
    // Lifted before any check, so the temporary folder can be removed whatever the checks say.
    setImmutable(parent, false);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(readFile(host_ + "/share/version.txt"), "old\n");
    EXPECT_EQ(readFile(download_ + "/Quorvi/share/version.txt"), "new\n");
    EXPECT_EQ(leftovers(), QStringList{"Quorvi"});
    ASSERT_TRUE(waitUntil([&] { return !readFile(marker_).isEmpty(); }, 20000));
    EXPECT_EQ(readFile(marker_), "old\n");
}

TEST_F(RelaunchToolTest, RefusesArgumentsItCannotUse) {
    ASSERT_TRUE(makeInstallation(download_ + "/Quorvi", "new"));
    const QString pid = QString::number(application_.processId());
    // In turn: one argument too few, a process id that is no number, a relative path for the
    // installation, and the root folder as the installation.
    const QStringList cases[] = {
        {host_, host_, pid, download_, "1"},
        {host_, host_, "not-a-pid", download_, "1", "1"},
        {"opt/Quorvi", host_, pid, download_, "1", "1"},
        {"/", "/", pid, download_, "1", "1"},
    };
    for (const QStringList& args : cases) {
        QProcess tool;
        tool.start(QUORVI_RELAUNCH_TOOL_EXECUTABLE, args);
        ASSERT_TRUE(tool.waitForFinished(60000));
        EXPECT_EQ(tool.exitCode(), 64) << args.join(' ').toStdString();
    }
    EXPECT_EQ(readFile(host_ + "/share/version.txt"), "old\n");
}
