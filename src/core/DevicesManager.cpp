#include "core/DevicesManager.h"

#include "core/QVAnalysisData.h"
#include "core/QVDeviceCommand.h"
#include "core/QuorviGlobal.h"

DevicesManager& DevicesManager::defaultManager() {
    static DevicesManager* instance = new DevicesManager();  // lives for the whole process
    return *instance;
}

void DevicesManager::StartSearch(DeviceBlock block) {
    mblock_ = std::move(block);
    req_stop = false;
    sendSearchCMD();
}

// No delayed send is ever scheduled, so there is nothing to cancel.
void DevicesManager::StopSearch() { req_stop = true; }

void DevicesManager::PauseSearch() { req_pause = true; }

void DevicesManager::ResumeSearch() {
    req_pause = false;
    sendSearchCMD();
}

void DevicesManager::sendSearchCMD() {}

QByteArray DevicesManager::buildSearchDevicesMessage() const { return QVDeviceCommand::discoveryProbe(); }

bool DevicesManager::onUdpSocketDidReceiveData(const QByteArray& data, qint64 tag, const QString& host) {
    if (tag != 100 || req_pause || !QuorviGlobal::isValidIPAddress(host)) return false;
    if (DevicePtr device = QVAnalysisData::deviceFromReply(host, data, false)) {
        const DeviceBlock block = mblock_;
        if (block) block(device);
    }
    return false;
}
