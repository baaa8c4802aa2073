/*
 * Asks whether to open the keyboard settings, in a dialog of one text, a check box and two
 * buttons. The constructor builds and lays out the controls, then calls windowDidLoad, which
 * colours the window and lets initView fill in the localized texts. Confirming runs openSys, which
 * stores the check box before closing; cancelling closes and stores nothing, so a tick is lost.
 */
#include "ui/KeyboardReqWindow.h"

#include "core/LanguageManager.h"
#include "core/PermissionUtils.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/TipWindowBuilder.h"

#include <QCheckBox>
#include <QLabel>

KeyboardReqWindow::KeyboardReqWindow(QWidget* parent)
    : WindowController(QStringLiteral("KeyboardReqWindow"), parent), cbShow(new QCheckBox(this)) {
    // The receiver's keyboard key brings it, not a key of this computer: it is made key while
    // this application holds the keyboard, and leaves another application's alone.
    setUsualShowing(Showing::KeyWhileActive);
    cbShow->setFont(AppStyle::font(13));
    // tvContent, btnOpen and btnClose have no value until buildTipWindow stores the new controls
    // through these addresses, so nothing above may use them.
    const TipWindowParts tip = buildTipWindow(this, {
        .icon = QStringLiteral(":/icons/ic_keyboard.svg"),
        .texts = {{&tvContent}},
        .buttons = {{&btnOpen, TipButtonRole::Primary, [this] { openSys(); }},
                    {&btnClose, TipButtonRole::Secondary, [this] { closeWin(); }}},
    });
    btnOpen->setFocusPolicy(Qt::StrongFocus);
    layoutAsDialog(tip.leading, tip.body, tip.buttons, 480, cbShow);
    windowDidLoad();
}

void KeyboardReqWindow::windowDidLoad() {
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Base));
    setPalette(pal);
    setAutoFillBackground(true);
    initView();
    // The first responder when the window opens.
    setFocusProxy(btnOpen);
}

void KeyboardReqWindow::initView() {
    tvContent->setText(QVLocalized(QStringLiteral("KdbTipContent")));
    cbShow->setText(QVLocalized(QStringLiteral("KdbTipNeverShow")));
    btnOpen->setTitle(QVLocalized(QStringLiteral("ConfirmButton")));
    btnClose->setTitle(QVLocalized(QStringLiteral("CancelButton")));
}

void KeyboardReqWindow::closeWin() { close(); }

void KeyboardReqWindow::openSys() {
    // Both states are written: confirming with the box clear stores 0 and so replaces an earlier
    // 1.
    const qint64 state = cbShow->isChecked() ? 1 : 0;
    QVConsole("cbshow state={}", state);
    UserDefaults::standard().setInteger(QString::fromLatin1(kShowKbodTipKey), state);
    PermissionUtils::openKeyBoardSetting();
    close();
}
