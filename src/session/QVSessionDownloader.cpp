#include "session/QVSessionDownloader.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "support/Digest.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStorageInfo>
#include <QUrl>

#include <plist/plist.h>

#include <cerrno>
#include <cstdio>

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

Error downloadError(qint64 code, const QString& message) {
    return Error{QString::fromLatin1(QVSessionDownloader::kErrorDomain), code, message};
}

// The one entry of a length cache file, or nullopt when the file is missing or unreadable.
std::optional<quint64> readLengthCache(const QString& path, const QString& url, bool& exists) {
    QFile f(path);
    exists = f.exists();
    if (!exists || !f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = f.read(64 * 1024);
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
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::NewOnly)) f.write(xml, size);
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

void QVSessionDownloader::leavePartialAtTarget() {
    if (!started_) return;
    const QString partial = partialPath();
    const QFileInfo info(partial);
    if (!info.exists()) return;
    if (info.size() == 0) {
        QFile::remove(partial);
        return;
    }
    // A file the user did not choose to replace stays; the partial file then waits beside it.
    if (QFileInfo::exists(contentPath_) && !replaceExisting_) {
        QVLogInfo("the unfinished download stays beside {}: that name is taken", contentPath_);
        return;
    }
    if (std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(contentPath_).constData()) != 0) {
        QVLogWarn("the unfinished download could not take its name {}: errno {}", contentPath_, errno);
        return;
    }
    const QFileInfo kept(contentPath_);
    const QJsonObject record{{QStringLiteral("url"), urlString_},
                             {QStringLiteral("path"), contentPath_},
                             {QStringLiteral("length"), double(kept.size())},
                             {QStringLiteral("modified"), double(kept.lastModified().toMSecsSinceEpoch())}};
    const QString recordPath = resumeRecordPath();
    Paths::ensureDir(QFileInfo(recordPath).path());
    QFile f(recordPath);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
    QVLogInfo("the unfinished download stays at {} ({} bytes)", contentPath_, kept.size());
}

void QVSessionDownloader::takeBackPartialFromTarget() {
    // A partial file of an earlier transfer of this URL and target goes on as it is.
    if (QFileInfo::exists(partialPath())) return;
    QFile f(resumeRecordPath());
    if (!f.open(QIODevice::ReadOnly)) return;
    const QJsonObject record = QJsonDocument::fromJson(f.read(64 * 1024)).object();
    f.close();
    f.remove();
    // Only the very file that was left: one changed or put there since is not appended to.
    const QFileInfo target(contentPath_);
    const bool left = target.isFile() && record.value(QStringLiteral("url")).toString() == urlString_ &&
                      record.value(QStringLiteral("path")).toString() == contentPath_ &&
                      record.value(QStringLiteral("length")).toDouble(-1) == double(target.size()) &&
                      record.value(QStringLiteral("modified")).toDouble(-1) == double(target.lastModified().toMSecsSinceEpoch());
    if (!left) {
        QVLogInfo("{} is not the unfinished download it was: the download starts again", contentPath_);
        return;
    }
    if (std::rename(QFile::encodeName(contentPath_).constData(), QFile::encodeName(partialPath()).constData()) != 0) {
        QVLogWarn("the unfinished download at {} could not be taken up: errno {}", contentPath_, errno);
    }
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
        finish(downloadError(1, QStringLiteral("only http and https downloads are accepted")));
        return;
    }
    if (!started_) {
        started_ = true;
        takeBackPartialFromTarget();
    }
    createTask(QFileInfo(partialPath()).size());
}

void QVSessionDownloader::suspend() {
    if (!task_ || done_) return;
    suspended_ = true;
    QNetworkReply* reply = task_;
    task_ = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
    stream_.reset();
}

void QVSessionDownloader::cancel() {
    if (done_) return;
    if (task_) task_->disconnect(this), task_->abort(), task_->deleteLater();
    finish(downloadError(kCancelledCode, QStringLiteral("cancelled")));
}

void QVSessionDownloader::createTask(qint64 offset) {
    if (!session_) session_ = new QNetworkAccessManager(this);
    downloadedLength_ = quint64(offset);
    requestedOffset_ = offset;
    expectedEnd_ = 0;
    responded_ = false;
    QNetworkRequest request{QUrl(urlString_)};
    request.setRawHeader("Range", QStringLiteral("bytes=%1-").arg(offset).toLatin1());
    // A redirect could lead anywhere: it is a failure, not followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(kTransferTimeoutMs);
    task_ = session_->get(request);
    connect(task_, &QNetworkReply::metaDataChanged, this, [this] { responseArrived(); });
    connect(task_, &QNetworkReply::readyRead, this, [this] { readChunks(); });
    connect(task_, &QNetworkReply::finished, this, [this] { finished(); });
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
    const int status = task_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0) return;  // not an HTTP answer yet
    responded_ = true;
    const qint64 announced = task_->header(QNetworkRequest::ContentLengthHeader).toLongLong();

    if (status == 416 && requestedOffset_ > 0 && !restarted_) {
        // The partial copy does not fit what the server has now: start it again.
        restarted_ = true;
        QFile::remove(partialPath());
        task_->disconnect(this);
        task_->abort();
        task_->deleteLater();
        createTask(0);
        return;
    }
    if (status < 200 || status >= 300) {
        failure_ = downloadError(status, QStringLiteral("the server answered HTTP %1").arg(status));
        abortLater();
        return;
    }
    bool truncate = false;
    if (status != 206 && requestedOffset_ > 0) {
        QVLogInfo("the server ignored the range request: the download starts again");
        truncate = true;
        downloadedLength_ = 0;
    }
    const QString folder = QFileInfo(contentPath_).path();
    if (announced > 0 && freeSpace(folder) < announced + kFreeSpaceReserve) {
        failure_ = downloadError(28, QStringLiteral("not enough free space for %1 bytes in %2").arg(QString::number(announced), folder));
        abortLater();
        return;
    }
    // Where the file ends when this answer arrives whole (unknown without a length, or when the
    // body comes encoded).
    const QByteArray encoding = task_->rawHeader("Content-Encoding");
    expectedEnd_ = announced > 0 && (encoding.isEmpty() || encoding == "identity") ? downloadedLength_ + quint64(announced) : 0;
    contentLength_ = cachedLength(quint64(qMax<qint64>(announced, 0)));
    if (begin_) begin_(contentLength_);
    stream_ = std::make_unique<QFile>(partialPath());
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | (truncate ? QIODevice::Truncate : QIODevice::Append);
    if (!stream_->open(mode)) {
        failure_ = downloadError(stream_->error(), QStringLiteral("cannot write %1: %2").arg(partialPath(), stream_->errorString()));
        stream_.reset();
        abortLater();
        return;
    }
    uncheckedBytes_ = kSpaceCheckBytes;  // the first chunk looks at the disk
    windowStartLength_ = downloadedLength_;
    stallTimer_ = Clock::current().createTimer();
    stallTimer_->start(kStallWindowMs, true, [this] { checkStall(); });
}

void QVSessionDownloader::checkStall() {
    if (done_ || failure_ || !task_) return;
    if (downloadedLength_ - windowStartLength_ < kStallBytes) {
        stopWith(downloadError(60, QStringLiteral("the download stalled: fewer than %1 bytes in %2 s")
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
    QMetaObject::invokeMethod(task_, &QNetworkReply::abort, Qt::QueuedConnection);
}

void QVSessionDownloader::readChunks() {
    if (!task_) return;
    if (!responded_) responseArrived();
    if (!stream_ || failure_) {
        if (task_->isOpen()) task_->readAll();  // not kept
        return;
    }
    while (task_->isOpen() && task_->bytesAvailable() > 0) {
        const QByteArray chunk = task_->read(256 * 1024);
        if (chunk.isEmpty()) break;
        if (!roomFor(quint64(chunk.size()))) {
            // A nearly full disk is what this stop mends: what the download wrote goes.
            stopWith(downloadError(28, QStringLiteral("the download would leave %1 nearly full").arg(QFileInfo(contentPath_).path())),
                     true);
            return;
        }
        if (stream_->write(chunk) != chunk.size()) {
            failure_ = downloadError(stream_->error(), QStringLiteral("cannot write %1: %2").arg(partialPath(), stream_->errorString()));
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
    QNetworkReply* reply = task_;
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
        if (discardPartial_) QFile::remove(partialPath());
        return finish(failure_);
    }
    if (reply->error() != QNetworkReply::NoError) {
        return finish(downloadError(reply->error(), reply->errorString()));
    }
    if (!responded_) return finish(downloadError(2, QStringLiteral("no answer from the server")));
    // A connection that ends early is not always reported as an error: a short body is one.
    if (downloadedLength_ < expectedEnd_) {
        return finish(downloadError(QNetworkReply::RemoteHostClosedError,
                                    QStringLiteral("the transfer ended after %1 of %2 bytes")
                                        .arg(QString::number(downloadedLength_), QString::number(expectedEnd_))));
    }
    // Complete: the partial file takes the target's name (or a free variant of it).
    finalPath_ = replaceExisting_ ? contentPath_ : numberedVariant(contentPath_);
    if (QFileInfo::exists(partialPath()) &&
        std::rename(QFile::encodeName(partialPath()).constData(), QFile::encodeName(finalPath_).constData()) != 0) {
        return finish(downloadError(errno, QStringLiteral("cannot move the download to %1").arg(finalPath_)));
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
