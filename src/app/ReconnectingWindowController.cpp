/*
 * Shows a 380-pixel-wide notice with an icon, a text and a cancel button while a connection is
 * being restored. Cancelling closes the window and then informs the operator set through
 * setReconnectingWindowDelegate. The text and the button title are not set in the constructor and
 * have to be supplied through the members.
 */
#include "app/ReconnectingWindowController.h"

#include "app/AppStyle.h"
#include "app/FlatButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

ReconnectingWindowController& ReconnectingWindowController::sharedReconnectingWindow() {
    // One instance serves the whole process and is left undeleted at exit, so anything set on it,
    // the operator included, carries over to the next showing.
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

    auto* top = new QHBoxLayout;
    top->setSpacing(16);
    top->addWidget(icon, 0, Qt::AlignVCenter);
    top->addWidget(reconnecting_tipContext, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(reconnecting_cancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(20);
    layout->addLayout(top);
    layout->addLayout(buttons);
    setFixedWidth(380);
    windowDidLoad();
}

void ReconnectingWindowController::windowDidLoad() { setWhiteBackground(); }

void ReconnectingWindowController::setReconnectingWindowDelegate(ReconnectingWindowOperator* delegate) {
    delegate_.set(delegate);
}

ReconnectingWindowOperator* ReconnectingWindowController::reconnectingWindowDelegate() const { return delegate_.get(); }

void ReconnectingWindowController::reconnecting_cancelButtonClickAction() {
    // Closing comes before the call, so an operator that shows this window again in its handler
    // does not have it closed right afterwards.
    close();
    // Without an operator, cancel just closes the window.
    if (ReconnectingWindowOperator* d = delegate_.get()) d->reconnecting_cancelButtonClick();
}
