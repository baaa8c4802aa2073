#include "app/LocationTipsWinController.h"

#include "core/LanguageManager.h"
#include "platform/Log.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"

#include <QLabel>

LocationTipsWinController& LocationTipsWinController::sharedLocationTipWindow() {
    static LocationTipsWinController* window = new LocationTipsWinController;
    return *window;
}

LocationTipsWinController::LocationTipsWinController(QWidget* parent)
    : WindowController(QStringLiteral("LocationTipsWinController"), parent),
      tipsLabel(new QLabel(this)),
      cancelBtn(new FlatButton(this)),
      confirmBtn(new FlatButton(this)) {
    auto* icon = new QLabel(this);
    AppStyle::setIcon(icon, QStringLiteral(":/icons/ic_permission_location.svg"), 40);
    AppStyle::styleTextLabel(tipsLabel, 14);
    AppStyle::styleSecondaryButton(cancelBtn);
    AppStyle::stylePrimaryButton(confirmBtn);
    connect(cancelBtn, &FlatButton::clicked, this, [this] { cancelBtnClickAction(); });
    connect(confirmBtn, &FlatButton::clicked, this, [this] { confirmBtnClickAction(); });

    layoutAsDialog(icon, tipsLabel, {cancelBtn, confirmBtn}, 440);
    windowDidLoad();
}

void LocationTipsWinController::windowDidLoad() {
    setWhiteBackground();
    setMovableByWindowBackground(true);
    cancelBtn->setTitle(QVLocalized(QStringLiteral("CancelButton_Invitate")));
    confirmBtn->setTitle(QVLocalized(QStringLiteral("GetPermission_Button_Setting")));
    tipsLabel->setText(QVLocalized(QStringLiteral("GetPermission_Title_LocationInfo")));
}

void LocationTipsWinController::confirmBtnClickAction() {
    // The system grants location to every application, so there is no setting to open.
    QVLogInfo("no location settings to open: the system gates no location permission");
    close();
}

void LocationTipsWinController::cancelBtnClickAction() { close(); }
