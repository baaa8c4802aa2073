/*
 * Builds real folders in temporary places, packs them with ZipArchive::createZipFileAtPath and
 * reads the result back through the zipcheck helpers, so the archive is not judged by the code
 * that wrote it. Successful runs are checked by entry names and, in the first test, by content as
 * well. The failing runs must return false and also fill in the error text.
 */
#include "support/ZipArchive.h"
#include "support/ZipCheck.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Makes the parent folders first, so a nested path can be written in one call. A failed open ends
// this helper only; the test carries on with the failure recorded.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

TEST(ZipArchive, ZipsTheFolderRecursivelyWithoutItselfOrLinks) {
    QTemporaryDir tmp, outside;
    const QString folder = tmp.path() + "/Logs";
    writeFile(folder + "/Quorvi-2025-12-01-10-00-00.log", "first log\n");
    writeFile(folder + "/sub/nested.txt", QByteArray(100000, 'x'));
    QDir().mkpath(folder + "/empty");
    writeFile(outside.path() + "/secret.txt", "not for the archive");
    ASSERT_TRUE(QFile::link(outside.path() + "/secret.txt", folder + "/link-to-file.txt"));
    ASSERT_TRUE(QFile::link(outside.path(), folder + "/link-to-folder"));

    const QString archive = folder + "/QuorviMacClientLog-2025-12-01-10-00-01.zip";
    QString error;
    ASSERT_TRUE(ZipArchive::createZipFileAtPath(archive, folder, &error)) << error.toStdString();

    bool ok = false;
    const QStringList names = zipcheck::pythonNames(archive, &ok);
    ASSERT_TRUE(ok);
    // Folders are entries of their own with a trailing slash, which is how the empty one survives.
    // Neither the links nor the archive, which lies inside the folder it packs, may appear.
    EXPECT_EQ(names, QStringList({"Quorvi-2025-12-01-10-00-00.log", "empty/", "sub/", "sub/nested.txt"}));
    EXPECT_EQ(zipcheck::pythonRead(archive, "sub/nested.txt"), QByteArray(100000, 'x'));
    EXPECT_TRUE(zipcheck::unzipTestPasses(archive));
}

TEST(ZipArchive, SecondArchiveOverTheFirstDoesNotHoldItself) {
    QTemporaryDir tmp;
    writeFile(tmp.path() + "/a.log", "a");
    const QString archive = tmp.path() + "/out.zip";
    ASSERT_TRUE(ZipArchive::createZipFileAtPath(archive, tmp.path()));
    // Reached through a path with "..", the archive is still recognised as itself.
    const QString roundabout = tmp.path() + "/../" + QFileInfo(tmp.path()).fileName() + "/out.zip";
    ASSERT_TRUE(ZipArchive::createZipFileAtPath(roundabout, tmp.path()));
    bool ok = false;
    // Reading through the plain path shows that the second run replaced the first archive: a.log
    // appears once and out.zip not at all.
    EXPECT_EQ(zipcheck::pythonNames(archive, &ok), QStringList({"a.log"}));
    EXPECT_TRUE(ok);
}

TEST(ZipArchive, EmptyFolderGivesAValidEmptyArchive) {
    QTemporaryDir tmp, out;
    const QString archive = out.path() + "/empty.zip";
    ASSERT_TRUE(ZipArchive::createZipFileAtPath(archive, tmp.path()));
    bool ok = false;
    EXPECT_TRUE(zipcheck::pythonNames(archive, &ok).isEmpty());
    EXPECT_TRUE(ok);
}

TEST(ZipArchive, Failures) {
    QTemporaryDir tmp;
    writeFile(tmp.path() + "/a.log", "a");
    QString error;
    EXPECT_FALSE(ZipArchive::createZipFileAtPath(tmp.path() + "/x.zip", tmp.path() + "/missing", &error));
    EXPECT_FALSE(error.isEmpty());
    // Cleared so that the next check cannot pass on the first failure's message.
    error.clear();
    // The archive's missing parent folders are not created; the call fails instead.
    EXPECT_FALSE(ZipArchive::createZipFileAtPath(tmp.path() + "/no/such/folder/x.zip", tmp.path(), &error));
    EXPECT_FALSE(error.isEmpty());
}

}  // namespace
