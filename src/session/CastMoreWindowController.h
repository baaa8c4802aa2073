#pragma once

#include "core/Device.h"
#include "ui/WindowController.h"

#include <QList>
#include <QPointer>
#include <QStringList>

class CastMoreListManager;
class DataManage;
class FlatButton;
class QLabel;
class QVBoxLayout;
class QScrollArea;
class QVDeviceCommand;

// Told when the user confirms the picker (the connected page).
class CastMoreWinOperator {
public:
    virtual ~CastMoreWinOperator() = default;
    virtual void castMoreConfirmBtnClickAction() = 0;
};

// The cast-more picker: receivers found on the network, without the connected one, each with a
// tick. The ticks are a working copy; updateListForConfirmClick commits them to the cast-more
// list. One window for the whole run. Main thread only.
class CastMoreWindowController : public WindowController {
    Q_OBJECT
public:
    static CastMoreWindowController& sharedCastMoreWindow();
    // Tests build their own with their own list, discovery and current receiver.
    CastMoreWindowController(CastMoreListManager* castMoreList, DataManage* dataManage,
                             QVDeviceCommand* deviceCommand, QWidget* parent = nullptr);
    ~CastMoreWindowController() override;

    void setDelegate(CastMoreWinOperator* delegate) { delegate_ = delegate; }
    CastMoreWinOperator* delegate() const { return delegate_; }

    // Shows the window, then updatList.
    void showWindow(QObject* sender = nullptr) override;
    using WindowController::close;
    bool isVisible() const { return QWidget::isVisible(); }
    // While on, every discovery result reloads the list.
    void setNeedReloadUi(bool needReloadUi) { needReloadUi_ = needReloadUi; }
    bool needReloadUi() const { return needReloadUi_; }

    void startSearchDevices();
    void stopDeviceSearch();
    void deviceListEmpty();
    // Ticks := the committed list; the connected receiver leaves the list.
    void updatList();
    // Commits the ticks to the cast-more list.
    void updateListForConfirmClick();

    // Discovery's results (what getDeviceList's block receives).
    void receiveDeviceList(const QList<DevicePtr>& devices, qint64 status);
    // The tick of the row with that address (the row's tick button).
    void selectBtnClickAction(const QString& hostIp);
    void confirmBtnClickAction();
    // Another window took the focus (or the application lost it): the open picker closes,
    // unless the pointer is on a shown cast-more button, whose own click toggles the picker.
    void afterResignPack();
    // The pages' cast-more buttons (kept weakly; a deleted page's button drops out).
    void addCastMoreButton(QWidget* button);

    const QList<DevicePtr>& devsListArray() const { return devsListArray_; }
    const QStringList& tempSelectedIpArray() const { return tempSelectedIpArray_; }

    QLabel* titleLabel = nullptr;
    FlatButton* confirmBtn = nullptr;
    // The rows' container (one row per listed receiver).
    QWidget* devTableView = nullptr;

private:
    void windowDidLoad();
    void reloadData();
    void exclusiveConnectedDev();

    CastMoreListManager* castMoreList_;
    DataManage* dataManage_;
    QVDeviceCommand* deviceCommand_;
    CastMoreWinOperator* delegate_ = nullptr;  // not owned
    QList<DevicePtr> devsListArray_;
    QStringList tempSelectedIpArray_;
    bool needReloadUi_ = false;
    QVBoxLayout* rowsLayout_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QList<QPointer<QWidget>> castMoreButtons_;
};
