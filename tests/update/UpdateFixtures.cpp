/*
 * Builds real inputs for the update tests by writing files, running mksquashfs and openssl as
 * child processes, and asking the kernel for flags and mounts. Failure comes back as false or an
 * empty result, so a test can stop at the step that failed. A signature needs a SigningKey that
 * makeSigningKey has filled in. FaultyFileOperations stands in for the system's calls and passes
 * on to its base class whatever a test has not set to fail.
 */
#include "UpdateFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "peers/LoopbackHttpsServer.h"

namespace updatetest {

bool writeFile(const QString& path, const QByteArray& content, int mode) {
    if (!QDir().mkpath(QFileInfo(path).path())) return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) return false;
    file.close();
    // The mode passed to open is cut by the process's umask; chmod is not, so 0755 here means
    // exactly 0755.
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// A file that can't be opened and an empty file both give an empty array.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool makeInstallation(const QString& folder, const QByteArray& version) {
    return writeFile(folder + "/bin/quorvi", "#!/bin/sh\necho " + version + " > \"$QUORVI_TEST_MARKER\"\n", 0755) &&
           writeFile(folder + "/share/version.txt", version + "\n");
}

bool makeImage(const QString& source, const QString& image, const QStringList& pseudo) {
    // Without -noappend, mksquashfs would add to an image already at that path instead of
    // replacing it.
    QStringList arguments{source, image, "-noappend", "-quiet", "-no-progress", "-no-xattrs"};
    for (const QString& p : pseudo) arguments << "-p" << p;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("mksquashfs", arguments);
    return process.waitForStarted(10000) && process.waitForFinished(60000) &&
           process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool makeSigningKey(const QString& folder, SigningKey& key) {
    key.privateKeyPath = folder + "/signing.key";
    const QString publicPath = folder + "/signing.pub";
    if (!runOpenssl({"genpkey", "-algorithm", "ed25519", "-out", key.privateKeyPath}) ||
        !runOpenssl({"pkey", "-in", key.privateKeyPath, "-pubout", "-out", publicPath}))
        return false;
    key.publicKeyPem = QString::fromLatin1(readFile(publicPath));
    return !key.publicKeyPem.isEmpty();
}

QByteArray sign(const SigningKey& key, const QString& file) {
    const QString out = file + ".signature";
    // Ed25519 signs the message itself, not a digest made beforehand, hence -rawin. The signature
    // passes through a file beside the input, removed once read.
    if (!runOpenssl({"pkeyutl", "-sign", "-rawin", "-inkey", key.privateKeyPath, "-in", file, "-out", out})) return {};
    const QByteArray signature = readFile(out);
    QFile::remove(out);
    return signature;
}

bool setImmutable(const QString& folder, bool immutable) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // The flags are read first and one bit is changed, so the folder's other flags survive the
        // write.
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

QStringList mountsMentioning(const QString& text) {
    QStringList found;
    for (const QByteArray& line : readFile("/proc/mounts").split('\n'))
        if (QString::fromLocal8Bit(line).contains(text)) found << QString::fromLocal8Bit(line);
    return found;
}

bool FaultyFileOperations::listFolder(const QString& folder, QStringList& names, Error* error) {
    if (listingFails(folder)) {
        if (error) *error = Error{QString::fromLatin1(kPosixErrorDomain), EIO, folder + ": Input/output error"};
        return false;
    }
    return FileOperations::listFolder(folder, names, error);
}

ssize_t FaultyFileOperations::read(int fd, void* buffer, size_t size) {
    // read gets only a descriptor, while the predicate wants a path; the /proc link of the
    // descriptor gives it.
    const QString path = QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(fd)).symLinkTarget();
    if (readFails(path)) {
        errno = EIO;
        return -1;
    }
    return FileOperations::read(fd, buffer, size);
}

qint64 FaultyFileOperations::freeBytes(const QString& folder) {
    // Zero counts as a set value, so a test can play a full disk.
    return free >= 0 ? free : FileOperations::freeBytes(folder);
}

}  // namespace updatetest
