#include "app/ShowDeviceViewController.h"

#include "app/AddressField.h"
#include "app/ConnectEngineLink.h"
#include "app/ConnectPageParts.h"
#include "app/HistoryDeviceViewController.h"
#include "app/LogFolderClicks.h"
#include "app/SearchDeviceViewController.h"
#include "core/DevicesManager.h"
#include "core/LanguageManager.h"
#include "core/QVDeviceCommand.h"
#include "core/QVGlobalSocket.h"
#include "core/QuorviGlobal.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "support/Log.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

using namespace ConnectPageParts;

namespace {

constexpr const char* kFirstTimeInstallKey = "QuorviClientFirstTimeInstall";

// The cell of the first column: the receiver's name above its address.
class DeviceInfoCell : public QWidget {
public:
    explicit DeviceInfoCell(QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName("deviceInformationCellView");
        deviceName = elidingLabel(this, "deviceName");
        QFont bold = deviceName->font();
        bold.setPointSizeF(13);
        bold.setBold(true);
        deviceName->setFont(bold);
        deviceIp = elidingLabel(this, "deviceIp");
        QPalette grey = deviceIp->palette();
        grey.setColor(QPalette::WindowText, QColor(128, 128, 128));
        deviceIp->setPalette(grey);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(16, 6, 8, 6);
        layout->setSpacing(2);
        layout->addWidget(deviceName);
        layout->addWidget(deviceIp);
    }
    QLabel* deviceName;
    QLabel* deviceIp;
};

}  // namespace

void DeviceCommandDiscovery::getDeviceList(DeviceListBlock block) { command_.getDeviceList(std::move(block)); }
void DeviceCommandDiscovery::stopGetDeviceList() { command_.stopGetDeviceList(); }
void DeviceCommandDiscovery::reMonitoringPort() { command_.reMonitoringPort(); }
QString DeviceCommandDiscovery::reflushBoardCastIp() { return command_.reflushBoardCastIp(); }

ShowDeviceViewController::ShowDeviceViewController(SearchDeviceViewController* searchPage, ReceiverDiscovery& discovery,
                                                   ConnectEngineLink* engine, QWidget* parent)
    : QWidget(parent), searchPage_(searchPage), discovery_(discovery), engine_(engine), clicks_(new LogFolderClicks) {
    setObjectName("ShowDeviceViewController");
    // viewDidLoad
    if (Window* window = QuorviGlobal::getOnlyWindow(); window && searchPage_ && QuorviGlobal::getSearchView() &&
                                                         window->contentView() == QuorviGlobal::getSearchView()) {
        searchPage_->hideEmptyTipAndClearField();
        window->setContentView(searchPage_);
        QVLogInfo("<ShowDevice_viewDidLoad> change view");
    }
    showDevice_initViewLabel();
    showDevice_initValue();
    showDevice_addListen();
    startSearchDevices();
}

ShowDeviceViewController::~ShowDeviceViewController() {
    NotificationCenter::defaultCenter().removeObserver(this);
    discovery_.stopGetDeviceList();
    delete clicks_;
}

void ShowDeviceViewController::showDevice_initViewLabel() {
    makeWhite(this);
    setMinimumSize(kPageWidth, kPageHeight);

    showDevice_listTittle = plainLabel(this, "showDevice_listTittle");
    QFont titleFont = showDevice_listTittle->font();
    titleFont.setPointSizeF(16);
    titleFont.setBold(true);
    showDevice_listTittle->setFont(titleFont);

    auto* refresh = new QToolButton(this);
    refresh->setObjectName("showDevice_listRefreshButton");
    refresh->setIcon(icon("ic_list_refresh_normal"));
    refresh->setIconSize(QSize(22, 22));
    refresh->setAutoRaise(true);
    showDevice_listRefreshButton = refresh;

    auto* gear = new QToolButton(this);
    gear->setObjectName("showViewSetButton");
    gear->setIcon(icon("ic_setting_normal"));
    gear->setIconSize(QSize(22, 22));
    gear->setAutoRaise(true);
    showDevice_setButton = gear;

    showDevice_listTableView = new QTableWidget(0, 3, this);
    QTableWidget* table = showDevice_listTableView;
    table->setObjectName("showDevice_listTableView");
    table->horizontalHeader()->hide();
    table->verticalHeader()->hide();
    table->setShowGrid(false);
    table->setFrameShape(QFrame::NoFrame);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setFocusPolicy(Qt::NoFocus);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(kRowHeight);
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
    table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Fixed);
    table->setColumnWidth(1, 200);
    table->setColumnWidth(2, 140);
    table->setStyleSheet("QTableWidget { background: white; }"
                         "QTableWidget::item { border-bottom: 1.5px solid rgb(235,235,235); }"
                         "QTableWidget::item:selected { background: rgb(234,242,250); }");

    showDevice_historyListAboveButton = new QPushButton(this);
    showDevice_historyListAboveButton->setObjectName("showDevice_historyListAboveButton");
    showDevice_historyListAboveButton->setFlat(true);
    QPalette link = showDevice_historyListAboveButton->palette();
    link.setColor(QPalette::ButtonText, linkColor());
    showDevice_historyListAboveButton->setPalette(link);
    showDevice_historyListAboveButton->setFont(historyButtonFont(showDevice_historyListAboveButton->font()));
    showDevice_historyListAboveButton->setStyleSheet("QPushButton { border: none; padding: 2px 0px; }");
    auto* below = new QToolButton(this);
    below->setObjectName("showDevice_historyListBelowButton");
    below->setIcon(icon("ic_historyDevice_down_normal"));
    below->setIconSize(QSize(22, 22));
    below->setAutoRaise(true);
    showDevice_historyListBelowButton = below;

    showDevice_currentNetTip = plainLabel(this, "showDevice_currentNetTip");
    QPalette grey = showDevice_currentNetTip->palette();
    grey.setColor(QPalette::WindowText, QColor(96, 96, 96));
    showDevice_currentNetTip->setPalette(grey);
    auto* netIcon = new QLabel(this);
    netIcon->setPixmap(icon("ic_network").pixmap(QSize(16, 16)));

    showDevice_ipOrPinEdit = new QLineEdit(this);
    showDevice_ipOrPinEdit->setObjectName("showDeviceIpOrPinEdit");
    showDevice_ipOrPinEdit->setFrame(false);
    showDevice_ipOrPinEdit->setFixedSize(260, 30);
    QFont fieldFont = showDevice_ipOrPinEdit->font();
    fieldFont.setPointSizeF(14);
    showDevice_ipOrPinEdit->setFont(fieldFont);
    QPalette black = showDevice_ipOrPinEdit->palette();
    black.setColor(QPalette::Text, Qt::black);
    black.setColor(QPalette::Base, Qt::white);
    showDevice_ipOrPinEdit->setPalette(black);

    showDevice_ipOrPinLine = new QWidget(this);
    showDevice_ipOrPinLine->setObjectName("showDevice_ipOrPinLine");
    showDevice_ipOrPinLine->setFixedSize(300, 1);
    showDevice_ipOrPinLine->setAutoFillBackground(true);
    QPalette line = showDevice_ipOrPinLine->palette();
    line.setColor(QPalette::Window, QColor(200, 204, 206));
    showDevice_ipOrPinLine->setPalette(line);

    auto* go = new QToolButton(this);
    go->setObjectName("showDevice_ipOrPinButton");
    go->setIcon(icon("ic_connect_arrow"));
    go->setIconSize(QSize(30, 30));
    go->setAutoRaise(true);
    showDevice_ipOrPinButton = go;

    showDevice_InputEmptyTip = plainLabel(this, "showDevice_InputEmptyTip");
    QPalette red = showDevice_InputEmptyTip->palette();
    red.setColor(QPalette::WindowText, noNetworkTitleColor());
    showDevice_InputEmptyTip->setPalette(red);
    showDevice_InputEmptyTip->hide();

    showDevice_search_hint = new QPushButton(this);
    showDevice_search_hint->setObjectName("showDevice_search_hint");
    showDevice_search_hint->setFlat(true);
    showDevice_search_hint->setCursor(Qt::PointingHandCursor);
    QFont hintFont = showDevice_search_hint->font();
    hintFont.setPointSizeF(14);
    hintFont.setUnderline(true);
    showDevice_search_hint->setFont(hintFont);
    showDevice_search_hint->setPalette(link);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 16, 24, 20);
    column->setSpacing(0);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    top->addWidget(showDevice_listTittle);
    top->addWidget(showDevice_listRefreshButton);
    top->addStretch();
    top->addWidget(showDevice_setButton);
    column->addLayout(top);
    column->addSpacing(10);
    auto* tableRow = new QHBoxLayout;
    tableRow->setContentsMargins(0, 0, 16, 0);
    tableRow->addWidget(showDevice_listTableView);
    column->addLayout(tableRow, 1);
    column->addSpacing(6);
    auto* history = new QHBoxLayout;
    history->setSpacing(0);
    history->addStretch();
    history->addWidget(showDevice_historyListAboveButton);
    history->addWidget(showDevice_historyListBelowButton);
    history->addStretch();
    column->addLayout(history);
    column->addSpacing(14);
    auto* net = new QHBoxLayout;
    net->setSpacing(6);
    net->addStretch();
    net->addWidget(netIcon);
    net->addWidget(showDevice_currentNetTip);
    net->addStretch();
    column->addLayout(net);
    column->addSpacing(10);
    auto* fieldRow = new QHBoxLayout;
    fieldRow->setSpacing(8);
    fieldRow->addStretch();
    auto* fieldColumn = new QVBoxLayout;
    fieldColumn->setSpacing(2);
    fieldColumn->addWidget(showDevice_ipOrPinEdit);
    fieldColumn->addWidget(showDevice_ipOrPinLine);
    fieldRow->addLayout(fieldColumn);
    fieldRow->addWidget(showDevice_ipOrPinButton, 0, Qt::AlignVCenter);
    fieldRow->addStretch();
    column->addLayout(fieldRow);
    column->addSpacing(4);
    column->addWidget(showDevice_InputEmptyTip, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    column->addWidget(showDevice_search_hint, 0, Qt::AlignHCenter);

    addressField_ = new AddressField(showDevice_ipOrPinEdit, showDevice_InputEmptyTip,
                                     [this] { return engine_ && engine_->isConnectingWindowVisible(); }, this);
    connect(addressField_, &AddressField::suggestionPicked, this, [this](const DeviceInformation& item) {
        if (engine_) engine_->connectSuggestion(item);
    });
    connect(showDevice_ipOrPinEdit, &QLineEdit::returnPressed, this, &ShowDeviceViewController::packIpOrPinConnect);
    connect(showDevice_ipOrPinButton, &QAbstractButton::clicked, this, &ShowDeviceViewController::packIpOrPinConnect);
    connect(showDevice_historyListAboveButton, &QAbstractButton::clicked, this,
            &ShowDeviceViewController::showDevice_historyListAboveButtonClickAction);
    connect(showDevice_listRefreshButton, &QAbstractButton::clicked, this,
            &ShowDeviceViewController::showDevice_listRefreshButtonClickAction);
    connect(showDevice_search_hint, &QAbstractButton::clicked, this, &ShowDeviceViewController::showSearchHint);

    resetUIText();
}

void ShowDeviceViewController::showDevice_initValue() {
    device_list_.clear();
    rowAddresses_.clear();
    isSelectingDev_ = false;
}

void ShowDeviceViewController::showDevice_addListen() {
    auto& nc = NotificationCenter::defaultCenter();
    nc.addObserver(this, "backToShowDeviceView", [this](const Notification&) { backToShowDeviceView(); });
    nc.addObserver(this, "showDev_connectTipWindowIsClose", [](const Notification&) {});
    nc.addObserver(this, "locationAuthorizeChanged", [this](const Notification&) { locationAuthorizeChanged(); });
    nc.addObserver(this, kLanguageChangedNoti, [this](const Notification&) { resetUIText(); });
}

// ----- discovery --------------------------------------------------------------------------------

void ShowDeviceViewController::startSearchDevices() {
    isSelectingDev_ = false;
    QPointer<ShowDeviceViewController> self(this);
    discovery_.getDeviceList([self](const QList<DevicePtr>& list, qint64 status) {
        if (self) self->onDeviceList(list, status);
    });
}

void ShowDeviceViewController::onDeviceList(const QList<DevicePtr>& list, qint64 status) {
    if (!QuorviGlobal::isConnectWIFI()) {
        // No network: discovery rests until the network returns, and the start page says why
        // (a shown connected page is ended first).
        stopDeviceSearch();
        showNoWifiStartPage();
        return;
    }
    if (status == 1) QVLogInfo("not get devicelist , wifi close");
    if (!isSelectingDev_) {
        device_list_ = list;
        reloadList();
    }
    if (!list.isEmpty()) {
        judgeDeviceListIsEmpty();
    } else {
        theLastDeviceIsClose();
    }
    // Only the first reply after launch may connect by itself.
    if (QuorviGlobal::getIsFirstSearchDevice()) {
        oneDeviceAutoConnect();
        QuorviGlobal::setIsFirstSearchDevice(false);
    }
}

void ShowDeviceViewController::stopDeviceSearch() {
    discovery_.stopGetDeviceList();
    device_list_.clear();
    reloadList();
}

bool ShowDeviceViewController::isContentView(QWidget* page) const {
    Window* window = QuorviGlobal::getOnlyWindow();
    return window && page && window->contentView() == page;
}

bool ShowDeviceViewController::connectedPageShown() const {
    Window* window = QuorviGlobal::getOnlyWindow();
    if (!window || !window->contentView()) return false;
    QWidget* shown = window->contentView();
    return shown != this && shown != searchPage_ && shown != historyPage_.data();
}

void ShowDeviceViewController::resetListPage() {
    showDevice_currentNetTip->setText(SearchDeviceViewController::currentNetworkLine());
    showDevice_InputEmptyTip->hide();
    addressField_->clear();
}

void ShowDeviceViewController::judgeDeviceListIsEmpty() {
    Window* window = QuorviGlobal::getOnlyWindow();
    if (!window) return;
    if (QuorviGlobal::getSearchView()) {
        resetListPage();
        window->setContentView(this);
        QVLogInfo("<judgeDeviceListIsEmpty> change view");
        QuorviGlobal::setSearchView(nullptr);
    }
    if (isContentView(searchPage_)) {
        resetListPage();
        window->setContentView(this);
        QVLogInfo("<judgeDeviceListIsEmpty> change view");
    }
}

void ShowDeviceViewController::showStartPage(const char* logLine) {
    Window* window = QuorviGlobal::getOnlyWindow();
    if (!window || !searchPage_) return;
    window->setContentView(searchPage_);
    QVLogInfo("{}", logLine);
}

void ShowDeviceViewController::showNoWifiStartPage() {
    if (connectedPageShown() && engine_) engine_->disconnectConnectedPage();
    if (searchPage_) searchPage_->showNoWifiState(true);
    showStartPage("<ssidDidChangeForWiFiInterfaceWithName ssid == nil> change view");
}

void ShowDeviceViewController::theLastDeviceIsClose() {
    if (!searchPage_) return;
    if (QuorviGlobal::isConnectWIFI()) {
        searchPage_->showSearchingState(false);
        if (!isContentView(searchPage_)) {
            searchPage_->hideEmptyTipAndClearField();
            showStartPage("<theLastDeviceIsClose> change view");
        }
    } else {
        showNoWifiStartPage();
    }
}

void ShowDeviceViewController::oneDeviceAutoConnect() {
    if (UserDefaults::standard().stringForKey(kFirstTimeInstallKey) == "isFirstTimeInstall") return;
    if (device_list_.size() != 1) return;
    const DevicePtr& device = device_list_.first();
    const QStringList fields = device->mHostIp.split('.');
    if (fields.size() != 4 || fields[3] != "1") return;
    if (engine_) engine_->connectAutomatically(device);
}

QString ShowDeviceViewController::reflushBoardCastIp() { return discovery_.reflushBoardCastIp(); }

void ShowDeviceViewController::ssidDidChangeForWiFiInterfaceWithName(const QString& interfaceName) {
    QVLogInfo("-- {} ssidDidChange---------", interfaceName);
    reflushBoardCastIp();
    discovery_.reMonitoringPort();
    // A running cast keeps its page.
    if (QuorviGlobal::getIsCasting()) return;
    if (!searchPage_) return;
    if (QuorviGlobal::isConnectWIFI()) {
        searchPage_->showSearchingState(true);
        searchPage_->hideEmptyTipAndClearField();
        showStartPage("<ssidDidChangeForWiFiInterfaceWithName> change view");
        stopDeviceSearch();
        startSearchDevices();
    } else {
        showNoWifiStartPage();
    }
}

// ----- the list ---------------------------------------------------------------------------------

QString ShowDeviceViewController::selectedAddress() const {
    const QList<QTableWidgetSelectionRange> ranges = showDevice_listTableView->selectedRanges();
    if (ranges.isEmpty()) return QString();
    return rowAddresses_.value(ranges.first().topRow());
}

QAbstractButton* ShowDeviceViewController::connectButtonOfRow(int row) const {
    if (row < 0 || row >= showDevice_listTableView->rowCount()) return nullptr;
    QWidget* cell = showDevice_listTableView->cellWidget(row, 2);
    return cell ? cell->findChild<QAbstractButton*>("connectButton") : nullptr;
}

// Rows are updated in place, so a press on a row's button or the selected row outlives the reply
// that comes every tick; the selection follows its receiver when rows move.
void ShowDeviceViewController::reloadList() {
    QTableWidget* table = showDevice_listTableView;
    const QString selected = selectedAddress();
    table->setRowCount(int(device_list_.size()));
    rowAddresses_.clear();
    for (int row = 0; row < device_list_.size(); ++row) {
        fillRow(row, device_list_.at(row));
        rowAddresses_ << device_list_.at(row)->mHostIp;
    }
    const int keep = selected.isEmpty() ? -1 : int(rowAddresses_.indexOf(selected));
    if (keep >= 0) {
        if (table->currentRow() != keep || table->selectedRanges().isEmpty()) table->selectRow(keep);
    } else {
        table->clearSelection();
    }
}

void ShowDeviceViewController::fillRow(int row, const DevicePtr& device) {
    QTableWidget* table = showDevice_listTableView;
    auto* info = static_cast<DeviceInfoCell*>(table->cellWidget(row, 0));
    if (!info) {
        info = new DeviceInfoCell;
        table->setCellWidget(row, 0, info);
    }
    info->deviceName->setText(device->mDevicename);
    info->deviceIp->setText(device->mHostIp);

    auto* used = qobject_cast<QLabel*>(table->cellWidget(row, 1));
    if (!used) {
        used = plainLabel(nullptr, "tableCellView");
        QPalette grey = used->palette();
        grey.setColor(QPalette::WindowText, QColor(110, 110, 110));
        used->setPalette(grey);
        used->setContentsMargins(8, 0, 8, 0);
        table->setCellWidget(row, 1, used);
    }
    const auto record = QuorviGlobal::realm_selectByIp(device->mHostIp);
    used->setText(record ? QuorviGlobal::usageHistory(record->timeInterval) : QVLocalized("Timestamp_nil"));

    QWidget* connectCell = table->cellWidget(row, 2);
    if (!connectCell) {
        connectCell = new QWidget;
        connectCell->setObjectName("connectCellView");
        auto* button = new QPushButton(connectCell);
        button->setObjectName("connectButton");
        button->setFixedSize(96, 30);
        auto* layout = new QHBoxLayout(connectCell);
        layout->setContentsMargins(8, 0, 16, 0);
        layout->addWidget(button, 0, Qt::AlignVCenter | Qt::AlignRight);
        connect(button, &QAbstractButton::clicked, this, [this, button] { connectRowOf(button); });
        table->setCellWidget(row, 2, connectCell);
    }
    if (auto* button = connectCell->findChild<QAbstractButton*>("connectButton"))
        button->setText(QVLocalized("ShowDevice_ConnectButton"));
}

void ShowDeviceViewController::connectRowOf(QAbstractButton* button) {
    isSelectingDev_ = true;
    int row = -1;
    for (int r = 0; r < showDevice_listTableView->rowCount(); ++r)
        if (connectButtonOfRow(r) == button) row = r;
    const DevicePtr device = device_list_.value(row);
    isSelectingDev_ = false;
    if (device && engine_) engine_->connectListRow(device);
}

// ----- buttons, notifications, texts ------------------------------------------------------------

void ShowDeviceViewController::packIpOrPinConnect() {
    if (engine_) engine_->connectTypedText(showDevice_ipOrPinEdit->text());
}

void ShowDeviceViewController::showEmptyInputTip() {
    showDevice_InputEmptyTip->show();
    addressField_->closeSuggestions();
}

void ShowDeviceViewController::showDevice_historyListAboveButtonClickAction() {
    Window* window = QuorviGlobal::getOnlyWindow();
    if (!window) return;
    showDevice_historyListBelowButton->setIcon(icon("ic_historyDevice_down_pressed"));
    if (historyPage_) historyPage_->deleteLater();
    historyPage_ = new HistoryDeviceViewController;
    window->setContentView(historyPage_);
    QVLogInfo("<showDevice_historyListAboveButtonClickAction> change view");
    historyPage_->setHistoryDeviceDelegate(this);
    stopDeviceSearch();
}

void ShowDeviceViewController::connectOperator(const DevicePtr& device, DevicesManager* deviceManager) {
    if (engine_) engine_->connectFromHistory(device, deviceManager);
}

void ShowDeviceViewController::showDevice_listRefreshButtonClickAction() {
    showDevice_listRefreshButton->setIcon(icon("ic_list_refresh_normal"));
    stopDeviceSearch();
    startSearchDevices();
}

void ShowDeviceViewController::showSearchHint() {
    if (searchHintPresenter_) searchHintPresenter_(this);
}

void ShowDeviceViewController::backToShowDeviceView() {
    Window* window = QuorviGlobal::getOnlyWindow();
    if (!window) return;
    resetListPage();
    showDevice_historyListBelowButton->setIcon(icon("ic_historyDevice_down_normal"));
    window->setContentView(this);
    QVLogInfo("<backToShowDeviceView> change view");
    startSearchDevices();
}

void ShowDeviceViewController::locationAuthorizeChanged() {
    showDevice_currentNetTip->setText(SearchDeviceViewController::currentNetworkLine());
}

void ShowDeviceViewController::resetUIText() {
    reloadList();
    showDevice_historyListAboveButton->setText(QVLocalized("ShowDevice_HistoryAboveButton"));
    showDevice_listTittle->setText(QVLocalized("ShowDevice_ListTittle"));
    showDevice_ipOrPinEdit->setPlaceholderText(QVLocalized("SearchDevice_IPOrPinEdit"));
    showDevice_currentNetTip->setText(SearchDeviceViewController::currentNetworkLine());
    showDevice_InputEmptyTip->setText(QVLocalized("InputEmptyTipContext"));
    showDevice_search_hint->setText(QVLocalized(QStringLiteral("My device isn\u2019t shown here")));
}

void ShowDeviceViewController::mousePressEvent(QMouseEvent* event) {
    clicks_->mouseDown(event);
    if (!(engine_ && engine_->isConnectingWindowVisible())) {
        if (QWidget* focused = window()->focusWidget()) focused->clearFocus();
    }
    QWidget::mousePressEvent(event);
}

void ShowDeviceViewController::showEvent(QShowEvent* event) {
    QVLogInfo("showDeviceCon viewWillAppear");
    // While the list is shown, a dropped control connection to a receiver without the moderator
    // channel is not opened again.
    QVGlobalSocket::sharedInstance().setHaveBackDevlist(true);
    QWidget::showEvent(event);
}

void ShowDeviceViewController::hideEvent(QHideEvent* event) {
    // A pressed Connect button looks unpressed when the page comes back.
    for (int row = 0; row < showDevice_listTableView->rowCount(); ++row)
        if (QAbstractButton* button = connectButtonOfRow(row)) button->setDown(false);
    QWidget::hideEvent(event);
}
