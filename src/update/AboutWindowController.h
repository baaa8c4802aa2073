#pragma once

#include "ui/WindowController.h"

#include <QPointer>
#include <memory>

class FlatButton;
class KRCustomBtn;
class OtherTipWindowController;
class QLabel;
class UpdateController;
class UpdateDetailDialog;
class UpdatingTipsWindowController;

// The About window: the application's name and version, a version button that checks for an
// update (with a waiting tip, then the update dialog or a tip with the outcome), and the two
// legal links. It keeps its own update check and dialog.
class AboutWindowController : public WindowController {
    Q_OBJECT
public:
    static AboutWindowController& sharedInteractionTipWindow();
    // Shows the shared About window centred over over, or where it is without one.
    static void openOver(QWidget* over);
    explicit AboutWindowController(QWidget* parent = nullptr);
    ~AboutWindowController() override;

    QLabel* about_windowTipTittle;
    QLabel* about_imageView;
    QLabel* about_appName;
    QLabel* about_appVersion;
    FlatButton* about_versionUpdateButton;
    KRCustomBtn* about_privacyPolicyButton;
    QLabel* about_separateLabel;
    KRCustomBtn* about_serviceAgreementButton;
    QLabel* about_copyRightOne;
    QLabel* about_copyRightTwo;

    std::unique_ptr<UpdateDetailDialog> updateDialog;
    std::unique_ptr<UpdateController> updateController;
    QPointer<UpdatingTipsWindowController> updatingTipsWindowController;
    QPointer<OtherTipWindowController> otherTipWindowController;

    void resetUIText();
    void about_versionUpdateButtonClickAction();
    void UpdateNotificationReceived();
    void showUpdatingTipsWindow();
    void noNeedUpdate();
    void update_requestFail();
    void creatOtherTipWindow(const QString& text, const QString& buttonTittle, const QString& buttonIdentify);
    void popUpdateDialog(const QString& releaseNotes);
    void StartUpdate();
    void terminateSelf();

public slots:
    // The links open nothing yet.
    void about_privacyPolicyButtonClickAction() {}
    void about_serviceAgreementButtonClickAction() {}

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void windowDidLoad();
    void addListen();
    void closeUpdatingTips();
};
