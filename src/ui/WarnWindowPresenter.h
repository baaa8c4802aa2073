#pragma once

#include "platform/WindowShowing.h"

#include <QString>
#include <functional>

class QWidget;

// A request for the shared warning window: a message and one button (title and identifier).
struct WarnWindowRequest {
    QString text;
    QString buttonTitle;
    QString buttonIdentifier;
    // Centred over this window when set; else shown where the window system puts it.
    QWidget* over = nullptr;
    // Run modally: the call returns once the window has closed.
    bool modal = false;
    // Whether it takes the keyboard: a warning that answers a receiver's reply leaves another
    // application's alone.
    Showing how = Showing::KeyWhileActive;
    // When set, the text is taken from here again each time the entry lock's whole seconds
    // change while the window is shown, and once when the lock ends.
    std::function<QString()> lockCountdownText = nullptr;
};

using WarnWindowPresenter = std::function<void(const WarnWindowRequest&)>;

// Installs the window that shows warnings. An empty presenter restores the fallback, a plain
// message box, which serves until start-up installs the session's warning window.
void setWarnWindowPresenter(WarnWindowPresenter presenter);
// Shows the warning at the floating level.
void presentWarnWindow(const WarnWindowRequest& request);

// Button identifier of the lock warning.
inline constexpr const char* kPwdForbidEnterIdentifier = "pwd_forbidEnter";
// Runs refresh each time the entry lock's whole seconds change, and once when the lock ends, while
// shown is visible; a later call for the same widget (or stopLockCountdown) replaces it.
void followLockCountdown(QWidget* shown, std::function<void()> refresh);
void stopLockCountdown(QWidget* shown);
// How long entry stays locked, for the user ("PwdLock_RemainingTime" with the whole seconds left,
// rounded up, "PwdLock_RemainingTime_One" for the last one); empty when entry is not locked.
QString lockoutRemainingText();
// The lock warning of PIN, address and password entry ("Master_ForbidEnter" and the time left,
// one "ConfirmButton"), run modally; over is the window to centre it over (null: placed by the
// window system); how says whether it takes the keyboard.
void showPwdProtectTipsWin(QWidget* over = nullptr, Showing how = Showing::KeyWhileActive);
