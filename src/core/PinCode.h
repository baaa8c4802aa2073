#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>

// Turns a receiver's PIN into its IPv4 address: eight capital letters encode the whole address,
// six digits the last two octets (the first two are this machine's own).
class PinCode {
public:
    // ownIPv4Address gives this machine's address for six-digit PINs; without one the installed
    // HostNetworkFacts answer.
    explicit PinCode(std::function<QString()> ownIPv4Address = {});

    // Sets the three counts the conversions divide by; callers run it right after construction.
    void initMaxComb();

    // The dotted quad of a letters PIN, or a null text when the result is no valid address (or
    // initMaxComb has not run).
    QString eightCharPinToIP(const QString& pin) const;
    // The dotted quad of a digits PIN within this machine's /16, or a null text.
    QString sixNumberPinToIP(const QString& pin) const;

    // 26^(n-1) for n of 2 or more, else 1.
    qint64 get26Power(qint64 n) const;
    // The alphabet index of the character at index, or the largest qint64 when it is no capital letter.
    qint64 getSpecificCharAtIndex(qint64 index, const QString& text) const;

    QString pinCode;                // set by the connect pages; the live conversions take their text as an argument
    QStringList alphabet;           // "A" .. "Z"
    qint64 allCharComb = 0;         // 26^8
    qint64 all6CharComb = 0;        // 26^6
    qint64 allIPComb = 0;           // 2^32
    qint64 maxNum = 0;

private:
    std::function<QString()> ownIPv4Address_;
};
