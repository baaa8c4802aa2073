/*
 * Shows and fills the application's shared connect windows on behalf of one page. Because pages
 * take turns with the same windows, a showing overwrites the texts, identifiers and callbacks it
 * depends on, and two pointers record whose turn it is: the connecting window's delegate and
 * passwordWindowHolder_. Cancel in the connecting window comes back here as a delegate call and
 * goes on to the flow, while a password goes straight to the callback handed over with the prompt.
 */
#include "app/ConnectWindowsPresenter.h"

#include "app/EnterPinWindowController.h"
#include "app/PinOrIpFailWindowController.h"
#include "app/PinOrIpTimeoutWindowController.h"
#include "ui/FlatButton.h"
#include "ui/KRCustomBtn.h"
#include "ui/ProgressIndicator.h"
#include "ui/WarnWindowPresenter.h"

#include <QLabel>

// Shared by all presenters, as there is one password window; the last to prepare it is the holder.
// The pointer is compared with this and never dereferenced.
ConnectWindowsPresenter* ConnectWindowsPresenter::passwordWindowHolder_ = nullptr;

ConnectWindowsPresenter::ConnectWindowsPresenter(QWidget* pageWindow) : pageWindow_(pageWindow) {}

ConnectWindowsPresenter::~ConnectWindowsPresenter() {
    // Without this reset, a later presenter created at the same address could pass for the holder.
    if (passwordWindowHolder_ == this) passwordWindowHolder_ = nullptr;
    ConnectTipWindowController& tip = ConnectTipWindowController::sharedConnectTipWindow();
    // Another page's presenter may have become the delegate since, and its registration must stay.
    if (tip.connectTipDelegate() == this) tip.setConnectTipDelegate(nullptr);
}

// The flow's windows answer the receiver, or a Connect the program made: each takes the keyboard
// only while this application holds it (as it does when the user's click in the page brings one),
// so a password window that comes after the user turned to another application takes none of the
// keys typed there.
void ConnectWindowsPresenter::place(WindowController& window, WindowPlacement placement) {
    // Once the page's window is destroyed, data() gives null, the same value that a placement
    // other than OverPage passes.
    window.showAs(Showing::KeyWhileActive, placement == WindowPlacement::OverPage ? pageWindow_.data() : nullptr);
}

void ConnectWindowsPresenter::showConnectTipWindow(const QString& tip, const QString& buttonTitle,
                                                   const QString& identifier, WindowPlacement placement) {
    ConnectTipWindowController& window = ConnectTipWindowController::sharedConnectTipWindow();
    place(window, placement);
    window.setLevel(kFloatingWindowLevel);
    window.connectTip_tipLabel->setText(tip);
    window.connectTip_cancelButton->setTitle(buttonTitle);
    // The object name decides which operation Cancel calls. With "showDev_ByIpConnect" the
    // controller calls showDev_cancelButtonClickOperator(true), which ends in the flow's
    // cancelButtonClickOperator(true).
    window.connectTip_cancelButton->setObjectName(identifier);
    window.connectTip_tipCircularIndicator->startAnimation();
    // Set again at every showing, since the window may last have served another page, whose flow
    // would otherwise get this Cancel.
    window.setConnectTipDelegate(this);
}

void ConnectWindowsPresenter::closeConnectTipWindow() {
    ConnectTipWindowController& window = ConnectTipWindowController::sharedConnectTipWindow();
    if (window.isVisible()) window.close();
}

void ConnectWindowsPresenter::showFailWindow(const QString& reEnterIdentifier, WindowPlacement placement,
                                             bool hideTitle) {
    PinOrIpFailWindowController& window = PinOrIpFailWindowController::sharedInteractionTipWindow();
    window.pinOripFail_reEnterButton->setObjectName(reEnterIdentifier);
    // Its showing counts the failed attempt.
    window.showFailure(placement == WindowPlacement::OverPage ? pageWindow_.data() : nullptr);
    window.setLevel(kFloatingWindowLevel);
    if (hideTitle) window.setWindowTitle(QString());
}

void ConnectWindowsPresenter::showTimeoutNotice(WindowPlacement placement) {
    place(PinOrIpTimeoutWindowController::sharedInteractionTipWindow(), placement);
}

void ConnectWindowsPresenter::runWarnWindow(const QString& text, const QString& buttonTitle, const QString& identifier,
                                            WindowPlacement placement) {
    WarnWindowRequest request;
    request.text = text;
    request.buttonTitle = buttonTitle;
    request.buttonIdentifier = identifier;
    request.over = placement == WindowPlacement::OverPage ? pageWindow_.data() : nullptr;
    request.modal = true;
    request.how = Showing::KeyWhileActive;
    presentWarnWindow(request);
}

void ConnectWindowsPresenter::runLockWarning(WindowPlacement placement) {
    showPwdProtectTipsWin(placement == WindowPlacement::OverPage ? pageWindow_.data() : nullptr, Showing::KeyWhileActive);
}

void ConnectWindowsPresenter::showPasswordWindow(const QString& prompt, WindowPlacement placement,
                                                 std::function<void(const QString&)> onPassword) {
    place(EnterPinWindowController::sharedInteractionTipWindow(), placement);
    preparePasswordWindow(prompt, std::move(onPassword));
}

// Fills the password window without showing it. showPasswordWindow places the window first and
// then comes through here, so both routes leave the same state and make this presenter the holder.
void ConnectWindowsPresenter::preparePasswordWindow(const QString& prompt,
                                                    std::function<void(const QString&)> onPassword) {
    EnterPinWindowController& window = EnterPinWindowController::sharedInteractionTipWindow();
    // Confirm sends tmpEditVal, so nothing typed for an earlier prompt may remain in it.
    window.tmpEditVal = QString(QLatin1String(""));
    // The prompt holds the receiver's name: plain text, never markup.
    window.enterPin_tipTittle->setTextFormat(Qt::PlainText);
    window.enterPin_tipTittle->setText(prompt);
    window.pincodeCB = std::move(onPassword);
    passwordWindowHolder_ = this;
}

void ConnectWindowsPresenter::promptAgain(const QString& prompt) {
    // Another presenter may have prepared the window since, and its prompt and half-typed password
    // must be left alone. After the holder's destruction the pointer is null, so the test turns
    // away every presenter until one prepares the window again.
    if (passwordWindowHolder_ != this) return;
    EnterPinWindowController& window = EnterPinWindowController::sharedInteractionTipWindow();
    // The plain-text format is already in place: passing the holder test means
    // preparePasswordWindow has run.
    window.enterPin_tipTittle->setText(prompt);
    // The value and the field are emptied separately, because QLineEdit's setText does not emit
    // textEdited, the signal that copies the field into tmpEditVal.
    window.tmpEditVal = QString(QLatin1String(""));
    // The field shows what would be sent: nothing.
    window.enterPin_pinTextField->setText(QString(QLatin1String("")));
}

void ConnectWindowsPresenter::showDev_cancelButtonClickOperator(bool byIp) {
    // flow_ is not owned and is null until setFlow; a Cancel without a flow does nothing here. The
    // flow has to stay alive for as long as it is set.
    if (flow_) flow_->cancelButtonClickOperator(byIp);
}

void ConnectWindowsPresenter::searchDev_cancelButtonClickOperator(bool byIp) {
    if (flow_) flow_->cancelButtonClickOperator(byIp);
}
