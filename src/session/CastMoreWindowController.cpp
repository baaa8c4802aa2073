/*
 * Builds the picker's widgets once, then draws one row per receiver from two pieces of state:
 * devsListArray_, filled by discovery, and tempSelectedIpArray_, the ticked addresses. Discovery
 * results have the connected receiver filtered out and redraw the rows only while needReloadUi_ is
 * on. A tick toggles its address and redraws; the ticks reach CastMoreListManager when
 * updateListForConfirmClick compares them with the committed list. Showing the window starts a
 * search and copies the committed list over the ticks, so ticks left unconfirmed are dropped at
 * the next showing.
 */
#include "session/CastMoreWindowController.h"

#include "cast/CastMoreListManager.h"
#include "core/DataManage.h"
#include "core/LanguageManager.h"
#include "core/QVDeviceCommand.h"
#include "platform/Log.h"
#include "ui/AppStyle.h"
#include "ui/DeviceInformationCellView.h"
#include "ui/FlatButton.h"
#include "ui/TableRowView.h"

#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWindow>

namespace {

// Five rows of 56 give a list 280 high; a sixth receiver makes it scroll.
constexpr int kRowHeight = 56;
constexpr int kVisibleRows = 5;
constexpr int kWindowWidth = 360;

}  // namespace

CastMoreWindowController& CastMoreWindowController::sharedCastMoreWindow() {
    // Allocated once and not deleted here, so no static destructor tears a widget down after
    // QApplication has gone.
    static CastMoreWindowController* instance =
        new CastMoreWindowController(&CastMoreListManager::getInstance(), &DataManage::sharedDataManage(),
                                     &QVDeviceCommand::sharedQVDeviceCommand());
    return *instance;
}

CastMoreWindowController::CastMoreWindowController(CastMoreListManager* castMoreList, DataManage* dataManage,
                                                   QVDeviceCommand* deviceCommand, QWidget* parent)
    : WindowController(QStringLiteral("CastMoreWindowController"), parent),
      castMoreList_(castMoreList),
      dataManage_(dataManage),
      deviceCommand_(deviceCommand) {
    titleLabel = new QLabel(this);
    AppStyle::styleTextLabel(titleLabel, 15, true);
    confirmBtn = new FlatButton(this);
    AppStyle::stylePrimaryButton(confirmBtn);
    connect(confirmBtn, &FlatButton::clicked, this, [this] { confirmBtnClickAction(); });

    devTableView = new QWidget;
    devTableView->setObjectName(QStringLiteral("devTableView"));
    devTableView->setAutoFillBackground(false);
    rowsLayout_ = new QVBoxLayout(devTableView);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(0);
    // The stretch stays the last item: it pushes a short list to the top, and reloadData counts on
    // it when clearing and inserting rows.
    rowsLayout_->addStretch(1);
    scroll_ = new QScrollArea(this);
    scroll_->setWidget(devTableView);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFixedHeight(kRowHeight * kVisibleRows);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: white; }"));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(confirmBtn);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(12);
    layout->addWidget(titleLabel);
    layout->addWidget(scroll_);
    layout->addLayout(buttons);
    setFixedWidth(kWindowWidth);
    windowDidLoad();
    // Any window losing the focus: the picker's own gaining it changes nothing.
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focused) {
        // A null window means that no window of this application has the focus any more, and that
        // counts as a loss too.
        if (focused && focused == windowHandle()) return;
        afterResignPack();
    });
}

CastMoreWindowController::~CastMoreWindowController() = default;

void CastMoreWindowController::addCastMoreButton(QWidget* button) {
    // Buttons deleted since the last call have turned into null pointers; they are cleared out
    // before the new one is added. A button given twice is kept once.
    castMoreButtons_.removeAll(nullptr);
    if (button && !castMoreButtons_.contains(button)) castMoreButtons_.append(button);
}

void CastMoreWindowController::afterResignPack() {
    if (!isVisible()) return;
    const QPoint mouse = QCursor::pos();
    // Pressing a cast-more button can take the focus from the picker before the click arrives.
    // Closing here would let that click find the picker hidden and open it again. The rectangle is
    // in global coordinates because the cursor position is.
    for (const QPointer<QWidget>& button : castMoreButtons_) {
        if (button && button->isVisible() && QRect(button->mapToGlobal(QPoint(0, 0)), button->size()).contains(mouse))
            return;
    }
    close();
}

void CastMoreWindowController::windowDidLoad() {
    setWhiteBackground();
    setWindowTitle(QString());
    // Set once: the picker keeps the texts of the language it was first shown in.
    titleLabel->setText(QVLocalized(QStringLiteral("Cast_CastMoreTitle")));
    confirmBtn->setTitle(QVLocalized(QStringLiteral("ConfirmButton")));
}

void CastMoreWindowController::showWindow(QObject* sender) {
    WindowController::showWindow(sender);
    // Discovery may have been stopped since the connected page started it (the list page stops
    // its search once the connection stands): an open picker searches again.
    startSearchDevices();
    updatList();
}

void CastMoreWindowController::startSearchDevices() {
    if (!deviceCommand_) return;
    const DevicePtr current = dataManage_ ? dataManage_->curConnectDevice : nullptr;
    const QString currentIp = current ? current->mHostIp : QString();
    // The callback may run after this window is gone, so it holds a weak pointer and checks it
    // before touching a member.
    QPointer<CastMoreWindowController> self(this);
    deviceCommand_->getDeviceList([self, currentIp](const QList<DevicePtr>& devices, qint64 status) {
        if (!self) return;
        // Status 1 is only logged; the list is still replaced by whatever came with it.
        if (status == 1) QVLogInfo("not get devicelist , wifi close");
        self->devsListArray_.clear();
        for (const DevicePtr& d : devices) {
            if (d && d->mHostIp != currentIp) self->devsListArray_.append(d);
        }
        if (self->needReloadUi_) self->reloadData();
    });
}

void CastMoreWindowController::receiveDeviceList(const QList<DevicePtr>& devices, qint64 status) {
    // The same as a discovery result, with the current receiver as it is now.
    if (status == 1) QVLogInfo("not get devicelist , wifi close");
    const DevicePtr current = dataManage_ ? dataManage_->curConnectDevice : nullptr;
    devsListArray_.clear();
    for (const DevicePtr& d : devices) {
        if (d && (!current || d->mHostIp != current->mHostIp)) devsListArray_.append(d);
    }
    if (needReloadUi_) reloadData();
}

void CastMoreWindowController::stopDeviceSearch() {
    if (deviceCommand_) deviceCommand_->stopGetDeviceList();
    devsListArray_.clear();
    reloadData();
}

void CastMoreWindowController::deviceListEmpty() { reloadData(); }

void CastMoreWindowController::updatList() {
    tempSelectedIpArray_ = castMoreList_ ? castMoreList_->getCastMoreIpList() : QStringList();
    exclusiveConnectedDev();
    reloadData();
}

// Covers a receiver that was connected after the list was gathered, when the discovery filter
// could not know it. Returning right after the removal keeps the index loop valid.
void CastMoreWindowController::exclusiveConnectedDev() {
    const DevicePtr current = dataManage_ ? dataManage_->curConnectDevice : nullptr;
    if (!current) return;
    for (qsizetype i = 0; i < devsListArray_.size(); ++i) {
        if (devsListArray_.at(i)->mHostIp == current->mHostIp) {
            devsListArray_.removeAt(i);
            return;
        }
    }
}

// Ticks are kept by address, not by row, so they survive a discovery result that reorders the
// receivers. With A and B ticked, a click on A leaves B, and a second click gives B, A.
void CastMoreWindowController::selectBtnClickAction(const QString& hostIp) {
    if (tempSelectedIpArray_.contains(hostIp))
        tempSelectedIpArray_.removeAll(hostIp);
    else
        tempSelectedIpArray_.append(hostIp);
    reloadData();
}

// Applies only the difference. With A and B committed and B and C ticked, A is removed, B keeps
// its present entry and C is added.
void CastMoreWindowController::updateListForConfirmClick() {
    if (!castMoreList_) return;
    const QStringList oldIpArr = castMoreList_->getCastMoreIpList();
    QVLogInfo("oldIpArr = {}", oldIpArr.join(QStringLiteral(", ")));
    QVLogInfo("self.tmpSelectedIpArr = {}", tempSelectedIpArray_.join(QStringLiteral(", ")));
    for (const QString& ip : oldIpArr) {
        if (!tempSelectedIpArray_.contains(ip)) castMoreList_->removeDevice(ip);
    }
    for (const QString& ip : tempSelectedIpArray_) {
        if (castMoreList_->findDeviceByIp(ip)) continue;
        // A ticked address that discovery does not list at this moment finds no match here and is
        // not added.
        for (const DevicePtr& d : devsListArray_) {
            if (d->mHostIp == ip) {
                // The cast-more list gets its own Device, apart from the one that discovery
                // delivered and the rows show.
                castMoreList_->addDevice(d->copy());
                break;
            }
        }
    }
}

// Closes the picker and tells the delegate, but commits nothing itself: that takes a call to
// updateListForConfirmClick, which reads the ticks as they were left.
void CastMoreWindowController::confirmBtnClickAction() {
    close();
    if (delegate_) delegate_->castMoreConfirmBtnClickAction();
}

void CastMoreWindowController::reloadData() {
    while (rowsLayout_->count() > 1) {
        QLayoutItem* item = rowsLayout_->takeAt(0);
        // Later: the tick that asked for this reload is still inside its click.
        if (QWidget* w = item->widget()) {
            // Hidden at once, as the deferred deletion would leave the old row on screen beside
            // the new ones.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    for (qsizetype row = 0; row < devsListArray_.size(); ++row) {
        const DevicePtr& device = devsListArray_.at(row);
        auto* rowView = new SelectTableRowView(row, devTableView);
        rowView->setFixedHeight(kRowHeight);
        auto* info = new DeviceInformationCellView(rowView);
        info->setObjectName(QStringLiteral("deviceInformationCellView"));
        info->deviceName->setText(device->mDevicename.isNull() ? QString(QLatin1String("")) : device->mDevicename);
        info->deviceIp->setText(device->mHostIp);
        info->deviceName->setVisible(!info->deviceName->text().isEmpty());
        auto* select = new SelectCellView(rowView);
        select->setObjectName(QStringLiteral("selectCellView"));
        const bool ticked = tempSelectedIpArray_.contains(device->mHostIp);
        select->selectBtn->setChecked(ticked);
        select->selectBtn->setIcon(QIcon(QStringLiteral(":/icons/%1.svg")
                                             .arg(ticked ? QLatin1String("ic_cast_more_item_selected")
                                                         : QLatin1String("ic_cast_more_item_normal"))));
        select->selectBtn->setIconSize(QSize(20, 20));
        select->selectBtn->setFixedSize(32, 32);
        select->selectBtn->setCursor(Qt::PointingHandCursor);
        // The image alone tells the state; no pressed background.
        select->selectBtn->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
        select->selectBtn->setObjectName(device->mHostIp);
        // The address is captured by value, since the list may be replaced before the click comes.
        connect(select->selectBtn, &QPushButton::clicked, this,
                [this, ip = device->mHostIp] { selectBtnClickAction(ip); });
        auto* h = new QHBoxLayout(rowView);
        h->setContentsMargins(8, 0, 8, 0);
        h->addWidget(info, 1);
        h->addWidget(select);
        // Inserting at the row's index keeps the stretch behind the rows: with two receivers they
        // take 0 and 1 and the stretch ends at 2.
        rowsLayout_->insertWidget(int(row), rowView);
    }
}
