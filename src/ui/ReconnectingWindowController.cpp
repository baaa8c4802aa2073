#include "ui/ReconnectingWindowController.h"

#include "ui/AppStyle.h"
#include "ui/FlatButton.h"

#include <QLabel>

ReconnectingWindowController& ReconnectingWindowController::sharedReconnectingWindow() {
    static ReconnectingWindowController* window = new ReconnectingWindowController;
    return *window;
}

ReconnectingWindowController::ReconnectingWindowController(QWidget* parent)
    : WindowController(QStringLiteral("ReconnectingWindowController"), parent),
      reconnecting_tipContext(new QLabel(this)),
      reconnecting_cancelButton(new FlatButton(this)) {
    auto* icon = new QLabel(this);
    AppStyle::setIcon(icon, QStringLiteral(":/icons/ic_reconnecting.svg"), 40);
    AppStyle::styleTextLabel(reconnecting_tipContext, 14);
    AppStyle::styleSecondaryButton(reconnecting_cancelButton);
    connect(reconnecting_cancelButton, &FlatButton::clicked, this, [this] { reconnecting_cancelButtonClickAction(); });

    layoutAsDialog(icon, reconnecting_tipContext, {reconnecting_cancelButton}, 380);
    windowDidLoad();
}

void ReconnectingWindowController::windowDidLoad() { setWhiteBackground(); }

void ReconnectingWindowController::setReconnectingWindowDelegate(ReconnectingWindowOperator* delegate) {
    delegate_.set(delegate);
}

ReconnectingWindowOperator* ReconnectingWindowController::reconnectingWindowDelegate() const { return delegate_.get(); }

void ReconnectingWindowController::reconnecting_cancelButtonClickAction() {
    close();
    if (ReconnectingWindowOperator* d = delegate_.get()) d->reconnecting_cancelButtonClick();
}
