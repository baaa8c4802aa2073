/*
 * Shows a spinner and one line of text in a dialog-like window. The constructor has the window
 * parts built first, since loading writes to the label at once. After that the text is set again
 * on each language change notification.
 */
#include "ui/GetingLogsWindowController.h"

#include "core/LanguageManager.h"
#include "platform/NotificationCenter.h"
#include "ui/AppStyle.h"
#include "ui/ProgressIndicator.h"
#include "ui/TipWindowBuilder.h"

#include <QLabel>

GetingLogsWindowController& GetingLogsWindowController::sharedGetingLogsWindow() {
    return sharedTipWindow<GetingLogsWindowController>();
}

GetingLogsWindowController::GetingLogsWindowController(QWidget* parent)
    : WindowController(QStringLiteral("GetingLogsWindowController"), parent) {
    const TipWindowParts tip = buildTipWindow(this, {
        .spinner = &getingLogs_tipsCircularIndicator,
        .texts = {{&getingLogs_tipsLabel}},
    });
    layoutAsDialog(tip.leading, tip.body, tip.buttons, 360);
    windowDidLoad();
}

// The registered callback captures this object, so it is taken out of the notification centre
// before the window goes.
GetingLogsWindowController::~GetingLogsWindowController() { NotificationCenter::defaultCenter().removeObserver(this); }

void GetingLogsWindowController::windowDidLoad() {
    setWhiteBackground();
    // Sets the first text directly, as the observer added next only runs on later changes.
    resetUIText();
    NotificationCenter::defaultCenter().addObserver(this, QString::fromLatin1(kLanguageChangedNoti),
                                                    [this](const Notification&) { resetUIText(); });
}

void GetingLogsWindowController::resetUIText() {
    getingLogs_tipsLabel->setText(QVLocalized(QStringLiteral("QuorviMenuItem_GetingLogs")));
}
