#pragma once

// What the shell asks of the update side.

#include <QString>
#include <QtGlobal>

// When the user last put an update off (seconds since the epoch); the check stays quiet a while.
inline constexpr const char* kReqUpdateTimeRemainKey = "ReqUpdateTimeRemain";
// When the check at launch last said that updates are turned off (no key to check packages with);
// it says so again only after as long as a put-off offer stays quiet.
inline constexpr const char* kUpdatesOffToldKey = "UpdatesOffTold";
// How long the check at launch stays quiet then: 3 days.
inline constexpr double kLaunchOfferQuietSeconds = 259200;

// Who asked for an update check: start-up, unasked, or the user in the About window.
inline constexpr qint64 kUpdateCheckFromStartUp = 0;
inline constexpr qint64 kUpdateCheckFromAbout = 1;

// The update checker.
class Updater {
public:
    virtual ~Updater() = default;
    virtual void getSoftwareUpdate(qint64 fromType) = 0;
    virtual void UpdateSoftware() = 0;
};

// The update dialog with its release notes.
class UpdateDialog {
public:
    virtual ~UpdateDialog() = default;
    virtual void showReleaseNotes(const QString& notes) = 0;
};
