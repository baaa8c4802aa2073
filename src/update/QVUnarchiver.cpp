#include "update/QVUnarchiver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThreadPool>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "support/Log.h"
#include "update/QVBasicUpdateDriver.h"
#include "update/QVFileManager.h"

namespace {

// squashfuse returns once the image is attached (or refused); fusermount once it is detached.
constexpr int kToolTimeoutMs = 60000;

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

ToolResult runTool(const QString& program, const QStringList& arguments) {
    ToolResult result;
    if (program.isEmpty()) return result;
    QProcess process;
    process.setWorkingDirectory(QStringLiteral("/"));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(kToolTimeoutMs)) return result;
    result.started = true;
    process.closeWriteChannel();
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

// The top of the image in name order; errno-style error when it cannot be read.
bool listFolder(const QString& folder, QStringList& names, OptionalError& error) {
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) {
        const int code = errno;
        error = Error{QString::fromLatin1(kPosixErrorDomain), code,
                      QStringLiteral("%1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(code)))};
        return false;
    }
    while (dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name != QLatin1String(".") && name != QLatin1String("..")) names.append(name);
    }
    ::closedir(dir);
    names.sort();
    return true;
}

}  // namespace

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

bool QVDiskImageUnarchiver::canUnarchivePath(const QString& path) {
    return QFileInfo(path).suffix() == QLatin1String(kImageExtension);
}

QVDiskImageUnarchiver::QVDiskImageUnarchiver(const QString& archivePath, const QString& decryptionPassword)
    : archivePath_(archivePath), decryptionPassword_(decryptionPassword), mountParent_(Paths::runtimeDir()) {}

QString QVDiskImageUnarchiver::description() const {
    return QStringLiteral("QVDiskImageUnarchiver <%1>").arg(archivePath_);
}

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
    bool failed = false;
    QStringList names;
    if (!listFolder(mountPoint, names, failure)) {
        failed = true;
    } else {
        const QString targetFolder = QFileInfo(archivePath_).absolutePath();
        const qint64 total = names.size();
        qint64 copied = 0;
        for (const QString& name : names) {
            const QString source = mountPoint + QLatin1Char('/') + name;
            const QString target = targetFolder + QLatin1Char('/') + name;
            // Links are judged before anything follows them.
            struct stat st {};
            if (::lstat(QFile::encodeName(source).constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
                QByteArray raw(4096, '\0');
                const ssize_t n = ::readlink(QFile::encodeName(source).constData(), raw.data(), size_t(raw.size()));
                if (n <= 0 || n >= raw.size() ||
                    !linkStaysInside(source, QFile::decodeName(raw.left(n)), mountPoint)) {
                    failure = Error{QString::fromLatin1(kPosixErrorDomain), EPERM,
                                    QStringLiteral("%1: link leads outside the image").arg(name)};
                    failed = true;
                    break;
                }
            }
            if (::access(QFile::encodeName(source).constData(), R_OK) != 0) {
                QVLogWarn("update image {}: {} is not readable, skipped", archivePath_, name);
                continue;
            }
            ++copied;
            notifier.notifyProgress(0.5 + double(copied) / double(2 * total));
            Error copyError;
            if (!copyTree(source, target, &copyError, mountPoint)) {
                QVLogError("update image {}: copying {} failed: {}", archivePath_, name, describe(copyError));
                failure = copyError;
                failed = true;
                break;
            }
        }
    }
    // Detached before the outcome is reported, so a caller never sees the image still attached.
    if (!detach(mountPoint)) QVLogError("update image {}: could not detach {}", archivePath_, mountPoint);
    if (failed)
        notifier.notifyFailureWithError(failure);
    else
        notifier.notifySuccess();
}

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
