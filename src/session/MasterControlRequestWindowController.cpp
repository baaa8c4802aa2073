/*
 * Asks the user a two-button question and routes the answer. Both buttons pass through answer(),
 * which hands 1 or 0 to the ConnectManage channel and posts a notification, but only while the
 * confirm button's object name marks the question as an invitation; the window then closes. The
 * kind of question lives in that object name and not in a field, so it has to be set before a
 * button is used.
 */
#include "session/MasterControlRequestWindowController.h"

#include "core/ConnectManage.h"
#include "core/LanguageManager.h"
#include "platform/NotificationCenter.h"
#include "session/AnswerCountdown.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/TipWindowBuilder.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

MasterControlRequestWindowController& MasterControlRequestWindowController::sharedInteractionTipWindow() {
    return sharedTipWindow<MasterControlRequestWindowController>();
}

MasterControlRequestWindowController::MasterControlRequestWindowController(ConnectManage* moderator, QWidget* parent)
    : WindowController(QStringLiteral("MasterControlRequestWindowController"), parent),
      moderator_(moderator),
      countdown_(new AnswerCountdown(this)) {
    // The moderator's asking comes unasked: another application may hold the keyboard.
    setUsualShowing(Showing::Unasked);
    setWhiteBackground();
    // Longer texts (German, a long receiver name) make it taller.
    setFixedWidth(420);
    setMinimumHeight(190);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 26, 28, 20);
    layout->setSpacing(14);
    masterConReq_multiText = new QLabel(this);
    AppStyle::styleTextLabel(masterConReq_multiText, 14);
    masterConReq_multiText->setAlignment(Qt::AlignCenter);
    // Stretch 1 gives the text the spare height, so the line and the buttons stay at the bottom
    // when a long text makes the window taller.
    layout->addWidget(masterConReq_multiText, 1);

    masterConReq_horizontalLine = new QFrame(this);
    masterConReq_horizontalLine->setFrameShape(QFrame::HLine);
    masterConReq_horizontalLine->setStyleSheet(QStringLiteral("color: #e3e5e8;"));
    layout->addWidget(masterConReq_horizontalLine);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(20);
    masterConReq_cancelButton = new FlatButton(this);
    masterConReq_confirmButton = new FlatButton(this);
    AppStyle::styleSecondaryButton(masterConReq_cancelButton);
    AppStyle::stylePrimaryButton(masterConReq_confirmButton);
    for (FlatButton* b : {masterConReq_cancelButton, masterConReq_confirmButton}) b->setFixedSize(140, 34);
    buttons->addStretch(1);
    buttons->addWidget(masterConReq_cancelButton);
    buttons->addWidget(masterConReq_confirmButton);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    setKeyButtons(masterConReq_confirmButton, masterConReq_cancelButton);
    masterConReq_cancelButton->setTitle(QVLocalized(QStringLiteral("CancelButton")));
    masterConReq_confirmButton->setTitle(QVLocalized(QStringLiteral("ConfirmButton")));
    connect(masterConReq_cancelButton, &FlatButton::clicked, this, [this] { masterConReq_cancelButtonClickAction(); });
    connect(masterConReq_confirmButton, &FlatButton::clicked, this,
            [this] { masterConReq_confirmButtonClickAction(); });
}

void MasterControlRequestWindowController::answer(qint32 value, const char* notification) {
    // Read at click time, and from the confirm button even when Cancel was clicked: changing that
    // object name while the window is open changes what both buttons do.
    if (masterConReq_confirmButton->objectName() != QLatin1String(kCastServerInviteCastId)) return;
    // The pointer is borrowed, so a moderator passed to the constructor must outlive the window's
    // last answer.
    ConnectManage& moderator = moderator_ ? *moderator_ : ConnectManage::sharedConnectManage();
    // The channel gets the value before observers hear of it: Confirm gives AcceptedCast(1), then
    // the post of "confirmInviteCast".
    moderator.AcceptedCast(value);
    NotificationCenter::defaultCenter().post(QString::fromLatin1(notification));
}

void MasterControlRequestWindowController::masterConReq_confirmButtonClickAction() {
    answer(1, kConfirmInviteCastNotification);
    close();
}

void MasterControlRequestWindowController::masterConReq_cancelButtonClickAction() {
    answer(0, kCancelInviteCastNotification);
    close();
}

// Both button actions end in close(), so they arrive here just as the title bar does, and the
// countdown stops in each case. No answer is sent from here.
void MasterControlRequestWindowController::closeEvent(QCloseEvent* event) {
    countdown_->stop();
    WindowController::closeEvent(event);
}
