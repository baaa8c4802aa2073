/*
 * Reads and writes three preferences through UserDefaults::standard() with no copy kept here, so a
 * value set is what the next read finds.
 */
#include "core/settings.h"

#include "platform/Log.h"
#include "platform/UserDefaults.h"

// A missing value reads as 0 too, so a stored 0 is also replaced by 1, while other values stay.
void settings::initKeepAspectValue() {
    if (getKeepAspectValue() == 0) setKeepAspectValue(1);
}

qint64 settings::getKeepAspectValue() { return UserDefaults::standard().integerForKey(kKeepScreenRatioKey); }

void settings::setKeepAspectValue(qint64 value) {
    QVLogInfo("aspect value changes ==> {}", value);
    UserDefaults::standard().setInteger(kKeepScreenRatioKey, value);
}

void settings::initTouchBackValue() {
    // Tests for presence, not content, so a stored "0" survives each launch.
    if (!UserDefaults::standard().objectForKey(kTouchBackKey).isValid()) setTouchBackValue("1");
}

QString settings::getTouchBackValue() { return UserDefaults::standard().stringForKey(kTouchBackKey); }

void settings::setTouchBackValue(const QString& value) { UserDefaults::standard().setString(kTouchBackKey, value); }

qint64 settings::getTouchBackMode() { return UserDefaults::standard().integerForKey(kTouchFeedbackMode); }

void settings::setTouchBackMode(qint64 mode) {
    QVLogInfo("touch back mode value changes ==> {}", mode);
    UserDefaults::standard().setInteger(kTouchFeedbackMode, mode);
}
