/*
 * Checks texts by plain character ranges; the address test adds a count of parts and a bound on
 * each.
 */
#include "core/KTString.h"

#include <QStringList>

namespace {

bool onlyDigitsAndDots(const QString& text) {
    for (const QChar c : text) {
        if (!(c >= u'0' && c <= u'9') && c != u'.') return false;
    }
    return true;
}

// The decimal value of a run of digits, saturating instead of overflowing (only "above 255"
// matters to the caller).
qint64 saturatedDecimal(const QString& digits) {
    qint64 v = 0;
    for (const QChar c : digits) {
        v = v * 10 + (c.unicode() - u'0');
        // Stopping here keeps the product far inside qint64: v is at most 1,000,000 before a step,
        // so at most 10,000,009 after it, however long the run.
        if (v > 1'000'000) return v;
    }
    return v;
}

}  // namespace

bool KTString::isValidIP(const QString& text) {
    if (text.isNull()) return false;
    if (!validateIPStr(text)) return false;
    const QStringList parts = text.split(u'.');
    // The split keeps empty parts, so "1.2.3" fails with three while "1..2.3" has four and its
    // empty one counts as 0.
    if (parts.size() != 4) return false;
    for (const QString& part : parts) {
        if (saturatedDecimal(part) > 255) return false;
    }
    return true;
}

bool KTString::validateIPStr(const QString& text) { return onlyDigitsAndDots(text); }

bool KTString::validateNumber(const QString& text) { return onlyDigitsAndDots(text); }

bool KTString::validateChar(const QString& text) {
    if (text.isEmpty()) return false;
    for (const QChar c : text) {
        if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))) return false;
    }
    return true;
}
