#include "ui/GetingLogsWindowController.h"

#include "core/LanguageManager.h"
#include "platform/NotificationCenter.h"
#include "ui/AppStyle.h"
#include "ui/ProgressIndicator.h"

#include <QLabel>

GetingLogsWindowController& GetingLogsWindowController::sharedGetingLogsWindow() {
    static GetingLogsWindowController* window = new GetingLogsWindowController;
    return *window;
}

GetingLogsWindowController::GetingLogsWindowController(QWidget* parent)
    : WindowController(QStringLiteral("GetingLogsWindowController"), parent),
      getingLogs_tipsLabel(new QLabel(this)),
      getingLogs_tipsCircularIndicator(new ProgressIndicator(this)) {
    AppStyle::styleTextLabel(getingLogs_tipsLabel, 14);
    layoutAsDialog(getingLogs_tipsCircularIndicator, getingLogs_tipsLabel, {}, 360);
    windowDidLoad();
}

GetingLogsWindowController::~GetingLogsWindowController() { NotificationCenter::defaultCenter().removeObserver(this); }

void GetingLogsWindowController::windowDidLoad() {
    setWhiteBackground();
    resetUIText();
    NotificationCenter::defaultCenter().addObserver(this, QString::fromLatin1(kLanguageChangedNoti),
                                                    [this](const Notification&) { resetUIText(); });
}

void GetingLogsWindowController::resetUIText() {
    getingLogs_tipsLabel->setText(QVLocalized(QStringLiteral("QuorviMenuItem_GetingLogs")));
}
