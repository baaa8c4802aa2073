/*
 * Builds a tip of one text and one button whose click closes the window. The constructor creates
 * and lays out the controls but leaves their texts to the caller.
 */
#include "ui/OtherTipWindowController.h"

#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/TipWindowBuilder.h"

#include <QLabel>

OtherTipWindowController& OtherTipWindowController::sharedOtherTipWindow() {
    return sharedTipWindow<OtherTipWindowController>();
}

OtherTipWindowController::OtherTipWindowController(QWidget* parent)
    : WindowController(QStringLiteral("OtherTipWindowController"), parent) {
    // Both member pointers are unset until buildTipWindow fills them, so layout and callers' texts
    // come after it.
    const TipWindowParts tip = buildTipWindow(this, {
        .icon = QStringLiteral(":/icons/ic_info.svg"),
        .texts = {{&otherTipWindow_textLabel}},
        .buttons = {{&otherTipWindow_button, TipButtonRole::Primary, [this] { otherTipWindow_buttonClickAction(); }}},
    });
    layoutAsDialog(tip.leading, tip.body, tip.buttons, 420);
    windowDidLoad();
}

void OtherTipWindowController::windowDidLoad() { setWhiteBackground(); }

void OtherTipWindowController::otherTipWindow_buttonClickAction() { close(); }
