#pragma once

#include "app/ConnectWindowsPresenter.h"

#include <QPointer>

class AddressField;
class QLineEdit;

// What a connect page shows of its flow: the shared windows, and the page's own address/PIN
// field with its empty-input tip.
class ConnectPagePresenter final : public ConnectWindowsPresenter {
public:
    ConnectPagePresenter(QWidget* page, QLineEdit* field, AddressField* rules, QWidget* emptyTip);

    QString ipOrPinText() const override;
    void setIpOrPinText(const QString& text) override;
    void clearIpTextField() override;
    void showInputEmptyTip() override;
    void hideInputEmptyTip() override;
    bool isPageShown() const override;

    // The connecting window is up (typing in the field is refused then).
    static bool connectingWindowVisible();

private:
    QPointer<QWidget> page_;
    QPointer<QLineEdit> field_;
    QPointer<AddressField> rules_;
    QPointer<QWidget> emptyTip_;
};
