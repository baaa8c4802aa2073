/*
 * Builds a dialog with an icon, two labels and two buttons; either button closes it, and the
 * primary one first asks for the system's security settings.
 */
#include "app/AlertWindowController.h"

#include "core/PermissionUtils.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/TipWindowBuilder.h"

#include <QLabel>
#include <QVBoxLayout>

AlertWindowController& AlertWindowController::sharedAlertWindow() {
    return sharedTipWindow<AlertWindowController>();
}

AlertWindowController::AlertWindowController(QWidget* parent)
    : WindowController(QStringLiteral("AlertWindowController"), parent) {
    // The members' addresses are passed so that the builder can store the widgets it makes there.
    // The pointers have no initial value, so nothing may use a label or button before this call
    // has returned.
    const TipWindowParts tip = buildTipWindow(this, {
        .icon = QStringLiteral(":/icons/ic_alert.svg"), .iconSize = 48, .iconView = &alert_imageView,
        .texts = {{&alert_tittle, 16, true}, {&alert_tipText, 13}},
        .buttons = {{&alert_openPreferenceButton, TipButtonRole::Primary, [this] { alert_openPreferenceButtonClick(); }},
                    {&alert_closeButton, TipButtonRole::Secondary, [this] { alert_closeButtonClick(); }}},
    });
    layoutAsDialog(tip.leading, tip.body, tip.buttons, 460);
    windowDidLoad();
}

// The callers fill the texts.
void AlertWindowController::windowDidLoad() { setWhiteBackground(); }

void AlertWindowController::alert_openPreferenceButtonClick() {
    PermissionUtils::openSecurityGeneral();
    close();
}

void AlertWindowController::alert_closeButtonClick() { close(); }
