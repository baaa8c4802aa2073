/*
 * Offers an update and turns the user's answer into notifications or a postponement. The
 * constructor has buildTipWindow supply the labels and buttons, then styles them, lays them out
 * and fills in the texts. Showing the dialog records in fromType who asked for the check, and both
 * button handlers read it to choose what follows.
 */
#include "update/UpdateDetailDialog.h"

#include "core/LanguageManager.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/TipWindowBuilder.h"
#include "update/UpdateController.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QVBoxLayout>

UpdateDetailDialog::UpdateDetailDialog(QWidget* parent)
    : WindowController(QStringLiteral("UpdateDetailDialog"), parent), updateDetails(new QPlainTextEdit(this)) {
    // Takes the addresses of the label and button pointers, which hold no value before this call,
    // so nothing may use them earlier.
    const TipWindowParts tip = buildTipWindow(this, {
        .icon = QStringLiteral(":/icons/ic_update.svg"),
        .iconSize = 48,
        .texts = {{&updateTitle, 16, true}, {&updateDTitle, 13}},
        .below = {updateDetails},
        .buttons = {{&updateBtn, TipButtonRole::Primary, [this] { updateNow(); }},
                    {&cancelBtn, TipButtonRole::Secondary, [this] { closeDialog(); }}},
    });
    updateDTitle->setStyleSheet(QStringLiteral("color: %1;").arg(AppStyle::secondaryTextColor().name()));
    updateDetails->setReadOnly(true);
    updateDetails->setFont(AppStyle::font(13));
    // Long notes scroll within this height instead of stretching the dialog.
    updateDetails->setFixedHeight(150);
    updateDetails->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid #dfe3e8; border-radius: 4px;"
                                                " background: #f7f8fa; color: %1; padding: 4px; }")
                                     .arg(AppStyle::textColor().name()));
    layoutAsDialog(tip.leading, tip.body, tip.buttons, 460);
    windowDidLoad();
}

void UpdateDetailDialog::windowDidLoad() {
    initView();
    setWhiteBackground();
    setLevel(kFloatingWindowLevel);
}

// The texts are set once: the dialog keeps them through a change of language.
void UpdateDetailDialog::initView() {
    setWindowTitle(BundleInfo::bundleName());
    updateTitle->setText(QVLocalized("Update_Available"));
    updateDTitle->setText(QVLocalized("Update_Detail"));
    updateBtn->setTitle(QVLocalized("Update_Now"));
    cancelBtn->setTitle(QVLocalized("Update_Cancel"));
}

void UpdateDetailDialog::showWindow(qint64 from, QWidget* over) {
    // Whoever checked, the offer comes when the server answers, maybe after the user turned to
    // another application: as the kind comes up, made key only while this application holds
    // the keyboard.
    fromType = from;
    showAs(Showing::KeyWhileActive, over);
}

void UpdateDetailDialog::setReleaseNotes(const QString& notes) { updateDetails->setPlainText(notes); }

void UpdateDetailDialog::showReleaseNotes(const QString& notes) {
    // Comes before the centring, because the frame's borders may not be known until the window is
    // shown.
    showWindow(kUpdateCheckFromStartUp);
    if (QScreen* s = screen()) {
        const QRect area = s->availableGeometry();
        // An available area of 1920x1040 at 0,0 has its centre at 959,519; a 460x300 frame then
        // goes to 729,369.
        move(area.center() - QPoint(frameGeometry().width() / 2, frameGeometry().height() / 2));
    }
    setReleaseNotes(notes);
}

void UpdateDetailDialog::updateNow() {
    auto& nc = NotificationCenter::defaultCenter();
    // Any other fromType posts no start request, but the window still closes and the mirroring
    // notification still goes out.
    if (fromType == kUpdateCheckFromStartUp) nc.post(kAppQuorviStartUpdateNotification);
    else if (fromType == kUpdateCheckFromAbout) nc.post(kQuorviStartUpdateNotification);
    close();
    nc.post(kStopMirrorToHostNotification);
}

void UpdateDetailDialog::closeDialog() {
    close();
    // Cancelling a check the user asked for leaves the launch check's quiet period alone.
    if (fromType == kUpdateCheckFromStartUp) UpdateController::putLaunchOfferOff();
}
