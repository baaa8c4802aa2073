/*
 * Names, removes and writes the zip archives kept inside the log folder. Naming and clean-up share
 * one prefix, which is how an archive is recognised later. The menu action clears earlier client
 * archives, then starts a new one; zipping runs on a pool thread and its result returns through
 * the main thread.
 */
#include "core/LogArchive.h"

#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QThreadPool>
#include <QUrl>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

QString LogArchive::clientArchivePrefix(const QString& bundleName) {
    return QString(bundleName).remove(QLatin1Char(' ')) + QStringLiteral("MacClientLog");
}

QString LogArchive::clientArchiveName(const QDateTime& time, const QString& bundleName) {
    // Both values go in with one arg call, so a "%2" inside the bundle name is not taken for a
    // place holder.
    return QString("%1-%2.zip").arg(clientArchivePrefix(bundleName), time.toLocalTime().toString("yyyy-MM-dd-HH-mm-ss"));
}

void LogArchive::deleteZipFilesInLogDirectory(const QString& folder, bool isDeleteServerLog, const QString& bundleName) {
    const fs::path dir(QFile::encodeName(folder).toStdString());
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        QVConsole("Error reading directory: {}", QString::fromStdString(ec.message()));
        return;
    }
    // A failed increment sets ec and turns the iterator into the end one, so the loop stops and
    // the check after it reports the error.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const QString name = QFile::decodeName(it->path().filename().c_str());
        const QString prefix = clientArchivePrefix(bundleName);
        const bool named = name.contains(prefix) || (isDeleteServerLog && name.contains(QLatin1String("serverlog")));
        if (!named || !name.endsWith(QLatin1String(".zip"))) continue;
        // Kept apart from ec, so a file that cannot be removed is not mistaken for a failed
        // listing and the loop goes on.
        std::error_code removeError;
        // A folder of such a name is only removed when empty; nothing is deleted recursively.
        if (fs::remove(it->path(), removeError))
            QVConsole("Deleted: {}", name);
        else
            QVConsole("Failed to delete {}: {}", name, QString::fromStdString(removeError.message()));
    }
    if (ec) QVConsole("Error reading directory: {}", QString::fromStdString(ec.message()));
}

void LogArchive::createZipLog(const QString& folder, const FolderOpener& openFolder,
                              std::function<void(bool, const QString&)> done) {
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(Clock::current().epochMs());
    const QString archivePath = QDir(folder).filePath(clientArchiveName(now, BundleInfo::bundleName()));
    if (openFolder) openFolder(folder);
    // The worker may run after this call has returned, so it holds its own copies of both paths
    // and of done.
    QThreadPool::globalInstance()->start([folder, archivePath, done = std::move(done)] {
        const bool ok = QuorviGlobal::zipFolderAtPath(folder, archivePath);
        dispatchMain([ok, archivePath, done] {
            if (ok)
                QVConsole("Main Folder successfully zipped!");
            else
                QVConsole("Main Failed to zip the folder.");
            if (done) done(ok, archivePath);
        });
    });
}

void LogArchive::getLogsItemClickAction(const FolderOpener& openFolder,
                                        std::function<void(bool, const QString&)> done) {
    const QString folder = Paths::logsDir();
    Paths::ensureDir(folder);
    // Goes before the new archive is written, because the new name carries the same client prefix.
    QuorviGlobal::deleteZipFilesInLogDirectory(folder, false);
    createZipLog(folder, openFolder, std::move(done));
}

LogArchive::FolderOpener LogArchive::defaultFolderOpener() {
    return [](const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
}
