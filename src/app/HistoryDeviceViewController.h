#pragma once

#include "core/Device.h"
#include "core/DevicesManager.h"
#include "core/HistoryDeviceList.h"

#include <QList>
#include <QWidget>
#include <memory>

class QFrame;
class QLabel;
class QPushButton;
class QAbstractButton;
class QTableWidget;
class Timer;

// The owner of the history page: it connects the receiver chosen there.
class HistoryDeviceOperator {
public:
    virtual ~HistoryDeviceOperator() = default;
    virtual void connectOperator(const DevicePtr& device, DevicesManager* deviceManager) = 0;
};

// The history page: up to five receivers of the connection history that are offline now (upper
// table), and the receivers the page's own search finds, with their last use (lower table).
class HistoryDeviceViewController : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kCompareIntervalMs = 9000;
    static constexpr int kMaxHistoryRows = 5;
    static constexpr double kOnlineRowHeight = 58.0;
    static constexpr double kHistoryRowHeight = 60.5;

    // manager is the page's own search (a new one when none is given).
    explicit HistoryDeviceViewController(std::unique_ptr<DevicesManager> manager = nullptr, QWidget* parent = nullptr);
    ~HistoryDeviceViewController() override;

    void setHistoryDeviceDelegate(HistoryDeviceOperator* delegate) { delegate_ = delegate; }
    DevicesManager* deviceManager() const { return deviceManager_.get(); }

    void startSearchDevices();
    void stopDeviceSearch();
    // One report of the search (on the main thread).
    void addDevices(const DevicePtr& device);
    // The ageing tick: receivers that did not report since the last tick leave the list.
    void compareDeviceList();
    bool compareTimerRunning() const;

    // Buttons.
    void historyDevice_historyListAboveButtonClickAction();
    void historyDevice_listRefreshButtonClickAction();
    void historyDevice_connectButtonClickAction(int row);

    // Re-reads the history and fills both tables.
    void reloadHistoryTable();
    void reloadOnlineTable();

    // What the tables show.
    const QList<DevicePtr>& onlineDevices() const { return device_list_; }
    const QList<DeviceInformation>& onlineRows() const { return deviceListArray_; }
    const QList<HistoryDeviceList>& historyRows() const { return showHistoryDeviceArray_; }
    // The record count the layout was last set for (-1: the full layout, five or more).
    int layoutCount() const { return layoutCount_; }

    // Outlets, for tests. Each table is its own scroll view.
    QFrame* historyDevice_historyDeviceBox = nullptr;
    QTableWidget* historyDevice_historyDeviceTableView = nullptr;
    QLabel* historyDevice_historyDeviceEmptyImage = nullptr;
    QLabel* historyDevice_historyDeviceEmptyLabel = nullptr;
    QFrame* historyDevice_showDeviceBox = nullptr;
    QTableWidget* historyDevice_showDeviceTableView = nullptr;
    QPushButton* historyDevice_historyListAboveButton = nullptr;
    QAbstractButton* historyDevice_historyListBelowButton = nullptr;
    QLabel* historyDevice_listTittle = nullptr;
    QAbstractButton* historyDevice_listRefreshButton = nullptr;

private:
    void historyDevice_initViewLabel();
    void generateUpdateHistoryDeviceArr();
    void resetViewOriginAndSize(int count);
    void deviceListConverToInformationDevice();
    void startDeviceTimer();
    void stopDeviceTimer();
    void fillHistoryRow(int row, const HistoryDeviceList& record);
    void fillOnlineRow(int row, const DeviceInformation& info);

    std::unique_ptr<DevicesManager> deviceManager_;
    HistoryDeviceOperator* delegate_ = nullptr;
    QList<DevicePtr> device_list_;
    QList<DevicePtr> device_update_list_;
    QList<DeviceInformation> deviceListArray_;
    QList<HistoryDeviceList> allDeviceResults_;
    QList<HistoryDeviceList> updateHistoryDeviceArray_;
    QList<HistoryDeviceList> showHistoryDeviceArray_;
    std::unique_ptr<Timer> updateDeviceListTimer_;
    int layoutCount_ = -1;
    // Reports that arrive after the search stopped are dropped.
    bool searching_ = false;
};
