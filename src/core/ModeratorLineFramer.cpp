/*
 * Collects stream bytes in a buffer and hands out messages as they become complete, then offers
 * lenient readers for the values inside them. Each append tries the buffer as one object, then
 * cuts it at line feeds, then tries the remainder; what is left waits for the next read, up to the
 * size bound.
 */
#include "core/ModeratorLineFramer.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <cmath>
#include <limits>

bool ModeratorLineFramer::append(const QByteArray& bytes, QList<QByteArray>& messages) {
    buffer_.append(bytes);
    // Tried before any cutting, since an object spread over several lines would otherwise be split
    // into useless pieces. A line feed after the object stays in the message.
    if (ModeratorJson::isWholeObject(buffer_)) {
        messages.append(buffer_);
        buffer_.clear();
        return true;
    }
    qsizetype start = 0;
    for (;;) {
        const qsizetype nl = buffer_.indexOf('\n', start);
        if (nl < 0) break;
        const QByteArray line = buffer_.mid(start, nl - start);
        if (!line.trimmed().isEmpty()) messages.append(line);
        start = nl + 1;
    }
    buffer_.remove(0, start);
    // Takes a last object that came without its line feed: {"a":1}, a line feed, then {"b":2}
    // gives the first in the loop and the second here.
    if (!buffer_.isEmpty() && ModeratorJson::isWholeObject(buffer_)) {
        messages.append(buffer_);
        buffer_.clear();
    }
    // Measured after complete lines are taken out, so one large read of many short lines passes.
    // Messages already appended stay with the caller even when this returns false.
    if (buffer_.size() > maxLineBytes_) {
        buffer_.clear();
        return false;
    }
    return true;
}

namespace ModeratorJson {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

qint64 textInteger(const QString& text) {
    const QByteArray s = text.toUtf8();
    qsizetype i = 0;
    while (i < s.size() && isSpace(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    quint64 value = 0;
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1 : quint64(std::numeric_limits<qint64>::max());
    bool saturated = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const quint64 digit = quint64(s[i] - '0');
        // Tests before multiplying, so value never overflows: at 922337203685477580 a further 7
        // still fits the positive limit, while an 8 saturates.
        if (value > (limit - digit) / 10) {
            saturated = true;
            break;
        }
        value = value * 10 + digit;
    }
    if (saturated) return negative ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    // The unsigned subtraction wraps, so a magnitude of 2^63 becomes the lowest qint64 without a
    // signed overflow.
    return negative ? qint64(0 - value) : qint64(value);
}

}  // namespace

qint64 integerValue(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::Bool:
        return v.toBool() ? 1 : 0;
    case QJsonValue::Double: {
        const double d = v.toDouble();
        if (!std::isfinite(d)) return 0;
        // Converting a double outside the qint64 range is undefined in C++, so both ends are
        // clamped before the cast.
        if (d >= 9.2233720368547758e18) return std::numeric_limits<qint64>::max();
        if (d <= -9.2233720368547758e18) return std::numeric_limits<qint64>::min();
        return qint64(d);
    }
    case QJsonValue::String:
        return textInteger(v.toString());
    default:
        return 0;
    }
}

bool boolValue(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::Bool:
        return v.toBool();
    case QJsonValue::Double:
        return v.toDouble() != 0.0;
    case QJsonValue::String: {
        const QString s = v.toString();
        qsizetype i = 0;
        while (i < s.size() && s[i].isSpace()) ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        while (i < s.size() && s[i] == '0') ++i;
        if (i >= s.size()) return false;
        const QChar c = s[i];
        // Only the first character after the zeros counts, so the text "0.5" is false although the
        // number 0.5 is true.
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    default:
        return false;
    }
}

QString textValue(const QJsonValue& v) {
    if (v.isString()) return v.toString();
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Whole numbers below 1e15 print as plain digits; others take up to 15 significant digits,
        // so 1e15 becomes "1e+15".
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return QString::number(qint64(d));
        return QString::number(d, 'g', 15);
    }
    return QString();
}

bool isWholeObject(const QByteArray& bytes) {
    // Cheap refusal first: a whole object starts with '{' after white space.
    qsizetype i = 0;
    while (i < bytes.size() && isSpace(bytes[i])) ++i;
    if (i >= bytes.size() || bytes[i] != '{') return false;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    return err.error == QJsonParseError::NoError && doc.isObject();
}

}  // namespace ModeratorJson
