#include "app/PinOrIpTimeoutWindowController.h"

#include "app/AppStyle.h"
#include "app/FlatButton.h"
#include "core/LanguageManager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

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

    auto* top = new QHBoxLayout;
    top->setSpacing(16);
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addWidget(pinOrIpTimeout_multiText, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(pinOrIpTimeout_button);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(20);
    layout->addLayout(top);
    layout->addLayout(buttons);
    setFixedWidth(420);
    windowDidLoad();
}

void PinOrIpTimeoutWindowController::windowDidLoad() {
    setWhiteBackground();
    // Read once: the notice keeps these texts for the run.
    pinOrIpTimeout_multiText->setText(QVLocalized(QStringLiteral("PinOrIpTimeout_MultiText")));
    pinOrIpTimeout_button->setTitle(QVLocalized(QStringLiteral("ConfirmButton")));
}

void PinOrIpTimeoutWindowController::pinOrIpTimeout_buttonClickAction() { close(); }
