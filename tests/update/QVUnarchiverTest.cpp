/*
 * Builds small installations, packs them into SquashFS images and has QVDiskImageUnarchiver unpack
 * them into the folder the image lies in. Most tests go through the fixture's extract(), which
 * collects what the two callbacks report in an Outcome and then checks that no mount and no mount
 * folder is left, whether the extraction worked or failed. Table-driven tests get an image and a
 * download folder per case from caseImage(), so that what one case leaves cannot decide the next.
 * Faults a real image cannot bring about, such as a full disk, come from a FaultyFileOperations
 * handed to the unarchiver before it starts.
 */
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

// What the two callbacks of one extraction reported. The calls are counted apart from done, so a
// completion that comes twice is noticed, and the progress values are kept in the order they came.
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
        // Only the download folder is created here. The other two are just paths, and a test that
        // never mounts anything may end without the mounts folder existing.
        mounts_ = dir_.filePath("mounts");
        source_ = dir_.filePath("source");
        download_ = dir_.filePath("download");
        ASSERT_TRUE(QDir().mkpath(download_));
    }

    // Extracts image (in the download folder) and waits for the outcome.
    Outcome extract(const QString& image, const QString& password = QString(),
                    std::shared_ptr<FileOperations> ops = nullptr) {
        Outcome outcome;
        auto unarchiver = std::make_shared<QVDiskImageUnarchiver>(image, password);
        // Mounting below the test's own temporary folder lets the checks at the end look for
        // leftovers of this run alone.
        unarchiver->setMountParent(mounts_);
        // Without operations from the caller the unarchiver keeps the ones it was built with.
        if (ops) unarchiver->setFileOperations(ops);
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
        // One more round of events has been handled by now, so a second completion still waiting
        // in the queue would make this 2.
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_TRUE(mountsMentioning(mounts_).isEmpty()) << mountsMentioning(mounts_).join("\n").toStdString();
        // Unmounting is not enough: the folder mounted on must be removed too. A mounts folder
        // that was never created lists as empty as well, so this also holds when the extraction
        // failed early.
        EXPECT_TRUE(QDir(mounts_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
        return outcome;
    }

    // An installation, with what lay adds, as the image of case n in a download folder of its
    // own; the image's path, or the empty text when it could not be made.
    QString caseImage(int n, const std::function<bool(const QString&)>& lay, const QStringList& pseudo = {}) {
        // The number is appended to the folder's name: case 2 is laid out in source2 and its image
        // is made in download2. Callers build the same download path themselves to look into it.
        const QString source = source_ + QString::number(n);
        const QString download = download_ + QString::number(n);
        // The steps run from left to right and stop at the first that fails. The installation has
        // to come before lay, which may add entries inside it, and the image comes last because it
        // packs whatever is there by then. The pseudo entries add nodes to the image that the
        // source folder does not hold.
        if (!makeInstallation(source + "/Quorvi", "new") || !lay(source) || !QDir().mkpath(download) ||
            !makeImage(source, download + "/Quorvi.sqfs", pseudo))
            return QString();
        return download + "/Quorvi.sqfs";
    }

    QTemporaryDir dir_;
    QString mounts_, source_, download_;
};

}  // namespace

// The extension is compared with its case and must be the last one: .SQFS and .sqfs.zip are both
// turned down, while a space in the folder's name does not matter. The paths are made up, so the
// answer must come from the name alone.
TEST(QVUnarchiverFactoryTest, OnlySquashfsImagesByTheirExactExtension) {
    struct Case {
        const char* path;
        bool handled;
    } cases[] = {{"/c/Quorvi 1/Quorvi.sqfs", true}, {"/c/Quorvi.SQFS", false}, {"/c/Quorvi.dmg", false},
                 {"/c/Quorvi.sqfs.zip", false},      {"/c/Quorvi", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(QVDiskImageUnarchiver::canUnarchivePath(c.path), c.handled) << c.path;
        // The factory has to agree with canUnarchivePath(): a path that the class does not handle
        // gives a null pointer, not an unarchiver that fails later.
        EXPECT_EQ(QVUnarchiver::unarchiverForPath(c.path, "/opt/Quorvi") != nullptr, c.handled) << c.path;
    }
    EXPECT_FALSE(QVDiskImageUnarchiver::unsafeIfArchiveIsNotValidated());
    EXPECT_EQ(QVUnarchiver::unarchiverForPath("/c/Q.sqfs", "/opt/Quorvi")->description(),
              "QVDiskImageUnarchiver </c/Q.sqfs>");
}

TEST_F(UnarchiverTest, CopiesTheTopOfTheImageAndSkipsUnreadableEntries) {
    ASSERT_TRUE(makeInstallation(source_ + "/Quorvi", "new"));
    // The link is relative, so it moves with the installation: from share it goes up to Quorvi and
    // down to bin/quorvi. It stays inside the image and must be copied as a link.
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
    // symLinkTarget() gives an absolute path, so this shows that the copied link leads to the
    // program in the download folder and not back into the mounted image.
    EXPECT_EQ(QFileInfo(download_ + "/Quorvi/share/quorvi-link").symLinkTarget(),
              QFileInfo(download_ + "/Quorvi/bin/quorvi").absoluteFilePath());
    EXPECT_EQ(readFile(download_ + "/ReadMe.txt"), "read me");
    // exists() follows links and would be false for a copied dangling link too, so the check asks
    // for the link itself.
    EXPECT_FALSE(QFileInfo(download_ + "/zz-dangling").isSymLink());
    // Three entries, two copied: the last value stays below 1.
    const QList<double> expected{0.125, 0.5, 0.5 + 1.0 / 6, 0.5 + 2.0 / 6};
    // The second half of the range is shared among the top entries, here Quorvi, ReadMe.txt and
    // zz-dangling, so each is worth 0.5 / 3 = 1/6. Two copies lead from 0.5 to about 0.667 and
    // 0.833, and the skipped link adds nothing. The sizes are asserted first because the loop
    // indexes both lists.
    ASSERT_EQ(outcome.progress.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(outcome.progress[i], expected[i]);
}

// Unlike the dangling link above, these entries are not skipped: a single one fails the whole
// extraction. The climbing link lies in Quorvi/share, so two steps up reach the top of the image
// and the other two leave it. The pipe and the device come from pseudo entries, so their lay adds
// nothing.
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
        const QString download = download_ + QString::number(n);
        // The download path above has to be built first, since n++ moves on to the next case once
        // this call has taken the same number.
        ASSERT_FALSE(caseImage(n++, c.lay, c.pseudo).isEmpty());

        const Outcome outcome = extract(download + "/Quorvi.sqfs");
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, "Quorvi");
        EXPECT_EQ(outcome.error->code, 3000);
        EXPECT_EQ(outcome.error->message, "An error occurred while extracting the archive. Please try again later.");
        EXPECT_TRUE(outcome.underlying);
        // The link would lead to a folder that exists, so exists() would notice if it had been
        // copied.
        EXPECT_FALSE(QFileInfo::exists(download + "/etc"));
    }
}

TEST_F(UnarchiverTest, ADamagedImageGives3000WithoutACause) {
    ASSERT_TRUE(makeInstallation(source_ + "/Quorvi", "new"));
    const QString image = download_ + "/Quorvi.sqfs";
    ASSERT_TRUE(makeImage(source_, image));
    QByteArray bytes = readFile(image);
    // The same number of bytes is put back, so only the start of the image changes and not its
    // length.
    bytes.replace(0, 64, QByteArray(64, '\x5a'));  // no superblock any more
    ASSERT_TRUE(writeFile(image, bytes));

    const Outcome outcome = extract(image);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, 3000);
    EXPECT_FALSE(outcome.underlying);
    // Both values come even though the image cannot be opened, so 0.5 does not mean that copying
    // has begun.
    EXPECT_EQ(outcome.progress, (QList<double>{0.125, 0.5}));
    EXPECT_EQ(QDir(download_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"Quorvi.sqfs"});
}

TEST_F(UnarchiverTest, AnEntryThatCannotBeCopiedStopsTheExtraction) {
    ASSERT_TRUE(makeInstallation(source_ + "/Quorvi", "new"));
    const QString image = download_ + "/Quorvi.sqfs";
    ASSERT_TRUE(makeImage(source_, image));
    // A plain file has the name of the image's top folder. It must be neither overwritten nor
    // taken away when the failed extraction cleans up after itself.
    ASSERT_TRUE(writeFile(download_ + "/Quorvi", "in the way"));

    const Outcome outcome = extract(image);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, 3000);
    ASSERT_TRUE(outcome.underlying);
    EXPECT_EQ(outcome.underlying->code, EEXIST);
    EXPECT_EQ(readFile(download_ + "/Quorvi"), "in the way");
}

// A validly made image of which a part cannot be read, or which does not fit: the extraction
// fails and leaves nothing of the image in the download folder.
TEST_F(UnarchiverTest, AnyPartThatCannotBeReadOrDoesNotFitFailsTheWholeExtraction) {
    struct Case {
        const char* name;
        std::function<void(FaultyFileOperations&)> fault;
        // The errno value expected in the underlying error. The outer error is 3000 for every
        // case.
        int cause;
    } cases[] = {
        {"the top cannot be listed",
         [](FaultyFileOperations& ops) {
             // Only the last part of the path is compared, so the fault strikes the folder the
             // image is mounted on and not the folders below it.
             ops.listingFails = [](const QString& f) { return QFileInfo(f).fileName().startsWith("quorvi-image-"); };
         },
         EIO},
        {"a folder deep inside cannot be listed",
         [](FaultyFileOperations& ops) { ops.listingFails = [](const QString& f) { return f.endsWith("/Quorvi/share"); }; },
         EIO},
        // Quorvi/ is copied whole before ReadMe.txt fails: it is taken away again.
        {"a file after a copied folder cannot be read",
         [](FaultyFileOperations& ops) { ops.readFails = [](const QString& f) { return f.endsWith("/ReadMe.txt"); }; },
         EIO},
        {"a file inside a folder cannot be read",
         [](FaultyFileOperations& ops) { ops.readFails = [](const QString& f) { return f.endsWith("/share/version.txt"); }; },
         EIO},
        // A small image that unpacks to more than the disk holds.
        {"more than the free space", [](FaultyFileOperations& ops) { ops.free = 8192; }, ENOSPC},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString download = download_ + QString::number(n);
        ASSERT_FALSE(caseImage(n++, [](const QString& s) { return writeFile(s + "/ReadMe.txt", "read me"); }).isEmpty());
        // Each case starts from fresh operations, so the fault of one case does not carry over to
        // the next.
        auto ops = std::make_shared<FaultyFileOperations>();
        c.fault(*ops);

        const Outcome outcome = extract(download + "/Quorvi.sqfs", QString(), ops);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, "Quorvi");
        EXPECT_EQ(outcome.error->code, 3000);
        ASSERT_TRUE(outcome.underlying);
        EXPECT_EQ(outcome.underlying->code, c.cause) << describe(outcome.underlying).toStdString();
        // Hidden entries are listed too, so a partial copy under a dotted name would also show.
        EXPECT_EQ(QDir(download).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{"Quorvi.sqfs"});
    }
    // The same image with room enough and nothing failing goes through.
    auto roomy = std::make_shared<FaultyFileOperations>();
    // 1 << 20 is 1,048,576 bytes, against the 8192 that were too few above.
    roomy->free = 1 << 20;
    // Case 0 can be used again because its failed run left only the image in the folder, so
    // nothing stands in the way of the copies.
    const Outcome outcome = extract(download_ + "0/Quorvi.sqfs", QString(), roomy);
    EXPECT_FALSE(outcome.error) << describe(outcome.underlying).toStdString();
    EXPECT_EQ(readFile(download_ + "0/ReadMe.txt"), "read me");
    EXPECT_EQ(readFile(download_ + "0/Quorvi/share/version.txt"), "new\n");
}

TEST_F(UnarchiverTest, APasswordCannotOpenASquashfsImage) {
    ASSERT_TRUE(makeInstallation(source_ + "/Quorvi", "new"));
    const QString image = download_ + "/Quorvi.sqfs";
    ASSERT_TRUE(makeImage(source_, image));
    // SquashFS has no encryption of its own. A password given for such an image must fail the
    // extraction rather than be ignored.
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
    // Starts out holding an error, so the check at the end passes only if the completion really
    // delivered an empty one.
    OptionalError result = Error{};
    // extract() hands over a progress handler every time, so this test drives the unarchiver
    // itself, passing nullptr in the handler's place.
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
