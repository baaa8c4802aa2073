#pragma once

#include <QString>
#include <QtGlobal>

class UserDefaults;

// The three preferences that change how mirroring behaves.
// Every operation reads or writes the standard preferences.
class settings {
public:
    settings() = delete;

    // First launch after an installation: a value of 0 (or none) becomes 1.
    static void initKeepAspectValue();
    static qint64 getKeepAspectValue();
    static void setKeepAspectValue(qint64 value);

    // Every launch: a missing touch-back value becomes "1".
    static void initTouchBackValue();
    // "1" the receiver may drive the pointer and keyboard, "0" it may not; null when missing.
    static QString getTouchBackValue();
    static void setTouchBackValue(const QString& value);

    static qint64 getTouchBackMode();
    static void setTouchBackMode(qint64 mode);
};

inline constexpr const char* kKeepScreenRatioKey = "kKeepScreenRatioKey";
inline constexpr const char* kTouchBackKey = "kTouchBackKey";
inline constexpr const char* kTouchFeedbackMode = "kTouchFeedbackMode";
