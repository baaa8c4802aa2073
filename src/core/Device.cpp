#include "core/Device.h"

namespace FeatureBits {

qint64 fromHexText(const QString& text) {
    QString t = text.trimmed();
    if (t.startsWith("0x", Qt::CaseInsensitive)) t = t.mid(2);
    bool ok = false;
    const quint64 v = t.toULongLong(&ok, 16);
    if (!ok) return 0;
    // Only the low 32 bits are kept, as a signed value.
    return qint64(qint32(quint32(v & 0xFFFFFFFFu)));
}

}  // namespace FeatureBits
