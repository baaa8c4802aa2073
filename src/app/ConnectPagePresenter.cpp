/*
 * Gives the connect flow its view of one page: the text in the address/PIN field, the empty-input
 * tip and whether the page is on screen. The widgets are held through QPointer, so the methods
 * test them first and do nothing, or return an empty or false result, once a widget is destroyed.
 */
#include "app/ConnectPagePresenter.h"

#include "app/AddressField.h"
#include "app/ConnectTipWindowController.h"
#include "app/PinOrIpFormatter.h"
#include "core/QuorviGlobal.h"
#include "platform/Window.h"

#include <QLineEdit>

ConnectPagePresenter::ConnectPagePresenter(QWidget* page, QLineEdit* field, AddressField* rules, QWidget* emptyTip)
    : ConnectWindowsPresenter(QuorviGlobal::getOnlyWindow()), page_(page), field_(field), rules_(rules), emptyTip_(emptyTip) {}

// The field's value, as its formatter gives it: upper-cased, so a PIN typed in lower case
// reads as the letters the receiver shows.
QString ConnectPagePresenter::ipOrPinText() const {
    if (!field_) return QString();
    // The cast gives null for a field without a validator as well as for a validator of another
    // class; the text is then returned as typed.
    if (const auto* formatter = qobject_cast<const InputFormatter*>(field_->validator())) {
        return formatter->getObjectValue(field_->text());
    }
    return field_->text();
}

void ConnectPagePresenter::setIpOrPinText(const QString& text) {
    if (field_) field_->setText(text);
}

void ConnectPagePresenter::clearIpTextField() {
    if (rules_) rules_->clear();
}

void ConnectPagePresenter::showInputEmptyTip() {
    if (emptyTip_) emptyTip_->show();
    if (rules_) rules_->closeSuggestions();
}

void ConnectPagePresenter::hideInputEmptyTip() {
    if (emptyTip_) emptyTip_->hide();
}

bool ConnectPagePresenter::isPageShown() const {
    Window* window = QuorviGlobal::getOnlyWindow();
    // The window can show another page while this one still exists, so the content view decides.
    return window && page_ && window->contentView() == page_;
}

bool ConnectPagePresenter::connectingWindowVisible() {
    return ConnectTipWindowController::sharedConnectTipWindow().isVisible();
}
