/*
 * Builds the shared connecting window and turns its ending into calls and notifications. Cancel
 * picks the delegate's operation from the button's object name, which whoever shows the window
 * sets, and then closes. Closing comes back through the window-will-close notification, where the
 * spinner stops and both close notifications go out, so a close without Cancel takes the same
 * path.
 */
#include "app/ConnectTipWindowController.h"

#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/ProgressIndicator.h"
#include "ui/TipWindowBuilder.h"

#include <QLabel>

ConnectTipWindowController& ConnectTipWindowController::sharedConnectTipWindow() {
    return sharedTipWindow<ConnectTipWindowController>();
}

ConnectTipWindowController::ConnectTipWindowController(QWidget* parent)
    : WindowController(QStringLiteral("ConnectTipWindowController"), parent) {
    // The builder is given the addresses of the three widget pointers, which have no initial
    // value, so nothing may use them before this call.
    const TipWindowParts tip = buildTipWindow(this, {
        .spinner = &connectTip_tipCircularIndicator,
        .texts = {{&connectTip_tipLabel}},
        .buttons = {{&connectTip_cancelButton, TipButtonRole::Secondary,
                     [this] { connectTip_cancelButtonClickAction(); }}},
    });
    layoutAsDialog(tip.leading, tip.body, tip.buttons, 380);
    windowDidLoad();
}

// The observer's lambda captures this, so it must not outlive the window.
ConnectTipWindowController::~ConnectTipWindowController() { NotificationCenter::defaultCenter().removeObserver(this); }

void ConnectTipWindowController::windowDidLoad() {
    setWhiteBackground();
    NotificationCenter::defaultCenter().addObserver(
        this, QString::fromLatin1(kWindowWillCloseNotification),
        [this](const Notification& n) { afterCloseWindowPack(n.object.value<QWidget*>()); });
}

void ConnectTipWindowController::setConnectTipDelegate(ConnectTipOperator* delegate) { delegate_.set(delegate); }
ConnectTipOperator* ConnectTipWindowController::connectTipDelegate() const { return delegate_.get(); }

void ConnectTipWindowController::connectTip_cancelButtonClickAction() {
    ConnectTipOperator* d = delegate_.get();
    // For example, "searchDev_ByPinConnect" leads to searchDev_cancelButtonClickOperator(false). A
    // name that matches none of the four reaches no operation, and the window still closes, as it
    // does without a delegate.
    const QString id = connectTip_cancelButton->objectName();
    if (d) {
        if (id == QLatin1String(kShowDevByIpConnect)) d->showDev_cancelButtonClickOperator(true);
        else if (id == QLatin1String(kShowDevByPinConnect)) d->showDev_cancelButtonClickOperator(false);
        else if (id == QLatin1String(kSearchDevByIpConnect)) d->searchDev_cancelButtonClickOperator(true);
        else if (id == QLatin1String(kSearchDevByPinConnect)) d->searchDev_cancelButtonClickOperator(false);
    }
    close();
}

void ConnectTipWindowController::afterCloseWindowPack(QWidget* closing) {
    // The notification also arrives for other windows; without this test their closing would stop
    // the spinner and report a close that did not happen.
    if (closing != this) return;
    // The spinner's timer would otherwise go on waking the application for a window nobody sees.
    connectTip_tipCircularIndicator->stopAnimation();
    QVConsole("connect tipWindow close~~~~~~~~~~~~");
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kShowDevConnectTipWindowIsClose));
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kSearchDevConnectTipWindowIsClose));
}
