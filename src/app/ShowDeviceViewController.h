#pragma once

#include "app/ConnectFlow.h"
#include "app/HistoryDeviceViewController.h"
#include "core/Device.h"
#include "ui/TextFieldExpand.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class AddressField;
class ButtonExpand;
class ConnectPagePresenter;
class DevicesManager;
class KRCustomBtn;
class HistoryDeviceViewController;
class LogFolderClicks;
class QAbstractButton;
class QLabel;
class QPushButton;
class QTableWidget;
class QVDeviceCommand;
class SearchDeviceViewController;

// Discovery as the device-list page drives it; the process's discovery object in production.
class ReceiverDiscovery {
public:
    // Receives the receivers of every result tick and a status: 0 found, 1 none and no
    // network, 2 none on a network.
    using DeviceListBlock = std::function<void(const QList<DevicePtr>& devices, qint64 status)>;
    virtual ~ReceiverDiscovery() = default;
    virtual void getDeviceList(DeviceListBlock block) = 0;
    virtual void stopGetDeviceList() = 0;
    virtual void reMonitoringPort() = 0;
    virtual QString reflushBoardCastIp() = 0;
};

// ReceiverDiscovery over a QVDeviceCommand.
class DeviceCommandDiscovery final : public ReceiverDiscovery {
public:
    explicit DeviceCommandDiscovery(QVDeviceCommand& command) : command_(command) {}
    void getDeviceList(DeviceListBlock block) override;
    void stopGetDeviceList() override;
    void reMonitoringPort() override;
    QString reflushBoardCastIp() override;

private:
    QVDeviceCommand& command_;
};

// The device-list page: the receivers discovery finds on the network, each with its last use
// and a Connect button, the address/PIN field, and the history and refresh buttons. It runs
// discovery for itself and the start page, and from every discovery reply decides which of the
// two the main window shows.
class ShowDeviceViewController : public QWidget,
                                 public HistoryDeviceOperator,
                                 public ConnectPageHost,
                                 public TextFieldExpandOperator {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 57;

    // discovery outlives the page. options: how the connected page is made, the network facts
    // and the control port of the page's connect flow (the page is its host).
    ShowDeviceViewController(SearchDeviceViewController* searchPage, ReceiverDiscovery& discovery,
                             ConnectFlowOptions options = {}, QWidget* parent = nullptr);
    ~ShowDeviceViewController() override;

    // The flow every connection ends in.
    ConnectFlow& connectFlow() { return *flow_; }
    SearchDeviceViewController* searchDeviceViewController() const { return searchPage_; }
    HistoryDeviceViewController* historyDeviceViewController() const { return historyPage_; }

    // Discovery on and off (ConnectPageHost, as the flow's host).
    void startSearchDevices() override;
    void stopDeviceSearch() override;
    bool hasListedDevices() const override { return !device_list_.isEmpty(); }
    void resetCurrentNetworkLine() override;
    void showDeviceListPage() override;
    void showStartPage(bool noWifi) override;
    // Outcome of a discovery reply.
    void judgeDeviceListIsEmpty();
    void theLastDeviceIsClose();
    void oneDeviceAutoConnect();
    // Chooses the discovery broadcast address (stored in DataManage) and returns it.
    QString reflushBoardCastIp();

    // The network's name changed (or the network came or went).
    void ssidDidChangeForWiFiInterfaceWithName(const QString& interfaceName);

    // HistoryDeviceOperator: a receiver chosen on the history page.
    void connectOperator(const DevicePtr& device, DevicesManager* deviceManager) override;

    // Buttons and notifications.
    void showDevice_historyListAboveButtonClickAction();
    void showDevice_listRefreshButtonClickAction();
    void backToShowDeviceView();
    void locationAuthorizeChanged();
    void resetUIText();

    // The field's operations (TextFieldExpandOperator).
    void show_becomeFirstResponderOperator() override;
    void show_TextFieldMouseDownOperator(const QMouseEvent& event) override;
    void show_EnterKeyIsUpOperator(quint16 keyCode) override;
    void show_resignFirstResponderOperator() override;
    // The connect button beside the field.
    void showDevice_ipOrPinButtonClickAction();
    // The current-network line, the empty-input tip hidden and the field emptied.
    void resetListPage();

    // The receivers listed now, in their rows' order.
    const QList<DevicePtr>& deviceList() const { return device_list_; }
    // The address of the selected row; empty when none is selected.
    QString selectedAddress() const;
    AddressField* addressField() const { return addressField_; }
    // The Connect button of a row (null past the last row).
    QAbstractButton* connectButtonOfRow(int row) const;

    // Outlets, for tests.
    QLabel* showDevice_listTittle = nullptr;
    QTableWidget* showDevice_listTableView = nullptr;
    QAbstractButton* showDevice_listRefreshButton = nullptr;
    QPushButton* showDevice_historyListAboveButton = nullptr;
    QAbstractButton* showDevice_historyListBelowButton = nullptr;
    TextFieldExpand* showDevice_ipOrPinEdit = nullptr;
    ButtonExpand* showDevice_ipOrPinButton = nullptr;
    QWidget* showDevice_ipOrPinLine = nullptr;
    QLabel* showDevice_InputEmptyTip = nullptr;
    QLabel* showDevice_currentNetTip = nullptr;
    ButtonExpand* showDevice_setButton = nullptr;
    KRCustomBtn* showDevice_search_hint = nullptr;

public slots:
    // The search-hint link: the hint window over the page's window.
    void showSearchHint();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void showDevice_initViewLabel();
    void showDevice_initValue();
    void showDevice_addListen();
    void onDeviceList(const QList<DevicePtr>& list, qint64 status);
    void reloadList();
    void fillRow(int row, const DevicePtr& device);
    void connectRowOf(QAbstractButton* button);
    void switchToStartPage(const char* logLine);
    void showNoWifiStartPage();
    bool connectedPageShown() const;
    bool isContentView(QWidget* page) const;
    // The history page's search: this page's discovery, lent while that page is shown.
    std::unique_ptr<DevicesManager> historySearch();

    SearchDeviceViewController* searchPage_;
    ReceiverDiscovery& discovery_;
    QPointer<HistoryDeviceViewController> historyPage_;
    AddressField* addressField_ = nullptr;
    LogFolderClicks* clicks_;
    std::unique_ptr<ConnectPagePresenter> presenter_;
    std::unique_ptr<ConnectFlow> flow_;
    QList<DevicePtr> device_list_;
    QStringList rowAddresses_;
    bool isSelectingDev_ = false;
    // Which history search discovery serves (0: this page's own); a stop from any other one,
    // such as a page going away late, leaves discovery alone.
    quint64 discoveryLentTo_ = 0;
    quint64 historySearches_ = 0;
};
