/*
 * Keeps the extra cast receivers as records of its own, looked up by IP. Adding a receiver starts
 * with that lookup: a known IP has its record refreshed in place, an unknown one gets a copied
 * record at the end. Refreshing does not replace the record, so a pointer from an earlier lookup
 * shows the new values too. A callback registered during static initialization empties the shared
 * list on a reset.
 */
#include "cast/CastMoreListManager.h"

#include "platform/FreshStart.h"

CastMoreListManager& CastMoreListManager::getInstance() {
    static CastMoreListManager instance;
    return instance;
}

void CastMoreListManager::addDevice(const DevicePtr& device) {
    if (!device) return;
    if (findDeviceByDev(device)) {
        modifyDevice(device);
    } else {
        castMoreDevListArray_.append(device->copy());
    }
}

void CastMoreListManager::modifyDevice(const DevicePtr& device) {
    if (!device) return;
    const DevicePtr listed = findDeviceByDev(device);
    if (!listed) return;
    listed->mFps = device->mFps;
    listed->mPort = device->mPort;
    listed->mDevicename = device->mDevicename;
    listed->mHostIp = device->mHostIp;
    listed->mUnReg = device->mUnReg;
    listed->mServer_features = device->mServer_features;
    listed->mAudioPort = device->mAudioPort;
}

void CastMoreListManager::removeDevice(const QString& ip) {
    const DevicePtr listed = findDeviceByIp(ip);
    // The lookup returns the stored pointer itself, so removeOne takes out that very record; an
    // unknown IP changes nothing.
    if (listed) castMoreDevListArray_.removeOne(listed);
}

DevicePtr CastMoreListManager::findDeviceByIp(const QString& ip) const {
    // Without this test a null IP would match a record whose IP is null or empty, because QString
    // compares the two as equal.
    if (ip.isNull()) return nullptr;
    for (const DevicePtr& d : castMoreDevListArray_) {
        if (d->mHostIp == ip) return d;
    }
    return nullptr;
}

DevicePtr CastMoreListManager::findDeviceByDev(const DevicePtr& device) const {
    if (!device) return nullptr;
    return findDeviceByIp(device->mHostIp);
}

bool CastMoreListManager::isDeviceEqual(const DevicePtr& device, const DevicePtr& otherDev) {
    if (!device || !otherDev) return false;
    return device->mHostIp == otherDev->mHostIp && device->mDevicename == otherDev->mDevicename &&
           device->mFps == otherDev->mFps && device->mPort == otherDev->mPort && device->mUnReg == otherDev->mUnReg &&
           device->mAudioPort == otherDev->mAudioPort && device->mServer_features == otherDev->mServer_features;
}

void CastMoreListManager::clearDevsList() { castMoreDevListArray_.clear(); }

QStringList CastMoreListManager::getCastMoreIpList() const {
    QStringList ips;
    for (const DevicePtr& d : castMoreDevListArray_) ips << d->mHostIp;
    return ips;
}

namespace {
// No receiver added to the cast.
[[maybe_unused]] const bool kCastMoreListFreshStart = FreshStart::registerReset([] {
    CastMoreListManager::getInstance().clearDevsList();
});
}  // namespace
