#pragma once

#include "ui/WindowController.h"

class ProgressIndicator;
class QLabel;
class QProgressBar;

// The waiting tip of the update: a spinner with "Update_UpdatingTips" while the About window's
// check runs, and, while an update installs, what the install is doing with a progress bar.
class UpdatingTipsWindowController : public WindowController {
    Q_OBJECT
public:
    static UpdatingTipsWindowController& sharedUpdatingTipsWindow();
    explicit UpdatingTipsWindowController(QWidget* parent = nullptr);

    QLabel* updatingTips_tipsLabel;
    ProgressIndicator* updatingTips_tipsCircularIndicator;
    // Shown only while an update installs.
    QProgressBar* updatingTips_progressBar;

    // Back to the check's wait: its text, no progress bar.
    void showCheckingTips();
    // An install run: downloading with the share received (below 0 while the size is unknown),
    // then checking and installing the package (the bar runs without an end).
    void showInstallProgress(bool downloading, double fraction);

private:
    void windowDidLoad();
};
