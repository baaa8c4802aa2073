#include "app/LocationTipsWinController.h"

#include "app/AppStyle.h"
#include "app/FlatButton.h"
#include "app/TipWindowBuilder.h"
#include "core/LanguageManager.h"
#include "support/Log.h"

#include <QLabel>

LocationTipsWinController& LocationTipsWinController::sharedLocationTipWindow() {
    return sharedTipWindow<LocationTipsWinController>();
}

LocationTipsWinController::LocationTipsWinController(QWidget* parent)
    : WindowController(QStringLiteral("LocationTipsWinController"), parent) {
    const TipWindowParts tip = buildTipWindow(this, {
        .icon = QStringLiteral(":/icons/ic_permission_location.svg"),
        .texts = {{.label = &tipsLabel, .key = "GetPermission_Title_LocationInfo"}},
        .buttons = {{.button = &cancelBtn,
                     .role = TipButtonRole::Secondary,
                     .clicked = [this] { cancelBtnClickAction(); },
                     .titleKey = "CancelButton_Invitate"},
                    {.button = &confirmBtn,
                     .role = TipButtonRole::Primary,
                     .clicked = [this] { confirmBtnClickAction(); },
                     .titleKey = "GetPermission_Button_Setting"}},
    });
    layoutAsDialog(tip.leading, tip.body, tip.buttons, 440);
    windowDidLoad();
}

void LocationTipsWinController::windowDidLoad() {
    setWhiteBackground();
    setMovableByWindowBackground(true);
}

void LocationTipsWinController::confirmBtnClickAction() {
    // The system grants location to every application, so there is no setting to open.
    QVLogInfo("no location settings to open: the system gates no location permission");
    close();
}

void LocationTipsWinController::cancelBtnClickAction() { close(); }
