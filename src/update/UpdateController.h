#pragma once

#include "update/Updater.h"

#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <memory>

class QJsonObject;
class QNetworkAccessManager;
class QNetworkReply;

// Settings of the update check. The server address is scheme and host (and port) only; the
// check always goes to its path "/app_update.php". The form's fixed fields default to the
// values the update server knows this application by.
inline constexpr const char* kUpdateServerAddressKey = "UpdateServerAddress";
inline constexpr const char* kDefaultUpdateServerAddress = "https://update.quorvi.com";
inline constexpr const char* kUpdateCheckPath = "/app_update.php";
inline constexpr const char* kUpdateAppKeyKey = "UpdateAppKey";
inline constexpr const char* kDefaultUpdateAppKey = "Hq7TmW2rBv9KxLp4ZsYd6NcEf3GjRu8A";
inline constexpr const char* kUpdateSerialKey = "UpdateSerial";
inline constexpr const char* kDefaultUpdateSerial = "520736285902638";
inline constexpr const char* kUpdateSignatureKey = "UpdateSignature";
inline constexpr const char* kDefaultUpdateSignature = "fukcbklwfsqvqraktjwgl";

// Largest reply body read: a release note is a few kilobytes.
inline constexpr qint64 kUpdateReplyMaxBytes = 1024 * 1024;

// The notifications of the update check and of the dialogs that answer it.
inline constexpr const char* kAppPopUpdateDialogNotification = "app_popUpdateDialog";
inline constexpr const char* kPopUpdateDialogNotification = "popUpdateDialog";
inline constexpr const char* kNoNeedUpdateNotification = "noNeedUpdate";
inline constexpr const char* kUpdateRequestFailNotification = "update_requestFail";
inline constexpr const char* kAppQuorviStartUpdateNotification = "app_QuorviStartUpdate";
inline constexpr const char* kQuorviStartUpdateNotification = "QuorviStartUpdate";
inline constexpr const char* kStopMirrorToHostNotification = "stopMirrorToHost";

// What the check tells the server about this machine and this build.
struct UpdateHostFacts {
    QString versionCode;             // the build's version
    QString shortVersion;            // the version shown to people
    QString executableName;
    QString model;                   // hardware model text
    QString macAddress;              // 12 hexadecimal digits, empty when the machine has none
    QStringList preferredLanguages;  // most wanted first
    QString platform;                // the system's kind: "Linux"
    QString systemVersion;           // the distribution's name and version

    // The running system's facts.
    static UpdateHostFacts current();
};

// What one install run reports back, on the main thread.
struct UpdateRunReport {
    // downloading: the package is still arriving (fraction 0..1, below 0 while its size is
    // unknown); otherwise it is being checked and installed.
    std::function<void(bool downloading, double fraction)> progress;
    // The run stopped and nothing was installed; the text is for the user.
    std::function<void(const QString& failureText)> failed;
    std::function<void()> finished;
};
// Starts one install run of the package at url.
using UpdateRunStarter = std::function<void(const QUrl& url, UpdateRunReport report)>;

// Asks the update server whether a newer build exists and turns the answer into one of four
// outcomes, each a notification: offer the update, install it at once, nothing to install, or
// the request failed. Checks of origin 0 come from start-up, of origin 1 from the About window.
class UpdateController final : public Updater {
public:
    UpdateController();
    ~UpdateController() override;
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // Replaces the machine's facts (tests).
    void setHostFacts(const UpdateHostFacts& facts) { facts_ = facts; }

    // Sends one check and returns at once; its outcome is posted from the event loop.
    void getSoftwareUpdate(qint64 fromType) override;
    // Installs the package of the last offer with the update driver, showing the run's
    // progress; a failure is shown to the user. Without an offered package it only logs.
    void UpdateSoftware() override;

    // Whether the offer at launch keeps quiet now: less than kLaunchOfferQuietSeconds have passed
    // since the user last put one off (the time under kReqUpdateTimeRemainKey; none reads as 0).
    // Logs the time passed when it does.
    static bool launchOfferQuiet();
    // The offer at launch keeps quiet from now: the user put it off, or the launch said why none
    // can be made.
    static void putLaunchOfferOff();

    // Where the install runs go (tests); an empty starter restores the update driver.
    static void setRunStarter(UpdateRunStarter starter);

    // The check's address from the server address setting; an empty URL when the setting is
    // not an HTTPS address.
    static QUrl endpoint();
    // The form body: "name=value" pairs in ascending order of name, joined by "&", names and
    // values percent-encoded as UTF-8.
    static QByteArray formBody(QList<QPair<QString, QString>> fields);
    // The check's form fields in the order they are sent.
    QList<QPair<QString, QString>> formFields() const;
    // "executable/version (platform; system version)", in ASCII.
    static QByteArray userAgent(const UpdateHostFacts& facts);
    // "a;q=1, b;q=0.9, ..." down to q=0.5 (at most six languages).
    static QByteArray acceptLanguage(const QStringList& languages);

    QNetworkAccessManager* manager() const { return manager_.get(); }
    // The package location of the last reply that offered one.
    QUrl updateURL() const { return updateURL_; }

    // Nothing calls it.
    void writePlist() {}

private:
    void sendCheck(qint64 fromType);
    void replyFinished(QNetworkReply* reply, qint64 fromType);
    void handleReply(const QJsonObject& reply, qint64 fromType);
    void requestFailed(const QString& message);
    // An install run; its windows take the keyboard only while this application holds it.
    void install();

    std::unique_ptr<QNetworkAccessManager> manager_;
    QUrl updateURL_;
    UpdateHostFacts facts_;
};
