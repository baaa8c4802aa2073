/*
 * Runs the device-list page: it keeps discovery going, shows the receivers found and decides which
 * page the main window displays. Each discovery reply enters through onDeviceList, which refreshes
 * the table and then moves between this page and the start page according to the network and the
 * list. Connect attempts from a row, the address field, a suggestion or the history page all go to
 * the one ConnectFlow. Discovery is shared with the history page, so this page stops its own
 * search before handing it over and starts again on return. The widgets must exist before the
 * presenter, and the presenter before the flow.
 */
#include "app/ShowDeviceViewController.h"

#include "app/AddressField.h"
#include "app/ConnectPageParts.h"
#include "app/ConnectPagePresenter.h"
#include "app/HistoryDeviceViewController.h"
#include "app/LogFolderClicks.h"
#include "app/PinOrIpFormatter.h"
#include "app/SearchDeviceViewController.h"
#include "app/SearchHintWin.h"
#include "core/DevicesManager.h"
#include "core/LanguageManager.h"
#include "core/QVDeviceCommand.h"
#include "core/QVGlobalSocket.h"
#include "core/QuorviGlobal.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "ui/AppStyle.h"
#include "ui/ButtonExpand.h"
#include "ui/DeviceInformationCellView.h"
#include "ui/FlatButton.h"
#include "ui/KRCustomBtn.h"
#include "ui/PageSettingsMenu.h"
#include "ui/TableRowView.h"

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

}  // namespace

// Plain forwarding to command_. The page itself works through a ReceiverDiscovery reference, so
// its discovery can be replaced by another one.
void DeviceCommandDiscovery::getDeviceList(DeviceListBlock block) { command_.getDeviceList(std::move(block)); }
void DeviceCommandDiscovery::stopGetDeviceList() { command_.stopGetDeviceList(); }
void DeviceCommandDiscovery::reMonitoringPort() { command_.reMonitoringPort(); }
QString DeviceCommandDiscovery::reflushBoardCastIp() { return command_.reflushBoardCastIp(); }

ShowDeviceViewController::ShowDeviceViewController(SearchDeviceViewController* searchPage, ReceiverDiscovery& discovery,
                                                   ConnectFlowOptions options, QWidget* parent)
    : QWidget(parent), searchPage_(searchPage), discovery_(discovery), clicks_(new LogFolderClicks) {
    // If the window still shows the view kept in QuorviGlobal as the search view, the start page
    // takes its place before this page's widgets are built. That stored pointer stays set here;
    // judgeDeviceListIsEmpty clears it once receivers are found.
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
    options.host = this;
    // The presenter takes the field, its AddressField and the empty-input tip as they are now, so
    // showDevice_initViewLabel has to run first. The flow in turn needs the presenter, which is
    // why the link back from presenter to flow is set in a separate step.
    presenter_ = std::make_unique<ConnectPagePresenter>(this, showDevice_ipOrPinEdit, addressField_, showDevice_InputEmptyTip);
    flow_ = std::make_unique<ConnectFlow>(ConnectPageProfile::deviceListPage(), *presenter_, std::move(options));
    presenter_->setFlow(flow_.get());
    showDevice_addListen();
    // Comes last because a reply may use flow_ for an automatic connection or to end a connected
    // page.
    startSearchDevices();
}

ShowDeviceViewController::~ShowDeviceViewController() {
    NotificationCenter::defaultCenter().removeObserver(this);
    discovery_.stopGetDeviceList();
    // The flow was built on a reference to the presenter, so it goes first. Observers and
    // discovery are stopped before both, as their callbacks lead to these objects.
    flow_.reset();
    presenter_.reset();
    delete clicks_;
}

void ShowDeviceViewController::showDevice_initViewLabel() {
    makeWhite(this);
    setMinimumSize(kPageWidth, kPageHeight);

    showDevice_listTittle = titleLabel(this, "showDevice_listTittle", 16);
    showDevice_listRefreshButton = iconButton(this, "showDevice_listRefreshButton", "ic_list_refresh_normal");
    showDevice_setButton = new ButtonExpand(this);
    showDevice_setButton->setObjectName("showViewSetButton");
    showDevice_setButton->setButtonExpandDelegate(new PageSettingsMenu(this, QStringLiteral("showViewSetButton")));

    showDevice_listTableView = new QTableWidget(0, 3, this);
    showDevice_listTableView->setObjectName("showDevice_listTableView");
    styleListTable(showDevice_listTableView, kRowHeight, 200, 140);
    showDevice_listTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    showDevice_listTableView->setSelectionMode(QAbstractItemView::SingleSelection);

    showDevice_historyListAboveButton = historyButton(this, "showDevice_historyListAboveButton");
    showDevice_historyListBelowButton = iconButton(this, "showDevice_historyListBelowButton", "ic_historyDevice_down_normal");

    showDevice_currentNetTip = plainLabel(this, "showDevice_currentNetTip");
    auto* netIcon = new QLabel(this);
    netIcon->setPixmap(icon("ic_network").pixmap(QSize(16, 16)));

    // addressRow makes the field, line, button and tip together. The tip is not part of the
    // returned layout's use here: it is added to the column below the row, centred.
    const AddressRow address = addressRow(this, "showDeviceIpOrPinEdit", "showDevice_ipOrPinLine", "showDevice_ipOrPinButton",
                                          "showDevice_InputEmptyTip");
    showDevice_ipOrPinEdit = address.field;
    showDevice_ipOrPinLine = address.line;
    showDevice_ipOrPinButton = address.button;
    showDevice_InputEmptyTip = address.emptyTip;

    showDevice_search_hint = new KRCustomBtn(this);
    showDevice_search_hint->setObjectName("showDevice_search_hint");
    QFont hintFont = font();
    hintFont.setPointSizeF(14);
    showDevice_search_hint->setDefaultFont(hintFont);
    showDevice_search_hint->setDefaultTitleColor(linkColor());
    showDevice_search_hint->setTextAlignment(1);
    showDevice_search_hint->setTextUnderLineStyle(KRCustomBtn::SingleUnderline);
    showDevice_search_hint->setIsHandCursor(true);
    showDevice_search_hint->setTarget(this);
    // The action is given as text, so the compiler does not check it against showSearchHint.
    // Renaming that method means changing this string too.
    showDevice_search_hint->setAction("showSearchHint");
    showDevice_search_hint->setFixedSize(360, 26);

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
    // The stretch of 1 gives the table the spare height when the window grows; the other rows keep
    // their own height.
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
    column->addLayout(networkLine(netIcon, showDevice_currentNetTip));
    column->addSpacing(10);
    column->addLayout(address.layout);
    column->addSpacing(4);
    column->addWidget(showDevice_InputEmptyTip, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    column->addWidget(showDevice_search_hint, 0, Qt::AlignHCenter);

    auto* formatter = new PinOrIpFormatter(this);
    formatter->setInputMaxLength(PinOrIpFormatter::kMaxLength);
    formatter->attachTo(showDevice_ipOrPinEdit);
    showDevice_ipOrPinEdit->setTextFieldExpandDelegate(this);
    addressField_ = new AddressField(showDevice_ipOrPinEdit, showDevice_InputEmptyTip,
                                     &ConnectPagePresenter::connectingWindowVisible, this);
    // flow_ does not exist yet when this connection is made. The lambda reads the member when a
    // suggestion is picked, by which time the constructor has set it.
    connect(addressField_, &AddressField::suggestionPicked, this,
            [this](const DeviceInformation& item) { flow_->suggestionPicked(item); });
    connect(showDevice_ipOrPinButton, &QAbstractButton::clicked, this,
            &ShowDeviceViewController::showDevice_ipOrPinButtonClickAction);
    connect(showDevice_historyListAboveButton, &QAbstractButton::clicked, this,
            &ShowDeviceViewController::showDevice_historyListAboveButtonClickAction);
    connect(showDevice_listRefreshButton, &QAbstractButton::clicked, this,
            &ShowDeviceViewController::showDevice_listRefreshButtonClickAction);

    // Runs before presenter_ and flow_ are created, so resetUIText has to cope with both being
    // null.
    resetUIText();
}

// Leaves the list and the row addresses empty together, since both are read with the same row
// index.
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
    // Setting discoveryLentTo_ to 0 takes discovery back from a history search. A late stop from
    // that search then finds that its number no longer matches and leaves the new search running.
    isSelectingDev_ = false;
    discoveryLentTo_ = 0;
    QPointer<ShowDeviceViewController> self(this);
    // The callback holds a QPointer instead of this, so a reply that comes after the page is
    // destroyed does nothing.
    discovery_.getDeviceList([self](const QList<DevicePtr>& list, qint64 status) {
        if (self) self->onDeviceList(list, status);
    });
}

// Handles one discovery reply. The network is checked first, then the list is stored and drawn,
// then the page is chosen, and last comes the automatic connection, which reads the stored list.
void ShowDeviceViewController::onDeviceList(const QList<DevicePtr>& list, qint64 status) {
    if (searchPage_) searchPage_->firstDiscoveryRoundEnded();
    if (!QuorviGlobal::isConnectWIFI()) {
        // No network: discovery rests until the network returns, and the start page says why
        // (a shown connected page is ended first).
        stopDeviceSearch();
        showNoWifiStartPage();
        return;
    }
    // Status 1 is just logged. Whether the list is empty decides what follows.
    if (status == 1) QVLogInfo("not get devicelist , wifi close");
    // While connectRowOf looks up the pressed row, the list must not change under it, so a reply
    // in that time leaves the table as it is.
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
        // A reply without network returned earlier and left the first-search flag set, so the
        // first reply with a network still gets this chance. The flag is cleared even when no
        // connection was made.
        oneDeviceAutoConnect();
        QuorviGlobal::setIsFirstSearchDevice(false);
    }
}

// Stops discovery and empties the table too, so no row is left to connect to while nothing
// refreshes it. The shown page is not changed; callers do that themselves.
void ShowDeviceViewController::stopDeviceSearch() {
    discovery_.stopGetDeviceList();
    device_list_.clear();
    reloadList();
}

bool ShowDeviceViewController::isContentView(QWidget* page) const {
    Window* window = QuorviGlobal::getOnlyWindow();
    return window && page && window->contentView() == page;
}

// Works by elimination: a content view that is neither this page, the start page nor the history
// page counts as a connected page. Without a window or content view the answer is false.
bool ShowDeviceViewController::connectedPageShown() const {
    Window* window = QuorviGlobal::getOnlyWindow();
    if (!window || !window->contentView()) return false;
    QWidget* shown = window->contentView();
    return shown != this && shown != searchPage_ && shown != historyPage_.data();
}

void ShowDeviceViewController::resetCurrentNetworkLine() {
    showDevice_currentNetTip->setText(SearchDeviceViewController::currentNetworkLine());
}

void ShowDeviceViewController::showDeviceListPage() {
    Window* window = QuorviGlobal::getOnlyWindow();
    if (!window) return;
    resetListPage();
    window->setContentView(this);
}

void ShowDeviceViewController::showStartPage(bool noWifi) {
    Window* window = QuorviGlobal::getOnlyWindow();
    if (!window || !searchPage_) return;
    // Only the searching state clears the field and the tip; the other state hides them through
    // its own argument.
    if (noWifi) {
        searchPage_->showNoWifiState(true);
    } else {
        searchPage_->showSearchingState(true);
        searchPage_->hideEmptyTipAndClearField();
    }
    window->setContentView(searchPage_);
}

void ShowDeviceViewController::resetListPage() {
    showDevice_currentNetTip->setText(SearchDeviceViewController::currentNetworkLine());
    showDevice_InputEmptyTip->hide();
    addressField_->clear();
}

// Despite the name, onDeviceList calls this when the reply holds receivers. It brings this page
// forward from the start page or the stored search view. When no search view is stored, a history
// or connected page stays in front.
void ShowDeviceViewController::judgeDeviceListIsEmpty() {
    Window* window = QuorviGlobal::getOnlyWindow();
    if (!window) return;
    if (QuorviGlobal::getSearchView()) {
        resetListPage();
        window->setContentView(this);
        QVLogInfo("<judgeDeviceListIsEmpty> change view");
        // Clearing the stored view ends this branch for later replies, which would otherwise bring
        // the list page forward and clear the typed address each time.
        QuorviGlobal::setSearchView(nullptr);
    }
    if (isContentView(searchPage_)) {
        resetListPage();
        window->setContentView(this);
        QVLogInfo("<judgeDeviceListIsEmpty> change view");
    }
}

void ShowDeviceViewController::switchToStartPage(const char* logLine) {
    Window* window = QuorviGlobal::getOnlyWindow();
    if (!window || !searchPage_) return;
    window->setContentView(searchPage_);
    QVLogInfo("{}", logLine);
}

void ShowDeviceViewController::showNoWifiStartPage() {
    // Has to come before the switch, because connectedPageShown judges by the window's current
    // content view. Afterwards it would see the start page and leave the connection open.
    if (connectedPageShown()) {
        if (ConnectedPage* connected = flow_->connectSucceedViewController()) connected->cast_disConnectOperator();
    }
    if (searchPage_) searchPage_->showNoWifiState(true);
    switchToStartPage("<ssidDidChangeForWiFiInterfaceWithName ssid == nil> change view");
}

void ShowDeviceViewController::theLastDeviceIsClose() {
    if (!searchPage_) return;
    if (QuorviGlobal::isConnectWIFI()) {
        // With false the field row keeps its state. Empty replies can repeat while the user is
        // typing an address, so the field is cleared only if the start page was not already in
        // front.
        searchPage_->showSearchingState(false);
        if (!isContentView(searchPage_)) {
            searchPage_->hideEmptyTipAndClearField();
            switchToStartPage("<theLastDeviceIsClose> change view");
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
    flow_->autoConnect(device);
}

QString ShowDeviceViewController::reflushBoardCastIp() { return discovery_.reflushBoardCastIp(); }

void ShowDeviceViewController::ssidDidChangeForWiFiInterfaceWithName(const QString& interfaceName) {
    QVLogInfo("-- {} ssidDidChange---------", interfaceName);
    // The broadcast address and the port monitoring are renewed even during a cast; the return
    // below only keeps the pages and the search as they are.
    reflushBoardCastIp();
    discovery_.reMonitoringPort();
    // A running cast keeps its page.
    if (QuorviGlobal::getIsCasting()) return;
    if (!searchPage_) return;
    if (QuorviGlobal::isConnectWIFI()) {
        searchPage_->showSearchingState(true);
        searchPage_->hideEmptyTipAndClearField();
        switchToStartPage("<ssidDidChangeForWiFiInterfaceWithName> change view");
        // Receivers of the previous network are removed from the table before the new search
        // starts, so none of them can be picked in the meantime.
        stopDeviceSearch();
        startSearchDevices();
    } else {
        showNoWifiStartPage();
    }
}

// ----- the list ---------------------------------------------------------------------------------

QString ShowDeviceViewController::selectedAddress() const {
    // Gives an empty string when nothing is selected or the row has no address entry, as value()
    // tolerates an index out of range.
    const QList<QTableWidgetSelectionRange> ranges = showDevice_listTableView->selectedRanges();
    if (ranges.isEmpty()) return QString();
    return rowAddresses_.value(ranges.first().topRow());
}

// Returns null for a row outside the table or one whose third column does not hold a
// ConnectCellView.
QAbstractButton* ShowDeviceViewController::connectButtonOfRow(int row) const {
    if (row < 0 || row >= showDevice_listTableView->rowCount()) return nullptr;
    auto* cell = qobject_cast<ConnectCellView*>(showDevice_listTableView->cellWidget(row, 2));
    return cell ? cell->connectButton : nullptr;
}

// Rows are updated in place, so a press on a row's button or the selected row outlives the reply
// that comes every tick; the selection follows its receiver when rows move.
void ShowDeviceViewController::reloadList() {
    QTableWidget* table = showDevice_listTableView;
    // Must be read before rowAddresses_ is cleared, since the selection is turned into an address
    // through that list.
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

// Reuses each cell widget if it already has the expected type and creates it otherwise. The texts
// are set again in both cases, which is also how a language change reaches existing rows.
void ShowDeviceViewController::fillRow(int row, const DevicePtr& device) {
    QTableWidget* table = showDevice_listTableView;
    if (auto* info = qobject_cast<DeviceInformationCellView*>(table->cellWidget(row, 0))) {
        fillDeviceInformation(info, device->mDevicename, device->mHostIp);
    } else {
        table->setCellWidget(row, 0, deviceInformationCell(device->mDevicename, device->mHostIp));
    }

    // The second column shows the last use from the stored record for this address, or a
    // translated placeholder text when there is no record.
    const auto record = QuorviGlobal::realm_selectByIp(device->mHostIp);
    const QString used = record ? QuorviGlobal::usageHistory(record->timeInterval) : QVLocalized("Timestamp_nil");
    if (auto* label = qobject_cast<QLabel*>(table->cellWidget(row, 1))) {
        label->setText(used);
    } else {
        table->setCellWidget(row, 1, textCell("tableCellView", used));
    }

    if (auto* cell = qobject_cast<ConnectCellView*>(table->cellWidget(row, 2))) {
        cell->connectButton->setTitle(QVLocalized("ShowDevice_ConnectButton"));
    } else {
        ConnectCellView* made = connectCell();
        FlatButton* button = made->connectButton;
        // Connected once, when the cell is made, so a reused row does not fire twice. The lambda
        // keeps the button and not the row number, because the receiver shown in a row can change
        // between replies.
        connect(button, &FlatButton::clicked, this, [this, button] { connectRowOf(button); });
        table->setCellWidget(row, 2, made);
    }
}

// Finds the button's present row and takes the receiver from the same index of device_list_. A
// button that is in no row leaves row at -1, for which value() gives an empty pointer and nothing
// is connected.
void ShowDeviceViewController::connectRowOf(QAbstractButton* button) {
    isSelectingDev_ = true;
    int row = -1;
    for (int r = 0; r < showDevice_listTableView->rowCount(); ++r)
        if (connectButtonOfRow(r) == button) row = r;
    const DevicePtr device = device_list_.value(row);
    // Cleared before the flow starts, so replies during the connection attempt update the table
    // again.
    isSelectingDev_ = false;
    if (device) flow_->showDevice_connectButtonClickAction(device);
}

// ----- buttons, notifications, texts ------------------------------------------------------------

void ShowDeviceViewController::show_becomeFirstResponderOperator() { addressField_->becomeFirstResponder(); }

void ShowDeviceViewController::show_TextFieldMouseDownOperator(const QMouseEvent&) { addressField_->fieldClicked(); }

void ShowDeviceViewController::show_EnterKeyIsUpOperator(quint16 keyCode) { flow_->enterKeyIsUpOperator(keyCode); }

void ShowDeviceViewController::show_resignFirstResponderOperator() { addressField_->resignFirstResponder(); }

void ShowDeviceViewController::showDevice_ipOrPinButtonClickAction() { flow_->packIpOrPinConnect(); }

void ShowDeviceViewController::showDevice_historyListAboveButtonClickAction() {
    Window* window = QuorviGlobal::getOnlyWindow();
    if (!window) return;
    showDevice_historyListBelowButton->setIcon(icon("ic_historyDevice_down_pressed"));
    // deleteLater lets the old history page finish the event it may be handling. Its search can
    // therefore end after the new one has started, which the numbers in historySearch allow for.
    if (historyPage_) historyPage_->deleteLater();
    // This page's search ends before the history page takes discovery over.
    stopDeviceSearch();
    historyPage_ = new HistoryDeviceViewController(historySearch());
    window->setContentView(historyPage_);
    QVLogInfo("<showDevice_historyListAboveButtonClickAction> change view");
    historyPage_->setHistoryDeviceDelegate(this);
}

// Lends this page's discovery to a history page. Each search gets its own number, and
// discoveryLentTo_ holds the number of the one that started last, or 0 when this page has
// discovery itself.
std::unique_ptr<DevicesManager> ShowDeviceViewController::historySearch() {
    const quint64 id = ++historySearches_;
    QPointer<ShowDeviceViewController> self(this);
    DevicesManager::Source source;
    source.start = [self, id](DevicesManager::DeviceListSink sink) {
        // Both callbacks check the QPointer, as the DevicesManager may outlive this page.
        if (!self) return;
        self->discoveryLentTo_ = id;
        self->discovery_.getDeviceList([sink = std::move(sink)](const QList<DevicePtr>& list, qint64) { sink(list); });
    };
    source.stop = [self, id] {
        // Only the current borrower may stop discovery. If search 2 has started since, the stop of
        // search 1 finds 2 and returns, and the newer search goes on.
        if (!self || self->discoveryLentTo_ != id) return;
        self->discoveryLentTo_ = 0;
        self->discovery_.stopGetDeviceList();
    };
    return std::make_unique<DevicesManager>(std::move(source));
}

void ShowDeviceViewController::connectOperator(const DevicePtr& device, DevicesManager* deviceManager) {
    flow_->connectOperator(device, deviceManager);
}

void ShowDeviceViewController::showDevice_listRefreshButtonClickAction() {
    showDevice_listRefreshButton->setIcon(icon("ic_list_refresh_normal"));
    // Empties the table at once, so the rows that come back are from the new search.
    stopDeviceSearch();
    startSearchDevices();
}

void ShowDeviceViewController::showSearchHint() {
    // The hint window is shared, so pressing the link again uses the same window.
    SearchHintWin& hint = SearchHintWin::sharedInteractionHintWindow();
    hint.showRelativeToWindow(window());
    hint.setLevel(kFloatingWindowLevel);
}

// Returns from another page to the list. The below button gets its normal icon back, which the
// history button had changed to the pressed one, and discovery starts again because it was stopped
// or lent out.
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
    // Drawing the rows again renews the translated button titles and usage texts; the receivers
    // and the selection stay.
    reloadList();
    showDevice_historyListAboveButton->setText(QVLocalized("ShowDevice_HistoryAboveButton"));
    showDevice_listTittle->setText(QVLocalized("ShowDevice_ListTittle"));
    showDevice_ipOrPinEdit->setPlaceholderText(QVLocalized("SearchDevice_IPOrPinEdit"));
    showDevice_currentNetTip->setText(SearchDeviceViewController::currentNetworkLine());
    showDevice_InputEmptyTip->setText(QVLocalized("InputEmptyTipContext"));
    // Both are null during construction. Later a language change also renews the text of the
    // password prompt, if the flow gives one.
    if (presenter_ && flow_) presenter_->promptAgain(flow_->passwordPrompt());
    showDevice_search_hint->setDefaultTitle(QVLocalized(QStringLiteral("My device isn\u2019t shown here")));
}

void ShowDeviceViewController::mousePressEvent(QMouseEvent* event) {
    clicks_->mouseDown(event);
    // A click on the page's background takes the focus from the address field, except while the
    // connecting window is visible.
    if (!ConnectPagePresenter::connectingWindowVisible()) {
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

// Returns early when the page is hidden before the flow exists or when the last login was not of
// the default type.
void ShowDeviceViewController::hideEvent(QHideEvent* event) {
    // After a list-row attempt, a pressed Connect button looks unpressed when the page comes back.
    if (!flow_ || flow_->loginType() != LoginType::Default) return QWidget::hideEvent(event);
    for (int row = 0; row < showDevice_listTableView->rowCount(); ++row)
        if (auto* cell = qobject_cast<ConnectCellView*>(showDevice_listTableView->cellWidget(row, 2))) {
            cell->connectButton->setState(0);
            // The alpha is 0.85 * 255 = 216.75, cut to 216 by the conversion to int.
            const QColor grey(159, 159, 159, int(0.85 * 255));
            cell->connectButton->setBorderNormalColor(grey);
            cell->connectButton->setBorderHighlightColor(grey);
        }
    QWidget::hideEvent(event);
}
