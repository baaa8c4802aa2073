/*
 * Shows a 420-pixel-wide notice with an info icon, a text and one button that closes it. The
 * constructor leaves both the text label and the button title unset, so they have to be filled in
 * through the two members before the notice says anything.
 */
#include "app/OtherTipWindowController.h"

#include "app/AppStyle.h"
#include "app/FlatButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

OtherTipWindowController& OtherTipWindowController::sharedOtherTipWindow() {
    // Made on the first call, which needs a running QApplication, and never deleted, so no widget
    // is destroyed during static clean-up after the application object is gone.
    static OtherTipWindowController* window = new OtherTipWindowController;
    return *window;
}

OtherTipWindowController::OtherTipWindowController(QWidget* parent)
    : WindowController(QStringLiteral("OtherTipWindowController"), parent),
      otherTipWindow_textLabel(new QLabel(this)),
      otherTipWindow_button(new FlatButton(this)) {
    auto* icon = new QLabel(this);
    AppStyle::setIcon(icon, QStringLiteral(":/icons/ic_info.svg"), 40);
    AppStyle::styleTextLabel(otherTipWindow_textLabel, 14);
    AppStyle::stylePrimaryButton(otherTipWindow_button);
    connect(otherTipWindow_button, &FlatButton::clicked, this, [this] { otherTipWindow_buttonClickAction(); });

    auto* top = new QHBoxLayout;
    top->setSpacing(16);
    top->addWidget(icon, 0, Qt::AlignTop);
    // Stretch 1 hands the text the width that the icon leaves over.
    top->addWidget(otherTipWindow_textLabel, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(otherTipWindow_button);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(20);
    layout->addLayout(top);
    layout->addLayout(buttons);
    setFixedWidth(420);
    windowDidLoad();
}

void OtherTipWindowController::windowDidLoad() { setWhiteBackground(); }

void OtherTipWindowController::otherTipWindow_buttonClickAction() { close(); }
