/*
 * Relays devices from a borrowed search source to one stored block. StartSearch and ResumeSearch
 * both go through sendSearchCMD, which hands the source a sink. The stop and pause flags are
 * tested there and again on each delivery.
 */
#include "core/DevicesManager.h"

#include "core/QVAnalysisData.h"
#include "core/QVDeviceCommand.h"
#include "core/QuorviGlobal.h"

DevicesManager& DevicesManager::defaultManager() {
    static DevicesManager* instance = new DevicesManager();  // lives for the whole process
    return *instance;
}

DevicesManager::DevicesManager(Source source) : source_(std::move(source)) {}

DevicesManager::~DevicesManager() {
    // Expires the sink's weak pointer before the source is told to stop, so a result delivered
    // meanwhile returns before it touches the members.
    alive_.reset();
    if (!req_stop && source_.stop) source_.stop();
}

void DevicesManager::StartSearch(DeviceBlock block) {
    mblock_ = std::move(block);
    req_stop = false;
    sendSearchCMD();
}

void DevicesManager::StopSearch() {
    req_stop = true;
    if (source_.stop) source_.stop();
}

void DevicesManager::PauseSearch() { req_pause = true; }

void DevicesManager::ResumeSearch() {
    req_pause = false;
    sendSearchCMD();
}

void DevicesManager::sendSearchCMD() {
    if (!source_.start || req_stop || req_pause) return;
    source_.start([this, alive = std::weak_ptr<bool>(alive_)](const QList<DevicePtr>& devices) {
        if (alive.expired() || req_stop || req_pause) return;
        // Copied so that a block that calls StartSearch does not replace the function while it is
        // still running.
        const DeviceBlock block = mblock_;
        if (!block) return;
        for (const DevicePtr& device : devices)
            if (device) block(device);
    });
}

QByteArray DevicesManager::buildSearchDevicesMessage() const { return QVDeviceCommand::discoveryProbe(); }

bool DevicesManager::onUdpSocketDidReceiveData(const QByteArray& data, qint64 tag, const QString& host) {
    if (tag != 100 || req_pause || !QuorviGlobal::isValidIPAddress(host)) return false;
    if (DevicePtr device = QVAnalysisData::deviceFromReply(host, data, false)) {
        const DeviceBlock block = mblock_;
        if (block) block(device);
    }
    return false;
}
