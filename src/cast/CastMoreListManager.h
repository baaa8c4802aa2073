#pragma once

#include "core/Device.h"

#include <QList>
#include <QString>
#include <QStringList>

// The further receivers chosen for a cast (beside the current one), in the order they were
// added, at most one per IP address. Main thread only.
class CastMoreListManager {
public:
    static CastMoreListManager& getInstance();

    CastMoreListManager() = default;
    CastMoreListManager(const CastMoreListManager&) = delete;
    CastMoreListManager& operator=(const CastMoreListManager&) = delete;

    // Updates the listed record of the same IP, or appends a copy.
    void addDevice(const DevicePtr& device);
    // Copies the seven fields that matter to a cast into the listed record of the same IP.
    void modifyDevice(const DevicePtr& device);
    void removeDevice(const QString& ip);
    // The listed record with that IP (first in list order), or null; null for a null IP.
    DevicePtr findDeviceByIp(const QString& ip) const;
    DevicePtr findDeviceByDev(const DevicePtr& device) const;
    // Both set and equal in IP, name, rate, port, registration, audio port and feature bits.
    static bool isDeviceEqual(const DevicePtr& device, const DevicePtr& otherDev);
    void clearDevsList();
    QStringList getCastMoreIpList() const;

    const QList<DevicePtr>& castMoreDevListArray() const { return castMoreDevListArray_; }

private:
    QList<DevicePtr> castMoreDevListArray_;
};
