#pragma once

#include "ui/WindowController.h"

class FlatButton;
class QLabel;

// The notice shown when no connection to the typed receiver could even be started.
class PinOrIpTimeoutWindowController : public WindowController {
    Q_OBJECT
public:
    static PinOrIpTimeoutWindowController& sharedInteractionTipWindow();
    explicit PinOrIpTimeoutWindowController(QWidget* parent = nullptr);

    QLabel* pinOrIpTimeout_multiText;
    FlatButton* pinOrIpTimeout_button;

    void pinOrIpTimeout_buttonClickAction();

private:
    void windowDidLoad();
};
