/*
 * Decodes a PIN by subtracting its numeric value from the largest PIN value and splitting the
 * difference into octets. Letters are read as a base-26 number through the alphabet table, digits
 * as a decimal one. The letters path needs initMaxComb() to have run, while the digits path needs
 * this machine's address instead. Both end in the same address check, which turns a bad result
 * into a null text.
 */
#include "core/PinCode.h"

#include "core/HostNetworkFacts.h"
#include "core/QuorviGlobal.h"

#include <limits>

namespace {

// Cut to 32 bits this becomes -1, which eightCharPinToIP relies on, so another sentinel would
// change its results.
constexpr qint64 kNotFound = std::numeric_limits<qint64>::max();

// Texts longer than a PIN overflow 64 bits; the arithmetic wraps instead of being undefined.
qint64 wrapMul(qint64 a, qint64 b) { return qint64(quint64(a) * quint64(b)); }
qint64 wrapAdd(qint64 a, qint64 b) { return qint64(quint64(a) + quint64(b)); }
qint64 wrapSub(qint64 a, qint64 b) { return qint64(quint64(a) - quint64(b)); }

// The leading decimal integer of a text: blanks, an optional sign, digits; 0 without digits.
qint64 leadingInteger(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' || text[i] == u'\r')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    quint64 v = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        // Tested before multiplying, so v * 10 + 9 still fits in qint64. Once saturated, the
        // remaining digits are only skipped.
        if (v > (quint64(std::numeric_limits<qint64>::max()) - 9) / 10) saturated = true;
        if (!saturated) v = v * 10 + quint64(text[i].unicode() - u'0');
    }
    if (saturated) return negative ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    return negative ? -qint64(v) : qint64(v);
}

}  // namespace

PinCode::PinCode(std::function<QString()> ownIPv4Address) : ownIPv4Address_(std::move(ownIPv4Address)) {
    // The order matters: a letter's position is its digit value, A = 0 to Z = 25.
    for (char c = 'A'; c <= 'Z'; ++c) alphabet << QString(QChar(c));
}

void PinCode::initMaxComb() {
    allCharComb = 208'827'064'576;  // 26^8
    all6CharComb = 308'915'776;     // 26^6
    allIPComb = 4'294'967'296;      // 2^32
}

qint64 PinCode::get26Power(qint64 n) const {
    qint64 p = 1;
    for (qint64 i = 1; i < n; ++i) p = wrapMul(p, 26);
    return p;
}

qint64 PinCode::getSpecificCharAtIndex(qint64 index, const QString& text) const {
    if (index < 0 || index >= text.size()) return kNotFound;
    const qsizetype found = alphabet.indexOf(QString(text[qsizetype(index)]));
    return found < 0 ? kNotFound : qint64(found);
}

QString PinCode::eightCharPinToIP(const QString& pin) const {
    // Without the counts the formula divides by zero.
    if (allIPComb == 0) return QString();
    const qint64 n = pin.size();
    qint64 v = 0;
    for (qint64 i = 0; i < n; ++i) {
        // A character outside the alphabet counts as -1 (the not-found index cut to 32 bits).
        const qint64 digit = qint32(getSpecificCharAtIndex(i, pin));
        // The first character weighs most: for eight letters it is multiplied by 26^7 and the last
        // by 1.
        v = wrapAdd(v, wrapMul(digit, get26Power(n - i)));
    }
    // "AAAAAAAA" gives v = 0, so a = 208827064575 % 2^32 = 2668634367, which splits into
    // 159.16.32.255.
    const qint64 a = wrapSub(allCharComb - 1, v) % allIPComb;
    const QString ip = QString::asprintf("%d.%d.%d.%d", int(a / 16777216), int((a % 16777216) / 65536),
                                         int((a % 65536) / 256), int(a % 256));
    return QuorviGlobal::isValidIPAddress(ip) ? ip : QString();
}

QString PinCode::sixNumberPinToIP(const QString& pin) const {
    const qint64 w = wrapSub(999999, leadingInteger(pin));
    const QString own = ownIPv4Address_ ? ownIPv4Address_() : HostNetworkFacts::installed().ownIPv4();
    const QStringList fields = own.split(u'.');
    if (own.isNull() || fields.size() < 2) return QString();
    const QString ip = QStringLiteral("%1.%2.%3.%4").arg(fields[0], fields[1], QString::number((w % 65536) / 256),
                                                       QString::number(w % 256));
    return QuorviGlobal::isValidIPAddress(ip) ? ip : QString();
}
