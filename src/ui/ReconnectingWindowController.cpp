/*
 * Builds a window of one text and one cancel button from a tip description, and passes the cancel
 * click on to a delegate. The delegate is looked up at the click, so it may be set, changed or
 * left null after construction.
 */
#include "ui/ReconnectingWindowController.h"

#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/TipWindowBuilder.h"

#include <QLabel>

ReconnectingWindowController& ReconnectingWindowController::sharedReconnectingWindow() {
    return sharedTipWindow<ReconnectingWindowController>();
}

ReconnectingWindowController::ReconnectingWindowController(QWidget* parent)
    : WindowController(QStringLiteral("ReconnectingWindowController"), parent) {
    // A lost link brings it, not the user.
    setUsualShowing(Showing::Unasked);
    // Both public control pointers get their values inside this call, so nothing may read them
    // earlier.
    const TipWindowParts tip = buildTipWindow(this, {
        .icon = QStringLiteral(":/icons/ic_reconnecting.svg"),
        .texts = {{&reconnecting_tipContext}},
        .buttons = {{&reconnecting_cancelButton, TipButtonRole::Secondary,
                     [this] { reconnecting_cancelButtonClickAction(); }}},
    });
    layoutAsDialog(tip.leading, tip.body, tip.buttons, 380);
    windowDidLoad();
}

void ReconnectingWindowController::windowDidLoad() { setWhiteBackground(); }

void ReconnectingWindowController::setReconnectingWindowDelegate(ReconnectingWindowOperator* delegate) {
    delegate_.set(delegate);
}

ReconnectingWindowOperator* ReconnectingWindowController::reconnectingWindowDelegate() const { return delegate_.get(); }

void ReconnectingWindowController::reconnecting_cancelButtonClickAction() {
    // The close comes first, so whatever the delegate does in answer starts after this window was
    // asked to close.
    close();
    if (ReconnectingWindowOperator* d = delegate_.get()) d->reconnecting_cancelButtonClick();
}
