#pragma once

#include "ui/WindowController.h"

class FlatButton;
class QLabel;

// Asks for the location permission. Linux gates no location, so start-up never shows it; its
// confirm button only closes it here.
class LocationTipsWinController : public WindowController {
    Q_OBJECT
public:
    static LocationTipsWinController& sharedLocationTipWindow();
    explicit LocationTipsWinController(QWidget* parent = nullptr);

    QLabel* tipsLabel;
    FlatButton* cancelBtn;
    FlatButton* confirmBtn;

    void confirmBtnClickAction();
    void cancelBtnClickAction();

private:
    void windowDidLoad();
};
