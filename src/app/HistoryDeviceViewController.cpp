/*
 * Shows the stored receivers that are offline now above those its own search finds, and hands a
 * receiver chosen below to the delegate. Each report updates device_list_, which is converted to
 * deviceListArray_; that list fills the lower table and also decides which stored records the
 * upper one leaves out. A timer drops receivers gone silent, judged by the reports gathered in
 * device_update_list_ since the previous tick. The receiver lists change on the main thread, and
 * stopping the search empties them, so a restart begins from nothing. The number of offline
 * records picks one of the fixed layouts.
 */
#include "app/HistoryDeviceViewController.h"

#include "app/ConnectPageParts.h"
#include "core/DevicesManager.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "ui/DeviceInformationCellView.h"
#include "ui/FlatButton.h"
#include "ui/LayoutGeometry.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

using namespace ConnectPageParts;

namespace {

// Positions by the number of offline records, in the page's bottom-up coordinates: history box
// origin y and height, online box height, list title y, refresh button y, history buttons y,
// online list height. Index 5 is the full layout (five records or more).
struct Layout {
    double historyBoxY, historyBoxH, onlineBoxH, titleY, refreshY, buttonsY, onlineListH;
};
// In each row the origin and height of the history box add up to 630, so its top edge stays put
// and the box grows downwards with more records. The online box ends 1 below it (317 for 318), and
// the online list ends 19 under the title: for one record 82 + 370 = 452 against 471. Index 0
// repeats the numbers of index 5, which leaves room for the empty picture.
constexpr Layout kLayouts[] = {
    {318, 312, 317, 221, 260, 283, 120},          {568, 62, 567, 471, 510, 533, 370},
    {505.5, 124.5, 504.5, 408.5, 447.5, 470.5, 307.5}, {445, 185, 444, 348, 387, 410, 247},
    {384.5, 245.5, 383.5, 287.5, 326.5, 349.5, 186.5}, {318, 312, 317, 221, 260, 283, 120},
};
constexpr double kTitleH = 24, kRefreshSize = 30, kButtonsH = 30, kButtonsW = 248;
constexpr double kListX = 156, kListY = 82, kListW = 550, kRefreshX = 800, kButtonsX = 306;

// The widget frame of a bottom-up frame (x, y, w, h) of the layout table.
QRect frameOf(double x, double y, double w, double h) {
    // The table holds half units such as 505.5, because a history row is 60.5 high; toRect()
    // rounds them to the whole pixels a widget needs.
    return LayoutGeometry::fromBottomLeft(QRectF(x, y, w, h), kPageHeight).toRect();
}

// Both tables have three columns: the receiver, its last use, and its state or connect button.
// Rows cannot be selected, as the only action is the button inside a cell.
QTableWidget* makeTable(QWidget* parent, const QString& name, double rowHeight) {
    auto* table = new QTableWidget(0, 3, parent);
    table->setObjectName(name);
    styleListTable(table, rowHeight, 140, 120);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setAttribute(Qt::WA_TranslucentBackground);
    return table;
}

// The sort is stable, so records with the same time keep the order in which the store returned
// them.
QList<HistoryDeviceList> newestFirst(QList<HistoryDeviceList> records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const HistoryDeviceList& a, const HistoryDeviceList& b) { return a.timeInterval > b.timeInterval; });
    return records;
}

}  // namespace

HistoryDeviceViewController::HistoryDeviceViewController(std::unique_ptr<DevicesManager> manager, QWidget* parent)
    : QWidget(parent), deviceManager_(manager ? std::move(manager) : std::make_unique<DevicesManager>()) {
    setObjectName("HistoryDeviceViewController");
    setMinimumSize(kPageWidth, kPageHeight);
    setMaximumHeight(kPageHeight);
    makeWhite(this);

    historyDevice_historyDeviceBox = new QFrame(this);
    historyDevice_historyDeviceBox->setObjectName("historyDevice_historyDeviceBox");
    historyDevice_historyDeviceBox->setAutoFillBackground(true);
    QPalette fill = historyDevice_historyDeviceBox->palette();
    fill.setColor(QPalette::Window, QColor(244, 246, 246));
    historyDevice_historyDeviceBox->setPalette(fill);

    historyDevice_showDeviceBox = new QFrame(this);
    historyDevice_showDeviceBox->setObjectName("historyDevice_showDeviceBox");
    historyDevice_showDeviceBox->setAutoFillBackground(true);
    QPalette white = historyDevice_showDeviceBox->palette();
    white.setColor(QPalette::Window, Qt::white);
    historyDevice_showDeviceBox->setPalette(white);

    historyDevice_historyDeviceTableView =
        makeTable(historyDevice_historyDeviceBox, "historyDevice_historyDeviceTableView", kHistoryRowHeight);
    historyDevice_historyDeviceEmptyImage = new QLabel(historyDevice_historyDeviceBox);
    historyDevice_historyDeviceEmptyImage->setObjectName("historyDevice_historyDeviceEmptyImage");
    historyDevice_historyDeviceEmptyImage->setPixmap(icon("historyDevice_empty").pixmap(QSize(96, 80)));
    historyDevice_historyDeviceEmptyImage->setAlignment(Qt::AlignCenter);
    historyDevice_historyDeviceEmptyLabel = plainLabel(historyDevice_historyDeviceBox, "historyDevice_historyDeviceEmptyLabel");
    historyDevice_historyDeviceEmptyLabel->setAlignment(Qt::AlignCenter);
    QPalette grey = historyDevice_historyDeviceEmptyLabel->palette();
    grey.setColor(QPalette::WindowText, QColor(128, 128, 128));
    historyDevice_historyDeviceEmptyLabel->setPalette(grey);

    // A child of the page and not of the white box: it is created after that box and therefore
    // lies on top of it.
    historyDevice_showDeviceTableView = makeTable(this, "historyDevice_showDeviceTableView", kOnlineRowHeight);

    historyDevice_listTittle = titleLabel(this, "historyDevice_listTittle", 16);
    historyDevice_listTittle->setAlignment(Qt::AlignCenter);
    historyDevice_listRefreshButton = iconButton(this, "historyDevice_listRefreshButton", "ic_list_refresh_normal");
    historyDevice_historyListAboveButton = historyButton(this, "historyDevice_historyListAboveButton");
    historyDevice_historyListBelowButton = iconButton(this, "historyDevice_historyListBelowButton", "ic_historyDevice_up_normal");

    connect(historyDevice_historyListAboveButton, &QAbstractButton::clicked, this,
            &HistoryDeviceViewController::historyDevice_historyListAboveButtonClickAction);
    connect(historyDevice_historyListBelowButton, &QAbstractButton::clicked, this, [] { QVLogInfo("below"); });
    connect(historyDevice_listRefreshButton, &QAbstractButton::clicked, this, &HistoryDeviceViewController::historyDevice_listRefreshButtonClickAction);

    // With five or more offline records no later call during construction sets a layout, so this
    // one has to place every widget. It needs all of them to exist already.
    resetViewOriginAndSize(-1);

    // viewDidLoad
    startSearchDevices();
    // Reports are queued to the event loop, so none has been taken in at this point and every
    // stored record counts as offline in this first fill.
    historyDevice_initViewLabel();
    NotificationCenter::defaultCenter().addObserver(this, "historyDeviceStopSearch",
                                                    [this](const Notification&) { stopDeviceSearch(); });
}

HistoryDeviceViewController::~HistoryDeviceViewController() {
    // The observer and the timer both call back with a bare this, so they have to be gone before
    // the members are destroyed.
    NotificationCenter::defaultCenter().removeObserver(this);
    deviceManager_->StopSearch();
    stopDeviceTimer();
}

void HistoryDeviceViewController::historyDevice_initViewLabel() {
    // The records must be sorted before they are filtered, since the filter keeps their order and
    // the table later takes the first five.
    allDeviceResults_ = newestFirst(QuorviGlobal::realm_selectAll());
    generateUpdateHistoryDeviceArr();
    const int n = int(updateHistoryDeviceArray_.size());
    if (n >= 1 && n <= 4) resetViewOriginAndSize(n);
    historyDevice_historyDeviceEmptyLabel->setText(QVLocalized("HistoryDevice_HistoryDeviceEmptyLabel"));
    historyDevice_historyDeviceEmptyImage->setVisible(n == 0);
    historyDevice_historyDeviceEmptyLabel->setVisible(n == 0);
    historyDevice_historyDeviceTableView->setVisible(n != 0);
    // The page does not follow language changes; its texts are set once.
    historyDevice_historyListAboveButton->setText(QVLocalized("ShowDevice_HistoryAboveButton"));
    historyDevice_listTittle->setText(QVLocalized("ShowDevice_ListTittle"));
    reloadHistoryTable();
}

// Keeps the records whose address is not among the online rows, in their sorted order. Only the
// address is compared, so a receiver that was renamed still hides its record. With records A, B, C
// and B online the result is A, C. allDeviceResults_ and deviceListArray_ must be up to date
// before the call.
void HistoryDeviceViewController::generateUpdateHistoryDeviceArr() {
    updateHistoryDeviceArray_.clear();
    for (const HistoryDeviceList& record : allDeviceResults_) {
        const bool online = std::any_of(deviceListArray_.begin(), deviceListArray_.end(),
                                        [&](const DeviceInformation& d) { return d.deviceIP == record.deviceIp; });
        if (!online) updateHistoryDeviceArray_ << record;
    }
}

// Places every widget for the given number of offline records. Counts from 0 to 4 pick their own
// row of the table; anything else, such as -1 or 7, picks index 5 and is remembered as -1.
void HistoryDeviceViewController::resetViewOriginAndSize(int count) {
    const Layout& l = kLayouts[(count >= 0 && count <= 4) ? count : 5];
    layoutCount_ = (count >= 0 && count <= 4) ? count : -1;
    historyDevice_historyDeviceBox->setGeometry(frameOf(0, l.historyBoxY, kPageWidth, l.historyBoxH));
    historyDevice_showDeviceBox->setGeometry(frameOf(0, 0, kPageWidth, l.onlineBoxH));
    historyDevice_listTittle->setGeometry(frameOf(0, l.titleY, kPageWidth, kTitleH));
    historyDevice_listRefreshButton->setGeometry(frameOf(kRefreshX, l.refreshY, kRefreshSize, kRefreshSize));
    historyDevice_historyListAboveButton->setGeometry(frameOf(kButtonsX, l.buttonsY, kButtonsW, kButtonsH));
    // The arrow sits right after the centred title.
    const int titleW = historyDevice_historyListAboveButton->fontMetrics().horizontalAdvance(
        QVLocalized("ShowDevice_HistoryAboveButton"));
    // The text is measured from the translation and not read from the button, because the first
    // call comes before historyDevice_initViewLabel() sets it. A text 100 pixels wide puts the
    // arrow 100 / 2 + 4 = 54 pixels right of the centre.
    const QRect buttons = frameOf(kButtonsX, l.buttonsY, kButtonsW, kButtonsH);
    historyDevice_historyListBelowButton->setGeometry(buttons.center().x() + titleW / 2 + 4, buttons.y() + 2, 26, 26);
    historyDevice_showDeviceTableView->setGeometry(frameOf(kListX, kListY, kListW, l.onlineListH));
    // Inside the history box: the table in the list's column, the empty picture in the middle.
    const int boxH = int(std::lround(l.historyBoxH));
    // These three are children of the history box, so they use its own top-down coordinates. In
    // the box of 312 the picture spans 86 to 170 and the text starts at 176.
    historyDevice_historyDeviceTableView->setGeometry(int(kListX), 0, int(kListW), boxH);
    historyDevice_historyDeviceEmptyImage->setGeometry(0, boxH / 2 - 70, kPageWidth, 84);
    historyDevice_historyDeviceEmptyLabel->setGeometry(0, boxH / 2 + 20, kPageWidth, 24);
    // Keeps the title and its arrow above the other widgets of the page, whatever was created
    // after them.
    historyDevice_historyListAboveButton->raise();
    historyDevice_historyListBelowButton->raise();
}

// Reads the store again, because a connection may have changed a record's time since the last
// fill, and filters it against the current online rows. The rows are then added from index 4 down
// to 0: with seven offline records the table shows the fifth newest first and the newest last, and
// the two oldest not at all.
void HistoryDeviceViewController::reloadHistoryTable() {
    showHistoryDeviceArray_.clear();
    allDeviceResults_ = newestFirst(QuorviGlobal::realm_selectAll());
    generateUpdateHistoryDeviceArr();
    const int n = int(updateHistoryDeviceArray_.size());
    if (n < kMaxHistoryRows) resetViewOriginAndSize(n);
    QVLogInfo("count:{}", n);
    if (n > 0) {
        historyDevice_historyDeviceEmptyImage->hide();
        historyDevice_historyDeviceEmptyLabel->hide();
    }
    historyDevice_historyDeviceTableView->setVisible(n != 0);
    // The five newest, the newest in the last row.
    for (int i = std::min(n, kMaxHistoryRows) - 1; i >= 0; --i) showHistoryDeviceArray_ << updateHistoryDeviceArray_.at(i);
    QTableWidget* table = historyDevice_historyDeviceTableView;
    table->clearContents();
    table->setRowCount(int(showHistoryDeviceArray_.size()));
    for (int row = 0; row < showHistoryDeviceArray_.size(); ++row) fillHistoryRow(row, showHistoryDeviceArray_.at(row));
}

void HistoryDeviceViewController::fillHistoryRow(int row, const HistoryDeviceList& record) {
    QTableWidget* table = historyDevice_historyDeviceTableView;
    // The table takes ownership of a widget set into a cell, so the cells need no clean-up here.
    table->setCellWidget(row, 0, deviceInformationCell(record.deviceName, record.deviceIp));
    table->setCellWidget(row, 1, textCell("historyTableCellView", QuorviGlobal::usageHistory(record.timeInterval)));
    table->setCellWidget(row, 2, textCell("OffLineTableCellView", QVLocalized("Timestamp_offLine")));
}

// Rebuilds all rows from deviceListArray_, so that list has to be converted from device_list_
// before the call.
void HistoryDeviceViewController::reloadOnlineTable() {
    QTableWidget* table = historyDevice_showDeviceTableView;
    table->clearContents();
    table->setRowCount(int(deviceListArray_.size()));
    for (int row = 0; row < deviceListArray_.size(); ++row) fillOnlineRow(row, deviceListArray_.at(row));
}

void HistoryDeviceViewController::fillOnlineRow(int row, const DeviceInformation& info) {
    QTableWidget* table = historyDevice_showDeviceTableView;
    table->setCellWidget(row, 0, deviceInformationCell(info.deviceName, info.deviceIP));
    // A receiver found by the search need not have been used before; without a record for its
    // address the cell shows the text for no last use.
    const auto record = QuorviGlobal::realm_selectByIp(info.deviceIP);
    table->setCellWidget(row, 1,
                         textCell("historyTableCellView", record ? QuorviGlobal::usageHistory(record->timeInterval)
                                                                 : QVLocalized("Timestamp_nil")));
    ConnectCellView* cell = connectCell();
    // The button keeps its row number, not the receiver; the receiver is looked up in device_list_
    // when the click comes.
    connect(cell->connectButton, &FlatButton::clicked, this, [this, row] { historyDevice_connectButtonClickAction(row); });
    table->setCellWidget(row, 2, cell);
}

// ----- search -----------------------------------------------------------------------------------

void HistoryDeviceViewController::startSearchDevices() {
    QVLogInfo("HistoryDeviceView:startSearch");
    // Set before the search starts, as a report is dropped while this is false.
    searching_ = true;
    QPointer<HistoryDeviceViewController> self(this);
    // Reports may come on any thread; the lists are only touched on the main thread.
    deviceManager_->StartSearch([self](const DevicePtr& device) {
        if (!self) return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, device] {
                // Checked again here, because the search can be stopped or the page destroyed
                // between the posting of the report and its turn in the event loop.
                if (!self || !self->searching_) return;
                // The order matters: the conversion reads device_list_, the online table shows the
                // converted rows, and the history filter uses the same rows to leave out receivers
                // that are online.
                self->addDevices(device);
                self->deviceListConverToInformationDevice();
                self->reloadOnlineTable();
                self->reloadHistoryTable();
            },
            Qt::QueuedConnection);
    });
    startDeviceTimer();
}

void HistoryDeviceViewController::stopDeviceSearch() {
    QVLogInfo("HistoryDeviceView:stopSearch");
    // Cleared first, so reports already waiting in the event loop cannot refill the lists emptied
    // below.
    searching_ = false;
    deviceManager_->StopSearch();
    device_list_.clear();
    device_update_list_.clear();
    deviceListArray_.clear();
    reloadOnlineTable();
    stopDeviceTimer();
}

void HistoryDeviceViewController::startDeviceTimer() {
    // A running timer is left alone, so a second start does not delay the next tick.
    // stopDeviceTimer() resets the pointer, which is what allows a later start to create a new
    // timer.
    if (updateDeviceListTimer_) return;
    updateDeviceListTimer_ = Clock::current().createTimer();
    updateDeviceListTimer_->start(kCompareIntervalMs, true, [this] { compareDeviceList(); });
}

void HistoryDeviceViewController::stopDeviceTimer() {
    if (!updateDeviceListTimer_) return;
    updateDeviceListTimer_->stop();
    updateDeviceListTimer_.reset();
}

bool HistoryDeviceViewController::compareTimerRunning() const {
    return updateDeviceListTimer_ && updateDeviceListTimer_->isActive();
}

// Takes in one report, with the address as the key. A new address is appended, an unchanged
// receiver keeps its place and its old entry, and one with a new name or new features is replaced
// at the end: A, B, C becomes B, C, A when A is renamed.
void HistoryDeviceViewController::addDevices(const DevicePtr& device) {
    QList<DevicePtr> copy = device_list_;
    const auto found = std::find_if(copy.begin(), copy.end(),
                                    [&](const DevicePtr& e) { return e->mHostIp == device->mHostIp; });
    if (found == copy.end()) {
        copy << device;
    } else if ((*found)->mDevicename != device->mDevicename || (*found)->mServer_features != device->mServer_features) {
        // A changed receiver moves to the end.
        copy.erase(found);
        copy << device;
    }
    device_list_ = copy;
    // Recorded even when the list did not change: this is the sign of life that keeps the receiver
    // through the next tick. Repeated reports simply add duplicates.
    device_update_list_ << device;
}

void HistoryDeviceViewController::deviceListConverToInformationDevice() {
    if (device_list_.isEmpty()) return;
    deviceListArray_.clear();
    for (const DevicePtr& d : device_list_) deviceListArray_ << DeviceInformation::initDeviceIP(d->mHostIp, d->mDevicename);
}

// A receiver stays when a report since the last tick matches it in address, name and features.
// With A and B listed and only A reporting, B leaves. One that reports once and then goes silent
// survives the next tick and leaves at the one after. With no report at all, the lists and the
// online table are emptied at once.
void HistoryDeviceViewController::compareDeviceList() {
    if (device_update_list_.isEmpty()) {
        device_list_.clear();
        deviceListArray_.clear();
        reloadOnlineTable();
        return;
    }
    // Only device_list_ is pruned here; the rows on screen are rebuilt from it by the next report.
    device_list_.removeIf([this](const DevicePtr& d) {
        return std::none_of(device_update_list_.begin(), device_update_list_.end(), [&](const DevicePtr& r) {
            return r->mHostIp == d->mHostIp && r->mDevicename == d->mDevicename && r->mServer_features == d->mServer_features;
        });
    });
    // Starts the next period: a receiver has to report again to survive the following tick.
    device_update_list_.clear();
}

// ----- buttons ----------------------------------------------------------------------------------

void HistoryDeviceViewController::historyDevice_historyListAboveButtonClickAction() {
    historyDevice_historyListBelowButton->setIcon(icon("ic_historyDevice_up_pressed"));
    NotificationCenter::defaultCenter().post("backToShowDeviceView");
    // Leaving the page also ends its search and timer and clears the online rows;
    // startSearchDevices() is needed to fill them again.
    stopDeviceSearch();
}

void HistoryDeviceViewController::historyDevice_listRefreshButtonClickAction() {
    historyDevice_listRefreshButton->setIcon(icon("ic_list_refresh_normal"));
    // The stop has to come first: it clears searching_ and the lists, and it discards the timer,
    // so the new search gets a full interval before its first tick.
    stopDeviceSearch();
    startSearchDevices();
}

void HistoryDeviceViewController::historyDevice_connectButtonClickAction(int row) {
    // After an ageing tick the rows can outnumber the receivers still listed: such a row has
    // nobody to connect to.
    if (row < 0 || row >= device_list_.size()) {
        QVLogInfo("history page: row {} has no receiver any more", row);
        return;
    }
    // A copy of the list entry, so the argument stays valid even if the delegate stops the search
    // and thereby clears device_list_.
    const DevicePtr chosen = device_list_.at(row);
    if (delegate_) delegate_->connectOperator(chosen, deviceManager_.get());
}
