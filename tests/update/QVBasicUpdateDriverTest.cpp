// The update driver against a loopback HTTPS server whose certificate authority is made here.

#include "update/QVBasicUpdateDriver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "UpdateFixtures.h"
#include "core/LanguageManager.h"
#include "peers/LoopbackHttpsServer.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

using namespace updatetest;

namespace {

// What a run left behind, copied out because the driver no longer exists when the test looks.
// ended is set by either outcome, finished by success alone.
struct RunResult {
    bool ended = false;
    bool finished = false;
    OptionalError failure;
    QList<QVBasicUpdateDriver::Stage> stages;
    int terminations = 0;
    QString downloadPath, tempDir;
};

// Drives the real update path end to end: a loopback HTTPS server offers a signed package, the
// driver fetches it for a small fake installation, and a sleeping process plays the running
// application. The authority and signing key are shared by the suite, while the folder, server and
// environment are new for each test.
class UpdateDriverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new QTemporaryDir;
        ca_ = TestCertificateAuthority::create(folder_->path());
        signingKey_ = new SigningKey;
        keyMade_ = makeSigningKey(folder_->path(), *signingKey_);
    }
    static void TearDownTestSuite() {
        delete signingKey_;
        delete folder_;
    }

    void SetUp() override {
        // These were made in SetUpTestSuite but are checked here, so each test reports a failed
        // preparation before using them.
        ASSERT_TRUE(ca_) << "the test certificate authority could not be made";
        ASSERT_TRUE(keyMade_);
        ASSERT_TRUE(dir_.isValid());
        server_ = std::make_unique<LoopbackHttpsServer>(ca_->serverCertificatePath, ca_->serverKeyPath);
        ASSERT_TRUE(server_->start());

        env_.cacheRoot = dir_.filePath("cache");
        // The driver's folder is one level below cacheRoot, which leaves room for neighbours that
        // a run must not touch.
        env_.cachePath = env_.cacheRoot + "/com.quorvi.QuorviPub";
        env_.hostBundlePath = dir_.filePath("opt/Quorvi");
        env_.relaunchToolSource = QUORVI_RELAUNCH_TOOL_EXECUTABLE;
        env_.publicKey = signingKey_->publicKeyPem;
        env_.extraCaCertificates = ca_->caCertificates();
        // Records the start and then really performs it, so an empty started_ proves that no tool
        // was launched. The program comes first in each record and its arguments follow.
        env_.startDetached = [this](const QString& program, const QStringList& arguments) {
            started_.append(QStringList{program} + arguments);
            return QProcess::startDetached(program, arguments, "/");
        };
        ASSERT_TRUE(makeInstallation(env_.hostBundlePath, "old"));
        marker_ = dir_.filePath("marker");
        // Child processes inherit the environment, so the marker's path reaches the detached tool
        // and whatever it starts in turn.
        qputenv("QUORVI_TEST_MARKER", QFile::encodeName(marker_));
        // Its process id is handed to the driver as that of the running application, so the test
        // decides when the "application" quits.
        application_.start("sleep", {"600"});
        ASSERT_TRUE(application_.waitForStarted());
        env_.processId = application_.processId();
    }
    void TearDown() override {
        application_.kill();
        application_.waitForFinished();
        // Otherwise processes started by later tests in this program would inherit a marker path
        // from a removed folder.
        qunsetenv("QUORVI_TEST_MARKER");
    }

    // Publishes a package image holding version, and its signature (signed over signedBytes when
    // given, else over the package itself).
    void publish(const QString& path, const QByteArray& version, const QByteArray& signedBytes = {},
                 std::map<std::string, std::string> headers = {}) {
        // The installation lies in a "Quorvi" folder below source, and the image is made from
        // source, so the package has "Quorvi" at its top level.
        const QString source = dir_.filePath("image-" + QString::fromLatin1(version));
        ASSERT_TRUE(makeInstallation(source + "/Quorvi", version));
        const QString image = dir_.filePath("served.sqfs");
        ASSERT_TRUE(makeImage(source, image));
        QString toSign = image;
        // Signing other bytes with the right key yields a well-formed signature that does not
        // match the package.
        if (!signedBytes.isEmpty()) {
            toSign = dir_.filePath("other");
            ASSERT_TRUE(writeFile(toSign, signedBytes));
        }
        const QByteArray signature = sign(*signingKey_, toSign);
        // An Ed25519 signature is exactly 64 bytes; any other size means that signing failed.
        ASSERT_EQ(signature.size(), 64);
        // The response holds the image's bytes, not its path. The signature is served as base64
        // text under the same path with ".sig" added.
        server_->setResponse(path, {200, readFile(image), "application/octet-stream", headers});
        server_->setResponse(path + ".sig", {200, signature.toBase64(), "text/plain", {}});
    }

    // Runs one update to its end and waits until the driver has deleted itself, so nothing deletes
    // it here. The driver gets env_ as it stands at the call, so a test must change env_
    // beforehand.
    RunResult run(const QUrl& url) {
        RunResult result;
        auto* driver = new QVBasicUpdateDriver(env_);
        QPointer<QVBasicUpdateDriver> alive(driver);
        ObserverScope observers(&result);
        // The request to quit is only counted; a test that needs the application gone has to end
        // it itself.
        observers.add(kTerminateSelfForUpdate, [&](const Notification&) { ++result.terminations; });
        QObject::connect(driver, &QVBasicUpdateDriver::progress, driver,
                         [&](QVBasicUpdateDriver::Stage stage, double) {
                             // Progress can arrive many times within a stage, so repeats in a row
                             // are merged: Downloading, Downloading, Verifying becomes
                             // Downloading, Verifying.
                             if (result.stages.isEmpty() || result.stages.last() != stage) result.stages << stage;
                         });
        // driver is captured by value and the rest by reference. The paths must be read now, while
        // the driver still exists.
        QObject::connect(driver, &QVBasicUpdateDriver::failed, driver, [&, driver](const Error& error) {
            result.failure = error;
            result.ended = true;
            result.downloadPath = driver->downloadPath();
            result.tempDir = driver->tempDir();
        });
        QObject::connect(driver, &QVBasicUpdateDriver::finished, driver, [&, driver] {
            result.finished = true;
            result.ended = true;
            result.downloadPath = driver->downloadPath();
            result.tempDir = driver->tempDir();
        });
        // Comes after the connections, so that a refusal reported at once is not missed.
        driver->downloadUpdate(url);
        // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal
        // form.
        EXPECT_TRUE(waitUntil([&] { return result.ended; }, 60000));
        // The driver ends itself once its run is over.
        EXPECT_TRUE(waitUntil(
            [&] {
                // Delivers pending deleteLater calls, which ordinary event processing can leave
                // queued when no event loop is running.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return alive.isNull();
            },
            5000));
        return result;
    }

    static QTemporaryDir* folder_;
    static std::optional<TestCertificateAuthority> ca_;
    static SigningKey* signingKey_;
    static bool keyMade_;

    // Declared first and so destroyed last, after the server and the process.
    QTemporaryDir dir_;
    std::unique_ptr<LoopbackHttpsServer> server_;
    QVBasicUpdateDriver::Environment env_;
    QList<QStringList> started_;
    QString marker_;
    QProcess application_;
};

QTemporaryDir* UpdateDriverTest::folder_ = nullptr;
std::optional<TestCertificateAuthority> UpdateDriverTest::ca_;
SigningKey* UpdateDriverTest::signingKey_ = nullptr;
bool UpdateDriverTest::keyMade_ = false;

}  // namespace

TEST_F(UpdateDriverTest, ASignedPackageIsInstalledAndTheNewVersionStarted) {
    publish("/downloads/Quorvi-2.0.sqfs", "new");
    // A run starts by clearing the cache folder; nothing outside it is touched.
    ASSERT_TRUE(writeFile(env_.cachePath + "/qvConfig.plist", "stale"));
    ASSERT_TRUE(writeFile(env_.cachePath + "/Quorvi 1/old.sqfs", "old download"));
    ASSERT_TRUE(writeFile(env_.cacheRoot + "/other-app/keep", "keep"));

    const RunResult result = run(server_->url("/downloads/Quorvi-2.0.sqfs"));
    ASSERT_TRUE(result.finished) << describe(result.failure).toStdString();
    EXPECT_EQ(result.terminations, 1);
    using S = QVBasicUpdateDriver::Stage;
    EXPECT_EQ(result.stages, (QList<S>{S::Downloading, S::Verifying, S::Extracting, S::Installing}));
    // "Quorvi 1" existed before the run, yet the name is free again, so clearing came before
    // choosing. Otherwise the naming rule tested further down would have given "Quorvi 1 1".
    EXPECT_EQ(result.tempDir, env_.cachePath + "/Quorvi 1");
    EXPECT_EQ(result.downloadPath, env_.cachePath + "/Quorvi 1/Quorvi-2.0.sqfs");
    EXPECT_FALSE(QFileInfo::exists(env_.cachePath + "/qvConfig.plist"));
    EXPECT_FALSE(QFileInfo::exists(env_.cachePath + "/Quorvi 1/old.sqfs"));
    EXPECT_EQ(readFile(env_.cacheRoot + "/other-app/keep"), "keep");

    // The tool runs from its copy in the cache folder, with the six arguments.
    const QString tool = env_.cachePath + "/Quorvi (Autoupdate)";
    ASSERT_EQ(started_.size(), 1);
    EXPECT_EQ(started_[0], (QStringList{tool, env_.hostBundlePath, env_.hostBundlePath,
                                        QString::number(application_.processId()), result.tempDir, "1", "1"}));
    EXPECT_TRUE(QFileInfo(tool).isExecutable());

    // The application quits; the tool swaps the installation and starts the new version.
    application_.terminate();
    // The tool is detached and cannot be waited for, so the test watches for the marker file,
    // which must come to hold the new version.
    ASSERT_TRUE(waitUntil([&] { return !readFile(marker_).isEmpty(); }, 30000));
    EXPECT_EQ(readFile(marker_), "new\n");
    EXPECT_EQ(readFile(env_.hostBundlePath + "/share/version.txt"), "new\n");
    const QString log = QString::fromUtf8(readFile(Paths::logsDir() + "/Autoupdate.log"));
    // mid(1) drops the program's path and leaves the six arguments. The temporary paths and
    // process id among them tie the log line to this run.
    EXPECT_TRUE(log.contains("arguments: " + started_[0].mid(1).join(" | "))) << log.toStdString();
}

TEST_F(UpdateDriverTest, ABadSignatureInstallsNothing) {
    publish("/Quorvi-2.0.sqfs", "new", "some other bytes");
    const RunResult result = run(server_->url("/Quorvi-2.0.sqfs"));
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->domain, "Quorvi");
    EXPECT_EQ(result.failure->code, QVUpdateSignatureInvalid);
    EXPECT_EQ(result.terminations, 0);
    EXPECT_TRUE(started_.isEmpty());
    // No unpacked "Quorvi" may exist: the signature has to be checked before the package is
    // extracted.
    EXPECT_FALSE(QFileInfo::exists(result.tempDir + "/Quorvi"));
    EXPECT_EQ(readFile(env_.hostBundlePath + "/share/version.txt"), "old\n");
    // Fixes the language, since the exact English sentence is compared.
    LanguageManager::sharedManager().setLanguage("en");
    EXPECT_EQ(QVBasicUpdateDriver::localizedFailureText(*result.failure),
              "The downloaded update is not signed correctly and was not installed.");
}

TEST_F(UpdateDriverTest, RefusedBeforeAnythingIsFetchedOrRemoved) {
    publish("/Quorvi-2.0.sqfs", "new");
    // A run that gets going clears this folder, so the file's survival shows that the refusal came
    // earlier.
    ASSERT_TRUE(writeFile(env_.cachePath + "/keep", "keep"));
    struct Case {
        const char* name;
        QString key;
        QUrl url;
        int code;
    } cases[] = {
        {"no key", "", server_->url("/Quorvi-2.0.sqfs"), QVUpdateNoPublicKey},
        {"a key that is not Ed25519", "bm90IGEga2V5", server_->url("/Quorvi-2.0.sqfs"), QVUpdateNoPublicKey},
        {"plain HTTP", signingKey_->publicKeyPem, QUrl(QString("http://127.0.0.1:%1/Quorvi-2.0.sqfs").arg(server_->port())),
         QVUpdateInsecureAddress},
        {"no address", signingKey_->publicKeyPem, QUrl(), QVUpdateInsecureAddress},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before run, which builds its driver from env_.
        env_.publicKey = c.key;
        const RunResult result = run(c.url);
        ASSERT_TRUE(result.failure);
        EXPECT_EQ(result.failure->code, c.code);
        LanguageManager::sharedManager().setLanguage("en");
        EXPECT_FALSE(QVBasicUpdateDriver::localizedFailureText(*result.failure).startsWith("UpdateFail_"));
    }
    // Covers all the cases together: not even the two with a proper HTTPS address led to a
    // request.
    EXPECT_TRUE(server_->requests().isEmpty());
    EXPECT_EQ(readFile(env_.cachePath + "/keep"), "keep");
    EXPECT_TRUE(started_.isEmpty());
}

TEST_F(UpdateDriverTest, DownloadFailuresAreReported) {
    publish("/Quorvi-2.0.sqfs", "new");
    struct Case {
        const char* name;
        QString path;
        bool trustTheServer;
        int code;
    } cases[] = {
        {"a certificate nobody vouches for", "/Quorvi-2.0.sqfs", false, QVUpdateDownloadFailed},
        {"no such package", "/missing.sqfs", true, QVUpdateDownloadFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With an empty list the driver has no reason to trust the test authority, so the TLS
        // handshake fails before a request can be sent.
        env_.extraCaCertificates = c.trustTheServer ? ca_->caCertificates() : QList<QSslCertificate>{};
        const RunResult result = run(server_->url(c.path));
        ASSERT_TRUE(result.failure);
        EXPECT_EQ(result.failure->code, c.code) << describe(result.failure).toStdString();
        EXPECT_EQ(result.terminations, 0);
    }
    // The untrusted server never saw a request.
    ASSERT_EQ(server_->requests().size(), 1);
    // A single request in total also means that no ".sig" was asked for after the package came
    // back missing.
    EXPECT_EQ(server_->requests()[0].path, "/missing.sqfs");
    EXPECT_TRUE(started_.isEmpty());
}

TEST_F(UpdateDriverTest, AMissingSignatureInstallsNothing) {
    publish("/Quorvi-2.0.sqfs", "new");
    // Replaces the good signature that publish has just set. The failure counts as an invalid
    // signature, not as a failed download.
    server_->setResponse("/Quorvi-2.0.sqfs.sig", {404, {}, "text/plain", {}});
    const RunResult result = run(server_->url("/Quorvi-2.0.sqfs"));
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->code, QVUpdateSignatureInvalid);
    EXPECT_TRUE(started_.isEmpty());
}

TEST_F(UpdateDriverTest, TheSuggestedNameStaysInsideTheDownloadFolder) {
    // The URL's own last part is "get", so the file name comes from the header. Only its last
    // component may be used, which keeps the file in "Quorvi 1".
    publish("/get", "new", {}, {{"Content-Disposition", "attachment; filename=\"../../../../Quorvi-evil.sqfs\""}});
    const RunResult result = run(server_->url("/get"));
    ASSERT_TRUE(result.finished) << describe(result.failure).toStdString();
    EXPECT_EQ(result.downloadPath, env_.cachePath + "/Quorvi 1/Quorvi-evil.sqfs");
    EXPECT_FALSE(QFileInfo::exists(dir_.filePath("Quorvi-evil.sqfs")));
    EXPECT_FALSE(QFileInfo::exists(env_.cacheRoot + "/Quorvi-evil.sqfs"));
}

TEST_F(UpdateDriverTest, APackageThatIsNoImageEndsTheRunAfterTheDownload) {
    // The content is a proper image with a matching signature, and only the name differs from a
    // package that installs. The run therefore gets past the signature check and stops at
    // extraction.
    publish("/Quorvi-2.0.zip", "new");
    const RunResult result = run(server_->url("/Quorvi-2.0.zip"));
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->code, QVUpdateExtractionFailed);
    EXPECT_EQ(result.failure->message, "Failed to extract update.");
    EXPECT_TRUE(started_.isEmpty());
}

TEST_F(UpdateDriverTest, WithoutTheRelaunchToolTheApplicationKeepsRunning) {
    publish("/Quorvi-2.0.sqfs", "new");
    // Points the tool's source at a path that gives the driver nothing to copy. The package itself
    // is good, so the run fails at installing, before the application is asked to quit.
    env_.relaunchToolSource = dir_.filePath("opt/Quorvi/libexec/quorvi/quorvi-autoupdate");
    const RunResult result = run(server_->url("/Quorvi-2.0.sqfs"));
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->code, QVUpdateInstallFailed);
    EXPECT_EQ(result.terminations, 0);
    EXPECT_TRUE(started_.isEmpty());
    EXPECT_EQ(readFile(env_.hostBundlePath + "/share/version.txt"), "old\n");
}

// The number is added to the name as given, but a taken "Foo 1" is itself numbered from 1 again:
// "Foo 1 1", then "Foo 1 2", and not "Foo 2".
TEST(UpdateDriverNamesTest, DownloadFolderTakesTheFirstFreeName) {
    QTemporaryDir dir;
    EXPECT_EQ(QVBasicUpdateDriver::chooseDownloadFolder(dir.path(), "Foo"), dir.path() + "/Foo 1");
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/Foo 1"));
    EXPECT_EQ(QVBasicUpdateDriver::chooseDownloadFolder(dir.path(), "Foo"), dir.path() + "/Foo 1 1");
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/Foo 1 1"));
    EXPECT_EQ(QVBasicUpdateDriver::chooseDownloadFolder(dir.path(), "Foo"), dir.path() + "/Foo 1 2");
}

// The folder part is dropped and a name that does not begin with "Quorvi" is replaced, keeping its
// extension: "update.sqfs" becomes "Quorvi.sqfs". With no usable name left, as for "..", "a/b/" or
// an empty suggestion, the result is plain "Quorvi". The line break in "Quorvi\n.sqfs" does not
// survive.
TEST(UpdateDriverNamesTest, PackageNamesAreBaseNames) {
    struct Case {
        const char* suggested;
        const char* name;
    } cases[] = {
        {"Quorvi-2.0.sqfs", "Quorvi-2.0.sqfs"},
        {"update.sqfs", "Quorvi.sqfs"},
        {"../../Quorvi.sqfs", "Quorvi.sqfs"},
        {"/etc/Quorvi-x.sqfs", "Quorvi-x.sqfs"},
        {"..\\..\\evil.sqfs", "Quorvi.sqfs"},
        {"..", "Quorvi"},
        {"", "Quorvi"},
        {"a/b/", "Quorvi"},
        {"Quorvi\n.sqfs", "Quorvi.sqfs"},
    };
    for (const Case& c : cases) EXPECT_EQ(QVBasicUpdateDriver::packageFileName(c.suggested, "Quorvi"), c.name) << c.suggested;
}
