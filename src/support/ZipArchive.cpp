#include "support/ZipArchive.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <zip.h>

namespace ZipArchive {
namespace {

void setError(QString* error, const QString& text) {
    if (error) *error = text;
}

}  // namespace

bool createZipFileAtPath(const QString& archivePath, const QString& folder, QString* error) {
    const QFileInfo folderInfo(folder);
    if (!folderInfo.isDir() || !folderInfo.isReadable()) {
        setError(error, QString("cannot read folder %1").arg(folder));
        return false;
    }
    const QDir root(folderInfo.canonicalFilePath());
    const QString archiveAbsolute = QFileInfo(archivePath).absoluteFilePath();
    // The same file seen through the folder's real path, for the self-check below.
    const QFileInfo archiveInfo(archiveAbsolute);
    const QString archiveCanonical =
        QFileInfo(archiveInfo.absolutePath()).canonicalFilePath() + QLatin1Char('/') + archiveInfo.fileName();

    // libzip writes a temporary file beside the archive and renames it on close, so the
    // archive path itself is never listed as a member while we collect them.
    int errorCode = 0;
    zip_t* za = zip_open(QFile::encodeName(archiveAbsolute).constData(), ZIP_CREATE | ZIP_TRUNCATE, &errorCode);
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, errorCode);
        setError(error, QString("cannot create %1: %2").arg(archiveAbsolute, zip_error_strerror(&ze)));
        zip_error_fini(&ze);
        return false;
    }

    bool ok = true;
    QDirIterator it(root.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (ok && it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink()) continue;  // QDirIterator does not descend into linked folders either
        if (info.absoluteFilePath() == archiveCanonical) continue;
        const QByteArray name = root.relativeFilePath(info.absoluteFilePath()).toUtf8();
        if (info.isDir()) {
            if (zip_dir_add(za, name.constData(), ZIP_FL_ENC_UTF_8) < 0) ok = false;
            continue;
        }
        if (!info.isFile()) continue;  // sockets, pipes, devices
        const zip_int64_t length = info.size();
        zip_source_t* src =
            zip_source_file(za, QFile::encodeName(info.absoluteFilePath()).constData(), 0, length > 0 ? length : 0);
        if (!src) {
            ok = false;
            break;
        }
        if (zip_file_add(za, name.constData(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(src);
            ok = false;
        }
    }
    if (!ok) {
        setError(error, QString("cannot add to %1: %2").arg(archiveAbsolute, zip_strerror(za)));
        zip_discard(za);
        QFile::remove(archiveAbsolute);
        return false;
    }
    // An archive with no members is not written by libzip; an empty folder still gives a file.
    const bool empty = zip_get_num_entries(za, 0) == 0;
    if (zip_close(za) < 0) {
        setError(error, QString("cannot write %1: %2").arg(archiveAbsolute, zip_strerror(za)));
        zip_discard(za);
        return false;
    }
    if (empty) {
        // The 22-byte end-of-central-directory record of an archive with no members.
        static const char kEmptyZip[22] = {'P', 'K', 5, 6};
        QFile f(archiveAbsolute);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(kEmptyZip, sizeof kEmptyZip) != 22) {
            setError(error, QString("cannot write %1").arg(archiveAbsolute));
            return false;
        }
    }
    return true;
}

}  // namespace ZipArchive
