#include "ui/KeyboardReqWindow.h"

#include "core/LanguageManager.h"
#include "core/PermissionUtils.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"

#include <QCheckBox>
#include <QLabel>

KeyboardReqWindow::KeyboardReqWindow(QWidget* parent)
    : WindowController(QStringLiteral("KeyboardReqWindow"), parent),
      tvContent(new QLabel(this)),
      cbShow(new QCheckBox(this)),
      btnOpen(new FlatButton(this)),
      btnClose(new FlatButton(this)) {
    auto* icon = new QLabel(this);
    AppStyle::setIcon(icon, QStringLiteral(":/icons/ic_keyboard.svg"), 40);
    AppStyle::styleTextLabel(tvContent, 14);
    cbShow->setFont(AppStyle::font(13));
    AppStyle::stylePrimaryButton(btnOpen);
    AppStyle::styleSecondaryButton(btnClose);
    btnOpen->setFocusPolicy(Qt::StrongFocus);
    connect(btnOpen, &FlatButton::clicked, this, [this] { openSys(); });
    connect(btnClose, &FlatButton::clicked, this, [this] { closeWin(); });

    layoutAsDialog(icon, tvContent, {btnClose, btnOpen}, 480, cbShow);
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
    const qint64 state = cbShow->isChecked() ? 1 : 0;
    QVConsole("cbshow state={}", state);
    UserDefaults::standard().setInteger(QString::fromLatin1(kShowKbodTipKey), state);
    PermissionUtils::openKeyBoardSetting();
    close();
}
