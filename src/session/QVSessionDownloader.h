#pragma once

#include "platform/Clock.h"
#include "platform/Error.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QFile;
class HttpFetch;

// One download of one URL into one file, resumable: while the transfer runs the bytes go to a
// partial file beside the target (named after the URL), so a complete file appears under the
// target name only when it is whole, and a file the user chose to replace stays as it was until
// then. A download that ends unfinished leaves what it wrote at the target path when that name is
// free, else beside it; a record says where it is and what the server said of the file (its
// validator and total length, and the part's size and time). A later download of the same URL
// into the same path continues from the part's length with a conditional range request, only
// while the part is the very file that was left (one name, the size and time noted), and takes
// only the rest of that very file (known by the validator the record holds): any other part goes
// and any other answer starts the file again from its first byte. Every request asks for the
// bytes themselves, not an encoded body. A download is complete only when its answer reached the
// end it named.
// The total length of each URL is kept in a small cache file (see lengthCachePath).
// Main thread: the transfer (HttpFetch) and the callbacks run on it.
class QVSessionDownloader : public QObject {
    Q_OBJECT
public:
    using BeginBlock = std::function<void(quint64 totalLength)>;
    using ProgressBlock = std::function<void(quint64 chunkLength, quint64 oneSecondLength, quint64 downloadedLength)>;
    using CompletionBlock = std::function<void(const OptionalError& error)>;

    // Its errors: the domain says what the code is, so that no code of one kind stands for
    // another's. The downloader's own codes are in kErrorDomain, the server's HTTP status in
    // kStatusDomain, an errno value in kPosixErrorDomain and the transfer's (HttpFetch::Code) in
    // kTransferDomain.
    static constexpr const char* kErrorDomain = "QVSessionDownloader";
    static constexpr const char* kStatusDomain = "QVSessionDownloader.HTTPStatus";
    static constexpr const char* kTransferDomain = "QVSessionDownloader.Transfer";
    // A download stopped by cancel().
    static constexpr qint64 kCancelledCode = -999;
    // Not an http or https URL.
    static constexpr qint64 kUnsupportedUrlCode = -1000;
    // The transfer ended without an answer, or short of the range the answer named.
    static constexpr qint64 kNoAnswerCode = -1001;
    static constexpr qint64 kEndedShortCode = -1002;
    // The partial file took fewer bytes than it was given.
    static constexpr qint64 kWriteFailedCode = -1003;
    // The answer is encoded, though the bytes themselves were asked for.
    static constexpr qint64 kEncodedCode = -1004;
    // The answer's part is not the rest of the file asked for, or not the range it names.
    static constexpr qint64 kWrongPartCode = -1005;
    // Free space a download never takes: it stops (and what it wrote goes) before that.
    static constexpr qint64 kFreeSpaceReserve = 256LL * 1024 * 1024;
    // A download that brings fewer than kStallBytes in kStallWindowMs has stalled: it stops, and
    // what it wrote stays for the next try.
    static constexpr qint64 kStallWindowMs = 30000;
    static constexpr quint64 kStallBytes = 4096;

    static std::unique_ptr<QVSessionDownloader> downloadWithURLString(const QString& urlString, const QString& contentPath,
                                                                      BeginBlock begin, ProgressBlock progress,
                                                                      CompletionBlock completion);
    QVSessionDownloader(const QString& urlString, const QString& contentPath, BeginBlock begin, ProgressBlock progress,
                        CompletionBlock completion, QObject* parent = nullptr);
    ~QVSessionDownloader() override;

    // Starts (or resumes after suspend) the transfer.
    void start();
    void suspend();
    void cancel();

    // The user chose to replace a file of that name: it is replaced, by an answer that said where
    // it ends (a length or a chunked body). Otherwise, or after an answer that ended only with
    // its connection, a file that exists there when the download completes keeps its name and
    // the download takes "name (n).ext".
    void setReplaceExisting(bool replace) { replaceExisting_ = replace; }
    // Where the completed file went (the target, or its numbered variant).
    QString finalPath() const { return finalPath_; }
    // The partial file of this URL and target while the transfer runs.
    QString partialPath() const;
    // The record of this URL's unfinished copy for this target: where it is and what file it is.
    QString resumeRecordPath() const;

    QString urlString() const { return urlString_; }
    QString contentPath() const { return contentPath_; }
    quint64 contentLength() const { return contentLength_; }
    quint64 downloadedLength() const { return downloadedLength_; }

    // The length cache file of a URL: the MD5 of its text, in the user's cache folder.
    static QString lengthCachePath(const QString& urlString);
    // A free name beside path: "name (1).ext", "name (2).ext", ... (path itself when free).
    static QString numberedVariant(const QString& path);
    // For tests: the free space of a folder (the file system's unless set).
    static void setFreeSpaceProbeForTesting(std::function<qint64(const QString& folder)> probe);

private:
    // What the server said of the file a kept part belongs to.
    struct FileIdentity {
        QByteArray etag;  // strong only: a weak one cannot make a range conditional
        QByteArray lastModified;
        quint64 total = 0;
        bool canResume() const { return (!etag.isEmpty() || !lastModified.isEmpty()) && total > 0; }
    };

    void createTask(qint64 offset);
    // The answer does not continue the kept part: the file is asked for again from its start.
    void restartFromZero();
    void dropTask();
    void responseArrived();
    void readChunks();
    void finished();
    void finish(const OptionalError& error);
    void abortLater();
    // Stops the transfer with error; discard: what it wrote goes once the file is closed.
    void stopWith(const Error& error, bool discard);
    // What an unfinished download wrote stays for the next try: at the target path when that name
    // is free, else beside it; the record says where and what file it is.
    void leavePartialAtTarget();
    // Finds this URL's unfinished copy (taken back from the target when it was left there) and
    // what file it belongs to.
    void takeBackPartialFromTarget();
    void writeResumeRecord(const QString& partAt);
    void checkStall();
    bool roomFor(quint64 bytes);
    quint64 cachedLength(quint64 announced);

    QString urlString_;
    QString contentPath_;
    BeginBlock begin_;
    ProgressBlock progress_;
    CompletionBlock completion_;
    QPointer<HttpFetch> task_;
    std::unique_ptr<QFile> stream_;
    quint64 contentLength_ = 0;
    quint64 downloadedLength_ = 0;
    FileIdentity kept_;
    // Where the file ends when the answer under way arrives whole, when the answer says it.
    std::optional<quint64> expectedEnd_;
    // The answer says where its body ends (a length or a chunked body): one cut short shows.
    bool endChecked_ = false;
    quint64 tempOneSecondDownloadLength_ = 0;
    quint64 oneSecondDownloadLength_ = 0;
    qint64 lastTimeInterval_ = 0;
    qint64 requestedOffset_ = 0;
    bool responded_ = false;
    bool restarted_ = false;
    bool replaceExisting_ = false;
    bool suspended_ = false;
    bool done_ = false;
    bool started_ = false;
    OptionalError failure_;
    bool discardPartial_ = false;
    std::unique_ptr<Timer> stallTimer_;
    quint64 windowStartLength_ = 0;
    quint64 uncheckedBytes_ = 0;
    QString finalPath_;
};
