/*
 * Copies, measures and removes file trees for the updater, and clears the quarantine mark from
 * downloaded items. The copying and measuring walks list folders and read files through a
 * FileOperations object, so those calls can be replaced, while the other system calls are made
 * directly. Low-level failures travel up as errno in an Error. The QVFileManager methods add the
 * domain and text a caller sees, and pass refused access on to authorizeAndExecuteCommand, which
 * always fails. A copy that stops halfway is not undone here: the caller removes what is left, for
 * which removeTreeStrictlyInside is available.
 */
#include "update/QVFileManager.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "update/QVBasicUpdateDriver.h"

namespace {

void setError(OptionalError* out, const QString& domain, qint64 code, const QString& message) {
    if (out) *out = Error{domain, code, message};
}

QString nameOf(const QString& path) { return QFileInfo(path).fileName(); }

QByteArray fsPath(const QString& path) { return QFile::encodeName(path); }

bool fitsPathLimit(const QString& path) { return !path.isEmpty() && fsPath(path).size() <= kMaxFileSystemPathBytes; }

// The code is a parameter because building the text may itself change errno.
Error posixError(int code, const QString& what) {
    return Error{QString::fromLatin1(kPosixErrorDomain), code,
                 QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(code)))};
}

bool lackOfRights(int code) { return code == EACCES || code == EPERM; }

// Copies through a 64 KiB buffer into a file that must not exist yet. On failure both descriptors
// are closed, but a partly written destination stays for the caller to remove. A read error fails
// the copy and is never taken for the end of the file.
bool copyFile(const QByteArray& from, const QByteArray& to, mode_t mode, Error* error, FileOperations& ops) {
    const int in = ::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        if (error) *error = posixError(errno, QFile::decodeName(from));
        return false;
    }
    // O_EXCL turns an existing destination into EEXIST instead of overwriting it. The mask keeps
    // the permission bits and drops set-user-ID, set-group-ID and sticky: 04755 becomes 0755.
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
    if (out < 0) {
        if (error) *error = posixError(errno, QFile::decodeName(to));
        ::close(in);
        return false;
    }
    char buffer[64 * 1024];
    bool ok = true;
    for (;;) {
        const ssize_t n = ops.read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = posixError(errno, QFile::decodeName(from));
            ok = false;
            break;
        }
        // write may take fewer bytes than offered: with n = 65536 and a first write of 40000, the
        // next call offers the remaining 25536.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                if (error) *error = posixError(errno, QFile::decodeName(to));
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    // The umask may have narrowed the mode given to open().
    if (ok && ::fchmod(out, mode & 0777) != 0) {
        if (error) *error = posixError(errno, QFile::decodeName(to));
        ok = false;
    }
    // Some file systems report a failed write only at close, so its result counts too. Testing ok
    // keeps an earlier error from being replaced.
    if (::close(out) != 0 && ok) {
        if (error) *error = posixError(errno, QFile::decodeName(to));
        ok = false;
    }
    ::close(in);
    return ok;
}

// Copies one item and calls itself for the children of a folder. confine is empty or an already
// cleaned root, and it is passed down unchanged so that a link is judged against the whole tree,
// not against its own folder. The first failure ends the walk.
bool copyTreeAt(const QString& source, const QString& destination, Error* error, const QString& confine, int depth,
                FileOperations& ops) {
    // The starting item has depth 0, so items down to depth 256 are accepted; the limit bounds the
    // recursion.
    if (depth > 256) {
        if (error) *error = posixError(ELOOP, source);
        return false;
    }
    const QByteArray from = fsPath(source);
    const QByteArray to = fsPath(destination);
    struct stat st {};
    if (::lstat(from.constData(), &st) != 0) {
        if (error) *error = posixError(errno, source);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        QByteArray target(4096, '\0');
        const ssize_t n = ::readlink(from.constData(), target.data(), size_t(target.size()));
        // readlink cuts a long target off silently, so a count equal to the buffer size may mean a
        // shortened one and is refused.
        if (n < 0 || n >= target.size()) {
            if (error) *error = posixError(n < 0 ? errno : ENAMETOOLONG, source);
            return false;
        }
        target.truncate(n);
        if (!confine.isEmpty() && !linkStaysInside(source, QFile::decodeName(target), confine)) {
            if (error)
                *error = Error{QString::fromLatin1(kPosixErrorDomain), EPERM,
                               QStringLiteral("%1: link to %2 leads outside the image").arg(source, QFile::decodeName(target))};
            return false;
        }
        if (::symlink(target.constData(), to.constData()) != 0) {
            if (error) *error = posixError(errno, destination);
            return false;
        }
        return true;
    }
    if (S_ISREG(st.st_mode)) return copyFile(from, to, st.st_mode, error, ops);
    if (!S_ISDIR(st.st_mode)) {
        if (error)
            *error = Error{QString::fromLatin1(kPosixErrorDomain), EPERM,
                           QStringLiteral("%1: only files, folders and links are copied").arg(source)};
        return false;
    }
    QStringList names;
    // Listing comes before mkdir so that an unreadable folder fails without leaving an empty one
    // at the destination.
    if (!ops.listFolder(source, names, error)) return false;
    // Made with 0700 whatever the source has, because a read-only folder such as 0555 could not be
    // filled. The real bits are set once the children are in place. An existing destination fails
    // here with EEXIST, so trees are never merged.
    if (::mkdir(to.constData(), 0700) != 0) {
        if (error) *error = posixError(errno, destination);
        return false;
    }
    for (const QString& name : names) {
        if (!copyTreeAt(source + QLatin1Char('/') + name, destination + QLatin1Char('/') + name, error, confine,
                        depth + 1, ops))
            return false;
    }
    if (::chmod(to.constData(), st.st_mode & 0777) != 0) {
        if (error) *error = posixError(errno, destination);
        return false;
    }
    return true;
}

constexpr qint64 kBlockBytes = 4096;

// Adds to bytes instead of setting it, so a caller can sum several trees and has to start from
// zero. After a failure bytes holds a partial sum.
bool measureTreeAt(const QString& path, qint64& bytes, Error* error, int depth, FileOperations& ops) {
    if (depth > 256) {
        if (error) *error = posixError(ELOOP, path);
        return false;
    }
    struct stat st {};
    if (::lstat(fsPath(path).constData(), &st) != 0) {
        if (error) *error = posixError(errno, path);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        const qint64 size = S_ISREG(st.st_mode) ? qint64(st.st_size) : 0;
        // Rounds up to whole blocks, with at least one: 5000 bytes give (5000 + 4095) / 4096 = 2
        // blocks, so 8192, while an empty file or a link counts as 4096.
        bytes += std::max<qint64>(kBlockBytes, (size + kBlockBytes - 1) / kBlockBytes * kBlockBytes);
        return true;
    }
    bytes += kBlockBytes;
    QStringList names;
    if (!ops.listFolder(path, names, error)) return false;
    for (const QString& name : names) {
        if (!measureTreeAt(path + QLatin1Char('/') + name, bytes, error, depth + 1, ops)) return false;
    }
    return true;
}

}  // namespace

// Collects into a local list and hands it over only at the end, so names is unchanged on failure.
// Sorting makes the order independent of the file system.
bool FileOperations::listFolder(const QString& folder, QStringList& names, Error* error) {
    DIR* dir = ::opendir(fsPath(folder).constData());
    if (!dir) {
        if (error) *error = posixError(errno, folder);
        return false;
    }
    QStringList found;
    for (;;) {
        // readdir gives null both at the end and on a failure; only errno tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const QString name = QFile::decodeName(entry->d_name);
        if (name != QLatin1String(".") && name != QLatin1String("..")) found.append(name);
    }
    // Saved before closedir, which may change errno. Zero means the loop stopped at the real end
    // of the folder.
    const int code = errno;
    ::closedir(dir);
    if (code != 0) {
        if (error) *error = posixError(code, folder);
        return false;
    }
    found.sort();
    names = found;
    return true;
}

ssize_t FileOperations::read(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }

// f_bavail leaves out blocks reserved for the superuser and counts in units of f_frsize: 1000
// blocks of 4096 bytes give 4096000.
qint64 FileOperations::freeBytes(const QString& folder) {
    struct statvfs vfs {};
    if (::statvfs(fsPath(folder).constData(), &vfs) != 0) return -1;
    return qint64(vfs.f_bavail) * qint64(vfs.f_frsize);
}

FileOperations& FileOperations::system() {
    static FileOperations ops;
    return ops;
}

// Walks the target part by part, with where as the current folder below root and pending as the
// parts still to take. For root /m and a link at /m/app/lib/x, where starts as app, lib: the
// target ../../doc pops both and ends at doc, while ../../../doc meets a third ".." with where
// empty and is refused. Parts that do not exist are taken as plain names.
bool linkStaysInside(const QString& linkPath, const QString& target, const QString& root) {
    if (target.isEmpty() || target.startsWith(QLatin1Char('/'))) return false;
    const QString cleanRoot = QDir::cleanPath(root);
    const QString linkDir = QFileInfo(QDir::cleanPath(linkPath)).path();
    if (linkDir != cleanRoot && !linkDir.startsWith(cleanRoot + QLatin1Char('/'))) return false;
    // Resolve inside root, following the links met on the way (each must stay inside as well),
    // so that a ".." after a link counts from where the link really leads.
    QStringList where = linkDir.mid(cleanRoot.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QStringList pending = target.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    int linksFollowed = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String(".")) continue;
        if (part == QLatin1String("..")) {
            if (where.isEmpty()) return false;
            where.removeLast();
            continue;
        }
        const QString here = cleanRoot + QLatin1Char('/') + (where + QStringList{part}).join(QLatin1Char('/'));
        const QFileInfo info(here);
        if (info.isSymLink()) {
            // Links that lead back to each other would refill pending forever; the count ends that
            // with a refusal.
            if (++linksFollowed > 40) return false;
            const QByteArray path = fsPath(here);
            QByteArray next(4096, '\0');
            const ssize_t n = ::readlink(path.constData(), next.data(), size_t(next.size()));
            if (n <= 0 || n >= next.size() || next.startsWith('/')) return false;
            next.truncate(n);
            // The link's own parts go in front of what is left, and where stays at the folder
            // holding the link. If a is a link to d/e, then a/../b becomes d, e, .., b and ends at
            // d/b, not at b.
            pending = QFile::decodeName(next).split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
            continue;
        }
        where.append(part);
    }
    return true;
}

bool copyTree(const QString& source, const QString& destination, Error* error, const QString& confineLinksTo,
              FileOperations* ops) {
    return copyTreeAt(source, destination, error, confineLinksTo.isEmpty() ? QString() : QDir::cleanPath(confineLinksTo),
                      0, ops ? *ops : FileOperations::system());
}

bool measureTree(const QString& path, qint64& bytes, Error* error, FileOperations* ops) {
    return measureTreeAt(path, bytes, error, 0, ops ? *ops : FileOperations::system());
}

// Resolves the parent to its real place and tests that against the real root, then appends the
// last part unresolved. This is how a link at path is itself removed, while links above it are
// judged by where they lead.
bool removeTreeStrictlyInside(const QString& path, const QString& root, OptionalError* error) {
    const QString clean = QDir::cleanPath(path);
    const QString name = QFileInfo(clean).fileName();
    struct stat st {};
    if (path.isEmpty() || root.isEmpty() || name.isEmpty() || name == QLatin1String("..") || name == QLatin1String(".")) {
        setError(error, QString::fromLatin1(kPosixErrorDomain), EINVAL, QStringLiteral("Refused to remove %1").arg(path));
        return false;
    }
    if (::lstat(fsPath(clean).constData(), &st) != 0 && errno == ENOENT) return true;
    // Compare real places: a link among the parents must not lead the removal elsewhere.
    const QString realRoot = QFileInfo(root).canonicalFilePath();
    const QString realParent = QFileInfo(QFileInfo(clean).path()).canonicalFilePath();
    // Testing the parent rather than the path is what excludes root itself. With root /c, the path
    // /c/a/.. cleans to /c, whose parent / fails the test, while /c/a has the parent /c and
    // passes. A root of / already ends in a slash and gets no second one.
    if (realRoot.isEmpty() || realParent.isEmpty() ||
        (realParent != realRoot && !realParent.startsWith(realRoot == QLatin1String("/") ? realRoot : realRoot + QLatin1Char('/')))) {
        setError(error, QString::fromLatin1(kPosixErrorDomain), EPERM,
                 QStringLiteral("Refused to remove %1: not inside %2").arg(path, root));
        return false;
    }
    const QString target = realParent + QLatin1Char('/') + name;
    const QByteArray targetBytes = fsPath(target);
    if (::lstat(targetBytes.constData(), &st) != 0) {
        if (errno == ENOENT) return true;
        setError(error, QString::fromLatin1(kPosixErrorDomain), errno, QStringLiteral("Failed to remove %1").arg(path));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(targetBytes.constData()) == 0) return true;
        setError(error, QString::fromLatin1(kPosixErrorDomain), errno, QStringLiteral("Failed to remove %1").arg(path));
        return false;
    }
    // removeRecursively removes links to folders without entering them.
    if (QDir(target).removeRecursively()) return true;
    // removeRecursively tells only success or failure, so EIO is reported as a general cause. Part
    // of the tree may already be gone.
    setError(error, QString::fromLatin1(kPosixErrorDomain), EIO, QStringLiteral("Failed to remove %1").arg(path));
    return false;
}

std::unique_ptr<QVFileManager> QVFileManager::defaultManager() { return std::make_unique<QVFileManager>(); }

QVFileManager::QVFileManager() = default;

// The length test refuses the bare prefix, which is 5 characters long and names no attribute. A
// refused name leaves the current one in force.
bool QVFileManager::setQuarantineAttribute(const QString& name) {
    if (!name.startsWith(QLatin1String("user.")) || name.size() <= 5) return false;
    quarantineAttribute_ = name;
    return true;
}

// Because lstat looks at the link itself, a link to nothing counts as present and a link to a
// folder gives isDirectory false. isDirectory is not written when the result is false.
bool QVFileManager::itemExistsAtPath(const QString& path, bool* isDirectory) {
    struct stat st {};
    if (path.isEmpty() || ::lstat(fsPath(path).constData(), &st) != 0) return false;
    if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

// Makes its checks first, then copies, and turns to authorisation only when the copy failed with
// EACCES or EPERM. In the Cocoa domain 4 reports a missing item, 516 a taken destination and 258 a
// path over the length limit; other copy failures keep their errno as the code in the OSStatus
// domain.
bool QVFileManager::copyItemAtURL(const QUrl& source, const QUrl& destination, OptionalError* error) {
    const QString cocoa = QString::fromLatin1(kCocoaErrorDomain);
    const QString from = source.isLocalFile() ? QDir::cleanPath(source.toLocalFile()) : QString();
    const QString to = destination.isLocalFile() ? QDir::cleanPath(destination.toLocalFile()) : QString();
    const QString parent = QFileInfo(to).path();
    if (from.isEmpty() || !itemExistsAtPath(from)) {
        setError(error, cocoa, 4, QStringLiteral("Source file to copy (%1) does not exist.").arg(nameOf(from)));
        return false;
    }
    bool parentIsFolder = false;
    if (to.isEmpty() || !itemExistsAtPath(parent, &parentIsFolder) || !parentIsFolder) {
        setError(error, cocoa, 4,
                 QStringLiteral("Destination parent directory to copy into (%1) does not exist.").arg(nameOf(parent)));
        return false;
    }
    if (itemExistsAtPath(to)) {
        setError(error, cocoa, 516, QStringLiteral("Destination file to copy to (%1) already exists.").arg(nameOf(to)));
        return false;
    }
    for (const QString& p : {from, parent}) {
        if (!fitsPathLimit(p)) {
            setError(error, cocoa, 258, QStringLiteral("URL of the file (%1) cannot be represented as a file path").arg(p));
            return false;
        }
    }
    Error copyError;
    if (copyTree(from, to, &copyError)) return true;
    if (!lackOfRights(int(copyError.code))) {
        setError(error, QString::fromLatin1(kOSStatusErrorDomain), copyError.code,
                 QStringLiteral("Failed to copy file (%1)").arg(nameOf(from)));
        return false;
    }
    if (!fitsPathLimit(to)) {
        setError(error, cocoa, 258,
                 QStringLiteral("Destination to copy file to (%1) cannot be represented as a valid file name.").arg(to));
        return false;
    }
    if (!fitsPathLimit(from)) {
        setError(error, cocoa, 258,
                 QStringLiteral("Source file to copy (%1) cannot be represented as a valid file name.").arg(from));
        return false;
    }
    return authorizeAndExecuteCommand(QStringLiteral("cp"), from, to, error);
}

// Gathers the items first, then clears them one by one; an item without the mark is no failure.
// EACCES ends the walk and hands the root to the fallback, whose result is returned. After other
// failures the walk goes on, so that the remaining marks are still cleared.
bool QVFileManager::releaseItemFromQuarantineAtRootURL(const QUrl& root, OptionalError* error) {
    const QString rootPath = root.isLocalFile() ? QDir::cleanPath(root.toLocalFile()) : QString();
    bool isFolder = false;
    if (rootPath.isEmpty() || !itemExistsAtPath(rootPath, &isFolder)) {
        setError(error, QString::fromLatin1(kCocoaErrorDomain), 4,
                 QStringLiteral("Failed to remove quarantine because %1 does not exist.").arg(nameOf(rootPath)));
        return false;
    }
    const QByteArray attribute = quarantineAttribute_.toUtf8();
    QStringList items{rootPath};
    if (isFolder) {
        QDirIterator it(rootPath, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);  // links to folders are listed, not entered
        while (it.hasNext()) items.append(it.next());
    }
    bool ok = true;
    for (const QString& item : items) {
        const QByteArray path = fsPath(item);
        if (path.size() > kMaxFileSystemPathBytes) {
            errno = 0;
        } else if (::lgetxattr(path.constData(), attribute.constData(), nullptr, 0) < 0) {
            continue;  // no mark (or none readable): nothing to clear
        } else if (::lremovexattr(path.constData(), attribute.constData()) == 0) {
            continue;
        }
        const int code = errno;
        if (code == EACCES) return removeQuarantineWithAuthorization(rootPath, error);
        if (ok) {
            setError(error, QString::fromLatin1(kPosixErrorDomain), code,
                     QStringLiteral("Failed to remove file quarantine on %1.").arg(nameOf(item)));
        }
        ok = false;
    }
    return ok;
}

// Checks the tool and the path length before asking for rights, so these two causes get their own
// errors instead of the general 4001.
bool QVFileManager::removeQuarantineWithAuthorization(const QString& rootPath, OptionalError* error) {
    // The Linux tool that removes extended attributes.
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/setfattr"))) {
        setError(error, QString::fromLatin1(kCocoaErrorDomain), 4, QStringLiteral("xattr utility does not exist on this system."));
        return false;
    }
    if (!fitsPathLimit(rootPath)) {
        setError(error, QString::fromLatin1(kCocoaErrorDomain), 258,
                 QStringLiteral("File to remove (%1) cannot be represented as a valid file name.").arg(rootPath));
        return false;
    }
    return authorizeAndExecuteCommand(QStringLiteral("xattr-d-apple-quarantine"), rootPath, QString(), error);
}

bool QVFileManager::authorizeAndExecuteCommand(const QString& command, const QString& sourcePath,
                                               const QString& destinationPath, OptionalError* error) {
    // The application gives its file manager no authorisation tool (the administrator helper
    // has no verbs for these operations), so every operation that needs rights ends here.
    Q_UNUSED(command);
    Q_UNUSED(sourcePath);
    Q_UNUSED(destinationPath);
    setError(error, QString::fromLatin1(kQuorviErrorDomain), QVUpdateAuthorizationUnavailable,
             QStringLiteral("Unable to grant authorization to perform action because it is explicitly turned off"));
    return false;
}
