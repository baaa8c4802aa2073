// The update check against a loopback HTTPS server whose certificate a test CA signed, and the
// windows its outcomes bring up.

#include "update/QVBasicUpdateDriver.h"
#include "update/UpdateController.h"
#include "update/UpdatingTipsWindowController.h"

#include "app/EnglishTexts.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "peers/LoopbackHttpsServer.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "platform/fake/FakeClock.h"
#include "platform/linux/XTestInputInjector.h"
#include "support/DesktopWindowManager.h"
#include "support/LogCapture.h"
#include "support/MinimalWindowManager.h"
#include "support/OtherApplication.h"
#include "support/PrivateXServer.h"
#include "support/TestSupport.h"
#include "ui/FlatButton.h"
#include "ui/OtherTipWindowController.h"
#include "ui/ProgressIndicator.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QWindow>
#include <gtest/gtest.h>

namespace {

// The facts of a machine chosen so every rule of the form shows.
UpdateHostFacts sampleFacts() {
    UpdateHostFacts f;
    f.versionCode = "2.4.1";
    f.shortVersion = "2.4.1";
    f.executableName = "quorvi";
    // The comma becomes a space in the form, which is then sent as %20: Latitude%207440%202.
    f.model = "Latitude 7440,2";
    // Given in lower case, since the form carries it in upper case.
    f.macAddress = "a1b2c3d4e5f6";
    // Seven languages, one more than the Accept-Language header takes. The form's locale is the
    // first of them.
    f.preferredLanguages = {"de-DE", "en-US", "fr", "it", "es", "pt-BR", "ja"};
    f.platform = "Linux";
    f.systemVersion = "Debian GNU/Linux 12 (bookworm)";
    return f;
}

using Reply = LoopbackHttpsServer::Response;

// Nothing is checked here: the body need not be JSON, nor the content type fit it, which the
// failing cases make use of.
Reply json(int status, const QByteArray& contentType, const QByteArray& body) {
    Reply r;
    r.status = status;
    r.contentType = contentType;
    r.body = body;
    return r;
}

// A header that was not sent reads as empty, so comparing it with a real value fails instead of
// crashing.
QByteArray header(const LoopbackHttpsServer::Request& r, const char* name) {
    const auto it = r.headers.find(name);
    return it == r.headers.end() ? QByteArray() : QByteArray::fromStdString(it->second);
}

// Each test gets its own server, while the test CA is made once for the suite. The run starter is
// replaced so that an install is only recorded: its address goes to runs_, and its callbacks to
// report_, with which a test can play the progress and the failure.
class UpdateCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new QTemporaryDir;
        ca_ = TestCertificateAuthority::create(folder_->path());
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    void SetUp() override {
        // create() may come back empty. Asserting it here makes each test fail with the reason
        // before anything uses the value.
        ASSERT_TRUE(ca_) << "the test CA could not be made";
        useEnglishTexts();
        // The default TLS configuration belongs to the whole process. The test CA is added to a
        // copy of it, and TearDown() puts the saved one back so that later tests do not accept
        // certificates signed by this CA.
        savedSsl_ = QSslConfiguration::defaultConfiguration();
        QSslConfiguration conf = savedSsl_;
        conf.addCaCertificates(ca_->caCertificates());
        QSslConfiguration::setDefaultConfiguration(conf);
        server_ = std::make_unique<LoopbackHttpsServer>(ca_->serverCertificatePath, ca_->serverKeyPath);
        ASSERT_TRUE(server_->start());
        // The port is known only after the server has started, so the address is stored after
        // that.
        UserDefaults::standard().setString(kUpdateServerAddressKey, QStringLiteral("https://127.0.0.1:%1").arg(server_->port()));
        // Packages can be checked: offers can be installed.
        UserDefaults::standard().setString(kUpdatePublicKeyKey, QStringLiteral("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="));
        for (const char* name : {kAppPopUpdateDialogNotification, kPopUpdateDialogNotification,
                                 kNoNeedUpdateNotification, kUpdateRequestFailNotification}) {
            // A notification that carries an object is recorded as "name:text", one without as the
            // bare name. The expected lists below are written in the same form.
            observers_.add(name, [this](const Notification& n) {
                posts_ << (n.object.isValid() ? n.name + ':' + n.object.toString() : n.name);
            });
        }
        UpdateController::setRunStarter([this](const QUrl& url, UpdateRunReport report) {
            runs_ << url.toString();
            report_ = std::move(report);
        });
    }
    void TearDown() override {
        // An empty starter brings back the real driver and drops the function above, which holds a
        // pointer to this fixture.
        UpdateController::setRunStarter({});
        // The window is shared by the whole process, so one left open would still be visible in
        // the next test.
        UpdatingTipsWindowController::sharedUpdatingTipsWindow().close();
        QSslConfiguration::setDefaultConfiguration(savedSsl_);
    }

    void reply(const Reply& r) { server_->setResponse(kUpdateCheckPath, r); }

    // Runs one check and waits until its reply has been handled (every outcome logs a line).
    void check(UpdateController& c, qint64 origin) {
        // The log keeps growing through a test, and some tests check more than once, so the end of
        // a check is a rise over this count. Success and failure lines are added up because either
        // one ends a check.
        const int before = log_.count("update post success") + log_.count("update request fail");
        c.getSoftwareUpdate(origin);
        ASSERT_TRUE(waitUntil(
            [&] { return log_.count("update post success") + log_.count("update request fail") > before; }, 60000));
    }

    static QTemporaryDir* folder_;
    static std::optional<TestCertificateAuthority> ca_;
    TempHome home_;
    std::unique_ptr<LoopbackHttpsServer> server_;
    QSslConfiguration savedSsl_;
    ObserverScope observers_{this};
    QStringList posts_;
    QStringList runs_;
    UpdateRunReport report_;
    LogCapture log_;
};

QTemporaryDir* UpdateCheck::folder_ = nullptr;
std::optional<TestCertificateAuthority> UpdateCheck::ca_;

// Compares the whole body as text, so the order of the fields and the way each is escaped are part
// of what is tested.
TEST_F(UpdateCheck, SendsTheFormWithItsExactBytesAndHeaders) {
    UpdateController c;
    c.setHostFacts(sampleFacts());
    reply(json(200, "application/json", R"({"needUpdate":false})"));
    check(c, 1);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1);
    const auto& r = requests.front();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, kUpdateCheckPath);
    // The fields stand in alphabetical order. A space is sent as %20, not as a plus sign, and the
    // address a1b2c3d4e5f6 arrives in upper case.
    EXPECT_EQ(r.body.toStdString(),
              "app_key=Hq7TmW2rBv9KxLp4ZsYd6NcEf3GjRu8A&locale=de-DE&mac_address=A1B2C3D4E5F6"
              "&model=Latitude%207440%202&platform=Linux&serial=520736285902638"
              "&signature=fukcbklwfsqvqraktjwgl&version_code=2.4.1");
    EXPECT_EQ(header(r, "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(header(r, "Content-Length"), QByteArray::number(r.body.size()));
    EXPECT_EQ(header(r, "User-Agent"), "quorvi/2.4.1 (Linux; Debian GNU/Linux 12 (bookworm))");
    // Each language weighs 0.1 less than the one before, down to 0.5. The seventh, ja, is left
    // out.
    EXPECT_EQ(header(r, "Accept-Language"), "de-DE;q=1, en-US;q=0.9, fr;q=0.8, it;q=0.7, es;q=0.6, pt-BR;q=0.5");
    EXPECT_EQ(header(r, "Accept-Encoding"), "identity");
    EXPECT_EQ(header(r, "Host"), QStringLiteral("127.0.0.1:%1").arg(server_->port()).toUtf8());
    EXPECT_EQ(posts_, QStringList{"noNeedUpdate"});
}

TEST_F(UpdateCheck, FixedFieldsComeFromTheSettingsAndAreEscaped) {
    UserDefaults::standard().setString(kUpdateAppKeyKey, "key&one=1");
    UserDefaults::standard().setString(kUpdateSerialKey, "77 88");
    UserDefaults::standard().setString(kUpdateSignatureKey, "s+/?#");
    UpdateHostFacts f = sampleFacts();
    // An empty address is sent as 0:0:0:0:0:0, with its colons escaped.
    f.macAddress.clear();
    f.preferredLanguages = {"fr-CA"};
    f.systemVersion = QString::fromUtf8("Débian 12");
    UpdateController c;
    c.setHostFacts(f);
    reply(json(200, "application/json", "{}"));
    check(c, 0);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1);
    const auto& r = requests.front();
    // Inside a value &, =, +, # and the colon are escaped, so key&one=1 cannot split into a second
    // field. The slash and the question mark stay as they are.
    EXPECT_EQ(r.body.toStdString(),
              "app_key=key%26one%3D1&locale=fr-CA&mac_address=0%3A0%3A0%3A0%3A0%3A0"
              "&model=Latitude%207440%202&platform=Linux&serial=77%2088"
              "&signature=s%2B/?%23&version_code=2.4.1");
    EXPECT_EQ(header(r, "Accept-Language"), "fr-CA;q=1");
    // Headers carry ASCII only: the accent goes, the letter stays.
    EXPECT_EQ(header(r, "User-Agent"), "quorvi/2.4.1 (Linux; Debian 12)");
    // The empty object holds no needUpdate and counts as no update, which a check with origin 0
    // does not announce.
    EXPECT_TRUE(posts_.isEmpty());
}

TEST_F(UpdateCheck, RepliesTurnIntoTheirOutcomes) {
    const QString notesDefault = QVLocalized("DefaultUpdateLog");
    // Three cases below expect this text in place of notes that are null, missing or empty. Were
    // it empty itself, they could not show that it was put in.
    ASSERT_FALSE(notesDefault.isEmpty());
    const QString pkg = "https://downloads.example.test/Quorvi-2.5.sqfs";
    struct Case {
        const char* name;
        Reply reply;
        // Picks the notification for an offer, app_popUpdateDialog for 0 and popUpdateDialog for
        // 1. It also decides whether "no update" is posted, which happens only for 1. A failed
        // request is posted for either.
        qint64 origin;
        QStringList posts;
        // The addresses handed to the run starter. Flags 2 and 3 start a run at once and post no
        // offer.
        QStringList runs;
        // What the controller holds after the check; it stays empty unless the reply held an offer
        // with an address it could use.
        QString updateURL;
    };
    // Values are read loosely: needUpdate may be true or "1", and updateFlag a number or text. A
    // reply that is an array counts as no update. An offer whose address is missing or not text
    // ends quietly, whereas one over plain HTTP is a failed request. Text/html, text/json and
    // text/javascript pass as content types, but text/plain does not, even with valid JSON.
    const QList<Case> cases = {
        {"no update, origin 1", json(200, "application/json", R"({"needUpdate":false})"), 1, {"noNeedUpdate"}, {}, ""},
        {"no update, origin 0", json(200, "application/json", R"({"needUpdate":0})"), 0, {}, {}, ""},
        {"offer, origin 0", json(200, "application/json", R"({"needUpdate":true,"packageUrl":")" + pkg.toUtf8() + R"(","updateInfo":"Faster <b>casting</b>"})"),
         0, {"app_popUpdateDialog:Faster <b>casting</b>"}, {}, pkg},
        {"offer, origin 1, numeric text", json(200, "text/html; charset=utf-8", R"({"needUpdate":"1","packageUrl":")" + pkg.toUtf8() + R"(","updateInfo":"Fixes","updateFlag":1})"),
         1, {"popUpdateDialog:Fixes"}, {}, pkg},
        {"no package address", json(200, "application/json", R"({"needUpdate":true,"updateInfo":"Fixes"})"), 1, {}, {}, ""},
        {"flag 3 as text installs", json(200, "application/json", R"({"needUpdate":true,"packageUrl":")" + pkg.toUtf8() + R"(","updateFlag":"3"})"),
         1, {}, {pkg}, pkg},
        {"flag 2 installs at start-up", json(200, "text/json", R"({"needUpdate":true,"packageUrl":")" + pkg.toUtf8() + R"(","updateFlag":2})"),
         0, {}, {pkg}, pkg},
        {"null notes", json(200, "application/json", R"({"needUpdate":true,"packageUrl":")" + pkg.toUtf8() + R"(","updateInfo":null})"),
         1, {"popUpdateDialog:" + notesDefault}, {}, pkg},
        {"missing notes", json(200, "text/javascript", R"({"needUpdate":true,"packageUrl":")" + pkg.toUtf8() + R"("})"),
         0, {"app_popUpdateDialog:" + notesDefault}, {}, pkg},
        {"empty notes", json(200, "application/json", R"({"needUpdate":true,"packageUrl":")" + pkg.toUtf8() + R"(","updateInfo":""})"),
         1, {"popUpdateDialog:" + notesDefault}, {}, pkg},
        {"an array", json(200, "application/json", R"([{"needUpdate":true,"packageUrl":"x"}])"), 1, {"noNeedUpdate"}, {}, ""},
        {"wrong member types", json(200, "application/json", R"({"needUpdate":true,"packageUrl":7,"updateFlag":[2]})"), 1, {}, {}, ""},
        {"package over plain HTTP", json(200, "application/json", R"({"needUpdate":true,"packageUrl":"http://downloads.example.test/p.sqfs","updateFlag":2})"),
         1, {"update_requestFail"}, {}, ""},
        {"status 500", json(500, "application/json", R"({"needUpdate":true})"), 1, {"update_requestFail"}, {}, ""},
        {"text/plain", json(200, "text/plain", R"({"needUpdate":false})"), 1, {"update_requestFail"}, {}, ""},
        {"not JSON", json(200, "application/json", "<html>busy</html>"), 0, {"update_requestFail"}, {}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        posts_.clear();
        runs_.clear();
        // A new controller for each case, because one that had already taken an offer would keep
        // its address.
        UpdateController c;
        c.setHostFacts(sampleFacts());
        reply(k.reply);
        check(c, k.origin);
        EXPECT_EQ(posts_, k.posts);
        EXPECT_EQ(runs_, k.runs);
        EXPECT_EQ(c.updateURL().toString(), k.updateURL);
    }
}

TEST_F(UpdateCheck, ATenMegabyteReplyIsCutOff) {
    UpdateController c;
    c.setHostFacts(sampleFacts());
    // Bytes that do not compress, so 10 MB really travel.
    QByteArray body(10 * 1024 * 1024, Qt::Uninitialized);
    // The fixed seed gives the same bytes on every run.
    QRandomGenerator random(35);
    // bounded(26) gives 0 to 25, so the bytes run from a to z.
    for (char& ch : body) ch = char('a' + random.bounded(26));
    reply(json(200, "application/json", body));
    check(c, 1);
    EXPECT_EQ(posts_, QStringList{"update_requestFail"});
    // The body is 10,485,760 bytes, ten times the limit named in the log. The line shows that the
    // size ended the request and not the body failing to parse as JSON.
    EXPECT_TRUE(log_.contains("the reply is larger than 1048576 bytes"));
}

TEST_F(UpdateCheck, AnOfferWithoutPackageKeepsTheEarlierOne) {
    UpdateController c;
    c.setHostFacts(sampleFacts());
    reply(json(200, "application/json", R"({"needUpdate":true,"packageUrl":"https://a.test/one.sqfs"})"));
    check(c, 1);
    // A second reply that says there is an update but not where must not wipe the address from the
    // first.
    reply(json(200, "application/json", R"({"needUpdate":true})"));
    check(c, 1);
    EXPECT_EQ(c.updateURL(), QUrl("https://a.test/one.sqfs"));
    c.UpdateSoftware();
    // Neither reply carried a flag, so no run started by itself and the one entry comes from
    // UpdateSoftware().
    EXPECT_EQ(runs_, QStringList{"https://a.test/one.sqfs"});
}

TEST_F(UpdateCheck, UntrustedCertificateFails) {
    QTemporaryDir folder;
    // This second CA is not added to the TLS configuration, so the certificate it signed leads to
    // no root the client knows.
    const auto stranger = TestCertificateAuthority::create(folder.path());
    ASSERT_TRUE(stranger);
    LoopbackHttpsServer impostor(stranger->serverCertificatePath, stranger->serverKeyPath);
    ASSERT_TRUE(impostor.start());
    UserDefaults::standard().setString(kUpdateServerAddressKey, QStringLiteral("https://127.0.0.1:%1").arg(impostor.port()));
    // The reply would start an install at once if it were accepted, so an empty runs_ means
    // something.
    impostor.setResponse(kUpdateCheckPath,
                         json(200, "application/json", R"({"needUpdate":true,"packageUrl":"https://a.test/p.sqfs","updateFlag":2})"));
    UpdateController c;
    check(c, 1);
    EXPECT_EQ(posts_, QStringList{"update_requestFail"});
    // The connection ends during the TLS handshake, before any part of the form has reached the
    // server.
    EXPECT_TRUE(impostor.requests().isEmpty());
    EXPECT_TRUE(runs_.isEmpty());
}

TEST_F(UpdateCheck, ServerAddressMustBeHttps) {
    for (const char* address : {"http://127.0.0.1:1", "ftp://example.test", "not an address"}) {
        SCOPED_TRACE(address);
        posts_.clear();
        UserDefaults::standard().setString(kUpdateServerAddressKey, address);
        UpdateController c;
        // Called without check(), which would wait for the outcome; the next line has to look
        // before the event loop has run.
        c.getSoftwareUpdate(1);
        // The failure arrives from the event loop, after the caller's own steps.
        EXPECT_TRUE(posts_.isEmpty());
        ASSERT_TRUE(waitUntil([&] { return !posts_.isEmpty(); }));
        EXPECT_EQ(posts_, QStringList{"update_requestFail"});
    }
    EXPECT_TRUE(server_->requests().isEmpty());
    // With no address stored, endpoint() falls back to the built-in one.
    UserDefaults::standard().removeObject(kUpdateServerAddressKey);
    EXPECT_EQ(UpdateController::endpoint(), QUrl("https://update.quorvi.com/app_update.php"));
}

TEST_F(UpdateCheck, AnInstallShowsItsProgressAndItsFailure) {
    UpdateController c;
    c.setHostFacts(sampleFacts());
    reply(json(200, "application/json", R"({"needUpdate":true,"packageUrl":"https://a.test/p.sqfs","updateFlag":2})"));
    // Flag 2 starts the run without asking, even for a check made at start-up, and the progress
    // window opens with it.
    check(c, 0);
    ASSERT_EQ(runs_.size(), 1);
    auto& tips = UpdatingTipsWindowController::sharedUpdatingTipsWindow();
    EXPECT_TRUE(tips.isVisible());
    EXPECT_EQ(tips.level(), kFloatingWindowLevel);
    EXPECT_EQ(tips.updatingTips_tipsLabel->text(), QVLocalized("Update_Downloading"));
    EXPECT_TRUE(tips.updatingTips_tipsCircularIndicator->isAnimating());
    // The first argument picks the text, true for downloading and false for installing. The
    // fraction is shown in percent, so 0.42 puts the bar at 42.
    report_.progress(true, 0.42);
    EXPECT_EQ(tips.updatingTips_progressBar->value(), 42);
    EXPECT_TRUE(tips.updatingTips_progressBar->isVisible());
    report_.progress(false, -1);
    EXPECT_EQ(tips.updatingTips_tipsLabel->text(), QVLocalized("Update_Installing"));
    // A failure closes the progress window and shows its message unchanged in the shared tip
    // window.
    report_.failed("The package's signature does not match.");
    EXPECT_FALSE(tips.isVisible());
    auto& tip = OtherTipWindowController::sharedOtherTipWindow();
    EXPECT_TRUE(tip.isVisible());
    EXPECT_EQ(tip.otherTipWindow_textLabel->text(), "The package's signature does not match.");
    // The tip window is shared too and TearDown() does not close it.
    tip.close();
}

// Without a key to check packages, an update is neither offered nor installed, at start-up or from
// the About window, forced or not: the check says that updates are turned off.
TEST_F(UpdateCheck, WithoutASigningKeyTheCheckSaysUpdatesAreTurnedOffAndOffersNothing) {
    const QString pkg = "https://downloads.example.test/Quorvi-2.5.sqfs";
    struct Case {
        const char* name;
        // A null pointer removes the setting, while an empty text is stored as an empty key. Both
        // must count as having no key.
        const char* key;  // null: none set
        qint64 origin;
        // Put into the JSON without quotes, so it arrives as a number.
        QByteArray flag;
    };
    const Case cases[] = {
        {"no key, an offer at start-up", nullptr, kUpdateCheckFromStartUp, "1"},
        {"no key, an offer from About", nullptr, kUpdateCheckFromAbout, "1"},
        {"no key, forced at start-up", nullptr, kUpdateCheckFromStartUp, "2"},
        {"an empty key, an offer from About", "", kUpdateCheckFromAbout, "1"},
        {"a key that is not Ed25519, an offer at start-up", "bm90IGEga2V5", kUpdateCheckFromStartUp, "1"},
        {"a key that is not Ed25519, forced from About", "bm90IGEga2V5", kUpdateCheckFromAbout, "3"},
    };
    auto& tip = OtherTipWindowController::sharedOtherTipWindow();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.key) UserDefaults::standard().setString(kUpdatePublicKeyKey, QString::fromLatin1(k.key));
        else UserDefaults::standard().removeObject(kUpdatePublicKeyKey);
        // As at the first launch: the launch's tip is not put off yet.
        UserDefaults::standard().removeObject(kReqUpdateTimeRemainKey);
        // Both stored times are cleared, since a start-up check stays silent for three days after
        // either. Without this the second start-up case would show no tip.
        UserDefaults::standard().removeObject(kUpdatesOffToldKey);
        posts_.clear();
        runs_.clear();
        // The window is shared between the cases; closed here, it can only be visible below
        // because this check opened it.
        tip.close();
        UpdateController c;
        c.setHostFacts(sampleFacts());
        reply(json(200, "application/json",
                   R"({"needUpdate":true,"packageUrl":")" + pkg.toUtf8() + R"(","updateInfo":"Fixes","updateFlag":)" + k.flag + "}"));
        check(c, k.origin);
        EXPECT_TRUE(posts_.isEmpty()) << posts_.join(", ").toStdString();
        EXPECT_TRUE(runs_.isEmpty()) << runs_.join(", ").toStdString();
        // The offered address is not even stored, which is why the call to UpdateSoftware()
        // further down finds nothing to start.
        EXPECT_TRUE(c.updateURL().isEmpty());
        ASSERT_TRUE(tip.isVisible());
        EXPECT_EQ(tip.otherTipWindow_textLabel->text(), QVLocalized("UpdateFail_NoKey"));
        EXPECT_FALSE(UpdatingTipsWindowController::sharedUpdatingTipsWindow().isVisible());
        // Nothing was offered, so there is nothing to install either.
        c.UpdateSoftware();
        EXPECT_TRUE(runs_.isEmpty());
    }
    tip.close();
}

// Without a key the check at launch says that updates are turned off as the offer at launch
// comes: not again until three days after it said so or the user put an offer off, across
// launches, keeping that time apart from the put-off offer's. The About window's check says so
// whenever asked, and stores no time.
TEST_F(UpdateCheck, WithoutASigningKeyTheLaunchSaysUpdatesAreTurnedOffOnceInThreeDays) {
    UserDefaults::standard().removeObject(kUpdatePublicKeyKey);
    reply(json(200, "application/json", R"({"needUpdate":true,"packageUrl":"https://a.test/p.sqfs","updateInfo":"Fixes"})"));
    FakeClock clock;
    clock.install();
    // The stored times are in seconds, while the fake clock counts milliseconds.
    const auto now = [&] { return double(clock.epochMs()) / 1000.0; };
    struct Step {
        const char* name;
        // How far the clock moves on before this step's check. The steps build on each other,
        // because the stored times are not cleared in between.
        qint64 advanceSeconds;
        double putOffSecondsAgo;  // below 0: the stored time stays as it is
        qint64 origin;
        bool tip;
    };
    // Three days are 259200 seconds. The first launch speaks at 0; after steps of 60, 1 and 259138
    // seconds the clock is at 259199 and the launch is still silent, and one second later it
    // speaks again. Another three days on, an offer put off two days ago keeps it silent although
    // its own time has run out; one put off four days ago no longer does.
    const Step steps[] = {
        {"first launch: nothing stored", 0, -1, kUpdateCheckFromStartUp, true},
        {"the next launch, a minute later", 60, -1, kUpdateCheckFromStartUp, false},
        {"the About window's check", 1, -1, kUpdateCheckFromAbout, true},
        {"one second short of three days since the launch said so", 259200 - 62, -1, kUpdateCheckFromStartUp, false},
        {"three days since the launch said so", 1, -1, kUpdateCheckFromStartUp, true},
        {"three days more, an offer put off two days ago", 259200, 2 * 86400, kUpdateCheckFromStartUp, false},
        {"the About window's check within those days", 0, -1, kUpdateCheckFromAbout, true},
        {"an offer put off four days ago", 0, 4 * 86400, kUpdateCheckFromStartUp, true},
    };
    auto& tip = OtherTipWindowController::sharedOtherTipWindow();
    for (const Step& k : steps) {
        SCOPED_TRACE(k.name);
        clock.advance(k.advanceSeconds * 1000);
        // The moment of putting off is counted back from the fake clock's present, as if the user
        // had done it then.
        if (k.putOffSecondsAgo >= 0) UserDefaults::standard().setDouble(kReqUpdateTimeRemainKey, now() - k.putOffSecondsAgo);
        const double putOffAt = UserDefaults::standard().doubleForKey(kReqUpdateTimeRemainKey);
        // Both times are read before the check, since afterwards it could not be seen whether they
        // had changed.
        const double toldAt = UserDefaults::standard().doubleForKey(kUpdatesOffToldKey);
        tip.close();
        // A new controller stands for a new launch, so any silence must come from the stored times
        // and not from the object's memory.
        UpdateController c;
        c.setHostFacts(sampleFacts());
        check(c, k.origin);
        EXPECT_EQ(tip.isVisible(), k.tip);
        if (k.tip) {
            EXPECT_EQ(tip.otherTipWindow_textLabel->text(), QVLocalized("UpdateFail_NoKey"));
        }
        EXPECT_TRUE(posts_.isEmpty()) << posts_.join(", ").toStdString();
        // Said at launch, its own time is now; otherwise it stays. The put-off offer's stays.
        const bool told = k.tip && k.origin == kUpdateCheckFromStartUp;
        // Only a start-up check that showed the tip moves this time to the present. The About
        // window's check shows the tip as well but leaves the time alone, so asking by hand does
        // not put off the next word at launch.
        EXPECT_DOUBLE_EQ(UserDefaults::standard().doubleForKey(kUpdatesOffToldKey), told ? now() : toldAt);
        EXPECT_DOUBLE_EQ(UserDefaults::standard().doubleForKey(kReqUpdateTimeRemainKey), putOffAt);
    }
    tip.close();
}

// The launch said that updates are turned off; the user sets up a key the same day: the next
// launch offers the update, and its dialog is not kept quiet by that word.
TEST_F(UpdateCheck, AKeySetUpAfterTheLaunchSaidUpdatesAreOffBringsTheOfferAtTheNextLaunch) {
    // Keeps the key that SetUp() stored, so it can be set again for the second launch.
    const QString key = UserDefaults::standard().stringForKey(kUpdatePublicKeyKey);
    UserDefaults::standard().removeObject(kUpdatePublicKeyKey);
    reply(json(200, "application/json", R"({"needUpdate":true,"packageUrl":"https://a.test/p.sqfs","updateInfo":"Fixes"})"));
    FakeClock clock;
    clock.install();
    auto& tip = OtherTipWindowController::sharedOtherTipWindow();
    {
        // The first launch's controller ends with this block, so the second launch shares only the
        // stored settings with it.
        UpdateController c;
        c.setHostFacts(sampleFacts());
        check(c, kUpdateCheckFromStartUp);
    }
    ASSERT_TRUE(tip.isVisible());
    tip.close();
    EXPECT_TRUE(posts_.isEmpty()) << posts_.join(", ").toStdString();

    // One hour, far less than the three days for which a launch without a key would stay silent.
    clock.advance(3600 * 1000);
    UserDefaults::standard().setString(kUpdatePublicKeyKey, key);
    UpdateController c;
    c.setHostFacts(sampleFacts());
    check(c, kUpdateCheckFromStartUp);
    EXPECT_EQ(posts_, QStringList{QStringLiteral("%1:Fixes").arg(kAppPopUpdateDialogNotification)});
    // The time at which the launch said that updates are off must not count as an offer the user
    // has put off.
    EXPECT_FALSE(UpdateController::launchOfferQuiet()) << "the launch's dialog is kept quiet by the word that updates were off";
    EXPECT_FALSE(tip.isVisible());
}

// A forced update with the real driver and no key: nothing is fetched, and the user is told why.
TEST_F(UpdateCheck, AForcedUpdateWithoutASigningKeyTellsTheUser) {
    UserDefaults::standard().removeObject(kUpdatePublicKeyKey);
    // Takes away the fixture's recording starter, so anything started would go through the real
    // driver.
    UpdateController::setRunStarter({});
    UpdateController c;
    c.setHostFacts(sampleFacts());
    // The package address points at the test's own server, so an attempt to fetch it would appear
    // among the requests checked below.
    reply(json(200, "application/json",
               QStringLiteral(R"({"needUpdate":true,"packageUrl":"%1","updateFlag":5})").arg(server_->url("/p.sqfs").toString()).toUtf8()));
    check(c, 1);
    auto& tip = OtherTipWindowController::sharedOtherTipWindow();
    ASSERT_TRUE(waitUntil([&] { return tip.isVisible(); }));
    EXPECT_EQ(tip.otherTipWindow_textLabel->text(), QVLocalized("UpdateFail_NoKey"));
    EXPECT_FALSE(UpdatingTipsWindowController::sharedUpdatingTipsWindow().isVisible());
    for (const auto& r : server_->requests()) EXPECT_NE(r.path, "/p.sqfs");
    tip.close();
}

// The name of an environment variable that marks the child process. Without it the test body below
// skips itself.
constexpr const char* kInstallFocusChildMark = "QUORVI_UPDATE_INSTALL_FOCUS_CHILD";

// A widget that has never been shown has no window handle yet, so that is asked first.
bool exposedNow(const QWidget& w) { return w.windowHandle() && w.windowHandle()->isExposed(); }

// The same fixture under a name of its own, so that the child process can be told to run this test
// alone.
class UpdateInstallFocusX11Child : public UpdateCheck {};

// Runs in a child on an X server of the test's own (see the test below).
TEST_F(UpdateInstallFocusX11Child, Run) {
    if (!qEnvironmentVariableIsSet(kInstallFocusChildMark)) GTEST_SKIP() << "runs inside UpdateInstallFocusX11";
    const QString display = qEnvironmentVariable("DISPLAY");
    MinimalWindowManager wm;
    ASSERT_TRUE(wm.start(display)) << wm.failure().toStdString();
    desktop::ManagerProbe probe(display);
    Window main;
    // The main window covers 100 to 600 across and 100 to 500 down, and the other application's
    // starts at 650. They do not overlap, so a click at 150,150 or at 800,250 reaches just the one
    // it is meant for.
    main.move(100, 100);
    main.resize(500, 400);
    QuorviGlobal::setOnlyWindow(&main);
    main.showAs(Showing::AtUsersAsking);
    ASSERT_TRUE(waitUntil([&] { return exposedNow(main); }, 10000));
    ::OtherApplication other(display, QRect(650, 100, 300, 300));
    // Handling our own events may send new requests to the X server, so the probe has to catch up
    // a second time after them. Without this the focus could be read while a change is still under
    // way.
    const auto settled = [&] {
        if (!probe.caughtUp(10000)) return false;
        QCoreApplication::processEvents();
        return probe.caughtUp(10000);
    };

    struct Row {
        const char* name;
        bool userAsks;       // the update dialog's button, rather than an install the launch's check forced
        bool mainHoldsKeys;  // else another application holds the keyboard
        // Equal to mainHoldsKeys in each row: who asked for the install makes no difference, only
        // who has the keyboard when the window comes.
        bool takesKeys;
    };
    const Row rows[] = {
        {"forced at launch while another application holds the keyboard", false, false, false},
        {"forced at launch while the application holds the keyboard", false, true, true},
        {"asked for by the user, who then turned to another application", true, false, false},
        {"asked for by the user, who stays in the application", true, true, true},
    };
    auto& tips = UpdatingTipsWindowController::sharedUpdatingTipsWindow();
    auto& tip = OtherTipWindowController::sharedOtherTipWindow();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QPoint onHolder = row.mainHoldsKeys ? QPoint(150, 150) : QPoint(800, 250);
        const quint32 holder = row.mainHoldsKeys ? quint32(main.winId()) : other.window();
        clickOnScreen(display, onHolder);
        // The windows may open only once the holder really has the keyboard, or the row would
        // start from the wrong state.
        ASSERT_TRUE(waitUntil([&] { return inputFocus(display) == holder; }, 10000)) << "the click did not give the keyboard";
        ASSERT_TRUE(settled());
        runs_.clear();
        UpdateController c;
        c.setHostFacts(sampleFacts());
        // Flag 1 only makes an offer, and UpdateSoftware() then stands for the press of the
        // dialog's button. In the other branch flag 2 starts the run from the check itself.
        if (row.userAsks) {
            reply(json(200, "application/json", R"({"needUpdate":true,"packageUrl":"https://a.test/p.sqfs","updateFlag":1})"));
            check(c, kUpdateCheckFromAbout);
            c.UpdateSoftware();
        } else {
            reply(json(200, "application/json", R"({"needUpdate":true,"packageUrl":"https://a.test/p.sqfs","updateFlag":2})"));
            check(c, kUpdateCheckFromStartUp);
        }
        // The loop below calls report_, which is filled only when a run has started.
        ASSERT_EQ(runs_.size(), 1);
        // The progress, then the failure in its place.
        for (QWidget* shown : {static_cast<QWidget*>(&tips), static_cast<QWidget*>(&tip)}) {
            // On the second pass the failure replaces the progress window by the tip window, so
            // the keyboard is tested across that change as well.
            if (shown == &tip) report_.failed(QStringLiteral("The package's signature does not match."));
            ASSERT_TRUE(waitUntil([&] { return exposedNow(*shown); }, 10000)) << shown->objectName().toStdString();
            ASSERT_TRUE(settled());
            // Either the new window takes the keyboard, or it stays with the window that was
            // clicked at the start of the row.
            const quint32 expected = row.takesKeys ? quint32(shown->winId()) : holder;
            EXPECT_TRUE(waitUntil([&] { return inputFocus(display) == expected; }, 10000))
                << shown->objectName().toStdString() << ": the keyboard is with " << inputFocus(display) << ", not with "
                << expected;
        }
        // The progress window was closed by the failure, so just the tip is left to close before
        // the next row's click.
        tip.close();
        ASSERT_TRUE(settled());
    }
    // The main window is a local of this test, so the global pointer to it must be cleared before
    // it is destroyed.
    QuorviGlobal::setOnlyWindow(nullptr);
}

// An install's windows come while it runs, forced at launch or asked for by the user: they take
// the keyboard from this application's window, never from another application's.
TEST(UpdateInstallFocusX11, ForcedInstallLeavesAnotherApplicationsKeyboard) {
    // The text has to match the suite and the name of the test above, and the mark is the variable
    // that test looks for.
    expectChildPassesOnItsOwnXServer("UpdateInstallFocusX11Child.Run", kInstallFocusChildMark);
}

TEST(UpdateCheckHeaders, AcceptLanguageStopsAtHalf) {
    EXPECT_EQ(UpdateController::acceptLanguage({"en"}), "en;q=1");
    // Eight languages give six entries, a to f. The weights fall from 1 by 0.1 each, and after 0.5
    // the list ends, so g and h are dropped.
    EXPECT_EQ(UpdateController::acceptLanguage({"a", "b", "c", "d", "e", "f", "g", "h"}),
              "a;q=1, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5");
}

}  // namespace
