#pragma once

// The updater's file operations, with checks and error texts precise enough to tell a person
// what went wrong. Operations refused for lack of rights would need an authorisation tool;
// the application has none, so they end in error 4001.

#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <sys/types.h>

#include "platform/Error.h"

inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";

// The extended attribute that marks a downloaded item as not yet trusted. Linux lets an
// unprivileged program set only "user." attributes, so the mark lives there.
inline constexpr const char* kDefaultQuarantineAttribute = "user.quarantine";

// Longest path the operations accept, in bytes.
inline constexpr int kMaxFileSystemPathBytes = 1024;

class QVFileManager {
public:
    static std::unique_ptr<QVFileManager> defaultManager();

    QVFileManager();
    QVFileManager(const QVFileManager&) = delete;
    QVFileManager& operator=(const QVFileManager&) = delete;

    // Copies the item (a folder with everything in it; links are copied as links) to exactly
    // the destination path. Refuses a missing source, a missing destination folder and a taken
    // destination, in that order.
    bool copyItemAtURL(const QUrl& source, const QUrl& destination, OptionalError* error = nullptr);

    // Removes the quarantine attribute from root and, when it is a folder, from everything
    // below it. True when no removal failed; the first failure is passed out.
    bool releaseItemFromQuarantineAtRootURL(const QUrl& root, OptionalError* error = nullptr);

    // The attribute the walk clears; only "user." names are taken.
    QString quarantineAttribute() const { return quarantineAttribute_; }
    bool setQuarantineAttribute(const QString& name);

    // The fallback for operations refused for lack of rights: the command word and its paths
    // for an authorisation tool. The application has none, so this fails with 4001.
    bool authorizeAndExecuteCommand(const QString& command, const QString& sourcePath, const QString& destinationPath,
                                    OptionalError* error);

    // Whether something is at the path (a final link is not followed); isDirectory tells a folder.
    static bool itemExistsAtPath(const QString& path, bool* isDirectory = nullptr);

private:
    bool removeQuarantineWithAuthorization(const QString& rootPath, OptionalError* error);

    QString quarantineAttribute_ = QString::fromLatin1(kDefaultQuarantineAttribute);
};

// The file-system calls through which the copy learns what is there: a folder that cannot be
// listed or a file that cannot be read must fail it, never pass as empty. Tests replace them to
// fail the way a damaged image on FUSE does (EIO).
class FileOperations {
public:
    virtual ~FileOperations() = default;
    // The folder's names without "." and "..", in name order. False, with errno in error, when
    // the folder cannot be opened or read to its end.
    virtual bool listFolder(const QString& folder, QStringList& names, Error* error);
    // read(2) on an open descriptor.
    virtual ssize_t read(int fd, void* buffer, size_t size);
    // Bytes an unprivileged writer can still put below folder; -1 when that cannot be told.
    virtual qint64 freeBytes(const QString& folder);

    // The calls as the system makes them.
    static FileOperations& system();
};

// Copies a file, a link or a folder tree from source to destination (which must not exist),
// keeping permission bits and copying links as links. When confineLinksTo is set, every link
// met must point (relatively) to a place inside that folder, and only regular files, folders
// and such links are copied: anything else fails the copy. A folder that cannot be listed or a
// file that cannot be read fails it. The error carries errno.
bool copyTree(const QString& source, const QString& destination, Error* error,
              const QString& confineLinksTo = QString(), FileOperations* ops = nullptr);

// The room copying the tree at path takes: file sizes rounded up to whole 4 KiB blocks, and a
// block for each folder and link. False, with errno in error, when something in it cannot be
// examined or listed.
bool measureTree(const QString& path, qint64& bytes, Error* error, FileOperations* ops = nullptr);

// Whether target, the text of a link found at linkPath, names a place inside root (lexically:
// absolute targets and ".." that climb out of root are refused). linkPath lies inside root.
bool linkStaysInside(const QString& linkPath, const QString& target, const QString& root);

// Removes path with everything in it, only when it lies strictly inside root (never root itself
// or anything outside it, whatever links lie on the way). A link at path is removed, not followed.
// A missing path succeeds.
bool removeTreeStrictlyInside(const QString& path, const QString& root, OptionalError* error = nullptr);
