#include "ui/OtherTipWindowController.h"

#include "ui/AppStyle.h"
#include "ui/FlatButton.h"

#include <QLabel>

OtherTipWindowController& OtherTipWindowController::sharedOtherTipWindow() {
    static OtherTipWindowController* window = new OtherTipWindowController;
    return *window;
}

OtherTipWindowController::OtherTipWindowController(QWidget* parent)
    : WindowController(QStringLiteral("OtherTipWindowController"), parent),
      otherTipWindow_textLabel(new QLabel(this)),
      otherTipWindow_button(new FlatButton(this)) {
    auto* icon = new QLabel(this);
    AppStyle::setIcon(icon, QStringLiteral(":/icons/ic_info.svg"), 40);
    AppStyle::styleTextLabel(otherTipWindow_textLabel, 14);
    AppStyle::stylePrimaryButton(otherTipWindow_button);
    connect(otherTipWindow_button, &FlatButton::clicked, this, [this] { otherTipWindow_buttonClickAction(); });

    layoutAsDialog(icon, otherTipWindow_textLabel, {otherTipWindow_button}, 420);
    windowDidLoad();
}

void OtherTipWindowController::windowDidLoad() { setWhiteBackground(); }

void OtherTipWindowController::otherTipWindow_buttonClickAction() { close(); }
