#pragma once

// Extraction of the update package. The package is a read-only squashfs image: it is attached
// with squashfuse at a fresh private folder, everything at its top is copied into the folder that
// holds the image, and it is detached again. The work runs on a worker thread; outcome and
// progress reach the caller on the main thread.

#include <QString>
#include <functional>
#include <memory>

#include "platform/Error.h"

class FileOperations;

// The extraction error's text (domain "Quorvi", code 3000).
inline constexpr const char* kExtractionFailedText =
    "An error occurred while extracting the archive. Please try again later.";

class QVUnarchiverProtocol {
public:
    // error is null on success; underlying is the failure that caused it, when there was one.
    using CompletionBlock = std::function<void(const OptionalError& error, const OptionalError& underlying)>;
    using ProgressBlock = std::function<void(double fraction)>;

    virtual ~QVUnarchiverProtocol() = default;
    // Starts the extraction and returns at once; completion is called exactly once.
    virtual void unarchiveWithCompletionBlock(CompletionBlock completion, ProgressBlock progress) = 0;
    virtual QString description() const = 0;
};

class QVUnarchiver {
public:
    // An extractor for the archive, or null when no kind handles it. The host bundle path is
    // not used.
    static std::shared_ptr<QVUnarchiverProtocol> unarchiverForPath(const QString& path, const QString& hostBundlePath,
                                                                   const QString& decryptionPassword = QString());
};

// Holds the caller's handlers and delivers to them on the main thread.
class UnarchiverNotifier {
public:
    UnarchiverNotifier(QVUnarchiverProtocol::CompletionBlock completion, QVUnarchiverProtocol::ProgressBlock progress);

    void notifySuccess();
    // Reports the extraction error, with the given error as its cause when there is one.
    void notifyFailureWithError(const OptionalError& underlying);
    // Dropped when there is no progress handler.
    void notifyProgress(double fraction);

private:
    QVUnarchiverProtocol::CompletionBlock completionBlock_;
    QVUnarchiverProtocol::ProgressBlock progressBlock_;
};

class QVDiskImageUnarchiver : public QVUnarchiverProtocol, public std::enable_shared_from_this<QVDiskImageUnarchiver> {
public:
    // The image's file name extension (compared exactly).
    static constexpr const char* kImageExtension = "sqfs";

    static bool canUnarchivePath(const QString& path);
    static bool unsafeIfArchiveIsNotValidated() { return false; }

    // decryptionPassword: squashfs images are never encrypted, so a password fails the extraction.
    QVDiskImageUnarchiver(const QString& archivePath, const QString& decryptionPassword = QString());

    void unarchiveWithCompletionBlock(CompletionBlock completion, ProgressBlock progress) override;
    QString description() const override;

    // The extraction itself, on the calling thread.
    void extractDMGWithNotifier(UnarchiverNotifier& notifier);

    QString archivePath() const { return archivePath_; }
    QString decryptionPassword() const { return decryptionPassword_; }

    // Where the private attach folders are made (default: the runtime folder).
    void setMountParent(const QString& folder) { mountParent_ = folder; }
    // The file-system calls that list, measure and read the image (default: the system's).
    void setFileOperations(std::shared_ptr<FileOperations> ops) { ops_ = std::move(ops); }

private:
    bool detach(const QString& mountPoint);
    // Copies the top of the attached image into the archive's folder: every entry is examined
    // and measured before the first is copied. False with the cause in failure.
    bool copyImage(const QString& mountPoint, UnarchiverNotifier& notifier, OptionalError& failure);

    QString archivePath_;
    QString decryptionPassword_;
    QString mountParent_;
    std::shared_ptr<FileOperations> ops_;
};
