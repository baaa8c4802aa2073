/*
 * Edits this computer's name and keeps it in the user defaults. Each text change runs through
 * limitedName(), and confirming limits once more, trims and stores the result. The first-launch
 * prompt and later editing share the one window: an object name on the confirm button marks the
 * prompt, Cancel reads that mark to decide whether to store the login name, and storing a name by
 * either way clears it. When a device is connected, a confirmed name is also announced by a
 * notification.
 */
#include "session/ModifyDeviceNameWindowController.h"

#include "core/DataManage.h"
#include "core/LanguageManager.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "session/ConnectSucceedViewController.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/TipWindowBuilder.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>
#include <pwd.h>
#include <unistd.h>

ModifyDeviceNameWindowController& ModifyDeviceNameWindowController::sharedInteractionTipWindow() {
    return sharedTipWindow<ModifyDeviceNameWindowController>();
}

ModifyDeviceNameWindowController::ModifyDeviceNameWindowController(QWidget* parent)
    : WindowController(QStringLiteral("ModifyDeviceNameWindowController"), parent),
      modifyDeviceName_imageView(new QLabel(this)),
      modifyDeviceName_tipTittle(new QLabel(this)),
      modifyDeviceName_tipContent(new QLabel(this)),
      modifyDeviceName_editBox(new TextFieldExpand(this)),
      modifyDeviceName_cancelButton(new FlatButton(this)),
      modifyDeviceName_confirmButton(new FlatButton(this)),
      modifyDeviceName_InputEmptyTip(new QLabel(this)) {
    AppStyle::setIcon(modifyDeviceName_imageView, QStringLiteral(":/icons/ic_device_name.svg"), 48);
    modifyDeviceName_imageView->setFixedSize(48, 48);
    AppStyle::styleTextLabel(modifyDeviceName_tipTittle, 15, true);
    AppStyle::styleTextLabel(modifyDeviceName_tipContent, 13);
    AppStyle::styleTextLabel(modifyDeviceName_InputEmptyTip, 12);
    QPalette secondary = modifyDeviceName_tipContent->palette();
    secondary.setColor(QPalette::WindowText, AppStyle::secondaryTextColor());
    modifyDeviceName_tipContent->setPalette(secondary);
    QPalette warn = modifyDeviceName_InputEmptyTip->palette();
    warn.setColor(QPalette::WindowText, QColor(208, 48, 40));
    modifyDeviceName_InputEmptyTip->setPalette(warn);
    modifyDeviceName_InputEmptyTip->setVisible(false);
    QSizePolicy keep = modifyDeviceName_InputEmptyTip->sizePolicy();
    // The hidden tip keeps its row, so the controls do not jump when it appears or goes.
    keep.setRetainSizeWhenHidden(true);
    modifyDeviceName_InputEmptyTip->setSizePolicy(keep);

    modifyDeviceName_editBox->setFont(AppStyle::font(15));
    modifyDeviceName_editBox->setMinimumHeight(36);
    modifyDeviceName_editBox->setStyleSheet(QStringLiteral(
        "QLineEdit { border: 1px solid #c8c8c8; border-radius: 6px; padding: 0 10px; background: white; color: #262626; }"));
    AppStyle::styleSecondaryButton(modifyDeviceName_cancelButton);
    AppStyle::stylePrimaryButton(modifyDeviceName_confirmButton);
    connect(modifyDeviceName_cancelButton, &FlatButton::clicked, this,
            [this] { modifyDeviceName_cancelButtonClickAction(); });
    connect(modifyDeviceName_confirmButton, &FlatButton::clicked, this,
            [this] { modifyDeviceName_confirmButtonClickAction(); });
    setKeyButtons(modifyDeviceName_confirmButton, modifyDeviceName_cancelButton);
    // Connected before windowDidLoad() fills the field, so a stored name also passes through the
    // length limit.
    connect(modifyDeviceName_editBox, &QLineEdit::textChanged, this, [this] { controlTextDidChange(); });

    auto* body = new QVBoxLayout;
    body->setSpacing(8);
    body->addWidget(modifyDeviceName_tipTittle);
    body->addWidget(modifyDeviceName_tipContent);
    body->addSpacing(4);
    body->addWidget(modifyDeviceName_editBox);
    body->addWidget(modifyDeviceName_InputEmptyTip);
    layoutAsDialog(modifyDeviceName_imageView, body, {modifyDeviceName_cancelButton, modifyDeviceName_confirmButton},
                   440);
    // Called by hand and last, since it writes to controls that must already exist and be laid
    // out.
    windowDidLoad();
}

ModifyDeviceNameWindowController::~ModifyDeviceNameWindowController() {
    // The observers added in windowDidLoad() capture this; left registered, they would be called
    // on a destroyed window.
    NotificationCenter::defaultCenter().removeObserver(this);
}

void ModifyDeviceNameWindowController::windowDidLoad() {
    setWhiteBackground();
    setWindowTitle(QString());
    resetUIText();
    const QString stored = UserDefaults::standard().stringForKey(QLatin1String(kQuorviMacClientNameKey));
    // The login name is only put in the field here, and is not stored until the user confirms or
    // cancels the first-launch prompt.
    modifyDeviceName_editBox->setText(stored.isEmpty() ? loginName() : stored);
    modifyDeviceName_editBox->setTextFieldExpandDelegate(this);
    modifyDeviceName_editBox->setObjectName(QString::fromLatin1(kModifyDeviceNameEdit));
    setFocusProxy(modifyDeviceName_editBox);
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Reacts to the closing of any window, without looking at which one it was. Hiding the tip is
    // harmless then, and the next opening starts without an old warning.
    center.addObserver(this, QString::fromLatin1(kWindowWillCloseNotification),
                       [this](const Notification&) { modifyDeviceName_InputEmptyTip->setVisible(false); });
    // Only the captions are set again on a language change; a name being typed stays as it is.
    center.addObserver(this, QString::fromLatin1(kLanguageChangedNoti), [this](const Notification&) { resetUIText(); });
}

void ModifyDeviceNameWindowController::resetUIText() {
    modifyDeviceName_tipTittle->setText(QVLocalized(QStringLiteral("ModifyDeviceName_TipTittle")));
    modifyDeviceName_tipContent->setText(QVLocalized(QStringLiteral("ModifyDeviceName_TipContent")));
    modifyDeviceName_cancelButton->setTitle(QVLocalized(QStringLiteral("CancelButton")));
    modifyDeviceName_confirmButton->setTitle(QVLocalized(QStringLiteral("ConfirmButton")));
    modifyDeviceName_InputEmptyTip->setText(QVLocalized(QStringLiteral("InputEmptyTipContext")));
}

QString ModifyDeviceNameWindowController::limitedName(const QString& text) {
    QString name;
    name.reserve(text.size());
    for (const QChar c : text) {
        // Line breaks and other control characters would end a header line in the greetings.
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            continue;
        // Dropped characters leave no gap: "Desk", a tab and "Mac" become "DeskMac". Surrogate
        // halves are not control characters, so emoji pass through whole.
        name.append(c);
    }
    if (name.size() <= kClientNameMaxLength) return name;
    // Cut at the last character boundary within the limit, so no emoji or accent is split.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    // With 29 letters and a two-unit emoji the size is 31 and position 30 falls inside the emoji,
    // so the finder steps back to 29 and the emoji is dropped whole. A single cluster longer than
    // 30 units leaves an empty name.
    finder.setPosition(int(kClientNameMaxLength));
    if (!finder.isAtBoundary()) finder.toPreviousBoundary();
    // The finder uses -1 for no position, which left() would take as the whole string; qMax turns
    // it into an empty name.
    return name.left(qMax(0, finder.position()));
}

QString ModifyDeviceNameWindowController::loginName() {
    // The user database is asked first, and USER serves only when it has no usable entry.
    // getpwuid() returns storage that a later call may overwrite, so the name is copied at once.
    // The result is empty when USER is unset as well.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name && *pw->pw_name)
        return QString::fromLocal8Bit(pw->pw_name);
    return qEnvironmentVariable("USER");
}

void ModifyDeviceNameWindowController::presentFirstLaunchPrompt(QWidget* window) {
    setLevel(kFloatingWindowLevel);
    // Marks the window as the first-launch prompt, which makes Cancel store the login name instead
    // of just closing.
    modifyDeviceName_confirmButton->setObjectName(QLatin1String(kFirstNoDeviceName));
    // The launch is the user's asking, whichever window holds the keyboard as it comes.
    showAs(Showing::AtUsersAsking, window);
    // The login name is only a proposal: a name typed at once replaces it.
    modifyDeviceName_editBox->becomeFirstResponder();
}

void ModifyDeviceNameWindowController::presentForEditing(QWidget* window) {
    if (window)
        showRelativeToWindow(window);
    else
        showWindow();
    // Loaded afresh at each opening, so text abandoned by an earlier Cancel does not come back.
    // With nothing stored the field is empty; the login name is not proposed here.
    modifyDeviceName_editBox->setText(UserDefaults::standard().stringForKey(QLatin1String(kQuorviMacClientNameKey)));
    // Has to follow setText(), which clears any selection and moves the cursor to the end.
    modifyDeviceName_editBox->becomeFirstResponder();
}

void ModifyDeviceNameWindowController::controlTextDidChange() {
    // isHidden() tells whether the tip itself was hidden. isVisible() would also be false while
    // the whole window is off screen, and the tip would then stay set for the next showing.
    if (!modifyDeviceName_InputEmptyTip->isHidden()) modifyDeviceName_InputEmptyTip->setVisible(false);
    const QString text = modifyDeviceName_editBox->text();
    const QString limited = limitedName(text);
    if (limited != text) {
        // setText() would leave the cursor at the end, so its place is saved first and held within
        // the shorter text: with 30 units left, a cursor at 33 goes to 30 and one at 10 stays.
        const int cursor = qMin(modifyDeviceName_editBox->cursorPosition(), int(limited.size()));
        // Sends textChanged again and re-enters this method. The second pass finds the text
        // already within the rules and changes nothing, so it ends there.
        modifyDeviceName_editBox->setText(limited);
        modifyDeviceName_editBox->setCursorPosition(cursor);
    }
}

void ModifyDeviceNameWindowController::markNotFirstTimeInstall() {
    UserDefaults& defaults = UserDefaults::standard();
    // Only the exact first-time value is replaced; a missing or different value is left alone.
    if (defaults.stringForKey(QLatin1String(kQuorviClientFirstTimeInstallKey)) == QLatin1String("isFirstTimeInstall"))
        defaults.setString(QLatin1String(kQuorviClientFirstTimeInstallKey), QStringLiteral("notFirstTimeInstall"));
}

void ModifyDeviceNameWindowController::modifyDeviceName_inputEnterKeyAction() {
    // Comes before the check for an empty name, so even a refused confirmation ends the first-time
    // state.
    markNotFirstTimeInstall();
    // The limit applies before the trim, so blanks at the ends count: 5 blanks and 28 letters are
    // cut to 30 units and then trimmed to 25 letters. A field of blanks alone becomes empty and is
    // refused.
    const QString name = limitedName(modifyDeviceName_editBox->text()).trimmed();
    if (name.isEmpty()) {
        modifyDeviceName_InputEmptyTip->setVisible(true);
        QVLogInfo("the enter modify device name is empty!~~");
        return;
    }
    // Without this, a later Cancel would still take the window for the first-launch prompt and
    // replace the stored name with the login name.
    modifyDeviceName_confirmButton->setObjectName(QString());
    UserDefaults::standard().setString(QLatin1String(kQuorviMacClientNameKey), name);
    // Looked up after the name is stored, so an observer of the notification that reads the
    // defaults finds the new name.
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    if (device && device->isConnect)
        NotificationCenter::defaultCenter().post(QLatin1String(kSendClientInformationNotification));
    close();
}

void ModifyDeviceNameWindowController::modifyDeviceName_confirmButtonClickAction() {
    modifyDeviceName_inputEnterKeyAction();
}

// Return in the field takes the same path as the confirm button; the key code is not needed.
void ModifyDeviceNameWindowController::modifyDeviceName_EnterKeyIsUpOperator(quint16) {
    modifyDeviceName_inputEnterKeyAction();
}

void ModifyDeviceNameWindowController::modifyDeviceName_cancelButtonClickAction() {
    markNotFirstTimeInstall();
    // Only the marked prompt stores a name on Cancel. In later editing the stored name stays
    // untouched and the typed text is dropped.
    if (modifyDeviceName_confirmButton->objectName() == QLatin1String(kFirstNoDeviceName)) {
        modifyDeviceName_confirmButton->setObjectName(QString());
        UserDefaults::standard().setString(QLatin1String(kQuorviMacClientNameKey), loginName());
    }
    close();
}
