#include "session/CastMoreWindowController.h"

#include "app/FlatButton.h"
#include "cast/CastMoreListManager.h"
#include "core/DataManage.h"
#include "core/QVDeviceCommand.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

CastMoreWindowController& CastMoreWindowController::sharedCastMoreWindow() {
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
      deviceCommand_(deviceCommand) {}

CastMoreWindowController::~CastMoreWindowController() = default;

void CastMoreWindowController::showWindow(QObject* sender) {
    WindowController::showWindow(sender);
    updatList();
}

void CastMoreWindowController::startSearchDevices() {}
void CastMoreWindowController::stopDeviceSearch() {}
void CastMoreWindowController::deviceListEmpty() {}
void CastMoreWindowController::updatList() {}
void CastMoreWindowController::updateListForConfirmClick() {}
void CastMoreWindowController::receiveDeviceList(const QList<DevicePtr>&, qint64) {}
void CastMoreWindowController::selectBtnClickAction(const QString&) {}
void CastMoreWindowController::confirmBtnClickAction() {}
void CastMoreWindowController::windowDidLoad() {}
void CastMoreWindowController::reloadData() {}
void CastMoreWindowController::exclusiveConnectedDev() {}
