#pragma once

#include "core/Device.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Hexadecimal text to a signed 32-bit value, as receivers write feature bits: every character
// moves the value one hexadecimal place; a character that is no hexadecimal digit repeats the
// digit before it ("1g" gives 0x11). Null or empty text gives 0.
qint32 hexStr2Int(const char* text);

// Turns collected discovery replies into receiver records.
class QVAnalysisData {
public:
    QVAnalysisData() = delete;

    // One record per accepted reply (sender address, reply bytes), in input order. A reply is
    // UTF-8 text of ":"-separated fields: 1 name, 2 port, 5 feature bits and 6 frame rate in
    // hexadecimal. Replies that are no UTF-8, have fewer than three fields or contain
    // "ZanthBox516Pro" are skipped.
    static QList<DevicePtr> deviceListInfo(const QList<QPair<QString, QByteArray>>& replies);

    // One reply's record, or null when it is skipped. The older search component parses the same
    // way but without the model filter.
    static DevicePtr deviceFromReply(const QString& senderIp, const QByteArray& bytes, bool skipExcludedModel = true);
};
