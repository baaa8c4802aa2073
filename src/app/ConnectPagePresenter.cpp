#include "app/ConnectPagePresenter.h"

#include "app/AddressField.h"
#include "app/ConnectTipWindowController.h"
#include "core/QuorviGlobal.h"
#include "platform/Window.h"

#include <QLineEdit>

ConnectPagePresenter::ConnectPagePresenter(QWidget* page, QLineEdit* field, AddressField* rules, QWidget* emptyTip)
    : ConnectWindowsPresenter(QuorviGlobal::getOnlyWindow()), page_(page), field_(field), rules_(rules), emptyTip_(emptyTip) {}

QString ConnectPagePresenter::ipOrPinText() const { return field_ ? field_->text() : QString(); }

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
    return window && page_ && window->contentView() == page_;
}

bool ConnectPagePresenter::connectingWindowVisible() {
    return ConnectTipWindowController::sharedConnectTipWindow().isVisible();
}
