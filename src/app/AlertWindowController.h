#pragma once

#include "ui/WindowController.h"

class FlatButton;
class QLabel;

// The driver-approval alert. Linux loads no driver that needs approval, so nothing shows it
// there; its open button asks for the system's security settings where there are any.
class AlertWindowController : public WindowController {
    Q_OBJECT
public:
    static AlertWindowController& sharedAlertWindow();
    explicit AlertWindowController(QWidget* parent = nullptr);

    QLabel* alert_imageView;
    QLabel* alert_tittle;
    QLabel* alert_tipText;
    FlatButton* alert_openPreferenceButton;
    FlatButton* alert_closeButton;

    void alert_openPreferenceButtonClick();
    void alert_closeButtonClick();

private:
    void windowDidLoad();
};
