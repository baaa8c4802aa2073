#pragma once

#include "ui/WindowController.h"
#include "update/Updater.h"

class FlatButton;
class QLabel;
class QPlainTextEdit;

// The update dialog: the release notes with an Update-now and a Cancel button. fromType tells
// who showed it: 0 the check at start-up, 1 the About window's check. The notes come from the
// update server and are shown as plain text.
class UpdateDetailDialog : public WindowController, public UpdateDialog {
    Q_OBJECT
public:
    explicit UpdateDetailDialog(QWidget* parent = nullptr);

    QLabel* updateTitle;
    QLabel* updateDTitle;
    QPlainTextEdit* updateDetails;
    FlatButton* updateBtn;
    FlatButton* cancelBtn;
    qint64 fromType = 0;

    using WindowController::showWindow;
    // Sets fromType and shows the window, centred over over when given.
    void showWindow(qint64 fromType, QWidget* over = nullptr);
    void setReleaseNotes(const QString& notes);

    // Start-up's dialog: fromType 0, centred on its screen, with the notes.
    void showReleaseNotes(const QString& notes) override;

    // Posts "app_QuorviStartUpdate" (fromType 0) or "QuorviStartUpdate" (fromType 1), closes
    // the window, then posts "stopMirrorToHost".
    void updateNow();
    // Closes the window; for start-up's dialog remembers when, so it stays quiet for a while.
    void closeDialog();

private:
    void windowDidLoad();
    void initView();
};
