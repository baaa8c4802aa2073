#pragma once

// Small helpers of the update tests: installations, images made with mksquashfs, signing keys.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

#include "update/QVFileManager.h"

namespace updatetest {

// Writes a file (and its folders); mode as chmod takes it.
bool writeFile(const QString& path, const QByteArray& content, int mode = 0644);
QByteArray readFile(const QString& path);

// A folder laid out like an installation: <folder>/bin/quorvi, a shell script that writes
// version into the file named by $QUORVI_TEST_MARKER.
bool makeInstallation(const QString& folder, const QByteArray& version);

// mksquashfs of source into image; pseudo holds extra definitions ("name type mode uid gid ...").
bool makeImage(const QString& source, const QString& image, const QStringList& pseudo = {});

// An Ed25519 key pair in folder; the public key as PEM text.
struct SigningKey {
    QString privateKeyPath;
    QString publicKeyPem;
};
bool makeSigningKey(const QString& folder, SigningKey& key);
// The detached Ed25519 signature (64 bytes) of file, made by the openssl tool.
QByteArray sign(const SigningKey& key, const QString& file);

// Sets or clears the immutable flag of a folder: nothing, not even root, may then add to it or
// remove from it. False when the file system or the caller's rights do not allow it.
bool setImmutable(const QString& folder, bool immutable);

// Lines of /proc/mounts that mention text.
QStringList mountsMentioning(const QString& text);

// The system's file-system calls, except that listing a folder or reading a file for which the
// predicate says so fails with EIO (as a damaged image on FUSE answers), and that free space can
// be set.
class FaultyFileOperations : public FileOperations {
public:
    std::function<bool(const QString& folder)> listingFails = [](const QString&) { return false; };
    std::function<bool(const QString& file)> readFails = [](const QString&) { return false; };
    qint64 free = -1;  // -1: the system's answer

    bool listFolder(const QString& folder, QStringList& names, Error* error) override;
    ssize_t read(int fd, void* buffer, size_t size) override;
    qint64 freeBytes(const QString& folder) override;
};

}  // namespace updatetest
