/*
 * Exercises the file operations behind an update on real temporary folders: copying, releasing
 * from quarantine, removing trees and judging links. QVFileManager's methods are called through
 * URLs and report Cocoa-style errors, while the free functions copyTree, removeTreeStrictlyInside,
 * linkStaysInside and measureTree take plain paths. Much of the checking concerns staying inside a
 * root, so the tests plant links that lead out and confirm that the files beyond them are
 * untouched. Where the file system cannot provide a needed condition, a test skips itself.
 */
#include "update/QVFileManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/xattr.h>
#include <unistd.h>

#include "UpdateFixtures.h"

using updatetest::readFile;
using updatetest::writeFile;

namespace {

QUrl fileUrl(const QString& path) { return QUrl::fromLocalFile(path); }

bool hasAttribute(const QString& path, const char* name) {
    // A null buffer of size 0 asks only for the value's length, so an empty attribute counts as
    // present too. The "l" form looks at a link itself, not at its target.
    return ::lgetxattr(QFile::encodeName(path).constData(), name, nullptr, 0) >= 0;
}

bool setAttribute(const QString& path, const char* name) {
    // 12 is the length of the text without its terminating zero.
    return ::lsetxattr(QFile::encodeName(path).constData(), name, "0081;0;test;", 12, 0) == 0;
}

}  // namespace

TEST(QVFileManagerTest, CopyRefusesInTheOrderOfItsChecks) {
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath("tool"), "tool"));
    ASSERT_TRUE(writeFile(dir.filePath("taken"), "keep me"));
    // The first row lacks both the source and the destination's folder, and reports the source,
    // which fixes the order of the checks. In the third row the parent exists but is a file, which
    // counts as a missing folder.
    struct Case {
        QString source, destination;
        qint64 code;
        QString message;
    } cases[] = {
        {dir.filePath("missing"), dir.filePath("nofolder/x"), 4, "Source file to copy (missing) does not exist."},
        {dir.filePath("tool"), dir.filePath("nofolder/x"), 4,
         "Destination parent directory to copy into (nofolder) does not exist."},
        {dir.filePath("tool"), dir.filePath("tool/x"), 4,
         "Destination parent directory to copy into (tool) does not exist."},
        {dir.filePath("tool"), dir.filePath("taken"), 516, "Destination file to copy to (taken) already exists."},
    };
    auto files = QVFileManager::defaultManager();
    for (const Case& c : cases) {
        OptionalError error;
        EXPECT_FALSE(files->copyItemAtURL(fileUrl(c.source), fileUrl(c.destination), &error)) << c.message.toStdString();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "NSCocoaErrorDomain");
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(error->message, c.message);
    }
    // The refused copy must leave the file already there as it was.
    EXPECT_EQ(readFile(dir.filePath("taken")), "keep me");
}

TEST(QVFileManagerTest, CopiesAFolderWithModesAndLinks) {
    QTemporaryDir dir;
    const QString source = dir.filePath("Tool");
    ASSERT_TRUE(writeFile(source + "/bin/run", "#!/bin/sh\n", 0755));
    ASSERT_TRUE(writeFile(source + "/share/data", "data", 0640));
    // The link is relative, so its meaning depends on where it lies; the last check below relies
    // on this.
    ASSERT_TRUE(QFile::link("../bin/run", source + "/share/run-link"));
    const QString copy = dir.filePath("cache/Tool copy");
    ASSERT_TRUE(QDir().mkpath(dir.filePath("cache")));

    OptionalError error;
    ASSERT_TRUE(QVFileManager::defaultManager()->copyItemAtURL(fileUrl(source), fileUrl(copy), &error)) << describe(error).toStdString();
    EXPECT_EQ(readFile(copy + "/share/data"), "data");
    EXPECT_TRUE(QFileInfo(copy + "/bin/run").isExecutable());
    // The source has mode 0640. A copy made with default rights would commonly be readable by
    // others, so the missing bit shows that the mode was carried over.
    EXPECT_EQ(QFileInfo(copy + "/share/data").permissions() & QFile::ReadOther, 0);
    EXPECT_TRUE(QFileInfo(copy + "/share/run-link").isSymLink());
    // symLinkTarget gives an absolute path. It must lie in the copy; a link rewritten to point at
    // the source would fail here.
    EXPECT_EQ(QFile::symLinkTarget(copy + "/share/run-link"), QFileInfo(copy + "/bin/run").absoluteFilePath());
}

// A copy refused for lack of rights needs an authorisation tool, which the application has not.
TEST(QVFileManagerTest, CopyRefusedForLackOfRightsEndsIn4001) {
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath("tool"), "tool"));
    const QString locked = dir.filePath("locked");
    ASSERT_TRUE(QDir().mkpath(locked));
    // An immutable folder refuses new entries even to root.
    if (!updatetest::setImmutable(locked, true)) GTEST_SKIP() << "no way to refuse a write here";
    OptionalError error;
    EXPECT_FALSE(QVFileManager::defaultManager()->copyItemAtURL(fileUrl(dir.filePath("tool")), fileUrl(locked + "/tool"), &error));
    // Lifted before the assertions, because one that ends the test early would leave a folder that
    // the temporary directory cannot remove.
    updatetest::setImmutable(locked, false);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "Quorvi");
    EXPECT_EQ(error->code, 4001);
    EXPECT_EQ(error->message, "Unable to grant authorization to perform action because it is explicitly turned off");
}

TEST(QVFileManagerTest, ReleasesTheQuarantineOfAFolderAndEverythingInIt) {
    QTemporaryDir dir;
    const QString bundle = dir.filePath("Tool");
    ASSERT_TRUE(writeFile(bundle + "/bin/run", "x", 0755));
    ASSERT_TRUE(writeFile(bundle + "/share/deep/data", "y"));
    ASSERT_TRUE(writeFile(bundle + "/plain", "z"));
    // "plain" and the folder "share" are left unmarked on purpose: an item without the attribute
    // must neither cause an error nor stop the descent to "share/deep".
    const QStringList marked{bundle, bundle + "/bin/run", bundle + "/share/deep", bundle + "/share/deep/data"};
    for (const QString& p : marked)
        if (!setAttribute(p, kDefaultQuarantineAttribute)) GTEST_SKIP() << "this file system keeps no user attributes";

    auto files = QVFileManager::defaultManager();
    OptionalError error;
    EXPECT_TRUE(files->releaseItemFromQuarantineAtRootURL(fileUrl(bundle), &error)) << describe(error).toStdString();
    for (const QString& p : marked) EXPECT_FALSE(hasAttribute(p, kDefaultQuarantineAttribute)) << p.toStdString();
    // Nothing marked any more: succeeds without changes.
    EXPECT_TRUE(files->releaseItemFromQuarantineAtRootURL(fileUrl(bundle), &error));
}

TEST(QVFileManagerTest, TheQuarantineAttributeIsConfigurableWithinTheUserNamespace) {
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath("f"), "x"));
    if (!setAttribute(dir.filePath("f"), "user.test.mark") || !setAttribute(dir.filePath("f"), kDefaultQuarantineAttribute))
        GTEST_SKIP() << "this file system keeps no user attributes";
    QVFileManager files;
    // Both names are refused: one lies outside the "user." namespace, the other has nothing after
    // the prefix.
    EXPECT_FALSE(files.setQuarantineAttribute("security.selinux"));
    EXPECT_FALSE(files.setQuarantineAttribute("user."));
    ASSERT_TRUE(files.setQuarantineAttribute("user.test.mark"));
    EXPECT_TRUE(files.releaseItemFromQuarantineAtRootURL(fileUrl(dir.filePath("f"))));
    EXPECT_FALSE(hasAttribute(dir.filePath("f"), "user.test.mark"));
    // Just the configured attribute is removed; the default one is now like any other and stays.
    EXPECT_TRUE(hasAttribute(dir.filePath("f"), kDefaultQuarantineAttribute));
}

TEST(QVFileManagerTest, ReleasingTheQuarantineOfAMissingRootFails) {
    QTemporaryDir dir;
    OptionalError error;
    // Success with nothing to remove requires that the root exists; a missing one is an error.
    EXPECT_FALSE(QVFileManager::defaultManager()->releaseItemFromQuarantineAtRootURL(fileUrl(dir.filePath("Gone.app")), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "NSCocoaErrorDomain");
    EXPECT_EQ(error->code, 4);
    EXPECT_EQ(error->message, "Failed to remove quarantine because Gone.app does not exist.");
}

TEST(QVFileManagerTest, RecursiveRemovalOnlyStrictlyInsideTheRoot) {
    QTemporaryDir dir;
    const QString root = dir.filePath("root");
    const QString outside = dir.filePath("outside");
    ASSERT_TRUE(writeFile(outside + "/precious", "keep"));
    ASSERT_TRUE(writeFile(root + "/child/file", "x"));
    // A path that goes through this link looks as if it were below root but ends in outside, so
    // comparing the text of paths is not enough.
    ASSERT_TRUE(QFile::link(outside, root + "/link-out"));
    ASSERT_TRUE(writeFile(root + "/sibling", "keep"));

    // Refused: the root itself, places outside it, and a path through a link that leads out.
    for (const QString& refused : {root, root + "/.", root + "/..", outside, root + "/../outside", root + "/link-out/precious", QString("/")}) {
        OptionalError error;
        EXPECT_FALSE(removeTreeStrictlyInside(refused, root, &error)) << refused.toStdString();
        EXPECT_TRUE(error);
    }
    EXPECT_EQ(readFile(outside + "/precious"), "keep");
    EXPECT_TRUE(QFileInfo::exists(root));

    // A link inside is removed itself; what it points to stays.
    EXPECT_TRUE(removeTreeStrictlyInside(root + "/link-out", root));
    // isSymLink asks about the link itself, whereas exists would follow it to its target.
    EXPECT_FALSE(QFileInfo(root + "/link-out").isSymLink());
    EXPECT_EQ(readFile(outside + "/precious"), "keep");

    EXPECT_TRUE(removeTreeStrictlyInside(root + "/child", root));
    EXPECT_FALSE(QFileInfo::exists(root + "/child"));
    // Removing something that is not there counts as success, so a removal can be repeated.
    EXPECT_TRUE(removeTreeStrictlyInside(root + "/never-there", root));
    EXPECT_EQ(readFile(root + "/sibling"), "keep");
}

TEST(QVFileManagerTest, LinksMustStayInsideTheRoot) {
    QTemporaryDir dir;
    const QString root = dir.filePath("image");
    ASSERT_TRUE(writeFile(root + "/app/bin/run", "x"));
    // A link to the root itself, which lets a target climb out even though its text seems to stay
    // inside.
    ASSERT_TRUE(QFile::link(".", root + "/here"));
    // Targets are followed step by step from the link's folder. For "app/x", "bin/../../app" goes
    // to app/bin, app, the root and app again, so it stays inside; "../../.." leaves at the second
    // step. "here/../etc" shortened as text would be "etc", but on disk its ".." starts from the
    // root. An empty target is refused.
    struct Case {
        QString link, target;
        bool inside;
    } cases[] = {
        {root + "/top", "app/bin/run", true},
        {root + "/app/lib/run", "../bin/run", true},
        {root + "/app/x", "bin/../../app", true},
        {root + "/top", "/etc", false},
        {root + "/top", "/etc/passwd", false},
        {root + "/top", "../outside", false},
        {root + "/app/x", "../../..", false},
        {root + "/top", "", false},
        // "here" leads back to the top, so its ".." climbs out of the image.
        {root + "/top", "here/../etc", false},
        {root + "/top", "here/app", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(linkStaysInside(c.link, c.target, root), c.inside) << c.link.toStdString() << " -> " << c.target.toStdString();
}

TEST(QVFileManagerTest, ConfinedCopyRefusesLinksOutAndSpecialFiles) {
    QTemporaryDir dir;
    const QString root = dir.filePath("image");
    ASSERT_TRUE(writeFile(root + "/app/bin/run", "x"));
    ASSERT_TRUE(QFile::link("/etc", root + "/app/etc"));
    Error error;
    // The last argument is the boundary for links. It is the whole image and not just the copied
    // "app" folder.
    EXPECT_FALSE(copyTree(root + "/app", dir.filePath("out"), &error, root));
    EXPECT_EQ(error.code, EPERM);
    EXPECT_TRUE(error.message.contains("outside")) << error.message.toStdString();

    // With the link gone, the pipe is the only thing left to refuse.
    ASSERT_TRUE(QFile::remove(root + "/app/etc"));
    // Opening a pipe for reading can block until a writer comes, so it has to be recognised by its
    // type before it is opened.
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + "/app/pipe").constData(), 0644), 0);
    EXPECT_FALSE(copyTree(root + "/app", dir.filePath("out2"), &error, root));
    EXPECT_TRUE(error.message.contains("only files, folders and links")) << error.message.toStdString();
}

// A folder that cannot be listed or a file that cannot be read fails the copy (the relaunch tool
// installs with it), where an empty folder or a short file would otherwise be taken as the truth.
TEST(QVFileManagerTest, CopyFailsOnAFolderItCannotListOrAFileItCannotRead) {
    QTemporaryDir dir;
    const QString root = dir.filePath("app");
    ASSERT_TRUE(writeFile(root + "/bin/run", "x"));
    ASSERT_TRUE(writeFile(root + "/share/data/big", QByteArray(5000, 'b')));
    struct Case {
        const char* name;
        // Installs a single fault in the file operations, which then fail for the one path it
        // names.
        std::function<void(updatetest::FaultyFileOperations&)> fault;
    } cases[] = {
        {"listing", [](auto& ops) { ops.listingFails = [](const QString& f) { return f.endsWith("/share/data"); }; }},
        {"reading", [](auto& ops) { ops.readFails = [](const QString& f) { return f.endsWith("/share/data/big"); }; }},
    };
    // Gives each case a fresh destination, out0 and then out1, so leftovers of one failed copy
    // cannot affect the next.
    int n = 0;
    for (const Case& c : cases) {
        updatetest::FaultyFileOperations ops;
        c.fault(ops);
        Error error;
        EXPECT_FALSE(copyTree(root, dir.filePath("out%1").arg(n++), &error, QString(), &ops)) << c.name;
        EXPECT_EQ(error.code, EIO) << c.name;
        qint64 bytes = 0;
        // Measuring lists folders but reads no content, so it fails with the listing fault and
        // succeeds with the reading one.
        EXPECT_EQ(measureTree(root, bytes, &error, &ops), std::string(c.name) != "listing") << c.name;
    }
    // Four folders, a small file and one of two blocks; a link is a block of its own.
    ASSERT_TRUE(QFile::link("bin/run", root + "/run"));
    qint64 bytes = 0;
    Error error;
    ASSERT_TRUE(measureTree(root, bytes, &error));
    // The folders are the root, bin, share and share/data. The 1-byte file takes one block, the
    // 5000-byte file two and the link one: eight blocks of 4096, or 32768 bytes.
    EXPECT_EQ(bytes, (4 + 1 + 2 + 1) * 4096);
    // Without a fault the same tree copies in full, so the failures above came from the faults.
    EXPECT_TRUE(copyTree(root, dir.filePath("whole"), &error)) << describe(error).toStdString();
    EXPECT_EQ(readFile(dir.filePath("whole/share/data/big")).size(), 5000);
}
