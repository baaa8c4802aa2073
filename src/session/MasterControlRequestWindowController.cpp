#include "session/MasterControlRequestWindowController.h"

#include "core/ConnectManage.h"
#include "core/LanguageManager.h"
#include "platform/NotificationCenter.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

MasterControlRequestWindowController& MasterControlRequestWindowController::sharedInteractionTipWindow() {
    static auto* instance = new MasterControlRequestWindowController;
    return *instance;
}

MasterControlRequestWindowController::MasterControlRequestWindowController(ConnectManage* moderator, QWidget* parent)
    : QDialog(parent), moderator_(moderator) {
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setFixedSize(420, 190);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 26, 28, 20);
    layout->setSpacing(14);
    masterConReq_multiText = new QLabel(this);
    masterConReq_multiText->setWordWrap(true);
    masterConReq_multiText->setTextFormat(Qt::PlainText);
    masterConReq_multiText->setAlignment(Qt::AlignCenter);
    QFont textFont = masterConReq_multiText->font();
    textFont.setPixelSize(14);
    masterConReq_multiText->setFont(textFont);
    layout->addWidget(masterConReq_multiText, 1);

    masterConReq_horizontalLine = new QFrame(this);
    masterConReq_horizontalLine->setFrameShape(QFrame::HLine);
    masterConReq_horizontalLine->setStyleSheet(QStringLiteral("color: #e3e5e8;"));
    layout->addWidget(masterConReq_horizontalLine);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(20);
    masterConReq_cancelButton = new QPushButton(this);
    masterConReq_confirmButton = new QPushButton(this);
    for (QPushButton* b : {masterConReq_cancelButton, masterConReq_confirmButton}) {
        b->setFixedSize(140, 34);
        b->setAutoDefault(false);
    }
    masterConReq_cancelButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: white; color: #3c3c3c; border: 1px solid #c9ccd1; border-radius: 4px;"
        " font-size: 13px; } QPushButton:pressed { background: #eef0f2; }"));
    masterConReq_confirmButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: #2f80ed; color: white; border: none; border-radius: 4px; font-size: 13px; }"
        "QPushButton:pressed { background: #1c64c8; }"));
    buttons->addStretch(1);
    buttons->addWidget(masterConReq_cancelButton);
    buttons->addWidget(masterConReq_confirmButton);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    masterConReq_cancelButton->setText(QVLocalized(QStringLiteral("CancelButton")));
    masterConReq_confirmButton->setText(QVLocalized(QStringLiteral("ConfirmButton")));
    connect(masterConReq_cancelButton, &QPushButton::clicked, this, [this] { masterConReq_cancelButtonClickAction(); });
    connect(masterConReq_confirmButton, &QPushButton::clicked, this,
            [this] { masterConReq_confirmButtonClickAction(); });
}

void MasterControlRequestWindowController::showWindow() {
    show();
    raise();
    activateWindow();
}

void MasterControlRequestWindowController::closeWindow() {
    // done() hides without a close event, so no answer is sent.
    if (isVisible()) done(QDialog::Rejected);
}

void MasterControlRequestWindowController::answer(qint32 value, const char* notification) {
    if (masterConReq_confirmButton->objectName() == QLatin1String(kCastServerInviteCastId)) {
        ConnectManage& moderator = moderator_ ? *moderator_ : ConnectManage::sharedConnectManage();
        moderator.AcceptedCast(value);
        NotificationCenter::defaultCenter().post(QString::fromLatin1(notification));
    }
    closeWindow();
}

void MasterControlRequestWindowController::masterConReq_confirmButtonClickAction() {
    answer(1, kConfirmInviteCastNotification);
}

void MasterControlRequestWindowController::masterConReq_cancelButtonClickAction() {
    answer(0, kCancelInviteCastNotification);
}

void MasterControlRequestWindowController::reject() { masterConReq_cancelButtonClickAction(); }
