#pragma once

#include "core/LanguageManager.h"

// Windows made after this read their texts from the English (Base) table, whatever the machine's
// language or an earlier test's choice.
inline void useEnglishTexts() {
    LanguageManager& m = LanguageManager::sharedManager();
    m.setSystemLanguages({});
    m.setLanguage(QString(""));
}
