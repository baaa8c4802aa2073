#include "app/PinOrIpTimeoutWindowController.h"

#include "core/LanguageManager.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/TipWindowBuilder.h"

#include <QLabel>

PinOrIpTimeoutWindowController& PinOrIpTimeoutWindowController::sharedInteractionTipWindow() {
    return sharedTipWindow<PinOrIpTimeoutWindowController>();
}

PinOrIpTimeoutWindowController::PinOrIpTimeoutWindowController(QWidget* parent)
    : WindowController(QStringLiteral("PinOrIpTimeoutWindowController"), parent) {
    // A timer brings it, maybe after the user went on to another application: it takes the
    // keyboard only while this application holds it.
    setUsualShowing(Showing::KeyWhileActive);
    // The texts are read once: the notice keeps them for the run.
    const TipWindowParts tip = buildTipWindow(this, {
        .icon = QStringLiteral(":/icons/ic_alert.svg"),
        .texts = {{.label = &pinOrIpTimeout_multiText, .key = "PinOrIpTimeout_MultiText"}},
        .buttons = {{&pinOrIpTimeout_button, TipButtonRole::Primary, [this] { pinOrIpTimeout_buttonClickAction(); },
                     "ConfirmButton"}},
    });
    layoutAsDialog(tip.leading, tip.body, tip.buttons, 420);
    windowDidLoad();
}

void PinOrIpTimeoutWindowController::windowDidLoad() { setWhiteBackground(); }

void PinOrIpTimeoutWindowController::pinOrIpTimeout_buttonClickAction() { close(); }
