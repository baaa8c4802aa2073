// Every interface language is drawn with real letters: a text whose script no installed font
// covers comes out as empty boxes (glyph 0). The pictures show one window in each script.

#include "app/AppStyle.h"
#include "app/KeyboardReqWindow.h"
#include "app/PinOrIpFailWindowController.h"
#include "EnglishTexts.h"

#include "core/LanguageManager.h"
#include "support/WidgetEvents.h"

#include <QDir>
#include <QGlyphRun>
#include <QRawFont>
#include <QSet>
#include <QTextLayout>
#include <gtest/gtest.h>

namespace {

// The number of glyphs in text that no font had (drawn as boxes), after Qt's font fall-back.
int missingGlyphs(QString text, const QFont& font) {
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, font);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) line.setLineWidth(100000);
    layout.endLayout();
    int missing = 0;
    for (const QGlyphRun& run : layout.glyphRuns())
        for (quint32 glyph : run.glyphIndexes()) missing += glyph == 0 ? 1 : 0;
    return missing;
}

QStringList languageCodes() {
    QStringList codes;
    for (const QString& file : QDir(QStringLiteral(":/i18n")).entryList({QStringLiteral("*.json")}, QDir::Files))
        codes << file.chopped(5);
    return codes;
}

class LanguageGlyphs : public ::testing::Test {
protected:
    void TearDown() override { useEnglishTexts(); }
};

TEST_F(LanguageGlyphs, EveryTextOfEveryTableHasItsGlyphs) {
    const QStringList codes = languageCodes();
    ASSERT_GE(codes.size(), 38);
    LanguageManager& manager = LanguageManager::sharedManager();
    for (const bool bold : {false, true}) {
        const QFont font = AppStyle::font(14, bold);
        for (const QString& code : codes) {
            const auto bundle = manager.bundleForLanguage(code);
            ASSERT_TRUE(bundle) << code.toStdString();
            ASSERT_FALSE(bundle->table.isEmpty()) << code.toStdString();
            for (auto it = bundle->table.cbegin(); it != bundle->table.cend(); ++it)
                EXPECT_EQ(missingGlyphs(it.value(), font), 0)
                    << code.toStdString() << " " << it.key().toStdString() << (bold ? " (bold)" : "") << ": "
                    << it.value().toStdString();
        }
    }
}

// The words of a text whose script is joined (Arabic letters in Urdu) fall apart when some of
// their letters come from another font; every word is drawn from one font, in every language.
TEST_F(LanguageGlyphs, EveryWordIsDrawnFromOneFont) {
    LanguageManager& manager = LanguageManager::sharedManager();
    for (const QString& code : languageCodes()) {
        manager.setLanguage(code);
        const QFont font = AppStyle::font(14);
        for (auto it = manager.bundle()->table.cbegin(); it != manager.bundle()->table.cend(); ++it) {
            QString text = it.value();
            text.replace(QLatin1Char('\n'), QChar::LineSeparator);
            QTextLayout layout(text, font);
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) line.setLineWidth(100000);
            layout.endLayout();
            // Words: runs of letters and their marks, outside Latin and the common signs.
            int start = -1;
            for (int i = 0; i <= text.size(); ++i) {
                const QChar::Script script = i < text.size() ? text.at(i).script() : QChar::Script_Common;
                const bool inWord = script != QChar::Script_Common && script != QChar::Script_Latin &&
                                    (script != QChar::Script_Inherited || start >= 0) && !text.at(i).isSpace();
                if (inWord && start < 0) start = i;
                if (inWord || start < 0) continue;
                QSet<QString> families;
                for (const QGlyphRun& run : layout.glyphRuns(start, i - start)) families.insert(run.rawFont().familyName());
                EXPECT_EQ(families.size(), 1) << code.toStdString() << " " << it.key().toStdString() << ": "
                                              << text.mid(start, i - start).toStdString() << " from "
                                              << QStringList(families.values()).join(", ").toStdString();
                start = -1;
            }
        }
    }
}

// The check above must see boxes where there are some: a private-use letter has no font here.
TEST_F(LanguageGlyphs, ALetterWithoutFontIsCounted) {
    EXPECT_EQ(missingGlyphs(QStringLiteral("abc"), AppStyle::font(14)), 0);
    EXPECT_GT(missingGlyphs(QString(QChar(0xE123)), AppStyle::font(14)), 0);
}

// One language per script the tables use, for a person to look at: Thai, Bengali, Arabic,
// Persian, Urdu, Chinese (both), Japanese, Korean, Greek, Cyrillic, Vietnamese.
TEST_F(LanguageGlyphs, WindowsInEachScriptArePaintedToPngs) {
    for (const QString code : {"th", "bn", "ar", "fa", "ur", "zh-Hans", "zh-Hant", "ja", "ko", "el", "kk", "vi"}) {
        LanguageManager::sharedManager().setLanguage(code);
        PinOrIpFailWindowController failure;
        const QString failurePath = WidgetEvents::savePicture(&failure, "script_failure_" + code);
        EXPECT_FALSE(failurePath.isEmpty()) << code.toStdString();
        failure.close();
        KeyboardReqWindow keyboard;
        const QString keyboardPath = WidgetEvents::savePicture(&keyboard, "script_keyboard_request_" + code);
        EXPECT_FALSE(keyboardPath.isEmpty()) << code.toStdString();
        keyboard.close();
    }
}

}  // namespace
