/*
 * Unpacks an update image by mounting it with squashfuse and copying its top-level items into the
 * folder that holds the image. The work runs on a pool thread: extractDMGWithNotifier makes a
 * private mount folder, attaches the image, lets copyImage check and copy the contents, and
 * detaches it again. Progress and a single outcome go back through UnarchiverNotifier. A failure
 * carries a fixed error for display and, where one is known, the underlying cause.
 */
#include "update/QVUnarchiver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThreadPool>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "update/QVBasicUpdateDriver.h"
#include "update/QVFileManager.h"

namespace {

// squashfuse returns once the image is attached (or refused); fusermount once it is detached.
constexpr int kToolTimeoutMs = 60000;

// Earlier names win, which is how fusermount3 is preferred to fusermount. Callers need not check
// for a null result, since runTool treats an empty program as not started.
QString findTool(const QStringList& names) {
    for (const QString& name : names) {
        const QString path = QStandardPaths::findExecutable(name);
        if (!path.isEmpty()) return path;
    }
    return QString();
}

struct ToolResult {
    bool started = false;
    int exitCode = -1;
};

// A tool that is not found or cannot start leaves started false, while a timeout or a crash gives
// started true with exit code -1. Success therefore means started together with exit code 0.
ToolResult runTool(const QString& program, const QStringList& arguments) {
    ToolResult result;
    if (program.isEmpty()) return result;
    QProcess process;
    // The tool does not run in the application's current folder, so paths among the arguments have
    // to be absolute.
    process.setWorkingDirectory(QStringLiteral("/"));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(kToolTimeoutMs)) return result;
    result.started = true;
    process.closeWriteChannel();
    // A tool still running at the time limit is killed, and the second wait lets QProcess collect
    // it before process is destroyed.
    if (!process.waitForFinished(kToolTimeoutMs)) {
        process.kill();
        process.waitForFinished(kToolTimeoutMs);
        return result;
    }
    const QByteArray output = process.readAll().trimmed();
    if (!output.isEmpty()) QVLogInfo("{}: {}", QFileInfo(program).fileName(), QString::fromLocal8Bit(output));
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

Error posixFailure(int code, const QString& what) {
    return Error{QString::fromLatin1(kPosixErrorDomain), code,
                 QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(code)))};
}

}  // namespace

// Null means that no unarchiver takes this kind of file, and the caller has to check for it.
std::shared_ptr<QVUnarchiverProtocol> QVUnarchiver::unarchiverForPath(const QString& path, const QString& hostBundlePath,
                                                                      const QString& decryptionPassword) {
    Q_UNUSED(hostBundlePath);
    if (QVDiskImageUnarchiver::canUnarchivePath(path))
        return std::make_shared<QVDiskImageUnarchiver>(path, decryptionPassword);
    return nullptr;
}

UnarchiverNotifier::UnarchiverNotifier(QVUnarchiverProtocol::CompletionBlock completion,
                                       QVUnarchiverProtocol::ProgressBlock progress)
    : completionBlock_(std::move(completion)), progressBlock_(std::move(progress)) {}

void UnarchiverNotifier::notifySuccess() {
    auto completion = completionBlock_;
    if (completion) dispatchMain([completion] { completion(std::nullopt, std::nullopt); });
}

// The first error has the same code and text whatever went wrong; underlying holds the detail and
// may be empty. The block is copied into the closure because the notifier is a local of the pool
// task and may be gone when the closure runs.
void UnarchiverNotifier::notifyFailureWithError(const OptionalError& underlying) {
    auto completion = completionBlock_;
    const Error error{QString::fromLatin1(kQuorviErrorDomain), QVUpdateExtractionFailed,
                      QString::fromLatin1(kExtractionFailedText)};
    if (completion) dispatchMain([completion, error, underlying] { completion(error, underlying); });
}

void UnarchiverNotifier::notifyProgress(double fraction) {
    auto progress = progressBlock_;
    if (progress) dispatchMain([progress, fraction] { progress(fraction); });
}

// suffix takes what follows the last dot, so Quorvi-2.0.sqfs gives sqfs. The comparison is
// case-sensitive.
bool QVDiskImageUnarchiver::canUnarchivePath(const QString& path) {
    return QFileInfo(path).suffix() == QLatin1String(kImageExtension);
}

QVDiskImageUnarchiver::QVDiskImageUnarchiver(const QString& archivePath, const QString& decryptionPassword)
    : archivePath_(archivePath), decryptionPassword_(decryptionPassword), mountParent_(Paths::runtimeDir()) {}

QString QVDiskImageUnarchiver::description() const {
    return QStringLiteral("QVDiskImageUnarchiver <%1>").arg(archivePath_);
}

// self keeps the object alive until the task ends, even if the caller lets go of it.
// shared_from_this needs an existing shared_ptr owner, such as the one unarchiverForPath creates.
void QVDiskImageUnarchiver::unarchiveWithCompletionBlock(CompletionBlock completion, ProgressBlock progress) {
    auto self = shared_from_this();
    QThreadPool::globalInstance()->start([self, completion = std::move(completion), progress = std::move(progress)] {
        UnarchiverNotifier notifier(completion, progress);
        self->extractDMGWithNotifier(notifier);
    });
}

void QVDiskImageUnarchiver::extractDMGWithNotifier(UnarchiverNotifier& notifier) {
    if (!decryptionPassword_.isNull()) {
        QVLogError("update image {}: squashfs images are not encrypted, a password cannot be used", archivePath_);
        notifier.notifyFailureWithError(std::nullopt);
        return;
    }
    // A fresh private folder: mkdtemp never reuses a name that is taken.
    if (!Paths::ensureDir(mountParent_)) {
        notifier.notifyFailureWithError(std::nullopt);
        return;
    }
    // mkdtemp replaces the X characters in place, so afterwards pattern holds the real folder
    // name. The folder is open to its owner only.
    QByteArray pattern = QFile::encodeName(mountParent_ + QStringLiteral("/quorvi-image-XXXXXX"));
    if (!::mkdtemp(pattern.data())) {
        const int code = errno;
        notifier.notifyFailureWithError(Error{QString::fromLatin1(kPosixErrorDomain), code,
                                              QString::fromLocal8Bit(std::strerror(code))});
        return;
    }
    const QString mountPoint = QFile::decodeName(pattern);

    const QString squashfuse = findTool({QStringLiteral("squashfuse")});
    // Read-only; no set-user-ID programs and no device files through the image.
    const QStringList arguments{QStringLiteral("-o"), QStringLiteral("ro,nosuid,nodev"), archivePath_, mountPoint};
    // Attaching takes the first half of the progress range; copyImage spreads the second half over
    // the items.
    notifier.notifyProgress(0.125);
    const ToolResult attach = runTool(squashfuse, arguments);
    notifier.notifyProgress(0.5);
    if (!attach.started || attach.exitCode != 0) {
        QVLogError("update image {}: squashfuse {} (exit code {})", archivePath_,
                   attach.started ? QStringLiteral("failed") : QStringLiteral("could not be started"), attach.exitCode);
        ::rmdir(pattern.constData());
        notifier.notifyFailureWithError(std::nullopt);
        return;
    }

    OptionalError failure;
    // A failed copy does not return early, because the image has to be detached either way. A
    // failed detach is only logged and does not change the outcome.
    const bool failed = !copyImage(mountPoint, notifier, failure);
    // Detached before the outcome is reported, so a caller never sees the image still attached.
    if (!detach(mountPoint)) QVLogError("update image {}: could not detach {}", archivePath_, mountPoint);
    if (failed)
        notifier.notifyFailureWithError(failure);
    else
        notifier.notifySuccess();
}

// Goes over the top-level names twice: the first pass judges links, readability and size, the
// second copies. failure is set wherever false is returned.
bool QVDiskImageUnarchiver::copyImage(const QString& mountPoint, UnarchiverNotifier& notifier, OptionalError& failure) {
    FileOperations& ops = ops_ ? *ops_ : FileOperations::system();
    Error error;
    QStringList names;
    if (!ops.listFolder(mountPoint, names, &error)) {
        failure = error;
        return false;
    }
    const QString targetFolder = QFileInfo(archivePath_).absolutePath();
    // Everything is looked at before anything is copied: a part of the image that cannot be read
    // must fail the extraction, not leave a partial installation behind.
    QStringList toCopy;
    qint64 needed = 0;
    for (const QString& name : names) {
        const QString source = mountPoint + QLatin1Char('/') + name;
        const QByteArray sourcePath = QFile::encodeName(source);
        // Links are judged before anything follows them.
        struct stat st {};
        if (::lstat(sourcePath.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
            QByteArray raw(4096, '\0');
            const ssize_t n = ::readlink(sourcePath.constData(), raw.data(), size_t(raw.size()));
            if (n <= 0 || n >= raw.size() || !linkStaysInside(source, QFile::decodeName(raw.left(n)), mountPoint)) {
                failure = Error{QString::fromLatin1(kPosixErrorDomain), EPERM,
                                QStringLiteral("%1: link leads outside the image").arg(name)};
                return false;
            }
        }
        if (::access(sourcePath.constData(), R_OK) != 0) {
            const int code = errno;
            // Only what is plainly not there to read (a link to nothing, no read right) is passed
            // over; an input/output error is a damaged image.
            if (code != EACCES && code != ENOENT && code != ELOOP) {
                failure = posixFailure(code, name);
                return false;
            }
            QVLogWarn("update image {}: {} is not readable, skipped", archivePath_, name);
            continue;
        }
        // needed grows with each item, so the later comparison covers the sum of everything in
        // toCopy.
        if (!measureTree(source, needed, &error, &ops)) {
            QVLogError("update image {}: {} cannot be read: {}", archivePath_, name, describe(error));
            failure = error;
            return false;
        }
        toCopy.append(name);
    }
    const qint64 available = ops.freeBytes(targetFolder);
    // A negative value means the free space is unknown. The copy is then tried anyway, and running
    // out of room surfaces as a write error.
    if (available >= 0 && needed > available) {
        QVLogError("update image {}: unpacking needs {} bytes, {} has {} free", archivePath_, needed, targetFolder,
                   available);
        failure = Error{QString::fromLatin1(kPosixErrorDomain), ENOSPC,
                        QStringLiteral("%1: unpacking the image needs %2 bytes, %3 are free")
                            .arg(targetFolder)
                            .arg(needed)
                            .arg(available)};
        return false;
    }
    const qint64 total = names.size();
    qint64 copied = 0;
    QStringList made;
    for (const QString& name : toCopy) {
        const QString source = mountPoint + QLatin1Char('/') + name;
        const QString target = targetFolder + QLatin1Char('/') + name;
        ++copied;
        // total also counts skipped names, so with 4 names of which 3 are copied the fractions are
        // 0.625, 0.75 and 0.875. It cannot be 0 here, since the loop needs at least one name.
        notifier.notifyProgress(0.5 + double(copied) / double(2 * total));
        // Asked before the copy, because afterwards a new item could not be told from an older
        // one. An item already there makes copyTree fail, and this flag then keeps it out of the
        // removal.
        const bool wasThere = QVFileManager::itemExistsAtPath(target);
        if (!copyTree(source, target, &error, mountPoint, &ops)) {
            QVLogError("update image {}: copying {} failed: {}", archivePath_, name, describe(error));
            failure = error;
            // What this extraction put there is taken away again; what was there before stays.
            if (!wasThere) made.append(name);
            for (const QString& m : made) {
                OptionalError removeError;
                if (!removeTreeStrictlyInside(targetFolder + QLatin1Char('/') + m, targetFolder, &removeError))
                    QVLogError("update image {}: could not remove {}: {}", archivePath_, m, describe(removeError));
            }
            return false;
        }
        made.append(name);
    }
    return true;
}

// A lazy detach counts as success too. Without a fusermount tool both attempts report not started
// and the result is false. The mount folder is removed only after a successful detach, since rmdir
// cannot remove a folder in use as a mount point.
bool QVDiskImageUnarchiver::detach(const QString& mountPoint) {
    const QString fusermount = findTool({QStringLiteral("fusermount3"), QStringLiteral("fusermount")});
    ToolResult result = runTool(fusermount, {QStringLiteral("-u"), mountPoint});
    if (!result.started || result.exitCode != 0) {
        // Busy (a file still open somewhere): detach as soon as it is no longer used.
        result = runTool(fusermount, {QStringLiteral("-u"), QStringLiteral("-z"), mountPoint});
    }
    const bool detached = result.started && result.exitCode == 0;
    if (detached) ::rmdir(QFile::encodeName(mountPoint).constData());
    return detached;
}
