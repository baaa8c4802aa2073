/*
 * Builds a small dialog with an icon, one text and two buttons, both of which just close it. The
 * constructor lets the shared tip builder create the parts, arranges them as a dialog and then
 * sets the background and dragging.
 */
#include "app/LocationTipsWinController.h"

#include "core/LanguageManager.h"
#include "platform/Log.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/TipWindowBuilder.h"

#include <QLabel>

LocationTipsWinController& LocationTipsWinController::sharedLocationTipWindow() {
    return sharedTipWindow<LocationTipsWinController>();
}

LocationTipsWinController::LocationTipsWinController(QWidget* parent)
    : WindowController(QStringLiteral("LocationTipsWinController"), parent) {
    // The builder gets the addresses of the label and button members. They have no initial value,
    // so nothing may read them before this call.
    const TipWindowParts tip = buildTipWindow(this, {
        .icon = QStringLiteral(":/icons/ic_permission_location.svg"),
        .texts = {{.label = &tipsLabel, .key = "GetPermission_Title_LocationInfo"}},
        .buttons = {{&cancelBtn, TipButtonRole::Secondary, [this] { cancelBtnClickAction(); }, "CancelButton_Invitate"},
                    {&confirmBtn, TipButtonRole::Primary, [this] { confirmBtnClickAction(); },
                     "GetPermission_Button_Setting"}},
    });
    layoutAsDialog(tip.leading, tip.body, tip.buttons, 440);
    windowDidLoad();
}

void LocationTipsWinController::windowDidLoad() {
    setWhiteBackground();
    setMovableByWindowBackground(true);
}

// Logs why nothing is opened, then closes just as cancel does.
void LocationTipsWinController::confirmBtnClickAction() {
    // The system grants location to every application, so there is no setting to open.
    QVLogInfo("no location settings to open: the system gates no location permission");
    close();
}

void LocationTipsWinController::cancelBtnClickAction() { close(); }
