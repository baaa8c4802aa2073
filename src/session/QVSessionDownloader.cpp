#include "session/QVSessionDownloader.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "support/Digest.h"
#include "support/HttpFetch.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStorageInfo>
#include <QTemporaryFile>
#include <QUrl>

#include <plist/plist.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A peer that stops sending ends the download instead of holding it for ever.
constexpr int kTransferTimeoutMs = 30000;
// The longest file name the file systems take, in bytes.
constexpr qsizetype kMaxNameBytes = 255;
// Free space is looked at again after this much has been written.
constexpr quint64 kSpaceCheckBytes = 4 * 1024 * 1024;

std::function<qint64(const QString&)>& freeSpaceProbe() {
    static std::function<qint64(const QString&)> probe;
    return probe;
}

qint64 freeSpace(const QString& folder) {
    if (freeSpaceProbe()) return freeSpaceProbe()(folder);
    return QStorageInfo(folder).bytesAvailable();
}

// The downloader's own codes.
Error downloadError(qint64 code, const QString& message) {
    return Error{QString::fromLatin1(QVSessionDownloader::kErrorDomain), code, message};
}

Error systemError(int errnoValue, const QString& message) {
    return Error{QString::fromLatin1(kPosixErrorDomain), errnoValue, message};
}

// A regular file at path itself (a symbolic link there is none): its size, when it was last
// written (in ms since 1970) and how many names it has.
struct RegularFile {
    qint64 size = 0;
    qint64 modifiedMs = 0;
    quint64 links = 0;
};

std::optional<RegularFile> regularFileAt(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return RegularFile{qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000,
                       quint64(st.st_nlink)};
}

// Opens path only when it is a regular file, never through a symbolic link (the names of the
// downloader's files can be known, and a link would lead the write into any file of the user's),
// and without waiting: a FIFO there would hold the main thread in open() until a peer opened its
// other end. A file with another name is not appended to: the bytes would land in that file too.
// -1 (errno set) otherwise.
int openRegular(const QString& path, int flags) {
    const QByteArray name = QFile::encodeName(path);
    // Not even opened for a moment: that alone would let a waiting writer of a FIFO through.
    struct stat before {};
    if (::lstat(name.constData(), &before) == 0 && !S_ISREG(before.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open(name.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ((flags & O_APPEND) && st.st_nlink != 1)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// A new file of the downloader's own, made only where nothing is; with replace, a regular file or
// a link at the name goes first (the link alone: what it points to stays as it is).
int createFile(const QString& path, bool replace) {
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    const bool removable = ::lstat(name.constData(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
    if (replace && removable) ::unlink(name.constData());
    return ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
}

// Truncate makes the file anew in place of what was there, NewOnly only where nothing is.
bool openRegularFile(QFile& file, const QString& path, QIODevice::OpenMode mode) {
    int fd = -1;
    if (!(mode & QIODevice::WriteOnly)) fd = openRegular(path, O_RDONLY);
    else if (mode & (QIODevice::Truncate | QIODevice::NewOnly)) fd = createFile(path, mode & QIODevice::Truncate);
    else fd = openRegular(path, O_WRONLY | O_APPEND);
    if (fd < 0) return false;
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

// The start of a small regular file, or nullopt when there is none to read.
std::optional<QByteArray> readRegularFile(const QString& path, qint64 limit) {
    QFile f;
    if (!openRegularFile(f, path, QIODevice::ReadOnly)) return std::nullopt;
    return f.read(limit);
}

// A reader never sees half a file, and whatever was at the path (a FIFO too) is replaced.
bool writeFileAtomically(const QString& path, const QByteArray& bytes) {
    QTemporaryFile tmp(path + QStringLiteral(".XXXXXX"));
    if (!tmp.open() || tmp.write(bytes) != bytes.size() || !tmp.flush()) return false;
    if (std::rename(QFile::encodeName(tmp.fileName()).constData(), QFile::encodeName(path).constData()) != 0) return false;
    tmp.setAutoRemove(false);
    return true;
}

// "bytes <first>-<last>/<total>", the total possibly "*" (0 then).
struct ContentRange {
    quint64 first = 0;
    quint64 last = 0;
    quint64 total = 0;
};

std::optional<ContentRange> parseContentRange(const QByteArray& value) {
    const QByteArray v = value.trimmed();
    if (!v.toLower().startsWith("bytes ")) return std::nullopt;
    const QByteArray spec = v.mid(6).trimmed();
    const qsizetype dash = spec.indexOf('-');
    const qsizetype slash = spec.indexOf('/');
    if (dash <= 0 || slash <= dash + 1) return std::nullopt;
    ContentRange r;
    bool firstOk = false, lastOk = false, totalOk = true;
    r.first = spec.left(dash).toULongLong(&firstOk);
    r.last = spec.mid(dash + 1, slash - dash - 1).toULongLong(&lastOk);
    const QByteArray total = spec.mid(slash + 1);
    if (total != "*") r.total = total.toULongLong(&totalOk);
    if (!firstOk || !lastOk || !totalOk || r.last < r.first || (r.total > 0 && r.last >= r.total)) return std::nullopt;
    return r;
}

// The one entry of a length cache file, or nullopt when the file is missing or unreadable.
std::optional<quint64> readLengthCache(const QString& path, const QString& url, bool& exists) {
    // Whatever is there counts, a link to nothing too: the cache is written only where nothing is.
    struct stat st {};
    exists = ::lstat(QFile::encodeName(path).constData(), &st) == 0;
    const std::optional<QByteArray> read = exists ? readRegularFile(path, 64 * 1024) : std::nullopt;
    if (!read) return std::nullopt;
    const QByteArray& bytes = *read;
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
    if (!root) return std::nullopt;
    std::optional<quint64> out;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t item = plist_dict_get_item(root, url.toUtf8().constData());
        if (item && plist_get_node_type(item) == PLIST_UINT) {
            uint64_t v = 0;
            plist_get_uint_val(item, &v);
            out = v;
        } else if (item && plist_get_node_type(item) == PLIST_REAL) {
            double d = 0;
            plist_get_real_val(item, &d);
            if (d >= 0) out = quint64(d);
        }
    }
    plist_free(root);
    return out;
}

void writeLengthCache(const QString& path, const QString& url, quint64 length) {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, url.toUtf8().constData(), plist_new_uint(length));
    char* xml = nullptr;
    uint32_t size = 0;
    plist_to_xml(root, &xml, &size);
    plist_free(root);
    if (!xml) return;
    QFile f;
    if (openRegularFile(f, path, QIODevice::WriteOnly | QIODevice::NewOnly)) f.write(xml, size);
    std::free(xml);
}

}  // namespace

std::unique_ptr<QVSessionDownloader> QVSessionDownloader::downloadWithURLString(const QString& urlString,
                                                                                const QString& contentPath,
                                                                                BeginBlock begin, ProgressBlock progress,
                                                                                CompletionBlock completion) {
    return std::make_unique<QVSessionDownloader>(urlString, contentPath, std::move(begin), std::move(progress),
                                                 std::move(completion));
}

QVSessionDownloader::QVSessionDownloader(const QString& urlString, const QString& contentPath, BeginBlock begin,
                                         ProgressBlock progress, CompletionBlock completion, QObject* parent)
    : QObject(parent),
      urlString_(urlString),
      contentPath_(contentPath),
      begin_(std::move(begin)),
      progress_(std::move(progress)),
      completion_(std::move(completion)) {}

QVSessionDownloader::~QVSessionDownloader() {
    if (done_) return;
    done_ = true;
    if (task_) {
        task_->disconnect(this);
        task_->abort();
    }
    stream_.reset();
    leavePartialAtTarget();
}

void QVSessionDownloader::setFreeSpaceProbeForTesting(std::function<qint64(const QString&)> probe) {
    freeSpaceProbe() = std::move(probe);
}

QString QVSessionDownloader::lengthCachePath(const QString& urlString) {
    // The user's cache folder itself (the application's own folder below it is the updater's).
    const QString caches = QFileInfo(Paths::cacheDir()).path();
    return caches + QLatin1Char('/') + Hash::md5String(urlString);
}

QString QVSessionDownloader::partialPath() const {
    const QFileInfo target(contentPath_);
    const QString suffix = QLatin1Char('.') + Hash::md5String(urlString_).left(12) + QStringLiteral(".part");
    // It must fit in a file name too: a name the user typed at full length gives up its end here.
    QString name = target.fileName();
    while (!name.isEmpty() && (QLatin1Char('.') + name + suffix).toUtf8().size() > kMaxNameBytes) {
        name.chop(name.size() > 1 && name.back().isLowSurrogate() ? 2 : 1);
    }
    return target.path() + QStringLiteral("/.") + name + suffix;
}

QString QVSessionDownloader::resumeRecordPath() const {
    return Paths::cacheDir() + QStringLiteral("/unfinished/") + Hash::md5String(urlString_ + QLatin1Char('\n') + contentPath_);
}

void QVSessionDownloader::writeResumeRecord(const QString& partAt) {
    QJsonObject record{{QStringLiteral("url"), urlString_},
                       {QStringLiteral("path"), contentPath_},
                       {QStringLiteral("part"), partAt},
                       {QStringLiteral("total"), double(kept_.total)}};
    if (!kept_.etag.isEmpty()) record.insert(QStringLiteral("etag"), QString::fromLatin1(kept_.etag));
    if (!kept_.lastModified.isEmpty()) record.insert(QStringLiteral("lastModified"), QString::fromLatin1(kept_.lastModified));
    // The part is taken up again only while it is the very file left there, hidden or at the target.
    const RegularFile kept = regularFileAt(partAt).value_or(RegularFile{-1, -1, 0});
    record.insert(QStringLiteral("length"), double(kept.size));
    record.insert(QStringLiteral("modified"), double(kept.modifiedMs));
    const QString recordPath = resumeRecordPath();
    Paths::ensureDir(QFileInfo(recordPath).path());
    if (!writeFileAtomically(recordPath, QJsonDocument(record).toJson(QJsonDocument::Compact))) {
        QVLogWarn("the record of the unfinished download of {} could not be written", contentPath_);
    }
}

void QVSessionDownloader::leavePartialAtTarget() {
    if (!started_) return;
    const QString partial = partialPath();
    const std::optional<RegularFile> part = regularFileAt(partial);
    if (!part) return;
    if (part->size == 0) {
        QFile::remove(partial);
        QFile::remove(resumeRecordPath());
        return;
    }
    // A file at the target is not this URL's unfinished copy (that one was taken back at the
    // start): it stays as it is until a download completes, even one the user chose to replace.
    if (QFileInfo::exists(contentPath_)) {
        writeResumeRecord(partial);
        QVLogInfo("the unfinished download stays beside {}: that name is taken", contentPath_);
        return;
    }
    if (std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(contentPath_).constData()) != 0) {
        QVLogWarn("the unfinished download could not take its name {}: errno {}", contentPath_, errno);
        writeResumeRecord(partial);
        return;
    }
    writeResumeRecord(contentPath_);
    QVLogInfo("the unfinished download stays at {} ({} bytes)", contentPath_, QFileInfo(contentPath_).size());
}

void QVSessionDownloader::takeBackPartialFromTarget() {
    kept_ = {};
    const QString recordPath = resumeRecordPath();
    const std::optional<QByteArray> bytes = readRegularFile(recordPath, 64 * 1024);
    const QJsonObject record = bytes ? QJsonDocument::fromJson(*bytes).object() : QJsonObject();
    const bool ours = record.value(QStringLiteral("url")).toString() == urlString_ &&
                      record.value(QStringLiteral("path")).toString() == contentPath_;
    const QString partAt = ours ? record.value(QStringLiteral("part")).toString() : QString();
    // The part as the last try left it: what the record noted of it.
    const auto asLeft = [&record](const RegularFile& f) {
        return record.value(QStringLiteral("length")).toDouble(-1) == double(f.size) &&
               record.value(QStringLiteral("modified")).toDouble(-1) == double(f.modifiedMs);
    };
    const QString partial = partialPath();
    if (!partAt.isEmpty() && partAt == contentPath_ && !regularFileAt(partial)) {
        // A file changed or put there since is not the part: it stays as it is.
        const std::optional<RegularFile> target = regularFileAt(contentPath_);
        if (!target || !asLeft(*target)) {
            QVLogInfo("{} is not the unfinished download it was: the download starts again", contentPath_);
        } else if (std::rename(QFile::encodeName(contentPath_).constData(), QFile::encodeName(partial).constData()) != 0) {
            QVLogWarn("the unfinished download at {} could not be taken up: errno {}", contentPath_, errno);
        }
    }
    const std::optional<RegularFile> part = regularFileAt(partial);
    // Appended to only while it is that very file, with no other name: written since, or another
    // file's name too (a hard link), it would splice the rest of the offer into something else.
    const bool left = part && (partAt == contentPath_ || partAt == partial) && asLeft(*part) && part->links == 1;
    if (!left) {
        if (part) {
            QVLogInfo("the part beside {} is not the one the last try left: it goes, the download starts again", contentPath_);
            QFile::remove(partial);
        }
        if (bytes) QFile::remove(recordPath);
        return;
    }
    kept_.etag = record.value(QStringLiteral("etag")).toString().toLatin1();
    kept_.lastModified = record.value(QStringLiteral("lastModified")).toString().toLatin1();
    kept_.total = quint64(qMax(0.0, record.value(QStringLiteral("total")).toDouble(0)));
    // Without what the server said of the file, the part cannot be told from another file's start.
    if (!kept_.canResume()) QVLogInfo("the unfinished download of {} cannot be checked: the download starts again", contentPath_);
    writeResumeRecord(partial);
}

QString QVSessionDownloader::numberedVariant(const QString& path) {
    if (!QFileInfo::exists(path)) return path;
    const QFileInfo info(path);
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    for (int n = 1;; ++n) {
        const QString candidate = info.path() + QLatin1Char('/') + QStringLiteral("%1 (%2)%3").arg(base, QString::number(n), suffix);
        if (!QFileInfo::exists(candidate)) return candidate;
    }
}

void QVSessionDownloader::start() {
    if (done_) return;
    if (task_ && !suspended_) return;
    suspended_ = false;
    const QUrl url(urlString_);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        finish(downloadError(kUnsupportedUrlCode, QStringLiteral("only http and https downloads are accepted")));
        return;
    }
    if (!started_) {
        started_ = true;
        takeBackPartialFromTarget();
    }
    // Only a part the server's file can be checked against is continued.
    const std::optional<RegularFile> part = regularFileAt(partialPath());
    createTask(kept_.canResume() && part ? part->size : 0);
}

void QVSessionDownloader::suspend() {
    if (!task_ || done_) return;
    suspended_ = true;
    dropTask();
    stream_.reset();
}

void QVSessionDownloader::cancel() {
    if (done_) return;
    dropTask();
    finish(downloadError(kCancelledCode, QStringLiteral("cancelled")));
}

void QVSessionDownloader::createTask(qint64 offset) {
    downloadedLength_ = quint64(offset);
    requestedOffset_ = offset;
    expectedEnd_.reset();
    endChecked_ = false;
    responded_ = false;
    HttpFetch::Headers headers{{"Range", QStringLiteral("bytes=%1-").arg(offset).toLatin1()},
                               // The bytes themselves: a compressed body's length and ranges are
                               // not the file's.
                               {"Accept-Encoding", "identity"}};
    // The rest only of the very file the part holds; the server sends the whole file otherwise.
    if (offset > 0) headers.append({"If-Range", kept_.etag.isEmpty() ? kept_.lastModified : kept_.etag});
    // A redirect could lead anywhere: it is a failure, not followed (HttpFetch follows none).
    task_ = new HttpFetch(QUrl(urlString_), headers, kTransferTimeoutMs, this);
    connect(task_, &HttpFetch::headReceived, this, [this] { responseArrived(); });
    connect(task_, &HttpFetch::readyRead, this, [this] { readChunks(); });
    connect(task_, &HttpFetch::finished, this, [this] { finished(); });
    task_->start();
}

void QVSessionDownloader::restartFromZero() {
    restarted_ = true;
    dropTask();
    createTask(0);
}

// The transfer under way ends without a word to this downloader.
void QVSessionDownloader::dropTask() {
    HttpFetch* reply = std::exchange(task_, nullptr);
    if (!reply) return;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
}

quint64 QVSessionDownloader::cachedLength(quint64 announced) {
    const QString cache = lengthCachePath(urlString_);
    bool exists = false;
    const std::optional<quint64> cached = readLengthCache(cache, urlString_, exists);
    if (exists) return cached.value_or(0);
    Paths::ensureDir(QFileInfo(cache).path());
    writeLengthCache(cache, urlString_, announced);
    return announced;
}

void QVSessionDownloader::responseArrived() {
    if (responded_ || !task_ || failure_) return;
    const HttpReplyReader& reply = task_->reply();
    if (!reply.headDone()) return;
    const int status = reply.status();
    responded_ = true;
    const bool hasLength = reply.bodyLength().has_value();
    const qint64 announced = reply.bodyLength().value_or(0);

    if (status == 416 && requestedOffset_ > 0 && !restarted_) {
        // The partial copy does not fit what the server has now: start it again.
        restartFromZero();
        return;
    }
    if (status < 200 || status >= 300) {
        failure_ = Error{QString::fromLatin1(kStatusDomain), status, QStringLiteral("the server answered HTTP %1").arg(status)};
        abortLater();
        return;
    }
    // Only the bytes themselves were asked for: an encoded body is neither the file nor its range.
    // (A transfer coding other than chunked the reader refuses.)
    const QByteArray encoding = reply.header("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity") {
        failure_ = downloadError(kEncodedCode, QStringLiteral("the server sent the file encoded (%1)").arg(QString::fromLatin1(encoding)));
        abortLater();
        return;
    }
    FileIdentity answered;
    answered.etag = reply.header("ETag").trimmed();
    if (answered.etag.startsWith("W/")) answered.etag.clear();
    answered.lastModified = reply.header("Last-Modified").trimmed();
    quint64 answerStart = 0;
    if (status == 206) {
        // Only the rest of the very file the part holds, from where the part ends to the end of a
        // file whose total the part names, continues it.
        const std::optional<ContentRange> range = parseContentRange(reply.header("Content-Range"));
        bool continues = range && range->first == quint64(requestedOffset_) && range->total > 0 && range->last + 1 == range->total;
        if (continues && requestedOffset_ > 0) {
            // The same file only by the validator its record holds (the same strong ETag, else the
            // same date): an answer without it may be any file of that length.
            const bool same = !kept_.etag.isEmpty() ? answered.etag == kept_.etag : answered.lastModified == kept_.lastModified;
            continues = range->total == kept_.total && same;
        }
        if (!continues) {
            // Asking again from byte 0 mends only a part that was to continue a kept one.
            if (requestedOffset_ > 0 && !restarted_) {
                QVLogInfo("the server's part does not continue the kept one: the download starts again");
                restartFromZero();
                return;
            }
            failure_ = downloadError(kWrongPartCode, QStringLiteral("the server's part is not the rest of the file from byte %1")
                                                         .arg(QString::number(requestedOffset_)));
            abortLater();
            return;
        }
        // Its bytes are the range's: a length that says otherwise holds something else.
        if (hasLength && quint64(announced) != range->last - range->first + 1) {
            failure_ = downloadError(kWrongPartCode, QStringLiteral("the server's part does not hold the range it names"));
            abortLater();
            return;
        }
        answerStart = range->first;
        answered.total = range->total;
        expectedEnd_ = range->last + 1;
    } else {
        if (requestedOffset_ > 0) QVLogInfo("the server sent the whole file: the download starts again");
        answered.total = announced > 0 ? quint64(announced) : 0;
        // Where the file ends when this answer arrives whole (unknown without a length).
        if (hasLength) expectedEnd_ = quint64(announced);
    }
    // A chunked body shows its end too: its last chunk (one cut before it fails).
    endChecked_ = expectedEnd_.has_value() || reply.endIsFramed();
    downloadedLength_ = answerStart;
    const QString folder = QFileInfo(contentPath_).path();
    if (announced > 0 && freeSpace(folder) < announced + kFreeSpaceReserve) {
        failure_ = systemError(ENOSPC, QStringLiteral("not enough free space for %1 bytes in %2").arg(QString::number(announced), folder));
        abortLater();
        return;
    }
    contentLength_ = cachedLength(quint64(qMax<qint64>(announced, 0)));
    if (begin_) begin_(contentLength_);
    const bool fresh = answerStart == 0;
    if (fresh) {
        // The part starts anew with this answer's file: the old record goes before the part is
        // emptied, and the new one is written after.
        kept_ = answered;
        QFile::remove(resumeRecordPath());
    }
    stream_ = std::make_unique<QFile>();
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | (fresh ? QIODevice::Truncate : QIODevice::Append);
    if (!openRegularFile(*stream_, partialPath(), mode)) {
        failure_ = systemError(errno, QStringLiteral("cannot write %1: %2").arg(partialPath(), QString::fromLocal8Bit(std::strerror(errno))));
        stream_.reset();
        abortLater();
        return;
    }
    if (fresh) writeResumeRecord(partialPath());
    uncheckedBytes_ = kSpaceCheckBytes;  // the first chunk looks at the disk
    windowStartLength_ = downloadedLength_;
    stallTimer_ = Clock::current().createTimer();
    stallTimer_->start(kStallWindowMs, true, [this] { checkStall(); });
}

void QVSessionDownloader::checkStall() {
    if (done_ || failure_ || !task_) return;
    if (downloadedLength_ - windowStartLength_ < kStallBytes) {
        stopWith(systemError(ETIMEDOUT, QStringLiteral("the download stalled: fewer than %1 bytes in %2 s")
                                     .arg(QString::number(kStallBytes), QString::number(kStallWindowMs / 1000))),
                 false);
        return;
    }
    windowStartLength_ = downloadedLength_;
}

bool QVSessionDownloader::roomFor(quint64 bytes) {
    uncheckedBytes_ += bytes;
    if (uncheckedBytes_ < kSpaceCheckBytes) return true;
    uncheckedBytes_ = 0;
    // An offer without a length is bounded by the disk: it never fills it.
    const QString folder = QFileInfo(contentPath_).path();
    return freeSpace(folder) >= qint64(kSpaceCheckBytes + bytes) + kFreeSpaceReserve;
}

void QVSessionDownloader::stopWith(const Error& error, bool discard) {
    failure_ = error;
    discardPartial_ = discard;
    if (stallTimer_) stallTimer_->stop();
    abortLater();
}

void QVSessionDownloader::abortLater() {
    // Not from inside the reply's own signal: the reply ends on the next turn of the loop.
    QMetaObject::invokeMethod(task_, &HttpFetch::abort, Qt::QueuedConnection);
}

void QVSessionDownloader::readChunks() {
    if (!task_) return;
    if (!responded_) responseArrived();
    if (!stream_ || failure_) {
        while (task_->bytesAvailable() > 0) task_->read(256 * 1024);  // not kept
        return;
    }
    while (task_->bytesAvailable() > 0) {
        const QByteArray chunk = task_->read(256 * 1024);
        if (chunk.isEmpty()) break;
        if (!roomFor(quint64(chunk.size()))) {
            // A nearly full disk is what this stop mends: what the download wrote goes.
            stopWith(systemError(ENOSPC, QStringLiteral("the download would leave %1 nearly full").arg(QFileInfo(contentPath_).path())),
                     true);
            return;
        }
        if (stream_->write(chunk) != chunk.size()) {
            failure_ = downloadError(kWriteFailedCode, QStringLiteral("cannot write %1: %2").arg(partialPath(), stream_->errorString()));
            abortLater();
            return;
        }
        const quint64 len = quint64(chunk.size());
        downloadedLength_ += len;
        tempOneSecondDownloadLength_ += len;
        if (progress_) progress_(len, oneSecondDownloadLength_, downloadedLength_);
        const qint64 now = Clock::current().epochMs();
        if (now - lastTimeInterval_ > 1000) {
            oneSecondDownloadLength_ = tempOneSecondDownloadLength_;
            tempOneSecondDownloadLength_ = 0;
            lastTimeInterval_ = now;
        }
    }
}

void QVSessionDownloader::finished() {
    HttpFetch* reply = task_;
    if (!reply) return;
    if (!responded_) responseArrived();
    if (task_ != reply) return;  // restarted
    readChunks();
    task_ = nullptr;
    reply->deleteLater();
    if (stallTimer_) stallTimer_->stop();
    if (stream_) {
        stream_->flush();
        stream_->close();
    }
    stream_.reset();
    if (failure_) {
        if (discardPartial_) {
            QFile::remove(partialPath());
            QFile::remove(resumeRecordPath());
        }
        return finish(failure_);
    }
    if (reply->failure()) {
        return finish(Error{QString::fromLatin1(kTransferDomain), reply->failure()->code, reply->failure()->message});
    }
    if (!responded_) return finish(downloadError(kNoAnswerCode, QStringLiteral("no answer from the server")));
    // The reader holds a body to the length or last chunk its answer gave; one that runs to the
    // close shows it was cut only by the range it named.
    if (expectedEnd_ && downloadedLength_ != *expectedEnd_) {
        return finish(downloadError(kEndedShortCode,
                                    QStringLiteral("the transfer ended after %1 of %2 bytes")
                                        .arg(QString::number(downloadedLength_), QString::number(*expectedEnd_))));
    }
    // Complete: the partial file takes the target's name (or a free variant of it). A body whose
    // end nothing could check may be cut short: it never takes the place of the user's file.
    const bool replace = replaceExisting_ && endChecked_;
    if (replaceExisting_ && !replace && QFileInfo::exists(contentPath_)) {
        QVLogInfo("the download's end cannot be checked: {} stays, the download goes beside it", contentPath_);
    }
    finalPath_ = replace ? contentPath_ : numberedVariant(contentPath_);
    if (QFileInfo::exists(partialPath()) &&
        std::rename(QFile::encodeName(partialPath()).constData(), QFile::encodeName(finalPath_).constData()) != 0) {
        return finish(systemError(errno, QStringLiteral("cannot move the download to %1").arg(finalPath_)));
    }
    QFile::remove(resumeRecordPath());
    finish(std::nullopt);
}

void QVSessionDownloader::finish(const OptionalError& error) {
    if (done_) return;
    done_ = true;
    task_ = nullptr;
    stream_.reset();
    if (error && !discardPartial_) leavePartialAtTarget();
    if (!completion_) return;
    // As the session's queue hands it over: after the current event.
    QMetaObject::invokeMethod(this, [cb = completion_, error] { cb(error); }, Qt::QueuedConnection);
}
