/*
 * Tests strings as IPv4 addresses and as digit or letter codes, reads hexadecimal numbers, and
 * converts JSON to and from QVariant. No state is kept between calls, and failure shows in the
 * return value: false, 0, an invalid QVariant or a null string. The character tests share one loop
 * and do not look at length, so a caller that needs both must also ask ifEnterPinCountIsValid().
 * Both JSON readers go through parseJsonContainer() and differ in whether they log a failure.
 */
#include "core/QuorviGlobal.h"

#include "platform/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>
#include <arpa/inet.h>
#include <limits>

namespace {

// Stops at the first UTF-16 unit that fails. Empty text passes, so callers must rule it out
// themselves where it matters.
bool allCharacters(const QString& text, bool (*test)(char16_t)) {
    for (const QChar c : text) {
        if (!test(c.unicode())) return false;
    }
    return true;
}

// ASCII only; QChar::isDigit() would also accept the digits of other scripts.
bool isAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isCapitalLetter(char16_t c) { return c >= u'A' && c <= u'Z'; }

// Returns -1 for anything else, including the NUL that ends a byte array, which is what stops the
// digit loop in numberWithHexString().
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// An object becomes a QVariantMap and an array a QVariantList. Anything else gives an invalid
// QVariant.
QVariant parseJsonContainer(const QByteArray& bytes, QJsonParseError* error) {
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, error);
    if (doc.isObject()) return doc.object().toVariantMap();
    if (doc.isArray()) return doc.array().toVariantList();
    return QVariant();
}

}  // namespace

bool QuorviGlobal::isValidIPAddress(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    // A C parser would stop at an embedded NUL and accept what came before it.
    if (utf8.isEmpty() || utf8.contains('\0')) return false;
    in_addr addr{};
    return inet_pton(AF_INET, utf8.constData(), &addr) == 1;
}

bool QuorviGlobal::ifEnterPinCountIsValid(const QString& text) { return text.size() == 6 || text.size() == 8; }

bool QuorviGlobal::removeChinese(const QString& text) {
    // Only tests, and removes nothing. Units 0 to 256 pass, so "é" (233) is accepted while "中"
    // (20013) is not.
    return allCharacters(text, [](char16_t c) { return c < 257; });
}

bool QuorviGlobal::ifContainDot(const QString& text) { return text.contains(u'.'); }

bool QuorviGlobal::compareCharter(const QString& text) { return allCharacters(text, isAsciiDigit); }

bool QuorviGlobal::ifSixNumberPin(const QString& text) { return allCharacters(text, isAsciiDigit); }

bool QuorviGlobal::ifEightBigCharPin(const QString& text) { return allCharacters(text, isCapitalLetter); }

bool QuorviGlobal::isFirstThreeSegmentsOfIP(const QString& a, const QString& b) {
    if (a.isEmpty() || b.isEmpty()) return false;
    const QStringList pa = a.split(u'.');
    const QStringList pb = b.split(u'.');
    if (pa.size() < 3 || pb.size() < 3) return false;
    return pa[0] == pb[0] && pa[1] == pb[1] && pa[2] == pb[2];
}

qint64 QuorviGlobal::numberWithHexString(const QString& text) {
    if (text.isNull()) return 0;
    // Read as the C library's "%x" reads: blanks, a sign, an optional 0x, then hex digits.
    const QByteArray utf8 = text.toUtf8();
    // The bytes end in a NUL, so the scans below stop there without a length check.
    const char* p = utf8.constData();
    while (isCSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // The prefix is skipped only when a hex digit follows. In "0xg" the leading 0 is read as the
    // number and the result is 0.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexDigit(p[2]) >= 0) p += 2;
    if (hexDigit(*p) < 0) return 0;
    quint64 value = 0;
    bool overflow = false;
    for (; hexDigit(*p) >= 0; ++p) {
        // Checked before the shift, which would push the top four bits out.
        if (value > (std::numeric_limits<quint64>::max() >> 4)) overflow = true;
        value = (value << 4) | quint64(hexDigit(*p));
    }
    if (overflow) {
        // An overflow saturates whatever the sign was, and its low 32 bits then come out as -1.
        value = std::numeric_limits<quint64>::max();
    } else if (negative) {
        value = 0 - value;
    }
    // Only the low 32 bits count, read as signed: "7FFFFFFF" gives 2147483647, "FFFFFFFF" gives -1
    // and "100000001" gives 1.
    return qint64(qint32(quint32(value & 0xFFFFFFFFu)));
}

QVariant QuorviGlobal::dictionaryWithJsonString(const QString& text) {
    if (text.isEmpty()) return QVariant();
    QJsonParseError error{};
    // The parse error is dropped here; dictionaryWithJsonData() is the one that logs it.
    return parseJsonContainer(text.toUtf8(), &error);
}

QVariant QuorviGlobal::dictionaryWithJsonData(const QByteArray& data) {
    // Only null data returns quietly. Empty but non-null data goes to the parser, fails there and
    // is logged.
    if (data.isNull()) return QVariant();
    QJsonParseError error{};
    QVariant result = parseJsonContainer(data, &error);
    if (!result.isValid()) {
        const QString reason = error.error != QJsonParseError::NoError ? error.errorString()
                                                                       : QStringLiteral("not an object or array");
        QVLogError("dictionaryWithJsonData解析失败：{}", reason);
    }
    return result;
}

QString QuorviGlobal::jsonStringWithDict(const QVariant& object) {
    QJsonDocument doc;
    switch (object.typeId()) {
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        doc = QJsonDocument(QJsonObject::fromVariantMap(object.toMap()));
        break;
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        doc = QJsonDocument(QJsonArray::fromVariantList(object.toList()));
        break;
    case QMetaType::QJsonObject:
        doc = QJsonDocument(object.toJsonObject());
        break;
    case QMetaType::QJsonArray:
        doc = QJsonDocument(object.toJsonArray());
        break;
    default:
        QVLogError("{}", QStringLiteral("Invalid top-level type in JSON write"));
        return QString();
    }
    // Indented output spans several lines; jsonStrReplacelinebreak() can turn it into one.
    return QString::fromUtf8(doc.toJson(QJsonDocument::Indented));
}

// Leaves exactly one line feed, at the end: "a\nb" becomes "ab\n". Indentation spaces and carriage
// returns stay.
QString QuorviGlobal::jsonStrReplacelinebreak(const QString& text) {
    QString out = text;
    out.remove(u'\n');
    return out + u'\n';
}
