/*
 * Takes one update from an HTTPS address to the start of the relaunch tool: it clears the cache
 * folder, streams the package to disk, fetches its signature, checks that against the configured
 * Ed25519 key, unpacks and launches. Each stage starts the next from its completion callback, and
 * the signature check is the one step that this code itself moves to a pool thread. A step that
 * cannot go on calls fail, which reports the error and ends the run. ended_ marks a run as over,
 * so callbacks that arrive late do nothing. The driver schedules its own deletion at the end, so
 * it must live on the heap and serves for a single run.
 */
#include "update/QVBasicUpdateDriver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QThreadPool>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/LanguageManager.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"
#include "update/QVFileManager.h"
#include "update/QVUnarchiver.h"

namespace {

constexpr const char* kStaleConfigurationFile = "qvConfig.plist";
// A transfer that receives nothing for this long is given up.
constexpr int kTransferTimeoutMs = 60000;
// The base64 text of a signature takes 88 characters, so this leaves ample room while stopping a
// large body early.
constexpr qint64 kMaxSignatureBytes = 4096;
constexpr qsizetype kEd25519SignatureBytes = 64;
// In base64 this makes a text of 44 characters.
constexpr qsizetype kEd25519KeyBytes = 32;

// Errors made here carry the application's domain, the one for which localizedFailureText looks at
// the code.
Error updateError(int code, const QString& message) {
    return Error{QString::fromLatin1(kQuorviErrorDomain), code, message};
}

// Frees the key on each return path of the functions below, including when reset replaces one that
// is refused.
struct PKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// PEM, or the base64 text of the 32 raw bytes. Only Ed25519 keys are taken.
PKey parsePublicKey(const QString& text) {
    const QByteArray bytes = text.trimmed().toLatin1();
    PKey key;
    if (bytes.startsWith("-----BEGIN")) {
        // The BIO reads from bytes without copying, so bytes has to outlive it. BIO_free accepts
        // null.
        BIO* bio = BIO_new_mem_buf(bytes.constData(), int(bytes.size()));
        if (bio) key.reset(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
    } else {
        // By default Qt skips characters that are not base64. Aborting instead keeps a mistyped
        // key from being decoded into some other bytes.
        const auto decoded = QByteArray::fromBase64Encoding(bytes, QByteArray::AbortOnBase64DecodingErrors);
        if (decoded && decoded.decoded.size() == kEd25519KeyBytes)
            key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                  reinterpret_cast<const unsigned char*>(decoded.decoded.constData()),
                                                  size_t(decoded.decoded.size())));
    }
    // A PEM block can hold another kind of key, such as RSA, which is dropped here. The caller
    // then sees null, as for unreadable text.
    if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) key.reset();
    return key;
}

// 64 raw bytes, or their base64 text.
QByteArray parseSignature(const QByteArray& body) {
    // The two forms cannot be confused: 64 characters of base64 decode to 48 bytes at most. A text
    // file of 88 characters and a line break has 89 bytes, is trimmed to 88 and decodes to 64. An
    // empty result means neither form fits.
    if (body.size() == kEd25519SignatureBytes) return body;
    const auto decoded = QByteArray::fromBase64Encoding(body.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (decoded && decoded.decoded.size() == kEd25519SignatureBytes) return decoded.decoded;
    return QByteArray();
}

// Runs on a pool thread and therefore works on its arguments alone, without touching the driver.
// On false, problem holds the reason; on true it is left as it was.
bool verifySignature(const QString& keyText, const QByteArray& signature, const QString& path, QString& problem) {
    PKey key = parsePublicKey(keyText);
    if (!key) {
        problem = QStringLiteral("the update signing key is not an Ed25519 public key");
        return false;
    }
    const QByteArray sig = parseSignature(signature);
    if (sig.isEmpty()) {
        problem = QStringLiteral("the signature is not an Ed25519 signature");
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        problem = QStringLiteral("the package cannot be read: %1").arg(file.errorString());
        return false;
    }
    const qint64 size = file.size();
    // Ed25519 needs the whole message in one call, so the file is mapped instead of being read
    // into memory. Mapping zero bytes fails in Qt, so an empty file skips it and passes a valid
    // pointer with length 0.
    uchar* data = size > 0 ? file.map(0, size) : nullptr;
    QByteArray empty;
    const unsigned char* message = data ? data : reinterpret_cast<const unsigned char*>(empty.constData());
    if (size > 0 && !data) {
        problem = QStringLiteral("the package cannot be read: %1").arg(file.errorString());
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing. The results are compared with 1
    // since OpenSSL reports failure both as 0 and as negative values, and a plain truth test would
    // take the negative ones for success.
    const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.constData()), size_t(sig.size()),
                                     message, size_t(size)) == 1;
    EVP_MD_CTX_free(ctx);
    if (data) file.unmap(data);
    if (!ok) problem = QStringLiteral("the signature does not match the package");
    return ok;
}

// HTTPS with the peer's certificate checked; redirects never to a less safe scheme.
QNetworkRequest updateRequest(const QUrl& url, const QList<QSslCertificate>& extraCaCertificates) {
    // Used for the package and for its signature, so both transfers follow the same rules.
    QNetworkRequest request(url);
    request.setPriority(QNetworkRequest::LowPriority);  // background traffic
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(kTransferTimeoutMs);
    // Asking for the plain transfer: a gzip-encoded body is then saved as received.
    request.setRawHeader("Accept-Encoding", "identity");
    // Works on a copy of the default settings, so other connections are unaffected. The extra
    // certificates are added to the usual ones and do not replace them.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!extraCaCertificates.isEmpty()) ssl.addCaCertificates(extraCaCertificates);
    request.setSslConfiguration(ssl);
    return request;
}

// A header such as attachment; filename="app-2.zip" gives app-2.zip. Without a match the last part
// of the reply's address is used, which after a redirect is the final address and not the one
// requested. The result still goes through packageFileName before it names a file.
QString suggestedFileNameOf(QNetworkReply* reply) {
    const QString disposition = QString::fromLatin1(reply->rawHeader("Content-Disposition"));
    static const QRegularExpression filename(QStringLiteral("filename\\s*=\\s*\"?([^\";]+)\"?"),
                                             QRegularExpression::CaseInsensitiveOption);
    const auto match = filename.match(disposition);
    if (match.hasMatch()) return match.captured(1).trimmed();
    return reply->url().fileName();
}

}  // namespace

QVBasicUpdateDriver::Environment QVBasicUpdateDriver::defaultEnvironment() {
    Environment env;
    env.cachePath = Paths::cacheDir();
    // The parent of the cache folder, so that the cache folder itself counts as strictly inside it
    // and downloadUpdate can remove it whole.
    env.cacheRoot = QFileInfo(env.cachePath).path();
    const QString appDir = QCoreApplication::applicationDirPath();
    // The installation is the folder above bin/; the relaunch tool lives inside it.
    env.hostBundlePath = QDir::cleanPath(appDir + QStringLiteral("/.."));
    env.relaunchToolSource = QDir::cleanPath(appDir + QLatin1Char('/') + QStringLiteral(QUORVI_RELAUNCH_TOOL_FROM_BIN));
    env.publicKey = UserDefaults::standard().stringForKey(QString::fromLatin1(kUpdatePublicKeyKey));
    env.processId = QCoreApplication::applicationPid();
    // The tool starts in the root folder and so does not inherit this process's working directory.
    env.startDetached = [](const QString& program, const QStringList& arguments) {
        return QProcess::startDetached(program, arguments, QStringLiteral("/"));
    };
    return env;
}

// Uses the same parser as downloadUpdate, so a setting that is filled in but holds no Ed25519 key
// counts as having none.
bool QVBasicUpdateDriver::hasSigningKey() {
    return parsePublicKey(UserDefaults::standard().stringForKey(QString::fromLatin1(kUpdatePublicKeyKey))) != nullptr;
}

QVBasicUpdateDriver::QVBasicUpdateDriver(QObject* parent) : QVBasicUpdateDriver(defaultEnvironment(), parent) {}

QVBasicUpdateDriver::QVBasicUpdateDriver(Environment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)) {}

// The file is created without a parent and has to be deleted here. The network manager is a child
// of the driver and goes with it.
QVBasicUpdateDriver::~QVBasicUpdateDriver() { delete packageFile_; }

// For a bundle name App the candidates are App 1, then App 1 1, App 1 2 and so on, the counter
// being added to the first name. The search stops after 999 steps.
QString QVBasicUpdateDriver::chooseDownloadFolder(const QString& cachePath, const QString& bundleName) {
    const QString first = QStringLiteral("%1 %2").arg(bundleName, QStringLiteral("1"));
    QString candidate = cachePath + QLatin1Char('/') + first;
    for (int n = 1; QFileInfo::exists(candidate) && n <= 999; ++n)
        candidate = cachePath + QLatin1Char('/') + QStringLiteral("%1 %2").arg(first).arg(n);
    return candidate;
}

// Turns a name proposed by the server into a plain file name inside the download folder. With
// bundle name App, App-2.zip is kept, while ..\tmp\pkg.zip is cut to pkg.zip and, lacking the
// bundle name, becomes App.zip.
QString QVBasicUpdateDriver::packageFileName(const QString& suggestedFileName, const QString& bundleName) {
    QString base = suggestedFileName;
    // Backslashes count as separators too, so a Windows path is also cut down to its last part.
    base.replace(QLatin1Char('\\'), QLatin1Char('/'));
    base = base.section(QLatin1Char('/'), -1).trimmed();
    base.remove(QRegularExpression(QStringLiteral("[\\x00-\\x1f]")));
    // Both names pass the cut above but stand for folders.
    if (base == QLatin1String(".") || base == QLatin1String("..")) base.clear();
    if (!base.isEmpty() && base.contains(bundleName)) return base;
    // Keeps the extension of a renamed package. Without one, or with an empty name, the bundle
    // name stands alone.
    const QString suffix = QFileInfo(base).suffix();
    return suffix.isEmpty() ? bundleName : QStringLiteral("%1.%2").arg(bundleName, suffix);
}

QString QVBasicUpdateDriver::localizedFailureText(const Error& error) {
    // Codes have meaning just within their domain: the same number from elsewhere could stand for
    // something else, so foreign errors get the general install text.
    if (error.domain != QLatin1String(kQuorviErrorDomain)) return QVLocalized(QStringLiteral("UpdateFail_Install"));
    switch (error.code) {
    case QVUpdateNoPublicKey:
        return QVLocalized(QStringLiteral("UpdateFail_NoKey"));
    case QVUpdateInsecureAddress:
        return QVLocalized(QStringLiteral("UpdateFail_InsecureAddress"));
    case QVUpdateDownloadFailed:
        return QVLocalized(QStringLiteral("UpdateFail_Download"));
    case QVUpdateSignatureInvalid:
        return QVLocalized(QStringLiteral("UpdateFail_Signature"));
    case QVUpdateExtractionFailed:
        return QVLocalized(QStringLiteral("UpdateFail_Extract"));
    default:
        return QVLocalized(QStringLiteral("UpdateFail_Install"));
    }
}

// The key and the address are checked before anything is deleted or requested, so a refused update
// leaves the cache as it was. A refusal also ends the run, and a new attempt needs a new driver.
void QVBasicUpdateDriver::downloadUpdate(const QUrl& url) {
    // network_ is set when the download starts and is not cleared afterwards, so it also marks a
    // run in progress.
    if (ended_ || network_) return;  // one run per driver
    packageUrl_ = url;
    if (env_.publicKey.trimmed().isEmpty()) {
        fail(updateError(QVUpdateNoPublicKey,
                         QStringLiteral("Updates are refused: no key to check update packages is configured (%1)")
                             .arg(QString::fromLatin1(kUpdatePublicKeyKey))));
        return;
    }
    if (!parsePublicKey(env_.publicKey)) {
        fail(updateError(QVUpdateNoPublicKey,
                         QStringLiteral("Updates are refused: the configured key (%1) is not an Ed25519 public key")
                             .arg(QString::fromLatin1(kUpdatePublicKeyKey))));
        return;
    }
    // QUrl stores the scheme in lower case, so an address written with HTTPS in capitals passes
    // this comparison as well.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        fail(updateError(QVUpdateInsecureAddress,
                         QStringLiteral("Refused to download an update from %1: only HTTPS addresses are used")
                             .arg(url.toDisplayString())));
        return;
    }
    OptionalError removal;
    // Empties the cache of what earlier runs left. If that fails the run stops before any network
    // traffic.
    if (!removeTreeStrictlyInside(env_.cachePath, env_.cacheRoot, &removal)) {
        fail(updateError(QVUpdateDownloadFailed, QStringLiteral("Failed to clear the cache folder: %1").arg(describe(removal))));
        return;
    }
    startDownload(url);
}

void QVBasicUpdateDriver::startDownload(const QUrl& url) {
    network_ = new QNetworkAccessManager(this);
    QVLogInfo("update: downloading {}", url.toDisplayString());
    download_ = network_->get(updateRequest(url, env_.extraCaCertificates));
    connect(download_, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        // Qt reports a total of -1 when the server gives no length; listeners then get -1.0 for
        // unknown. 25 of 100 bytes gives 0.25.
        emit progress(Stage::Downloading, total > 0 ? double(received) / double(total) : -1.0);
    });
    // The package is written piece by piece and not collected in memory. The file is opened at the
    // first piece, because its name depends on the response headers.
    connect(download_, &QNetworkReply::readyRead, this, [this] {
        if (!download_ || ended_) return;
        const int status = download_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // The body stays unread here; downloadDidFinish sees the same status and reports the
        // failure.
        if (status >= 300) return;  // an error page is not a package
        if (!packageFile_ && !decideDestination(suggestedFileNameOf(download_))) return;
        const QByteArray chunk = download_->readAll();
        // A short count, for instance on a full disk, ends the run at once. QFile buffers its
        // writes, so some errors surface later, at the flush in downloadDidFinish.
        if (packageFile_->write(chunk) != chunk.size()) {
            fail(updateError(QVUpdateDownloadFailed,
                             QStringLiteral("Failed to write %1: %2").arg(downloadPath_, packageFile_->errorString())));
        }
    });
    connect(download_, &QNetworkReply::finished, this, &QVBasicUpdateDriver::downloadDidFinish);
}

// On false the run has already been ended through fail, so callers return at once and report
// nothing themselves.
bool QVBasicUpdateDriver::decideDestination(const QString& suggestedFileName) {
    const QString bundleName = BundleInfo::bundleName();
    tempDir_ = chooseDownloadFolder(env_.cachePath, bundleName);
    if (!QDir().mkpath(tempDir_)) {
        fail(updateError(QVUpdateDownloadFailed, QStringLiteral("Failed to create the download folder %1").arg(tempDir_)));
        // Possible after fail because that just schedules the deletion; the members are still
        // valid until control returns to the event loop.
        cleanUpDownload();
        return false;
    }
    downloadPath_ = tempDir_ + QLatin1Char('/') + packageFileName(suggestedFileName, bundleName);
    packageFile_ = new QFile(downloadPath_);
    if (!packageFile_->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        fail(updateError(QVUpdateDownloadFailed,
                         QStringLiteral("Failed to create %1: %2").arg(downloadPath_, packageFile_->errorString())));
        return false;
    }
    return true;
}

// Qt emits finished after errors too, so success is decided here from the reply's error and
// status.
void QVBasicUpdateDriver::downloadDidFinish() {
    if (ended_ || !download_) return;
    QNetworkReply* reply = download_;
    // Cleared before the checks, so that fail does not try to abort a reply that is already
    // complete.
    download_ = nullptr;
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status >= 300) {
        fail(updateError(QVUpdateDownloadFailed, QStringLiteral("Failed to download %1: %2 (HTTP status %3)")
                                                     .arg(packageUrl_.toDisplayString(), reply->errorString(),
                                                          QString::number(status))));
        return;
    }
    if (!packageFile_ && !decideDestination(suggestedFileNameOf(reply))) return;  // an empty package
    // Pushes out what QFile still holds in its buffer, so a write error is noticed before the
    // package is checked.
    if (!packageFile_->flush()) {
        fail(updateError(QVUpdateDownloadFailed,
                         QStringLiteral("Failed to write %1: %2").arg(downloadPath_, packageFile_->errorString())));
        return;
    }
    // verifySignature opens the file again by its path, so the writing handle is closed first.
    packageFile_->close();
    startSignatureDownload();
}

void QVBasicUpdateDriver::startSignatureDownload() {
    QUrl url = packageUrl_;
    // The suffix goes on the path and not on the end of the address, so a query stays in place:
    // /app.zip?x=1 keeps ?x=1 behind the lengthened path.
    url.setPath(url.path() + QLatin1String(kUpdateSignatureSuffix));
    QNetworkReply* reply = network_->get(updateRequest(url, env_.extraCaCertificates));
    download_ = reply;
    // Stops an oversized body while it is still arriving instead of waiting for its end.
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received, qint64) {
        if (received > kMaxSignatureBytes && !ended_) {
            fail(updateError(QVUpdateSignatureInvalid, QStringLiteral("The package signature is too large")));
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        if (ended_) return;
        download_ = nullptr;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status >= 300) {
            fail(updateError(QVUpdateSignatureInvalid, QStringLiteral("Failed to download the package signature: %1 (HTTP status %2)")
                                                           .arg(reply->errorString(), QString::number(status))));
            return;
        }
        // Bounds what is kept at 4097 bytes, whatever has been buffered.
        signature_ = reply->read(kMaxSignatureBytes + 1);
        verifyAndExtract();
    });
}

void QVBasicUpdateDriver::verifyAndExtract() {
    emit progress(Stage::Verifying, 0.0);
    // Checking a large package takes a moment: off the main thread.
    QPointer<QVBasicUpdateDriver> self(this);
    // Copies of the inputs, so the pool thread reads no members of the driver.
    const QString key = env_.publicKey;
    const QByteArray signature = signature_;
    const QString path = downloadPath_;
    QThreadPool::globalInstance()->start([self, key, signature, path] {
        QString problem;
        const bool ok = verifySignature(key, signature, path, problem);
        dispatchMain([self, ok, problem] {
            // The run may have ended between the start of the check and this callback, in which
            // case the result is dropped.
            if (!self || self->ended_) return;
            if (!ok) {
                self->fail(updateError(QVUpdateSignatureInvalid,
                                       QStringLiteral("The update package was not installed: %1").arg(problem)));
                return;
            }
            QVLogInfo("update: signature of {} verified", self->downloadPath_);
            emit self->progress(Stage::Verifying, 1.0);
            // Unpacking starts from the success branch, on the same path that was just checked.
            self->extractUpdate();
        });
    });
}

void QVBasicUpdateDriver::extractUpdate() {
    // The choice of unarchiver depends on the path, so the extension kept by packageFileName
    // matters here. Null means that none fits.
    auto unarchiver = QVUnarchiver::unarchiverForPath(downloadPath_, env_.hostBundlePath, QString());
    if (!unarchiver) {
        QVLogError("ulno,Error: No valid unarchiver for {}!", downloadPath_);
        fail(updateError(QVUpdateExtractionFailed, QStringLiteral("Failed to extract update.")));
        return;
    }
    QPointer<QVBasicUpdateDriver> self(this);
    // Both callbacks hold a guarded pointer and test ended_, so a report that comes after the
    // driver's end is ignored.
    unarchiver->unarchiveWithCompletionBlock(
        [self](const OptionalError& error, const OptionalError& underlying) {
            if (!self || self->ended_) return;
            if (error) {
                Error reported = *error;
                // Just the message is extended with the cause. Domain and code stay, since
                // localizedFailureText chooses its text by them.
                if (underlying) reported.message += QStringLiteral(" (%1)").arg(describe(*underlying));
                self->fail(reported);
                return;
            }
            self->unarchiverDidFinish();
        },
        [self](double fraction) {
            if (self && !self->ended_) emit self->progress(Stage::Extracting, fraction);
        });
}

void QVBasicUpdateDriver::unarchiverDidFinish() {
    // The result is ignored: a file that is not there is as good as one removed.
    QFile::remove(env_.cachePath + QLatin1Char('/') + QLatin1String(kStaleConfigurationFile));
    QVLogInfo("ulno,prepare to install with tool and relaunch....");
    installWithToolAndRelaunch(true);
}

// Copies the relaunch tool into the cache folder and starts the copy, which by default lies
// outside the installation path it is given. Failures up to the start go through fail; after the
// start the run counts as finished and the application is asked to quit.
void QVBasicUpdateDriver::installWithToolAndRelaunch(bool relaunch, bool displayingUserInterface) {
    Q_UNUSED(displayingUserInterface);
    emit progress(Stage::Installing, 0.0);
    const QString source = env_.relaunchToolSource;
    QVLogInfo("relaunch tool source={}", source);
    if (source.isEmpty() || !QFileInfo::exists(source)) {
        QVLogError("ulno,autoupdate is damaged. {} is missing", QStringLiteral("Autoupdate"));
        fail(updateError(QVUpdateInstallFailed, QStringLiteral("The relaunch tool %1 is missing").arg(source)));
        return;
    }
    // Drops the last extension: a folder named App.bundle gives App, and the copy is then called
    // App (Autoupdate).
    QString hostName = QFileInfo(env_.hostBundlePath).completeBaseName();
    if (env_.hostBundlePath.isEmpty() || hostName.isEmpty()) {
        QVLogError("ulno,Unable to get bundlePath");
        hostName = QStringLiteral("Quorvi");
    }
    const QString copyPath = env_.cachePath + QLatin1Char('/') + QStringLiteral("%1 (Autoupdate)").arg(hostName);

    auto files = QVFileManager::defaultManager();
    OptionalError error;
    bool prepared = false;
    // A copy from before is removed so that the new one goes to a free path. Otherwise the folder
    // that will hold it is created if needed.
    if (QVFileManager::itemExistsAtPath(copyPath)) {
        prepared = removeTreeStrictlyInside(copyPath, env_.cachePath, &error);
    } else {
        prepared = QDir().mkpath(QFileInfo(copyPath).path());
        if (!prepared) error = Error{QString::fromLatin1(kPosixErrorDomain), 0, QStringLiteral("Failed to create %1").arg(env_.cachePath)};
    }
    if (!prepared || !files->copyItemAtURL(QUrl::fromLocalFile(source), QUrl::fromLocalFile(copyPath), &error)) {
        fail(updateError(QVUpdateInstallFailed, QStringLiteral("Failed to copy the relaunch tool: %1").arg(describe(error))));
        return;
    }
    // Logged and not fatal; whether the copy can run is decided by the check that follows.
    if (!files->releaseItemFromQuarantineAtRootURL(QUrl::fromLocalFile(copyPath), &error))
        QVLogError("ulno,Failed to release quarantine on {} with error {}", copyPath, describe(error));

    relaunchPath_ = copyPath;
    const QFileInfo tool(relaunchPath_);
    // Makes sure the copy is a plain file with execute permission, so a bad copy gives a clear
    // error before a launch is attempted.
    if (!tool.exists() || !tool.isFile() || !tool.isExecutable()) {
        fail(updateError(QVUpdateInstallFailed, QStringLiteral("The relaunch tool copy %1 cannot be run").arg(relaunchPath_)));
        return;
    }
    QVLogInfo("ulno,pathToRelaunch={},relaunchToolPath={}", env_.hostBundlePath, relaunchPath_);
    // The arguments are positional: the installation path twice, the process id, the download
    // folder, the relaunch flag as 1 or 0, and a constant 1. A change of order or number has to be
    // made in the tool as well.
    const QStringList arguments{env_.hostBundlePath,
                                env_.hostBundlePath,
                                QString::number(env_.processId),
                                tempDir_,
                                relaunch ? QStringLiteral("1") : QStringLiteral("0"),
                                QStringLiteral("1")};
    // The launcher is a replaceable function in the environment; an empty one counts as a failed
    // start, where calling it would throw.
    if (!env_.startDetached || !env_.startDetached(relaunchPath_, arguments)) {
        fail(updateError(QVUpdateInstallFailed, QStringLiteral("The relaunch tool %1 could not be started").arg(relaunchPath_)));
        return;
    }
    emit progress(Stage::Installing, 1.0);
    // Set before finished is emitted, so a listener that calls back into the driver finds the run
    // over and fail can no longer report an error.
    ended_ = true;
    emit finished();
    terminateApp();
    deleteLater();
}

// The driver does not quit by itself. AboutWindowController observes this notification and leaves
// the event loop.
void QVBasicUpdateDriver::terminateApp() { NotificationCenter::defaultCenter().post(QString::fromLatin1(kTerminateSelfForUpdate)); }

// Does nothing before a download folder has been chosen. Removal is limited to folders inside the
// cache, and a failure is logged and not reported to listeners.
void QVBasicUpdateDriver::cleanUpDownload() {
    if (tempDir_.isEmpty()) return;
    OptionalError error;
    if (!removeTreeStrictlyInside(tempDir_, env_.cachePath, &error))
        QVLogError("update: could not remove {}: {}", tempDir_, describe(error));
}

// The first error wins; later calls return at once, so failed is emitted no more than once per
// run.
void QVBasicUpdateDriver::fail(const Error& error) {
    if (ended_) return;
    QVLogError("update: {}", describe(error));
    if (download_) {
        QNetworkReply* reply = download_;
        download_ = nullptr;
        // Must precede abort, which emits finished straight away and would otherwise run the
        // completion handler in the middle of this function.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    if (packageFile_) packageFile_->close();
    // Set before the signal, for listeners that call back into the driver while handling it.
    ended_ = true;
    emit failed(error);
    endRun();
}

void QVBasicUpdateDriver::endRun() {
    ended_ = true;
    // Deferred because this is reached from within the driver's own methods and the reply's
    // signals, which still use the object when the call returns.
    deleteLater();
}
