/*
 * Posts a form describing this machine to the update server and acts on the JSON answer. A check
 * runs from sendCheck to replyFinished, which rejects bad transfers, and then to handleReply,
 * which logs, posts a notification, shows a tip or starts an install. The accepted package address
 * stays in updateURL_, the link between an offer and a later UpdateSoftware call, so an install
 * needs an earlier reply that passed the address and key tests. Installs go through a replaceable
 * starter held once for the whole process, and their reports drive shared windows, not the
 * controller.
 */
#include "update/UpdateController.h"

#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "platform/WindowShowing.h"
#include "ui/FlatButton.h"
#include "ui/OtherTipWindowController.h"
#include "ui/ProgressIndicator.h"
#include "update/QVBasicUpdateDriver.h"
#include "update/UpdatingTipsWindowController.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>
#include <algorithm>

namespace {

// One run of the update driver, which downloads, verifies and installs the package; it keeps
// itself alive until the run ends.
void startUpdateDriver(const QUrl& url, UpdateRunReport report) {
    auto* driver = new QVBasicUpdateDriver;
    QObject::connect(driver, &QVBasicUpdateDriver::progress, driver,
                     [progress = report.progress](QVBasicUpdateDriver::Stage stage, double fraction) {
                         // Stages other than Downloading reach the caller as false, so checking
                         // and installing look the same to the progress window.
                         if (progress) progress(stage == QVBasicUpdateDriver::Stage::Downloading, fraction);
                     });
    QObject::connect(driver, &QVBasicUpdateDriver::failed, driver, [failed = report.failed](const Error& error) {
        // The full error goes to the log, while the caller gets only the localized text meant for
        // the user.
        QVLogError("update install failed: {}", describe(error));
        if (failed) failed(QVBasicUpdateDriver::localizedFailureText(error));
    });
    QObject::connect(driver, &QVBasicUpdateDriver::finished, driver, [finished = report.finished] {
        if (finished) finished();
    });
    // Started last, after the three connections, so that no report of the run can be emitted
    // before someone listens.
    driver->downloadUpdate(url);
}

UpdateRunStarter& runStarter() {
    // Returned by reference: setRunStarter assigns through it, and install calls whatever it holds
    // at that moment, for every controller in the process.
    static UpdateRunStarter starter = startUpdateDriver;
    return starter;
}

QString setting(const char* key, const char* fallback) {
    const QString value = UserDefaults::standard().stringForKey(QString::fromLatin1(key));
    // A setting stored as an empty text counts as not set and gives the fallback.
    return value.isEmpty() ? QString::fromLatin1(fallback) : value;
}

// Only the ASCII letters survive in a header; accents are dropped from their letters.
QByteArray asciiOnly(const QString& text) {
    QByteArray out;
    // Decomposition splits an accented letter into its base and a combining mark, and the range
    // test below then drops the mark: "é" leaves "e". Control characters fall outside the range
    // too, so a line break in a name cannot end the header early.
    for (const QChar c : text.normalized(QString::NormalizationForm_KD)) {
        const char16_t u = c.unicode();
        if (u >= 0x20 && u < 0x7f) out += char(u);
    }
    return out;
}

// The truth value of a number or a numeric text ("1", "0", "true"); anything else is false.
bool truthValue(const QJsonValue& v) {
    if (v.isBool()) return v.toBool();
    if (v.isDouble()) return v.toDouble() != 0;
    if (v.isString()) {
        const QString s = v.toString().trimmed();
        if (s.isEmpty()) return false;
        const QChar first = s.front().toLower();
        // Only the first letter counts, in either case, so "Yes" and "true" are both true. Other
        // texts must parse as a non-zero number: "0.0" is false, and so is "abc", because a failed
        // conversion gives 0.
        if (first == 'y' || first == 't') return true;
        return s.toDouble() != 0;
    }
    return false;
}

// A number, or the leading integer of a text ("3" is 3); anything else is 0.
qint64 integerValue(const QJsonValue& v) {
    if (v.isDouble()) return qint64(v.toDouble());
    if (v.isString()) {
        const QString s = v.toString().trimmed();
        qsizetype end = 0;
        // One sign may lead the digits, and the scan stops at the first other character: "-12px"
        // yields "-12" and "3.7" yields "3". A sign alone, no digits, or a value too large for 64
        // bits fails the conversion and gives 0.
        if (end < s.size() && (s[end] == '-' || s[end] == '+')) ++end;
        while (end < s.size() && s[end].isDigit()) ++end;
        bool ok = false;
        const qint64 n = s.left(end).toLongLong(&ok);
        return ok ? n : 0;
    }
    return 0;
}

bool acceptedMediaType(const QByteArray& contentType) {
    // Parameters after the semicolon are cut off, so "text/html; charset=UTF-8" compares as
    // "text/html". A missing header becomes an empty type and is refused.
    const QByteArray type = contentType.split(';').value(0).trimmed().toLower();
    return type == "application/json" || type == "text/html" || type == "text/json" || type == "text/javascript";
}

// Told when it comes, often long after the user's click: the keyboard is taken only while this
// application holds it, passing from the progress window, which closes once the tip is up.
void showInstallFailure(const QString& text) {
    OtherTipWindowController& tip = OtherTipWindowController::sharedOtherTipWindow();
    tip.setLevel(kFloatingWindowLevel);
    tip.otherTipWindow_textLabel->setText(text);
    tip.otherTipWindow_button->setTitle(QVLocalized("ConfirmButton"));
    tip.otherTipWindow_button->setObjectName(QStringLiteral("update_installFail"));
    tip.showAs(Showing::KeyWhileActive, QuorviGlobal::getOnlyWindow());
    UpdatingTipsWindowController::sharedUpdatingTipsWindow().close();
}

// Whether less than kLaunchOfferQuietSeconds have passed since the time stored under key.
bool quietSince(const char* key, double* elapsed) {
    // Milliseconds become seconds here, the unit storeNow writes; both must change together.
    const double now = double(Clock::current().epochMs()) / 1000.0;
    *elapsed = now - UserDefaults::standard().doubleForKey(QString::fromLatin1(key));
    return *elapsed < kLaunchOfferQuietSeconds;
}

void storeNow(const char* key) {
    UserDefaults::standard().setDouble(QString::fromLatin1(key), double(Clock::current().epochMs()) / 1000.0);
}

}  // namespace

UpdateHostFacts UpdateHostFacts::current() {
    UpdateHostFacts f;
    f.versionCode = BundleInfo::shortVersion();
    // Both versions come from one source here, so the fallback in userAgent makes a difference
    // only for facts given through setHostFacts.
    f.shortVersion = BundleInfo::shortVersion();
    f.executableName = BundleInfo::executableName();
    if (f.executableName.isEmpty()) f.executableName = BundleInfo::bundleIdentifier();
    f.model = QuorviGlobal::machineModel();
    f.macAddress = QuorviGlobal::getMineMacAddress();
    for (QString lang : QLocale::system().uiLanguages()) {
        // "C" and "POSIX" are locale names, not languages a server could answer in. The others are
        // turned from "en_US" into the header form "en-US".
        if (lang.isEmpty() || lang == "C" || lang == "POSIX") continue;
        f.preferredLanguages << lang.replace('_', '-');
    }
    // Keeps the list non-empty: its first entry becomes the form's locale and the whole list the
    // Accept-Language header.
    if (f.preferredLanguages.isEmpty()) f.preferredLanguages << QStringLiteral("en");
    f.platform = QStringLiteral("Linux");
    f.systemVersion = QSysInfo::prettyProductName();
    return f;
}

UpdateController::UpdateController()
    : manager_(std::make_unique<QNetworkAccessManager>()), facts_(UpdateHostFacts::current()) {}

// Defined here, where QNetworkAccessManager is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
UpdateController::~UpdateController() = default;

void UpdateController::setRunStarter(UpdateRunStarter starter) {
    runStarter() = starter ? std::move(starter) : UpdateRunStarter(startUpdateDriver);
}

QUrl UpdateController::endpoint() {
    QString address = setting(kUpdateServerAddressKey, kDefaultUpdateServerAddress).trimmed();
    while (address.endsWith('/')) address.chop(1);
    const QUrl url(address + QString::fromLatin1(kUpdateCheckPath), QUrl::StrictMode);
    // The empty URL is the signal sendCheck tests for. A setting of blanks alone also ends here,
    // since trimming leaves just the path, without scheme or host.
    if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty()) return QUrl();
    return url;
}

QByteArray UpdateController::formBody(QList<QPair<QString, QString>> fields) {
    // The list is taken by value, so sorting leaves the caller's copy alone. Fields with equal
    // names keep their given order.
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QByteArrayList pairs;
    for (const auto& [name, value] : fields) {
        // Only the unreserved characters, "/" and "?" stay as they are.
        pairs << QUrl::toPercentEncoding(name, "/?") + '=' + QUrl::toPercentEncoding(value, "/?");
    }
    return pairs.join('&');
}

QList<QPair<QString, QString>> UpdateController::formFields() const {
    QString model = facts_.model;
    model.replace(',', ' ');
    // A machine without an address still sends the field, with a fixed placeholder in place of an
    // empty value.
    const QString mac = facts_.macAddress.isEmpty() ? QStringLiteral("0:0:0:0:0:0") : facts_.macAddress.toUpper();
    return {
        {"app_key", setting(kUpdateAppKeyKey, kDefaultUpdateAppKey)},
        {"locale", facts_.preferredLanguages.value(0)},
        {"mac_address", mac},
        {"model", model},
        {"platform", facts_.platform},
        {"serial", setting(kUpdateSerialKey, kDefaultUpdateSerial)},
        {"signature", setting(kUpdateSignatureKey, kDefaultUpdateSignature)},
        {"version_code", facts_.versionCode},
    };
}

QByteArray UpdateController::userAgent(const UpdateHostFacts& facts) {
    const QString version = facts.shortVersion.isEmpty() ? facts.versionCode : facts.shortVersion;
    return asciiOnly(QStringLiteral("%1/%2 (%3; %4)").arg(facts.executableName, version, facts.platform, facts.systemVersion));
}

QByteArray UpdateController::acceptLanguage(const QStringList& languages) {
    QByteArrayList parts;
    for (qsizetype i = 0; i < languages.size(); ++i) {
        // The weight falls by 0.1 per language: index 0 gives 1 and index 5 gives 0.5, which is
        // still added before the loop stops. Printing one significant digit hides float residue,
        // so 0.9 does not appear as 0.899999976.
        const float q = 1.0f - float(i) * 0.1f;
        parts << asciiOnly(languages[i]) + ";q=" + QByteArray::number(double(q), 'g', 1);
        if (q <= 0.5f) break;
    }
    return parts.join(", ");
}

void UpdateController::getSoftwareUpdate(qint64 fromType) { sendCheck(fromType); }

void UpdateController::sendCheck(qint64 fromType) {
    const QUrl url = endpoint();
    if (url.isEmpty()) {
        // Reported from the event loop, like any failure, so callers finish their own steps first.
        QMetaObject::invokeMethod(manager_.get(), [this] { requestFailed("the update server address is not an HTTPS address"); },
                                  Qt::QueuedConnection);
        return;
    }
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
    request.setRawHeader("User-Agent", userAgent(facts_));
    request.setRawHeader("Accept-Language", acceptLanguage(facts_.preferredLanguages));
    // Uncompressed, so the size limit counts the bytes that are really read.
    request.setRawHeader("Accept-Encoding", "identity");
    // In milliseconds: a transfer that stalls for 30 seconds is aborted and reaches replyFinished
    // as an error.
    request.setTransferTimeout(30000);
    QNetworkReply* reply = manager_->post(request, formBody(formFields()));
    // A reply larger than any real answer is cut off, not read into memory.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        // The total is -1 while the server has not announced a size, so the received count has to
        // be tested as well.
        if (received > kUpdateReplyMaxBytes || total > kUpdateReplyMaxBytes) {
            // Marked before the abort, because abort emits finished at once and replyFinished
            // reads this mark during that call.
            reply->setProperty("tooLarge", true);
            reply->abort();
        }
    });
    // With the manager as context, the handler is disconnected when the controller's manager is
    // destroyed, so it does not run on a dead controller.
    QObject::connect(reply, &QNetworkReply::finished, manager_.get(), [this, reply, fromType] {
        // Deferred deletion: the reply is still emitting this signal, and replyFinished has yet to
        // read its body.
        reply->deleteLater();
        replyFinished(reply, fromType);
    });
}

void UpdateController::replyFinished(QNetworkReply* reply, qint64 fromType) {
    // Tested before the general error, since the abort also sets one and would be logged as a mere
    // cancellation.
    if (reply->property("tooLarge").toBool()) {
        requestFailed(QStringLiteral("the reply is larger than %1 bytes").arg(kUpdateReplyMaxBytes));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        requestFailed(reply->errorString());
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A reply without a status attribute converts to 0 and is refused here as well.
    if (status < 200 || status > 299) {
        requestFailed(QStringLiteral("status %1").arg(status));
        return;
    }
    const QByteArray contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    if (!acceptedMediaType(contentType)) {
        requestFailed(QStringLiteral("unacceptable content type %1").arg(QString::fromLatin1(contentType)));
        return;
    }
    // One byte more than allowed is requested: a body of exactly 1048576 bytes passes, while
    // 1048577 shows that the limit was exceeded.
    const QByteArray body = reply->read(kUpdateReplyMaxBytes + 1);
    if (body.size() > kUpdateReplyMaxBytes) {
        requestFailed(QStringLiteral("the reply is larger than %1 bytes").arg(kUpdateReplyMaxBytes));
        return;
    }
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError) {
        requestFailed(QStringLiteral("the reply is not JSON: %1").arg(err.errorString()));
        return;
    }
    QVLogInfo("ulno,,,,, update post success,,,,{}", qvlog::peerData(body));
    // A reply that is not an object reads as one without members.
    handleReply(doc.object(), fromType);
}

void UpdateController::handleReply(const QJsonObject& object, qint64 fromType) {
    auto& nc = NotificationCenter::defaultCenter();
    // A missing member counts as false. Only a check from the About window is told so; the others
    // end with the log line.
    if (!truthValue(object.value("needUpdate"))) {
        QVLogWarn("no need to update...");
        if (fromType == kUpdateCheckFromAbout) nc.post(kNoNeedUpdateNotification);
        return;
    }
    QVLogInfo("ulno, available update...");
    const QJsonValue package = object.value("packageUrl");
    if (!package.isString() || package.toString().trimmed().isEmpty()) return;

    const QUrl url(package.toString().trimmed(), QUrl::TolerantMode);
    if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty()) {
        // Packages come only over HTTPS: an offer of anything else is a failed check.
        requestFailed(QStringLiteral("the offered package is not at an HTTPS address: %1").arg(qvlog::peerData(package.toString().toUtf8())));
        return;
    }
    // A package that cannot be checked is never installed: nothing is offered, and the check
    // says that updates are turned off.
    if (!QVBasicUpdateDriver::hasSigningKey()) {
        QVLogWarn("an update is available, but updates are turned off: no key to check packages ({})", kUpdatePublicKeyKey);
        if (fromType != kUpdateCheckFromStartUp) {
            showInstallFailure(QVLocalized("UpdateFail_NoKey"));
            return;
        }
        // At launch it stands for the offer, which the user could not take: said once, then quiet
        // for as long as a put-off offer is, not at every launch. Its time is its own: a key set up
        // meanwhile brings the real offer at the next launch.
        double elapsed = 0;
        if (launchOfferQuiet() || quietSince(kUpdatesOffToldKey, &elapsed)) return;
        storeNow(kUpdatesOffToldKey);
        showInstallFailure(QVLocalized("UpdateFail_NoKey"));
        return;
    }
    // Stored only after the address and key tests, so a refused offer leaves the earlier address
    // in place. It must be set before install or the notifications below, which lead to code that
    // reads it.
    updateURL_ = url;

    // A flag of 2 or "2" installs without asking; 1, or a missing flag read as 0, goes on to the
    // offer.
    if (integerValue(object.value("updateFlag")) >= 2) {
        install();
        QVLogInfo("need update immediately...");
        return;
    }
    const QJsonValue info = object.value("updateInfo");
    QString notes = info.isString() ? info.toString() : QString();
    if (notes.isEmpty()) notes = QVLocalized("DefaultUpdateLog");
    if (fromType == kUpdateCheckFromStartUp) nc.post(kAppPopUpdateDialogNotification, notes);
    else if (fromType == kUpdateCheckFromAbout) nc.post(kPopUpdateDialogNotification, notes);
}

void UpdateController::requestFailed(const QString& message) {
    QVLogError("ulno,update request fail,msg-->{}", message);
    // The notification carries no text; the reason is found only in the log.
    NotificationCenter::defaultCenter().post(kUpdateRequestFailNotification);
}

bool UpdateController::launchOfferQuiet() {
    double elapsed = 0;
    if (!quietSince(kReqUpdateTimeRemainKey, &elapsed)) return false;
    QVLogInfo("Request update time remain:{:f}", elapsed);
    return true;
}

void UpdateController::putLaunchOfferOff() { storeNow(kReqUpdateTimeRemainKey); }

void UpdateController::UpdateSoftware() { install(); }

void UpdateController::install() {
    if (updateURL_.isEmpty()) {
        QVLogWarn("no update package to install");
        return;
    }
    UpdatingTipsWindowController& tips = UpdatingTipsWindowController::sharedUpdatingTipsWindow();
    tips.setLevel(kFloatingWindowLevel);
    // A fraction below 0 stands for an unknown size until the first progress report arrives.
    tips.showInstallProgress(true, -1);
    tips.updatingTips_tipsCircularIndicator->startAnimation();
    // Over the main window, or placed as any first showing is without it.
    tips.showAs(Showing::KeyWhileActive, QuorviGlobal::getOnlyWindow());

    UpdateRunReport report;
    // The handlers capture nothing and look the shared window up on each call, so a run may
    // outlast the controller that started it.
    report.progress = [](bool downloading, double fraction) {
        UpdatingTipsWindowController::sharedUpdatingTipsWindow().showInstallProgress(downloading, fraction);
    };
    report.failed = [](const QString& text) { showInstallFailure(text); };
    report.finished = [] { UpdatingTipsWindowController::sharedUpdatingTipsWindow().showInstallProgress(false, -1); };
    runStarter()(updateURL_, std::move(report));
}
