#pragma once

// One install of an update: download the package (and its detached signature) over HTTPS,
// check the signature, extract the image into a fresh folder of the cache folder, copy the
// relaunch tool out of the installation, start it and ask the application to quit.
//
// Use: make a driver with `new QVBasicUpdateDriver` (no parent needed), connect to its signals
// and call downloadUpdate(). The driver keeps itself alive until its run ends and then deletes
// itself (deleteLater), so callers hold it through a QPointer if they hold it at all.
// Every signal is emitted on the main thread.

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

#include "platform/Error.h"

class QNetworkAccessManager;
class QNetworkReply;
class QFile;

// Posted (no object) once the relaunch tool runs; the application then quits.
inline constexpr const char* kTerminateSelfForUpdate = "TerminateSelfForUpdate";

// The updater's error codes, in the application's own domain (kQuorviErrorDomain).
enum QVUpdateErrorCode : int {
    QVUpdateExtractionFailed = 3000,      // the image could not be extracted
    QVUpdateNoPublicKey = 3100,           // no signing key configured: updates are refused
    QVUpdateInsecureAddress = 3101,       // the package address is not HTTPS
    QVUpdateDownloadFailed = 3102,        // network, server, certificate or disk
    QVUpdateSignatureInvalid = 3103,      // the package's signature does not verify
    QVUpdateInstallFailed = 3104,         // the relaunch tool could not be prepared or started
    QVUpdateAuthorizationUnavailable = 4001,
};

// The setting holding the public key the packages are signed with: an Ed25519 key as PEM
// ("-----BEGIN PUBLIC KEY-----") or as the base64 text of its 32 raw bytes. Empty: no updates.
inline constexpr const char* kUpdatePublicKeyKey = "UpdatePublicKey";

// The detached signature is fetched from the package address with this suffix appended to its
// path: https://host/Quorvi-2.0.sqfs -> https://host/Quorvi-2.0.sqfs.sig (64 raw bytes or base64).
inline constexpr const char* kUpdateSignatureSuffix = ".sig";

class QVBasicUpdateDriver : public QObject {
    Q_OBJECT
public:
    enum class Stage {
        Downloading,  // fraction of the package received (-1 while the size is unknown)
        Verifying,    // checking the signature
        Extracting,   // copying the new version out of the image
        Installing,   // copying and starting the relaunch tool
    };
    Q_ENUM(Stage)

    // Where a run reads and writes, and how it starts the relaunch tool. The defaults serve the
    // running application; tests replace any of them.
    struct Environment {
        // The cache folder (wiped at the start of every run) and the folder it must lie strictly
        // inside; nothing outside the cache root is ever removed.
        QString cacheRoot;  // default: $XDG_CACHE_HOME (or ~/.cache)
        QString cachePath;  // default: Paths::cacheDir()
        // The installed application folder that the update replaces (the host bundle).
        QString hostBundlePath;
        // The relaunch tool as installed ("Autoupdate" resource); copied out before it runs.
        QString relaunchToolSource;
        // The signing key (PEM or base64 of the raw key); default: the setting kUpdatePublicKeyKey.
        QString publicKey;
        // Extra certificate authorities to trust besides the system's (tests).
        QList<QSslCertificate> extraCaCertificates;
        // Our process identifier, handed to the tool so it waits for us to end.
        qint64 processId = 0;
        // Starts a program without waiting for it; false when it could not be started.
        std::function<bool(const QString& program, const QStringList& arguments)> startDetached;
    };
    static Environment defaultEnvironment();
    // Whether packages can be checked against the key set in kUpdatePublicKeyKey (an Ed25519
    // key as the driver takes it): without one, updates are turned off.
    static bool hasSigningKey();

    explicit QVBasicUpdateDriver(QObject* parent = nullptr);
    QVBasicUpdateDriver(Environment environment, QObject* parent = nullptr);
    ~QVBasicUpdateDriver() override;

    // Starts the run for the package at url. Reports through the signals below; the run ends
    // with exactly one of failed() or finished().
    void downloadUpdate(const QUrl& url);

    // The text to show a person for a failure (from the string tables).
    static QString localizedFailureText(const Error& error);

    // The run's download folder inside cachePath: "<bundle name> 1", else the first free
    // "<bundle name> 1 <n>" for n up to 999.
    static QString chooseDownloadFolder(const QString& cachePath, const QString& bundleName);
    // The package's file name from the name the server suggests, reduced to a base name: kept
    // when it holds the bundle name, else "<bundle name>.<its extension>".
    static QString packageFileName(const QString& suggestedFileName, const QString& bundleName);

    // Paths of the run, for logs and tests (empty until known).
    QString downloadPath() const { return downloadPath_; }
    QString tempDir() const { return tempDir_; }
    QString relaunchPath() const { return relaunchPath_; }
    QString appCachePath() const { return env_.cachePath; }

signals:
    void progress(QVBasicUpdateDriver::Stage stage, double fraction);
    // The run stopped; nothing was installed and the application keeps running.
    void failed(const Error& error);
    // The relaunch tool runs; "TerminateSelfForUpdate" is posted right after this signal.
    void finished();

private:
    void startDownload(const QUrl& url);
    void startSignatureDownload();
    bool decideDestination(const QString& suggestedFileName);
    void downloadDidFinish();
    void verifyAndExtract();
    void extractUpdate();
    void unarchiverDidFinish();
    void installWithToolAndRelaunch(bool relaunch, bool displayingUserInterface = true);
    void terminateApp();
    void cleanUpDownload();
    void fail(const Error& error);
    void endRun();

    Environment env_;
    QUrl packageUrl_;
    QNetworkAccessManager* network_ = nullptr;
    QNetworkReply* download_ = nullptr;
    QFile* packageFile_ = nullptr;
    QByteArray signature_;
    QString downloadPath_;
    QString tempDir_;
    QString relaunchPath_;
    bool ended_ = false;
};
