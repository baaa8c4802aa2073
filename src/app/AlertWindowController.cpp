#include "app/AlertWindowController.h"

#include "core/PermissionUtils.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"

#include <QLabel>
#include <QVBoxLayout>

AlertWindowController& AlertWindowController::sharedAlertWindow() {
    static AlertWindowController* window = new AlertWindowController;
    return *window;
}

AlertWindowController::AlertWindowController(QWidget* parent)
    : WindowController(QStringLiteral("AlertWindowController"), parent),
      alert_imageView(new QLabel(this)),
      alert_tittle(new QLabel(this)),
      alert_tipText(new QLabel(this)),
      alert_openPreferenceButton(new FlatButton(this)),
      alert_closeButton(new FlatButton(this)) {
    AppStyle::setIcon(alert_imageView, QStringLiteral(":/icons/ic_alert.svg"), 48);
    AppStyle::styleTextLabel(alert_tittle, 16, true);
    AppStyle::styleTextLabel(alert_tipText, 13);
    AppStyle::stylePrimaryButton(alert_openPreferenceButton);
    AppStyle::styleSecondaryButton(alert_closeButton);
    connect(alert_openPreferenceButton, &FlatButton::clicked, this, [this] { alert_openPreferenceButtonClick(); });
    connect(alert_closeButton, &FlatButton::clicked, this, [this] { alert_closeButtonClick(); });

    auto* texts = new QVBoxLayout;
    texts->setSpacing(8);
    texts->addWidget(alert_tittle);
    texts->addWidget(alert_tipText);
    layoutAsDialog(alert_imageView, texts, {alert_closeButton, alert_openPreferenceButton}, 460);
    windowDidLoad();
}

// The callers fill the texts.
void AlertWindowController::windowDidLoad() { setWhiteBackground(); }

void AlertWindowController::alert_openPreferenceButtonClick() {
    PermissionUtils::openSecurityGeneral();
    close();
}

void AlertWindowController::alert_closeButtonClick() { close(); }
