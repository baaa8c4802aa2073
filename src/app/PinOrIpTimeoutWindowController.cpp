#include "app/PinOrIpTimeoutWindowController.h"

#include "core/LanguageManager.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"

#include <QLabel>

PinOrIpTimeoutWindowController& PinOrIpTimeoutWindowController::sharedInteractionTipWindow() {
    static PinOrIpTimeoutWindowController* window = new PinOrIpTimeoutWindowController;
    return *window;
}

PinOrIpTimeoutWindowController::PinOrIpTimeoutWindowController(QWidget* parent)
    : WindowController(QStringLiteral("PinOrIpTimeoutWindowController"), parent),
      pinOrIpTimeout_multiText(new QLabel(this)),
      pinOrIpTimeout_button(new FlatButton(this)) {
    auto* icon = new QLabel(this);
    AppStyle::setIcon(icon, QStringLiteral(":/icons/ic_alert.svg"), 40);
    AppStyle::styleTextLabel(pinOrIpTimeout_multiText, 14);
    AppStyle::stylePrimaryButton(pinOrIpTimeout_button);
    connect(pinOrIpTimeout_button, &FlatButton::clicked, this, [this] { pinOrIpTimeout_buttonClickAction(); });

    layoutAsDialog(icon, pinOrIpTimeout_multiText, {pinOrIpTimeout_button}, 420);
    windowDidLoad();
}

void PinOrIpTimeoutWindowController::windowDidLoad() {
    setWhiteBackground();
    // Read once: the notice keeps these texts for the run.
    pinOrIpTimeout_multiText->setText(QVLocalized(QStringLiteral("PinOrIpTimeout_MultiText")));
    pinOrIpTimeout_button->setTitle(QVLocalized(QStringLiteral("ConfirmButton")));
}

void PinOrIpTimeoutWindowController::pinOrIpTimeout_buttonClickAction() { close(); }
