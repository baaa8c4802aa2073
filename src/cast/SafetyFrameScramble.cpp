/*
 * Turns two preference values into a checked pair of addends and table, and applies that pair to
 * the head of a frame payload. fromDefaults reads the values and hands them to fromValues, which
 * returns either a usable object or the reason for refusing. Scrambling only reads the stored
 * pair, so one object serves any number of frames.
 */
#include "cast/SafetyFrameScramble.h"

#include "platform/UserDefaults.h"

#include <QRegularExpression>
#include <QStringList>
#include <cstring>

namespace {

// Sixteen numbers from a list or a text; nothing when the value has another shape.
std::optional<std::array<qint64, SafetyFrameScramble::kLength>> sixteenNumbers(const QVariant& value) {
    QStringList items;
    if (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList) {
        for (const QVariant& v : value.toList()) items << v.toString().trimmed();
    } else if (value.canConvert<QString>()) {
        items = value.toString().split(QRegularExpression("[\\s,;]+"), Qt::SkipEmptyParts);
    }
    if (items.size() != SafetyFrameScramble::kLength) return std::nullopt;
    std::array<qint64, SafetyFrameScramble::kLength> numbers{};
    for (int i = 0; i < SafetyFrameScramble::kLength; ++i) {
        bool ok = false;
        // Base 0 lets the prefix decide: 0x1F is read as 31, but a leading zero means octal, so
        // 010 is 8 and not 10.
        const qint64 n = items.at(i).toLongLong(&ok, 0);
        if (!ok) return std::nullopt;
        numbers[size_t(i)] = n;
    }
    return numbers;
}

}  // namespace

// Stores both arrays unchecked. scramble uses the table entries as indices into a 16-byte array,
// so a caller that does not come through fromValues must keep each entry below 16.
SafetyFrameScramble::SafetyFrameScramble(const std::array<uint8_t, kLength>& addends,
                                         const std::array<quint32, kLength>& table)
    : addends_(addends), table_(table) {}

std::optional<SafetyFrameScramble> SafetyFrameScramble::fromDefaults(UserDefaults& defaults, QString* why) {
    return fromValues(defaults.objectForKey(kAddendsKey), defaults.objectForKey(kTableKey), why);
}

std::optional<SafetyFrameScramble> SafetyFrameScramble::fromValues(const QVariant& addendsValue,
                                                                   const QVariant& tableValue, QString* why) {
    auto fail = [&](const QString& reason) -> std::optional<SafetyFrameScramble> {
        if (why) *why = reason;
        return std::nullopt;
    };
    if (!addendsValue.isValid() || !tableValue.isValid()) {
        return fail(QString("%1 and %2 are not both set").arg(kAddendsKey, kTableKey));
    }
    const auto addends = sixteenNumbers(addendsValue);
    if (!addends) return fail(QString("%1 is not 16 numbers").arg(kAddendsKey));
    const auto table = sixteenNumbers(tableValue);
    if (!table) return fail(QString("%1 is not 16 numbers").arg(kTableKey));

    std::array<uint8_t, kLength> a{};
    std::array<quint32, kLength> t{};
    // Marks the positions already used. Sixteen entries within 0 to 15 without a repeat must cover
    // every position, so missing ones need no check of their own.
    bool seen[kLength] = {};
    for (size_t i = 0; i < size_t(kLength); ++i) {
        if ((*addends)[i] < 0 || (*addends)[i] > 255) return fail(QString("%1 holds a value outside 0-255").arg(kAddendsKey));
        a[i] = uint8_t((*addends)[i]);
        const qint64 entry = (*table)[i];
        // A table that is not a permutation would lose bytes: the receiver could not undo it.
        if (entry < 0 || entry >= kLength || seen[entry]) {
            return fail(QString("%1 is not a permutation of 0 to 15").arg(kTableKey));
        }
        seen[entry] = true;
        t[i] = quint32(entry);
    }
    if (why) why->clear();
    return SafetyFrameScramble(a, t);
}

void SafetyFrameScramble::scramble(uint8_t* buffer, qint64 length) const {
    if (!buffer || length < kLength) return;
    uint8_t added[kLength];
    // The sums are kept aside, since writing straight into buffer would overwrite bytes that later
    // positions still need. With buffer[3] = 250, addend 10 at index 3 and table[0] = 3, the sum
    // 260 wraps to 4 and lands in buffer[0].
    for (int i = 0; i < kLength; ++i) added[i] = uint8_t(buffer[i] + addends_[size_t(i)]);
    for (int i = 0; i < kLength; ++i) buffer[i] = added[table_[size_t(i)]];
}

QByteArray SafetyFrameScramble::scrambledCopy(const QByteArray& payload) const {
    QByteArray copy(payload.constData(), payload.size());
    scramble(reinterpret_cast<uint8_t*>(copy.data()), copy.size());
    return copy;
}
