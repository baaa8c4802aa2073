/*
 * Tells the user that a connection or a password was refused, counts the failure with
 * PasswordProtector and offers the way back to entry. The object name of the re-enter button is
 * the window's state: it selects the tips in resetUIText and the path taken in
 * reEnterButtonClickAction, so it has to be set before the window is shown. Both ways of showing
 * meet in showFailure, which counts, writes the texts, sizes, shows and then follows the lock
 * countdown. A language change and that countdown rewrite the texts through resetUIText as well.
 */
#include "app/PinOrIpFailWindowController.h"

#include "app/EnterPinWindowController.h"
#include "app/SearchHintWin.h"
#include "core/LanguageManager.h"
#include "core/PasswordProtector.h"
#include "core/QuorviGlobal.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "ui/AppStyle.h"
#include "ui/KRCustomBtn.h"
#include "ui/TipWindowBuilder.h"
#include "ui/WarnWindowPresenter.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

PinOrIpFailWindowController& PinOrIpFailWindowController::sharedInteractionTipWindow() {
    return sharedTipWindow<PinOrIpFailWindowController>();
}

PinOrIpFailWindowController::PinOrIpFailWindowController(QWidget* parent)
    : WindowController(QStringLiteral("PinOrIpFailWindowController"), parent),
      pinOripFail_imageView(new QLabel(this)),
      pinOripFail_tips(new QLabel(this)),
      pinOripFail_reEnterButton(new KRCustomBtn(this)) {
    // The receiver's refusal brings it, maybe after the user went on to another application:
    // it takes the keyboard only while this application holds it.
    setUsualShowing(Showing::KeyWhileActive);
    AppStyle::setIcon(pinOripFail_imageView, QStringLiteral(":/icons/ic_connect_fail.svg"), 56);
    pinOripFail_tips->setWordWrap(true);
    pinOripFail_tips->setTextFormat(Qt::RichText);
    pinOripFail_tips->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // Qt opens a clicked link itself, so no linkActivated handler is needed; the interaction flags
    // above are what make the links clickable.
    pinOripFail_tips->setOpenExternalLinks(true);
    pinOripFail_tips->setFont(AppStyle::font(13));
    pinOripFail_reEnterButton->setFixedHeight(28);
    pinOripFail_reEnterButton->setMinimumWidth(160);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 20);
    layout->setSpacing(16);
    layout->addWidget(pinOripFail_imageView, 0, Qt::AlignHCenter);
    // Added without an alignment so that the label gets the full column width to wrap in; an
    // aligned item would be laid out at its size hint.
    layout->addWidget(pinOripFail_tips);
    layout->addWidget(pinOripFail_reEnterButton, 0, Qt::AlignHCenter);
    setFixedWidth(420);
    windowDidLoad();
}

// The observer added in windowDidLoad captures this, so it must not outlive the window.
PinOrIpFailWindowController::~PinOrIpFailWindowController() { NotificationCenter::defaultCenter().removeObserver(this); }

void PinOrIpFailWindowController::windowDidLoad() {
    setWhiteBackground();
    setWindowTitle(QString());
    resetUIText();
    QFont font = AppStyle::font(16);
    pinOripFail_reEnterButton->setDefaultFont(font);
    pinOripFail_reEnterButton->setDefaultTitleColor(AppStyle::accentColor());
    pinOripFail_reEnterButton->setSelectedTitleColor(AppStyle::accentColor().darker(130));
    pinOripFail_reEnterButton->setTextAlignment(1);
    pinOripFail_reEnterButton->setTextUnderLineStyle(KRCustomBtn::SingleUnderline);
    pinOripFail_reEnterButton->setIsHandCursor(true);
    pinOripFail_reEnterButton->setTarget(this);
    // The action is given by name: renaming the Q_INVOKABLE method means changing this string too,
    // and the compiler does not notice a mismatch.
    pinOripFail_reEnterButton->setAction("reEnterButtonClickAction");
    NotificationCenter::defaultCenter().addObserver(this, QString::fromLatin1(kLanguageChangedNoti),
                                                    [this](const Notification&) { resetUIText(); });
}

void PinOrIpFailWindowController::resetUIText() {
    QColor grey = QColor::fromRgbF(0.392f, 0.392f, 0.392f, 0.847f);
    // Any name other than kPinCheckFail, an unset one included, gets the three connection lines
    // with the download link.
    if (pinOripFail_reEnterButton->objectName() == QLatin1String(kPinCheckFail)) {
        // A refused password is no network problem: the tips say what went wrong, and how long
        // entry is locked once it is.
        QStringList lines{QVLocalized(QStringLiteral("PwdCheckFail_Tips"))};
        if (const QString left = lockoutRemainingText(); !left.isEmpty()) lines << left;
        pinOripFail_tips->setText(bulletedTipText(lines, QString(), QString(), grey));
    } else {
        const QStringList lines = {QVLocalized(QStringLiteral("PinOripFail_Tips_Line1")),
                                   QVLocalized(QStringLiteral("PinOripFail_Tips_Line2")),
                                   QVLocalized(QStringLiteral("PinOripFail_Tips_Line3"))};
        pinOripFail_tips->setText(bulletedTipText(lines, QVLocalized(QStringLiteral("here")),
                                                  QString::fromLatin1(kSoftwareDownloadPage), grey));
    }
    pinOripFail_reEnterButton->setDefaultTitle(QVLocalized(QStringLiteral("PinOripFail_ReEnterButton")));
    // Long titles (Bulgarian, Portuguese) widen the link instead of being cut.
    const QFont font = pinOripFail_reEnterButton->titleFont();
    // Recomputed with each title, so the link also shrinks again after a change to a shorter
    // language. A title 200 pixels wide gives 200 + 16 = 216; one of 120 gives 136, and the floor
    // of 160 applies.
    pinOripFail_reEnterButton->setMinimumWidth(
        std::max(160, QFontMetrics(font).horizontalAdvance(pinOripFail_reEnterButton->defaultTitle()) + 16));
}

// Sends the plain showing through showFailure, so it counts an attempt as well. The sender is not
// used.
void PinOrIpFailWindowController::showWindow(QObject*) { showFailure(nullptr); }

void PinOrIpFailWindowController::showFailure(QWidget* over) {
    PasswordProtector& protector = PasswordProtector::sharedProtector();
    // Comes before the texts are written, because they read the lock state. Calling this method
    // again for the same refusal records a second attempt, so to refresh a visible window call
    // resetUIText instead.
    protector.recordFailedAttempt();
    // With a maximum of 5 and a count that now stands at 3, this logs 2.
    QVLogInfo("pwd error, remain count: {}", protector.maxAttempts() - protector.failedAttempts());
    // The tips follow the reason the page gave (its re-enter identifier) and the lock this
    // failure may have started.
    resetUIText();
    // Follows the new texts and precedes the showing: the number of tip lines varies, and placing
    // the window over another one needs its final size.
    adjustSize();
    // The base class is named explicitly below because this class's own showWindow leads back here
    // and would recurse without end.
    if (over) showRelativeToWindow(over);
    else WindowController::showWindow();
    // A lock's time left counts down while the tips are shown.
    followLockCountdown(this, [this] { resetUIText(); });
}

void PinOrIpFailWindowController::reEnterButtonClickAction() {
    // Closed first, so the failure tips are gone before the password window or the lock notice
    // comes up.
    close();
    if (pinOripFail_reEnterButton->objectName() == QLatin1String(kPinCheckFail)) {
        PasswordProtector& protector = PasswordProtector::sharedProtector();
        // Asked at the click and not remembered from the showing, since a lock can run out while
        // the tips stand open. While it lasts, the lock notice replaces the password window and
        // the two connection flags below stay as they are.
        if (protector.isLocked()) {
            QVLogInfo("count locked,please {:.0f} second try", protector.remainingLockoutTime());
            showPwdProtectTipsWin();
            return;
        }
        EnterPinWindowController::sharedInteractionTipWindow().showWindow();
        QVConsole("here enter reEnterButtonClickAction to string is error~~~~~~~~");
    }
    // Reached after an address or PIN failure and after the password window was reopened, but not
    // while entry is locked.
    QuorviGlobal::setIsConnectByIp(false);
    QuorviGlobal::setIsConnectByPin(false);
}

// The leading :: picks the free function; without it the name would resolve to this member, which
// takes no argument.
void PinOrIpFailWindowController::showPwdProtectTipsWin() { ::showPwdProtectTipsWin(nullptr); }

void PinOrIpFailWindowController::keyReleaseEvent(QKeyEvent* event) {
    // A release that pressed_ does not confirm is swallowed here: it neither triggers re-entry nor
    // reaches the base class.
    if (!pressed_.released(*event)) {
        event->accept();
        return;
    }
    // Qt reports the main key as Key_Return and the keypad one as Key_Enter; both act like a click
    // on the button.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        reEnterButtonClickAction();
        event->accept();
        return;
    }
    WindowController::keyReleaseEvent(event);
}
