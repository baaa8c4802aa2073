/*
 * Parses each discovery reply on its own: decode, filter, split at the colons, then fill a Device.
 * A rejected reply yields null, which the list builder drops, so the result can be shorter than
 * the input. Replies are not merged, so two from one sender give two records. Ports are read as
 * decimal, the optional later fields as hexadecimal.
 */
#include "core/QVAnalysisData.h"

#include <QStringDecoder>
#include <QStringList>
#include <limits>

namespace {

// The leading decimal integer of a text (blanks, a sign, digits), saturating; 0 without digits.
qint64 leadingInteger(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace()) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    quint64 v = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        v = v * 10 + quint64(text[i].unicode() - u'0');
        if (v > quint64(std::numeric_limits<qint64>::max())) {
            return negative ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
        }
    }
    return negative ? -qint64(v) : qint64(v);
}

// A field read as ASCII hexadecimal; a field with other characters has no value and gives 0.
qint64 hexField(const QString& field) {
    for (const QChar c : field) {
        if (c.unicode() > 0x7F) return 0;
    }
    // The 32-bit result is sign-extended: "FFFFFFFF" becomes -1, not 4294967295.
    return qint64(hexStr2Int(field.toLatin1().constData()));
}

}  // namespace

qint32 hexStr2Int(const char* text) {
    if (!text) return 0;
    quint32 acc = 0;
    // Kept outside the loop so that a non-hexadecimal character reuses the last digit; at the
    // start of the text it counts as 0.
    quint32 digit = 0;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (c >= 'A' && c <= 'F') {
            digit = quint32(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = quint32(c - 'a' + 10);
        } else if (c >= '0' && c <= '9') {
            digit = quint32(c - '0');
        }
        // Only the last eight places survive: "123456789" gives 0x23456789.
        acc = acc * 16 + digit;  // wraps at 32 bits
    }
    return qint32(acc);
}

DevicePtr QVAnalysisData::deviceFromReply(const QString& senderIp, const QByteArray& bytes, bool skipExcludedModel) {
    // Stateless makes a multi-byte character cut off at the end an error instead of keeping it for
    // a next call. The error flag is meaningful only after the decoding below.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) return nullptr;
    if (skipExcludedModel && text.contains(QStringLiteral("ZanthBox516Pro"))) return nullptr;
    const QStringList fields = text.split(u':');
    if (fields.size() < 3) return nullptr;
    auto device = std::make_shared<Device>();
    device->mDevicename = fields[1];
    device->mHostIp = senderIp;
    device->mPort = leadingInteger(fields[2]);
    // Shorter replies are accepted and leave these members at Device's own defaults. With
    // "x:Room:8000:a:b:1f:3c" the port is 8000, the features 31 and the frame rate 60.
    if (fields.size() >= 6) device->mServer_features = hexField(fields[5]);
    if (fields.size() >= 7) device->mFps = hexField(fields[6]);
    return device;
}

QList<DevicePtr> QVAnalysisData::deviceListInfo(const QList<QPair<QString, QByteArray>>& replies) {
    QList<DevicePtr> devices;
    for (const auto& [ip, bytes] : replies) {
        if (DevicePtr d = deviceFromReply(ip, bytes)) devices << d;
    }
    return devices;
}
