#pragma once

#include "ui/WindowController.h"

class CastCamExInstaller;
class FlatButton;
class QLabel;

// The tip the connected page shows when the receiver's camera is wanted but the virtual camera
// device is missing. It says what to do for the driver's state: load the module (its button
// runs the administrator helper, one password prompt), unload a module loaded without our
// device, or install the v4l2loopback-dkms package. Single instance; main thread.
class ApproveCamTipsWinController : public WindowController {
    Q_OBJECT
public:
    static ApproveCamTipsWinController& sharedApproveCamTipWindow();
    explicit ApproveCamTipsWinController(QWidget* parent = nullptr);

    // The installer whose state the window shows and whose load its button runs (not owned).
    void setInstaller(CastCamExInstaller* installer);
    // Shows the window with the texts of the driver's state now.
    void showWindow(QObject* sender = nullptr) override;

    QLabel* tipsLabel;
    FlatButton* cancelBtn;
    FlatButton* confirmBtn;

    void confirmBtnClickAction();
    void cancelBtnClickAction();
    // Reads the driver's state and sets the texts for it.
    void refresh();

private:
    void windowDidLoad();

    CastCamExInstaller* installer_ = nullptr;
    // The state the texts tell of: the button does what the user read.
    int shownState_ = -1;
};
