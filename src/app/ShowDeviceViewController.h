#pragma once

#include "app/HistoryDeviceViewController.h"
#include "core/Device.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class AddressField;
class ConnectEngineLink;
class DevicesManager;
class HistoryDeviceViewController;
class LogFolderClicks;
class QAbstractButton;
class QLabel;
class QLineEdit;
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
class ShowDeviceViewController : public QWidget, public HistoryDeviceOperator {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 57;

    // discovery outlives the page.
    ShowDeviceViewController(SearchDeviceViewController* searchPage, ReceiverDiscovery& discovery,
                             ConnectEngineLink* engine = nullptr, QWidget* parent = nullptr);
    ~ShowDeviceViewController() override;

    void setConnectEngine(ConnectEngineLink* engine) { engine_ = engine; }
    SearchDeviceViewController* searchDeviceViewController() const { return searchPage_; }
    HistoryDeviceViewController* historyDeviceViewController() const { return historyPage_; }

    // Discovery on and off.
    void startSearchDevices();
    void stopDeviceSearch();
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
    void showSearchHint();
    void backToShowDeviceView();
    void locationAuthorizeChanged();
    void resetUIText();

    // The field (Return or its connect button): the engine's typed-text entry.
    void packIpOrPinConnect();
    void showEmptyInputTip();
    // The current-network line, the empty-input tip hidden and the field emptied.
    void resetListPage();

    // The receivers listed now, in their rows' order.
    const QList<DevicePtr>& deviceList() const { return device_list_; }
    // The address of the selected row; empty when none is selected.
    QString selectedAddress() const;
    AddressField* addressField() const { return addressField_; }
    // The Connect button of a row (null past the last row).
    QAbstractButton* connectButtonOfRow(int row) const;

    // Who shows the search hint window (the application's hint window once it is built).
    void setSearchHintPresenter(std::function<void(QWidget* page)> presenter) { searchHintPresenter_ = std::move(presenter); }

    // Outlets, for tests.
    QLabel* showDevice_listTittle = nullptr;
    QTableWidget* showDevice_listTableView = nullptr;
    QAbstractButton* showDevice_listRefreshButton = nullptr;
    QPushButton* showDevice_historyListAboveButton = nullptr;
    QAbstractButton* showDevice_historyListBelowButton = nullptr;
    QLineEdit* showDevice_ipOrPinEdit = nullptr;
    QAbstractButton* showDevice_ipOrPinButton = nullptr;
    QWidget* showDevice_ipOrPinLine = nullptr;
    QLabel* showDevice_InputEmptyTip = nullptr;
    QLabel* showDevice_currentNetTip = nullptr;
    QAbstractButton* showDevice_setButton = nullptr;
    QPushButton* showDevice_search_hint = nullptr;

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
    void showStartPage(const char* logLine);
    void showNoWifiStartPage();
    bool connectedPageShown() const;
    bool isContentView(QWidget* page) const;

    SearchDeviceViewController* searchPage_;
    ReceiverDiscovery& discovery_;
    ConnectEngineLink* engine_;
    QPointer<HistoryDeviceViewController> historyPage_;
    AddressField* addressField_ = nullptr;
    LogFolderClicks* clicks_;
    std::function<void(QWidget*)> searchHintPresenter_;
    QList<DevicePtr> device_list_;
    QStringList rowAddresses_;
    bool isSelectingDev_ = false;
};
