#pragma once

#include "app/ConnectFlow.h"
#include "ui/TextFieldExpand.h"

#include <QWidget>
#include <memory>

class AddressField;
class ButtonExpand;
class ConnectPagePresenter;
class QLabel;
class QPushButton;
class QAbstractButton;
class QMouseEvent;

// The start page: shown when no receiver is listed. It tells why ("No room found" with the
// network's name, or "NoWifi"), gives three tips, and offers the address/PIN field, whose
// accepted receiver it hands to the device-list page.
class SearchDeviceViewController : public QWidget, public TextFieldExpandOperator {
    Q_OBJECT
public:
    // options: the flow's network facts and control port (tests give their own).
    explicit SearchDeviceViewController(ConnectFlowOptions options = {}, QWidget* parent = nullptr);
    ~SearchDeviceViewController() override;

    // This page's connect flow (the start page's profile: it hands accepted receivers over).
    ConnectFlow& connectFlow() { return *flow_; }

    // Texts and the network state; also on "languageChangedNoti".
    void resetUIText();
    // "locationAuthorizeChanged": the network line again.
    void locationAuthorizeChanged();
    // The two states the device-list page writes on switching here. withField also shows
    // (searching) or hides (no network) the field, its line, its button and the empty-input tip.
    void showSearchingState(bool withField);
    void showNoWifiState(bool withField);
    // Until discovery's first round has ended the searching state says it is still looking,
    // not that nothing was found.
    void firstDiscoveryRoundEnded();
    // The current-network line: the key's text followed directly by the network name.
    static QString currentNetworkLine();

    // The field's operations (TextFieldExpandOperator).
    void search_becomeFirstResponderOperator() override;
    void search_TextFieldMouseDownOperator(const QMouseEvent& event) override;
    void search_EnterKeyIsUpOperator(quint16 keyCode) override;
    void search_resignFirstResponderOperator() override;

    // The connect button beside the field.
    void ipOrPinButtonClickAction();
    // Hides the empty-input tip and empties the field (the device-list page's resets).
    void hideEmptyTipAndClearField();
    void showEmptyInputTip();

    AddressField* addressField() const { return addressField_; }

    // Outlets, for the device-list page and tests.
    QLabel* searchDev_gif = nullptr;
    QLabel* searchDev_netTipTitle = nullptr;
    QLabel* searchDev_NetTipContent = nullptr;
    QLabel* searchDev_currentNetTip = nullptr;
    QLabel* searchDev_currentNet = nullptr;
    QPushButton* searchDev_castGuideButton = nullptr;
    TextFieldExpand* searchDev_ipOrPinEdit = nullptr;
    ButtonExpand* searchDev_ipOrPinButton = nullptr;
    QWidget* searchDev_ipOrPinLine = nullptr;
    QLabel* searchDev_InputEmptyTip = nullptr;
    ButtonExpand* searchDev_setButton = nullptr;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    // The tips under the title; the line about the address field only where the field is offered.
    void setTips(bool withAddressLine);
    void searchDevice_initViewLabel();
    void searchDevice_initListen();
    void setFieldRowVisible(bool visible);

    ConnectFlowOptions options_;
    AddressField* addressField_ = nullptr;
    std::unique_ptr<ConnectPagePresenter> presenter_;
    std::unique_ptr<ConnectFlow> flow_;
    class LogFolderClicks* clicks_;
    bool firstRoundEnded_ = false;
};
