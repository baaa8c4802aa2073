#include "update/QVUnarchiver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "UpdateFixtures.h"
#include "support/TestSupport.h"

using namespace updatetest;

namespace {

struct Outcome {
    bool done = false;
    int calls = 0;
    OptionalError error;
    OptionalError underlying;
    QList<double> progress;
};

class UnarchiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        mounts_ = dir_.filePath("mounts");
        source_ = dir_.filePath("source");
        download_ = dir_.filePath("download");
        ASSERT_TRUE(QDir().mkpath(download_));
    }

    // Extracts image (in the download folder) and waits for the outcome.
    Outcome extract(const QString& image, const QString& password = QString()) {
        Outcome outcome;
        auto unarchiver = std::make_shared<QVDiskImageUnarchiver>(image, password);
        unarchiver->setMountParent(mounts_);
        unarchiver->unarchiveWithCompletionBlock(
            [&outcome](const OptionalError& error, const OptionalError& underlying) {
                ++outcome.calls;
                outcome.done = true;
                outcome.error = error;
                outcome.underlying = underlying;
            },
            [&outcome](double fraction) { outcome.progress << fraction; });
        EXPECT_TRUE(waitUntil([&] { return outcome.done; }, 60000));
        // Nothing arrives after the outcome, and nothing stays attached.
        QCoreApplication::processEvents();
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_TRUE(mountsMentioning(mounts_).isEmpty()) << mountsMentioning(mounts_).join("\n").toStdString();
        EXPECT_TRUE(QDir(mounts_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
        return outcome;
    }

    QTemporaryDir dir_;
    QString mounts_, source_, download_;
};

}  // namespace

TEST(QVUnarchiverFactoryTest, OnlySquashfsImagesByTheirExactExtension) {
    struct Case {
        const char* path;
        bool handled;
    } cases[] = {{"/c/Quorvi 1/Quorvi.sqfs", true}, {"/c/Quorvi.SQFS", false}, {"/c/Quorvi.dmg", false},
                 {"/c/Quorvi.sqfs.zip", false},      {"/c/Quorvi", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(QVDiskImageUnarchiver::canUnarchivePath(c.path), c.handled) << c.path;
        EXPECT_EQ(QVUnarchiver::unarchiverForPath(c.path, "/opt/Quorvi") != nullptr, c.handled) << c.path;
    }
    EXPECT_FALSE(QVDiskImageUnarchiver::unsafeIfArchiveIsNotValidated());
    EXPECT_EQ(QVUnarchiver::unarchiverForPath("/c/Q.sqfs", "/opt/Quorvi")->description(),
              "QVDiskImageUnarchiver </c/Q.sqfs>");
}

TEST_F(UnarchiverTest, CopiesTheTopOfTheImageAndSkipsUnreadableEntries) {
    ASSERT_TRUE(makeInstallation(source_ + "/Quorvi", "new"));
    ASSERT_TRUE(QFile::link("../bin/quorvi", source_ + "/Quorvi/share/quorvi-link"));
    ASSERT_TRUE(writeFile(source_ + "/ReadMe.txt", "read me"));
    // A link inside the image to nothing: it cannot be read, so it is skipped.
    ASSERT_TRUE(QFile::link("Missing", source_ + "/zz-dangling"));
    const QString image = download_ + "/Quorvi.sqfs";
    ASSERT_TRUE(makeImage(source_, image));

    const Outcome outcome = extract(image);
    EXPECT_FALSE(outcome.error) << describe(outcome.error).toStdString();
    EXPECT_EQ(readFile(download_ + "/Quorvi/share/version.txt"), "new\n");
    EXPECT_TRUE(QFileInfo(download_ + "/Quorvi/bin/quorvi").isExecutable());
    EXPECT_EQ(QFileInfo(download_ + "/Quorvi/share/quorvi-link").symLinkTarget(),
              QFileInfo(download_ + "/Quorvi/bin/quorvi").absoluteFilePath());
    EXPECT_EQ(readFile(download_ + "/ReadMe.txt"), "read me");
    EXPECT_FALSE(QFileInfo(download_ + "/zz-dangling").isSymLink());
    // Three entries, two copied: the last value stays below 1.
    const QList<double> expected{0.125, 0.5, 0.5 + 1.0 / 6, 0.5 + 2.0 / 6};
    ASSERT_EQ(outcome.progress.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(outcome.progress[i], expected[i]);
}

TEST_F(UnarchiverTest, ImagesWithEntriesThatLeaveTheImageOrAreNotFilesFail) {
    struct Case {
        const char* name;
        std::function<bool(const QString&)> lay;
        QStringList pseudo;
    } cases[] = {
        {"top link to /etc", [](const QString& s) { return QFile::link("/etc", s + "/etc"); }, {}},
        {"nested link to /etc", [](const QString& s) { return QFile::link("/etc", s + "/Quorvi/share/etc"); }, {}},
        {"link climbing out", [](const QString& s) { return QFile::link("../../../..", s + "/Quorvi/share/up"); }, {}},
        {"named pipe", [](const QString&) { return true; }, {"Quorvi/share/pipe i 644 0 0 f"}},
        {"device", [](const QString&) { return true; }, {"Quorvi/share/null c 666 0 0 1 3"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString source = source_ + QString::number(n);
        const QString download = download_ + QString::number(n++);
        ASSERT_TRUE(makeInstallation(source + "/Quorvi", "new"));
        ASSERT_TRUE(c.lay(source));
        ASSERT_TRUE(QDir().mkpath(download));
        ASSERT_TRUE(makeImage(source, download + "/Quorvi.sqfs", c.pseudo));

        const Outcome outcome = extract(download + "/Quorvi.sqfs");
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, "Quorvi");
        EXPECT_EQ(outcome.error->code, 3000);
        EXPECT_EQ(outcome.error->message, "An error occurred while extracting the archive. Please try again later.");
        EXPECT_TRUE(outcome.underlying);
        EXPECT_FALSE(QFileInfo::exists(download + "/etc"));
    }
}

TEST_F(UnarchiverTest, ADamagedImageGives3000WithoutACause) {
    ASSERT_TRUE(makeInstallation(source_ + "/Quorvi", "new"));
    const QString image = download_ + "/Quorvi.sqfs";
    ASSERT_TRUE(makeImage(source_, image));
    QByteArray bytes = readFile(image);
    bytes.replace(0, 64, QByteArray(64, '\x5a'));  // no superblock any more
    ASSERT_TRUE(writeFile(image, bytes));

    const Outcome outcome = extract(image);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, 3000);
    EXPECT_FALSE(outcome.underlying);
    EXPECT_EQ(outcome.progress, (QList<double>{0.125, 0.5}));
    EXPECT_EQ(QDir(download_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"Quorvi.sqfs"});
}

TEST_F(UnarchiverTest, AnEntryThatCannotBeCopiedStopsTheExtraction) {
    ASSERT_TRUE(makeInstallation(source_ + "/Quorvi", "new"));
    const QString image = download_ + "/Quorvi.sqfs";
    ASSERT_TRUE(makeImage(source_, image));
    ASSERT_TRUE(writeFile(download_ + "/Quorvi", "in the way"));

    const Outcome outcome = extract(image);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, 3000);
    ASSERT_TRUE(outcome.underlying);
    EXPECT_EQ(outcome.underlying->code, EEXIST);
    EXPECT_EQ(readFile(download_ + "/Quorvi"), "in the way");
}

TEST_F(UnarchiverTest, APasswordCannotOpenASquashfsImage) {
    ASSERT_TRUE(makeInstallation(source_ + "/Quorvi", "new"));
    const QString image = download_ + "/Quorvi.sqfs";
    ASSERT_TRUE(makeImage(source_, image));
    const Outcome outcome = extract(image, "secret");
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, 3000);
    EXPECT_FALSE(QFileInfo::exists(download_ + "/Quorvi"));
}

TEST_F(UnarchiverTest, WithoutAProgressHandlerTheOutcomeStillArrives) {
    ASSERT_TRUE(makeInstallation(source_ + "/Quorvi", "new"));
    const QString image = download_ + "/Quorvi.sqfs";
    ASSERT_TRUE(makeImage(source_, image));
    bool done = false;
    OptionalError result = Error{};
    auto unarchiver = std::make_shared<QVDiskImageUnarchiver>(image);
    unarchiver->setMountParent(mounts_);
    unarchiver->unarchiveWithCompletionBlock(
        [&](const OptionalError& error, const OptionalError&) {
            done = true;
            result = error;
        },
        nullptr);
    ASSERT_TRUE(waitUntil([&] { return done; }, 60000));
    EXPECT_FALSE(result);
    EXPECT_TRUE(QFileInfo::exists(download_ + "/Quorvi/bin/quorvi"));
}
