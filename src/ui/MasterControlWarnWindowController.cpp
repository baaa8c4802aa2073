/*
 * Shows a message with one button and, when that button's objectName names a pending request,
 * posts the notification that withdraws it. The presenter installed at the end fills the shared
 * window from a request, shows it and may block in runModal. Button and Return both end in
 * enterConfirmButtonClickAction, which posts and then closes. A blocking run is ended by the
 * window-closing notification, not by the button itself, so closing another window of the
 * application ends it too.
 */
#include "ui/MasterControlWarnWindowController.h"

#include "platform/Log.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/TextFieldExpand.h"
#include "ui/TipWindowBuilder.h"
#include "ui/WarnWindowPresenter.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

MasterControlWarnWindowController& MasterControlWarnWindowController::sharedInteractionTipWindow() {
    return sharedTipWindow<MasterControlWarnWindowController>();
}

MasterControlWarnWindowController::MasterControlWarnWindowController(QWidget* parent)
    : WindowController(QStringLiteral("MasterControlWarnWindowController"), parent) {
    setWhiteBackground();
    // Longer texts (German, a lock's time left) make it taller.
    setFixedWidth(400);
    // Only the width is fixed: with side margins of 28 the text gets 400 - 28 - 28 = 344 pixels,
    // and longer texts grow downwards.
    setMinimumHeight(180);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    masterConWarn_box = new QFrame(this);
    masterConWarn_box->setFrameShape(QFrame::NoFrame);
    outer->addWidget(masterConWarn_box);

    auto* layout = new QVBoxLayout(masterConWarn_box);
    layout->setContentsMargins(28, 26, 28, 22);
    layout->setSpacing(16);
    masterConWarn_multiText = new QLabel(masterConWarn_box);
    AppStyle::styleTextLabel(masterConWarn_multiText, 14);
    masterConWarn_multiText->setAlignment(Qt::AlignCenter);
    layout->addWidget(masterConWarn_multiText, 1);

    masterConWarn_button = new FlatButton(masterConWarn_box);
    AppStyle::stylePrimaryButton(masterConWarn_button);
    masterConWarn_button->setFixedSize(140, 34);
    layout->addWidget(masterConWarn_button, 0, Qt::AlignHCenter);
    connect(masterConWarn_button, &FlatButton::clicked, this, [this] { masterConWarn_buttonClickAction(); });

    observers_.add(QString::fromLatin1(kWindowWillCloseNotification), [this](const Notification&) { stopModalAction(); });
}

MasterControlWarnWindowController::~MasterControlWarnWindowController() {
    // A loop still running would otherwise keep its caller blocked after the window is gone.
    // runModal touches no member once exec returns, and must stay that way, since this object may
    // no longer exist then.
    if (modalLoop_) modalLoop_->quit();
}

const char* MasterControlWarnWindowController::withdrawalNotificationFor(const QString& identifier) {
    if (identifier == QLatin1String(kCastInitiativeRequestId)) return kIniativeCancelRequestCastNotification;
    if (identifier == QLatin1String(kIfpInitiativeRequestId)) return kIniativeCancelRequestIfpNotification;
    if (identifier == QLatin1String(kCastInitiativeFullScreenId)) return kIniativeCancelFullScreenNotification;
    if (identifier == QLatin1String(kFileShareInitiativeRequestId)) return kIniativeCancelRequestFileShareNotification;
    return nullptr;
}

void MasterControlWarnWindowController::masterConWarn_buttonClickAction() { enterConfirmButtonClickAction(); }

void MasterControlWarnWindowController::postWithdrawal() {
    // The identifier is read from the button at the moment of the answer: "cast_initiativeRequest"
    // posts "iniativeCancelRequestCast", while an identifier outside the table gives null and
    // posts nothing.
    if (const char* name = withdrawalNotificationFor(masterConWarn_button->objectName())) {
        NotificationCenter::defaultCenter().post(QString::fromLatin1(name));
    }
}

void MasterControlWarnWindowController::enterConfirmButtonClickAction() {
    postWithdrawal();
    close();
}

void MasterControlWarnWindowController::keyPressEvent(QKeyEvent* event) {
    // Return answers on release; no key closes the tip without answering.
    event->accept();
}

void MasterControlWarnWindowController::keyReleaseEvent(QKeyEvent* event) {
    // Releases that pressed_ turns down are dropped before they are logged or can answer the tip.
    if (!pressed_.released(*event)) return;
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    QVConsole("MasterControlWarnWindowController enterKey:{}", isReturn ? int(kReturnKeyCode) : event->key());
    if (isReturn) enterConfirmButtonClickAction();
}

void MasterControlWarnWindowController::runModal() {
    // Runs don't nest: a second call while one is waiting returns at once, without blocking its
    // caller.
    if (modalLoop_) return;
    if (!isVisible()) showWindow();
    QEventLoop loop;
    // The loop lives on this stack frame; the QPointer turns null when it is destroyed, so
    // isRunningModal is false again however the run ended.
    modalLoop_ = &loop;
    loop.exec(QEventLoop::DialogExec);
}

void MasterControlWarnWindowController::stopModalAction() {
    if (!modalLoop_) return;
    QVConsole("here enter masterControlWarnWindow stop modal");
    modalLoop_->quit();
    // Cleared at once, so a further closing notification before the loop has unwound finds nothing
    // to stop.
    modalLoop_ = nullptr;
}

void MasterControlWarnWindowController::installAsWarnWindowPresenter() {
    setWarnWindowPresenter([](const WarnWindowRequest& request) {
        auto& warn = sharedInteractionTipWindow();
        warn.masterConWarn_multiText->setText(request.text);
        warn.masterConWarn_button->setTitle(request.buttonTitle);
        warn.masterConWarn_button->setObjectName(request.buttonIdentifier);
        warn.setLevel(kFloatingWindowLevel);
        warn.showAs(request.how, request.over);
        if (request.lockCountdownText) {
            // The text function is copied into the callback because the request is only borrowed
            // for this call, while the countdown goes on after it. The window is captured by
            // reference, which relies on the shared instance staying alive.
            followLockCountdown(&warn, [&warn, text = request.lockCountdownText] { warn.masterConWarn_multiText->setText(text()); });
        } else {
            // The window is reused, so a countdown left from an earlier request has to stop or it
            // would overwrite this message.
            stopLockCountdown(&warn);
        }
        // Last, because it blocks until a window closes; a step placed after it would come too
        // late for the tip on screen.
        if (request.modal) warn.runModal();
    });
}
