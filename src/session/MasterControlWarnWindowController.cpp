/*
 * Shows a one-button tip, either left open by showWindow() or run by runModal(), which keeps its
 * caller waiting in a local event loop. The button, a released Return and reject() all meet in
 * enterConfirmButtonClickAction(), which posts the withdrawal that belongs to the button's object
 * name, if there is one, and closes the tip. modalLoop_ points to the loop on runModal()'s stack,
 * and stopModalAction() both ends the loop and clears the pointer.
 */
#include "session/MasterControlWarnWindowController.h"

#include "platform/NotificationCenter.h"
#include "support/Log.h"

#include <QApplication>
#include <QEventLoop>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int kReturnKeyCode = 36;  // the key code callers and logs know Return by

}  // namespace

MasterControlWarnWindowController& MasterControlWarnWindowController::sharedInteractionTipWindow() {
    // Lives for the whole run, like every shared window.
    static auto* instance = new MasterControlWarnWindowController;
    return *instance;
}

MasterControlWarnWindowController::MasterControlWarnWindowController(QWidget* parent) : QDialog(parent) {
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setFixedSize(400, 180);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    masterConWarn_box = new QFrame(this);
    masterConWarn_box->setFrameShape(QFrame::NoFrame);
    outer->addWidget(masterConWarn_box);

    auto* layout = new QVBoxLayout(masterConWarn_box);
    layout->setContentsMargins(28, 26, 28, 22);
    layout->setSpacing(16);
    masterConWarn_multiText = new QLabel(masterConWarn_box);
    masterConWarn_multiText->setWordWrap(true);
    masterConWarn_multiText->setTextFormat(Qt::PlainText);  // texts from receivers stay plain
    masterConWarn_multiText->setAlignment(Qt::AlignCenter);
    QFont textFont = masterConWarn_multiText->font();
    textFont.setPixelSize(14);
    masterConWarn_multiText->setFont(textFont);
    layout->addWidget(masterConWarn_multiText, 1);

    masterConWarn_button = new QPushButton(masterConWarn_box);
    masterConWarn_button->setFixedSize(140, 34);
    // With auto-default on, a focused button would be clicked by the press of Return, ahead of the
    // release that keyReleaseEvent() answers on.
    masterConWarn_button->setAutoDefault(false);
    masterConWarn_button->setStyleSheet(QStringLiteral(
        "QPushButton { background: #2f80ed; color: white; border: none; border-radius: 4px; font-size: 13px; }"
        "QPushButton:pressed { background: #1c64c8; }"));
    layout->addWidget(masterConWarn_button, 0, Qt::AlignHCenter);
    connect(masterConWarn_button, &QPushButton::clicked, this, [this] { masterConWarn_buttonClickAction(); });
}

MasterControlWarnWindowController::~MasterControlWarnWindowController() {
    if (modalLoop_) modalLoop_->quit();
}

// Turns the button's object name into the notification that withdraws the matching request, so
// kFileShareInitiativeRequestId gives kIniativeCancelRequestFileShareNotification. Null means a
// plain tip with nothing to withdraw, and callers must test for it.
const char* MasterControlWarnWindowController::withdrawalNotificationFor(const QString& identifier) {
    if (identifier == QLatin1String(kCastInitiativeRequestId)) return kIniativeCancelRequestCastNotification;
    if (identifier == QLatin1String(kIfpInitiativeRequestId)) return kIniativeCancelRequestIfpNotification;
    if (identifier == QLatin1String(kCastInitiativeFullScreenId)) return kIniativeCancelFullScreenNotification;
    if (identifier == QLatin1String(kFileShareInitiativeRequestId)) return kIniativeCancelRequestFileShareNotification;
    return nullptr;
}

void MasterControlWarnWindowController::showWindow() {
    if (!isVisible() && !modalLoop_) setWindowModality(Qt::NonModal);
    show();
    raise();
    activateWindow();
}

void MasterControlWarnWindowController::closeWindow() {
    // done() hides without a close event, so no answer is sent; a modal run ends with it.
    stopModalAction();
    // A tip that is already hidden is not finished again, so QDialog's signals are not repeated.
    if (isVisible()) done(QDialog::Rejected);
}

void MasterControlWarnWindowController::masterConWarn_buttonClickAction() { enterConfirmButtonClickAction(); }

void MasterControlWarnWindowController::enterConfirmButtonClickAction() {
    if (const char* name = withdrawalNotificationFor(masterConWarn_button->objectName())) {
        NotificationCenter::defaultCenter().post(QString::fromLatin1(name));
    }
    closeWindow();
}

// QDialog turns a title-bar close into reject(), so closing the window that way answers like the
// button. The base version is not called: closeWindow() finishes through done(), which does not
// lead back here.
void MasterControlWarnWindowController::reject() { enterConfirmButtonClickAction(); }

void MasterControlWarnWindowController::keyPressEvent(QKeyEvent* event) {
    // Return answers on release; Escape does not close the tip.
    event->accept();
}

void MasterControlWarnWindowController::keyReleaseEvent(QKeyEvent* event) {
    // Qt reports the main key as Key_Return and the keypad's as Key_Enter; both answer and both
    // are logged as 36. Other keys are logged under their Qt code and do nothing more.
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    QVLogInfo("MasterControlWarnWindowController enterKey:{}", isReturn ? kReturnKeyCode : event->key());
    if (isReturn) enterConfirmButtonClickAction();
}

void MasterControlWarnWindowController::runModal() {
    // A second call during a run returns at once, without waiting for the tip to be answered.
    if (modalLoop_) return;
    setWindowModality(Qt::ApplicationModal);
    showWindow();
    // Installed on the application, the filter sees the close events of every window and not just
    // the tip's own. It is removed again as soon as the loop returns.
    qApp->installEventFilter(this);
    QEventLoop loop;
    modalLoop_ = &loop;
    loop.exec(QEventLoop::DialogExec);
    qApp->removeEventFilter(this);
}

void MasterControlWarnWindowController::stopModalAction() {
    if (!modalLoop_) return;
    QVLogInfo("here enter masterControlWarnWindow stop modal");
    modalLoop_->quit();
    // quit() only asks the loop to end. Clearing the pointer here keeps later calls from touching
    // a loop that is gone once runModal() returns, and lets a repeated stop do nothing.
    modalLoop_ = nullptr;
}

bool MasterControlWarnWindowController::eventFilter(QObject* watched, QEvent* event) {
    // The type test comes before the cast because objects other than widgets pass through here
    // too. Closing any top-level widget ends the wait, though a tip still on screen is not hidden
    // by it; the event then goes on, so the window closes as usual.
    if (event->type() == QEvent::Close && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
        stopModalAction();
    }
    return QDialog::eventFilter(watched, event);
}
