#pragma once

#include <QDateTime>
#include <QString>
#include <functional>

// Support archives of the log folder: naming, clean-up of earlier ones, and the export behind
// the main menu's Log item.
class LogArchive {
public:
    LogArchive() = delete;

    // "<bundle name without spaces>MacClientLog"
    static QString clientArchivePrefix(const QString& bundleName);
    // "<prefix>-<yyyy-MM-dd-HH-mm-ss>.zip" of the given time, in local time.
    static QString clientArchiveName(const QDateTime& time, const QString& bundleName);

    // Removes the folder's client archives (and, with isDeleteServerLog, the receiver's
    // "serverlog" archives) that end in ".zip"; other files stay. Not recursive.
    static void deleteZipFilesInLogDirectory(const QString& folder, bool isDeleteServerLog,
                                             const QString& bundleName);

    // Opens the folder for the user, zips it into a new client archive inside it on a worker
    // thread, and reports the result on the console on the main thread, then to done.
    using FolderOpener = std::function<void(const QString& folder)>;
    static void createZipLog(const QString& folder, const FolderOpener& openFolder,
                             std::function<void(bool ok, const QString& archivePath)> done = {});

    // The Log item: earlier client archives go (the receiver's stay), then a new one is made;
    // done hears how it ended.
    static void getLogsItemClickAction(const FolderOpener& openFolder = defaultFolderOpener(),
                                       std::function<void(bool ok, const QString& archivePath)> done = {});

    // Shows the folder in the desktop's file manager.
    static FolderOpener defaultFolderOpener();
};
