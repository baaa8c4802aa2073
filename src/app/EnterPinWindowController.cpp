/*
 * Runs the shared window that asks for a receiver's password. The masked field is what the user
 * edits, but Confirm sends tmpEditVal, the last text that passed the checks on typing. The page
 * that prompts sets the title, the callback pincodeCB and an empty tmpEditVal from outside.
 * Confirm hands the value to that callback and closes; Cancel posts two notifications and closes
 * without calling it.
 */
#include "app/EnterPinWindowController.h"

#include "app/PinOrIpFormatter.h"
#include "core/LanguageManager.h"
#include "platform/NotificationCenter.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/TipWindowBuilder.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// Text that reaches the field other than by typing is cut to this many characters.
constexpr qsizetype kLongestPassword = 12;

}  // namespace

EnterPinWindowController& EnterPinWindowController::sharedInteractionTipWindow() {
    return sharedTipWindow<EnterPinWindowController>();
}

EnterPinWindowController::EnterPinWindowController(QWidget* parent)
    : WindowController(QStringLiteral("EnterPinWindowController"), parent),
      enterPin_tipTittle(new QLabel(this)),
      enterPin_pinTextField(new TextFieldExpand(this)),
      enterPin_cancelButton(new FlatButton(this)),
      enterPin_confirmButton(new FlatButton(this)),
      enterPin_inputEmptyTip(new QLabel(this)) {
    AppStyle::styleTextLabel(enterPin_tipTittle, 15, true);
    AppStyle::styleTextLabel(enterPin_inputEmptyTip, 12);
    QPalette warn = enterPin_inputEmptyTip->palette();
    warn.setColor(QPalette::WindowText, QColor(208, 48, 40));
    enterPin_inputEmptyTip->setPalette(warn);
    enterPin_inputEmptyTip->setVisible(false);

    enterPin_pinTextField->setEchoMode(QLineEdit::Password);
    enterPin_pinTextField->setFont(AppStyle::font(15));
    enterPin_pinTextField->setMinimumHeight(36);
    enterPin_pinTextField->setStyleSheet(QStringLiteral(
        "QLineEdit { border: 1px solid #c8c8c8; border-radius: 6px; padding: 0 10px; background: white; color: #262626; }"));
    AppStyle::styleSecondaryButton(enterPin_cancelButton);
    AppStyle::stylePrimaryButton(enterPin_confirmButton);
    connect(enterPin_cancelButton, &FlatButton::clicked, this, [this] { enterPin_cancelButtonClickAction(); });
    connect(enterPin_confirmButton, &FlatButton::clicked, this, [this] { enterPin_confirmButtonClickAction(); });
    // textEdited comes from the user's edits and not from setText, so the corrections that
    // controlTextDidChange writes back to the field do not call it again.
    connect(enterPin_pinTextField, &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });

    setKeyButtons(enterPin_confirmButton, enterPin_cancelButton);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(enterPin_cancelButton);
    buttons->addWidget(enterPin_confirmButton);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(10);
    layout->addWidget(enterPin_tipTittle);
    layout->addSpacing(4);
    layout->addWidget(enterPin_pinTextField);
    // The tip takes its place under the field even while hidden, so nothing jumps.
    QSizePolicy keep = enterPin_inputEmptyTip->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    enterPin_inputEmptyTip->setSizePolicy(keep);
    layout->addWidget(enterPin_inputEmptyTip);
    layout->addSpacing(6);
    layout->addLayout(buttons);
    setFixedWidth(400);
    // Has to come last: it sets texts on the buttons and the tip and attaches the formatter to the
    // field, all of which must exist by then.
    windowDidLoad();
}

// Drops both observers registered in windowDidLoad, whose lambdas capture this.
EnterPinWindowController::~EnterPinWindowController() { NotificationCenter::defaultCenter().removeObserver(this); }

void EnterPinWindowController::windowDidLoad() {
    setWhiteBackground();
    setWindowTitle(QString());
    resetUIText();
    enterPin_pinTextField->setTextFieldExpandDelegate(this);
    enterPin_pinTextField->setText(QString());
    enterPin_pinTextField->setObjectName(QString::fromLatin1(kEnterIpNameEdit));
    // The window is the formatter's parent and deletes it.
    pinFormatter = new PinFormatter(this);
    pinFormatter->setInputMaxLength(PinFormatter::kMaxLength);
    pinFormatter->attachTo(enterPin_pinTextField);
    // Focus given to the window goes on to the field, so typing can start without a click.
    setFocusProxy(enterPin_pinTextField);
    tmpEditVal = QStringLiteral("");
    NotificationCenter& center = NotificationCenter::defaultCenter();
    center.addObserver(this, QString::fromLatin1(kWindowWillCloseNotification),
                       [this](const Notification&) { afterCloseWindowPack(); });
    center.addObserver(this, QString::fromLatin1(kLanguageChangedNoti), [this](const Notification&) { resetUIText(); });
}

// Called at load and after each language change. The prompt is not set here because it belongs to
// the page that asked, which renews it through promptAgain.
void EnterPinWindowController::resetUIText() {
    enterPin_cancelButton->setTitle(QVLocalized(QStringLiteral("CancelButton")));
    enterPin_confirmButton->setTitle(QVLocalized(QStringLiteral("ConfirmButton")));
    enterPin_inputEmptyTip->setText(QVLocalized(QStringLiteral("InputEmptyTipContext")));
}

// Changes nothing; it tells whether each UTF-16 unit of the field is below 257. An "é" stored as
// one character (233) passes, while "中" (20013) makes it return false. Empty text passes.
bool EnterPinWindowController::removeChinese() const {
    for (const QChar c : enterPin_pinTextField->text()) {
        if (c.unicode() >= 257) return false;
    }
    return true;
}

void EnterPinWindowController::controlTextDidChange() {
    if (!enterPin_inputEmptyTip->isHidden()) enterPin_inputEmptyTip->setVisible(false);
    if (removeChinese()) {
        // The cut comes before the copy into tmpEditVal, so the field and the value to send agree:
        // a text of 14 characters leaves its first 12 in both.
        if (enterPin_pinTextField->text().size() > kLongestPassword)
            enterPin_pinTextField->setText(enterPin_pinTextField->text().left(kLongestPassword));
        tmpEditVal = enterPin_pinTextField->text();
    } else {
        // The whole edit is undone, not just the refused character. With "ab1" accepted and "中"
        // pasted after it, the field returns to "ab1" and tmpEditVal is unchanged.
        enterPin_pinTextField->setText(tmpEditVal);
    }
}

// Confirm and the Enter-key handlers all end here. An empty value shows the tip and keeps the
// window open; the next edit hides the tip again.
void EnterPinWindowController::confirmCheckPinPack() {
    if (tmpEditVal.isEmpty()) {
        enterPin_inputEmptyTip->setVisible(true);
        return;
    }
    // The callback runs before the value is emptied below. It may be unset, and the window then
    // just closes.
    if (pincodeCB) pincodeCB(tmpEditVal);
    close();
    enterPin_pinTextField->setText(QStringLiteral(""));
    // The close handler empties the field but not this value, so it is cleared here to keep the
    // password from carrying over to the next prompt.
    tmpEditVal = QStringLiteral("");
}

void EnterPinWindowController::afterCloseWindowPack() {
    // Any window of the application closing empties the field; the kept text stays.
    enterPin_inputEmptyTip->setVisible(false);
    enterPin_pinTextField->setText(QStringLiteral(""));
}

void EnterPinWindowController::enterPin_confirmButtonClickAction() { confirmCheckPinPack(); }
void EnterPinWindowController::inputEnterKeyAction() { confirmCheckPinPack(); }
void EnterPinWindowController::enterPin_EnterKeyIsUpOperator(quint16) { confirmCheckPinPack(); }

// The callback is not called on this path; the two notifications, posted while the window is still
// open, report the cancel instead.
void EnterPinWindowController::enterPin_cancelButtonClickAction() {
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kShowDevEnterPinWindowIsClose));
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kSearchDevEnterPinWindowIsClose));
    // Drops what was typed, so that a later Confirm cannot send a cancelled password.
    tmpEditVal = QStringLiteral("");
    enterPin_inputEmptyTip->setVisible(false);
    close();
}
