#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <array>
#include <cstdint>
#include <optional>

class UserDefaults;

// The frame scramble that receivers of the safety version ask for: the first 16 bytes of a
// frame payload get 16 byte addends (mod 256) and are then reordered by a 16-entry table
// (output byte i is the added byte at table[i]). Bytes from 16 on, and payloads shorter than
// 16 bytes, stay as they are.
//
// The addends and the table are agreed with those receivers and are not built in: they come
// from the preferences, each as 16 numbers (a list, or a text of decimal or 0x-hex numbers
// separated by commas or spaces). The table must be a permutation of 0 to 15.
class SafetyFrameScramble {
public:
    static constexpr int kLength = 16;
    static constexpr const char* kAddendsKey = "SafetyFrameScrambleAddends";
    static constexpr const char* kTableKey = "SafetyFrameScrambleTable";

    SafetyFrameScramble(const std::array<uint8_t, kLength>& addends, const std::array<quint32, kLength>& table);

    // The pair in the preferences; nothing, with the reason in why, when it is missing or unusable.
    static std::optional<SafetyFrameScramble> fromDefaults(UserDefaults& defaults, QString* why = nullptr);
    // A pair from two preference values, as fromDefaults reads them.
    static std::optional<SafetyFrameScramble> fromValues(const QVariant& addends, const QVariant& table,
                                                         QString* why = nullptr);

    // Scrambles the first 16 bytes of buffer in place (nothing when length < 16).
    void scramble(uint8_t* buffer, qint64 length) const;
    // A scrambled copy; payload itself is not changed.
    QByteArray scrambledCopy(const QByteArray& payload) const;

    const std::array<uint8_t, kLength>& addends() const { return addends_; }
    const std::array<quint32, kLength>& table() const { return table_; }

private:
    std::array<uint8_t, kLength> addends_;
    std::array<quint32, kLength> table_;
};
