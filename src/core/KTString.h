#pragma once

#include <QString>

// Tests on address texts that come from the network or the user. Class operations only.
class KTString {
public:
    KTString() = delete;

    // Instances carry no state, so their archived form is empty.
    static bool supportsSecureCoding() { return true; }

    // Four dot-separated parts made only of digits, each at most 255; an empty part counts as 0,
    // so "..." passes. A null text fails.
    static bool isValidIP(const QString& text);
    // Every character is a digit or "." (the empty text passes).
    static bool validateIPStr(const QString& text);
    static bool validateNumber(const QString& text);
    // A non-empty text of ASCII letters only.
    static bool validateChar(const QString& text);
};
