#pragma once

#include "core/Device.h"

#include <QString>

// The one holder of the current receiver, the discovery broadcast address and the time of the
// last preview stop.
class DataManage {
public:
    static DataManage& sharedDataManage();

    DataManage() = default;
    DataManage(const DataManage&) = delete;
    DataManage& operator=(const DataManage&) = delete;

    // The receiver connected or being connected; null on the connect pages after leaving one.
    DevicePtr curConnectDevice;
    // Destination of the discovery probe.
    QString boardcastIp;
    // Milliseconds since 1970 of the last receiver-screen preview stop.
    qint64 lastSendStopMirTime = 0;
};
