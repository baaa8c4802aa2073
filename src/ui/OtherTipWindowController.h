#pragma once

#include "ui/WindowController.h"

class FlatButton;
class QLabel;

// A one-text tip with one button that closes it; the caller sets the text, the button's title
// and identifier.
class OtherTipWindowController : public WindowController {
    Q_OBJECT
public:
    static OtherTipWindowController& sharedOtherTipWindow();
    explicit OtherTipWindowController(QWidget* parent = nullptr);

    QLabel* otherTipWindow_textLabel;
    FlatButton* otherTipWindow_button;

    void otherTipWindow_buttonClickAction();

private:
    void windowDidLoad();
};
