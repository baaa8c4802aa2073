/*
 * Switches one small waiting window between two states: a check, with text alone beside the
 * spinner, and an install, with a progress bar under the text. The constructor leaves it in the
 * first state. The two show methods change only the label and the bar; neither brings up the
 * window itself. The shared window keeps its last state, so a check that follows an install needs
 * showCheckingTips to clear the bar.
 */
#include "update/UpdatingTipsWindowController.h"

#include "core/LanguageManager.h"
#include "platform/Paths.h"
#include "ui/AppStyle.h"
#include "ui/ProgressIndicator.h"
#include "ui/TipWindowBuilder.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

UpdatingTipsWindowController& UpdatingTipsWindowController::sharedUpdatingTipsWindow() {
    return sharedTipWindow<UpdatingTipsWindowController>();
}

UpdatingTipsWindowController::UpdatingTipsWindowController(QWidget* parent)
    : WindowController(QStringLiteral("UpdatingTipsWindowController"), parent),
      updatingTips_tipsLabel(new QLabel(this)),
      updatingTips_tipsCircularIndicator(new ProgressIndicator(this)),
      updatingTips_progressBar(new QProgressBar(this)) {
    AppStyle::styleTextLabel(updatingTips_tipsLabel, 14);
    updatingTips_progressBar->setRange(0, 100);
    updatingTips_progressBar->setTextVisible(false);
    // Twice the 4px corner radius below, so the bar's ends are half circles.
    updatingTips_progressBar->setFixedHeight(8);
    updatingTips_progressBar->setStyleSheet(
        QStringLiteral("QProgressBar { border: none; border-radius: 4px; background: #e6e9ee; }"
                       "QProgressBar::chunk { border-radius: 4px; background: %1; }")
            .arg(AppStyle::accentColor().name()));
    updatingTips_progressBar->hide();

    // One block beside the spinner, centred on it.
    auto* body = new QWidget(this);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(updatingTips_tipsLabel);
    column->addWidget(updatingTips_progressBar);
    // The empty list gives the window no buttons: the user can only wait.
    layoutAsDialog(updatingTips_tipsCircularIndicator, body, {}, 360);
    windowDidLoad();
}

void UpdatingTipsWindowController::windowDidLoad() {
    setWhiteBackground();
    // The texts below say what runs; the title bar, narrow for this window, names the application.
    setWindowTitle(BundleInfo::bundleName());
    updatingTips_tipsLabel->setText(QVLocalized("Update_UpdatingTips"));
}

void UpdatingTipsWindowController::showCheckingTips() {
    updatingTips_tipsLabel->setText(QVLocalized("Update_UpdatingTips"));
    updatingTips_progressBar->hide();
}

void UpdatingTipsWindowController::showInstallProgress(bool downloading, double fraction) {
    updatingTips_tipsLabel->setText(QVLocalized(downloading ? "Update_Downloading" : "Update_Installing"));
    updatingTips_progressBar->show();
    if (downloading && fraction >= 0) {
        // An earlier call may have left the bar endless, and a range of 0 to 0 cannot show a
        // percentage.
        updatingTips_progressBar->setRange(0, 100);
        // Clamps, then rounds to a whole percent: 0.426 becomes 43.1 and is cut to 43, while 1.2
        // counts as 100.
        updatingTips_progressBar->setValue(int(qBound(0.0, fraction, 1.0) * 100 + 0.5));
    } else {
        // A bar without an end: the size is unknown, or the work has no measure.
        updatingTips_progressBar->setRange(0, 0);
    }
}
