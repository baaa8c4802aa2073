#pragma once

#include <QString>

// The fields both history record kinds persist; the address is the primary key.
struct HistoryRecordFields {
    double timeInterval = 0;  // time of the last connection, seconds since 1970
    QString deviceName;       // the receiver's name at that time
    QString deviceIp;         // the receiver's IPv4 address text
    static QString primaryKey() { return QStringLiteral("deviceIp"); }
};

// One row per receiver that was left after a connection.
struct HistoryDeviceList : HistoryRecordFields {
    static constexpr const char* kTable = "HistoryDeviceList";
};

// One row per receiver reached by a typed IP address (the address suggestions).
struct ConnectByIpDeviceList : HistoryRecordFields {
    static constexpr const char* kTable = "ConnectByIpDeviceList";
};
