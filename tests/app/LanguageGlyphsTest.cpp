// Every interface language is drawn with real letters: a text whose script no installed font
// covers comes out as empty boxes (glyph 0). The pictures show one window in each script.

#include "EnglishTexts.h"
#include "app/EnterPinWindowController.h"
#include "app/LocationTipsWinController.h"
#include "app/PinOrIpFailWindowController.h"
#include "app/PinOrIpTimeoutWindowController.h"
#include "app/SearchHintWin.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/KRCustomBtn.h"
#include "ui/KeyboardReqWindow.h"

#include "core/LanguageManager.h"
#include "support/WidgetEvents.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGlyphRun>
#include <QLabel>
#include <QRawFont>
#include <QSet>
#include <QTextLayout>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

// text laid out as it is drawn, after Qt's font fall-back, each paragraph on one line.
std::unique_ptr<QTextLayout> laidOut(QString text, const QFont& font) {
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    auto layout = std::make_unique<QTextLayout>(text, font);
    layout->beginLayout();
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) line.setLineWidth(100000);
    layout->endLayout();
    return layout;
}

// The number of glyphs in text that no font had (drawn as boxes), after Qt's font fall-back.
int missingGlyphs(const QString& text, const QFont& font) {
    int missing = 0;
    for (const QGlyphRun& run : laidOut(text, font)->glyphRuns())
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

// The words of text (runs of letters and their marks, outside Latin and the common signs) that
// are drawn from more than one font, each with the fonts it took; empty when every word has one.
QStringList wordsOfMixedFonts(const QString& source, const QFont& font) {
    const std::unique_ptr<QTextLayout> layout = laidOut(source, font);
    const QString text = layout->text();
    QStringList mixed;
    int start = -1;
    for (int i = 0; i <= text.size(); ++i) {
        const QChar::Script script = i < text.size() ? text.at(i).script() : QChar::Script_Common;
        const bool inWord = script != QChar::Script_Common && script != QChar::Script_Latin &&
                            (script != QChar::Script_Inherited || start >= 0) && !text.at(i).isSpace();
        if (inWord && start < 0) start = i;
        if (inWord || start < 0) continue;
        QSet<QString> families;
        for (const QGlyphRun& run : layout->glyphRuns(start, i - start)) families.insert(run.rawFont().familyName());
        if (families.size() != 1)
            mixed << text.mid(start, i - start) + QStringLiteral(" from ") + QStringList(families.values()).join(", ");
        start = -1;
    }
    return mixed;
}

// The words of a text whose script is joined (Arabic letters in Urdu) fall apart when some of
// their letters come from another font; every word is drawn from one font, in every language.
TEST_F(LanguageGlyphs, EveryWordIsDrawnFromOneFont) {
    LanguageManager& manager = LanguageManager::sharedManager();
    for (const QString& code : languageCodes()) {
        manager.setLanguage(code);
        const QFont font = AppStyle::font(14);
        for (auto it = manager.bundle()->table.cbegin(); it != manager.bundle()->table.cend(); ++it) {
            const QStringList mixed = wordsOfMixedFonts(it.value(), font);
            EXPECT_TRUE(mixed.isEmpty()) << code.toStdString() << " " << it.key().toStdString() << ": "
                                         << mixed.join("; ").toStdString();
        }
    }
}

// The texts a window draws, each with the font it is drawn in: labels, flat buttons and link
// buttons that are shown.
QList<std::pair<QString, QFont>> drawnTexts(QWidget* window) {
    QList<std::pair<QString, QFont>> texts;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window)) continue;
        if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty()) texts.append({label->text(), label->font()});
        else if (auto* flat = qobject_cast<FlatButton*>(w); flat && !flat->title().isEmpty()) texts.append({flat->title(), flat->font()});
        else if (auto* link = qobject_cast<KRCustomBtn*>(w); link && !link->defaultTitle().isEmpty())
            texts.append({link->defaultTitle(), link->titleFont()});
    }
    return texts;
}

// Windows made in English and still there after a live switch to Urdu draw every word from one
// font: the switch chooses a font with Urdu's own letters, and windows made before it take it too
// (they kept the old one, which drew those letters from another font and broke the words apart).
TEST_F(LanguageGlyphs, WindowsMadeBeforeALiveSwitchToUrduKeepEachWordInOneFont) {
    LanguageManager& manager = LanguageManager::sharedManager();
    manager.setLanguage("en");
    const std::pair<const char*, std::function<QWidget*()>> makers[] = {
        {"failure", [] { return new PinOrIpFailWindowController; }},
        {"connection notice", [] { return new PinOrIpTimeoutWindowController; }},
        {"keyboard request", [] { return new KeyboardReqWindow; }},
        {"search hint", [] { return new SearchHintWin; }},
        {"password", [] { return new EnterPinWindowController; }},
    };
    std::vector<std::pair<const char*, std::unique_ptr<QWidget>>> windows;
    for (const auto& [name, make] : makers) {
        windows.emplace_back(name, make());
        windows.back().second->show();
    }
    // A link button with a font of its own, made before the switch as the pages make theirs.
    KRCustomBtn link;
    AppStyle::styleLinkButton(&link, 14);
    QApplication::processEvents();

    manager.setLanguage("ur");
    link.setDefaultTitle(QVLocalized(QStringLiteral("My device isn\u2019t shown here")));
    QApplication::processEvents();
    int urduTexts = 0;
    for (const auto& [name, window] : windows) {
        for (const auto& [text, font] : drawnTexts(window.get())) {
            urduTexts += text.contains(QChar(0x06D2)) || text.contains(QChar(0x06C1)) ? 1 : 0;
            const QStringList mixed = wordsOfMixedFonts(text, font);
            EXPECT_TRUE(mixed.isEmpty()) << name << ": " << mixed.join("; ").toStdString();
        }
    }
    const QStringList mixed = wordsOfMixedFonts(link.defaultTitle(), link.titleFont());
    EXPECT_TRUE(mixed.isEmpty()) << "link: " << mixed.join("; ").toStdString();
    // The windows did say something in Urdu with the letters the usual font lacks.
    EXPECT_GT(urduTexts, 3);
    // For a person to look at: windows after the switch.
    for (const auto& [name, window] : windows)
        EXPECT_FALSE(WidgetEvents::savePicture(window.get(), QStringLiteral("script_ur_after_switch_%1").arg(QString(name).replace(' ', '_'))).isEmpty());
}

// The check above must see boxes where there are some: a private-use letter has no font here.
TEST_F(LanguageGlyphs, ALetterWithoutFontIsCounted) {
    EXPECT_EQ(missingGlyphs(QStringLiteral("abc"), AppStyle::font(14)), 0);
    EXPECT_GT(missingGlyphs(QString(QChar(0xE123)), AppStyle::font(14)), 0);
}

// What a person would see cut off: a one-line text wider than its label, a title wider than its
// button, a wrapped text taller than its label. Empty when everything fits.
QStringList clippedTexts(QWidget* window) {
    QStringList clipped;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window)) continue;
        if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty() && label->pixmap().isNull()) {
            if (label->wordWrap()) {
                if (label->height() < label->heightForWidth(label->width()))
                    clipped << QStringLiteral("%1 (%2 < %3 high)").arg(label->text()).arg(label->height()).arg(label->heightForWidth(label->width()));
            } else if (label->textFormat() == Qt::PlainText || !Qt::mightBeRichText(label->text())) {
                const int need = label->fontMetrics().horizontalAdvance(label->text());
                if (need > label->contentsRect().width()) clipped << QStringLiteral("%1 (%2 > %3 wide)").arg(label->text()).arg(need).arg(label->contentsRect().width());
            }
        } else if (auto* flat = qobject_cast<FlatButton*>(w); flat && !flat->title().isEmpty()) {
            const int need = flat->fontMetrics().horizontalAdvance(flat->title()) + 8;
            if (need > flat->width()) clipped << QStringLiteral("%1 (%2 > %3 wide)").arg(flat->title()).arg(need).arg(flat->width());
        } else if (auto* link = qobject_cast<KRCustomBtn*>(w); link && !link->defaultTitle().isEmpty() && link->defaultFont()) {
            const int need = QFontMetrics(*link->defaultFont()).horizontalAdvance(link->defaultTitle());
            if (need > link->width()) clipped << QStringLiteral("%1 (%2 > %3 wide)").arg(link->defaultTitle()).arg(need).arg(link->width());
        } else if (auto* box = qobject_cast<QCheckBox*>(w); box && !box->text().isEmpty()) {
            if (box->sizeHint().width() > box->width()) clipped << QStringLiteral("%1 (%2 > %3 wide)").arg(box->text()).arg(box->sizeHint().width()).arg(box->width());
        }
    }
    return clipped;
}

// The windows whose texts come from the tables, laid out in every language: nothing is cut off.
TEST_F(LanguageGlyphs, TextsFitTheirControlsInEveryLanguage) {
    const std::pair<const char*, std::function<QWidget*()>> windows[] = {
        {"failure", [] { return new PinOrIpFailWindowController; }},
        {"connection notice", [] { return new PinOrIpTimeoutWindowController; }},
        {"keyboard request", [] { return new KeyboardReqWindow; }},
        {"location tip", [] { return new LocationTipsWinController; }},
        {"search hint", [] { return new SearchHintWin; }},
        {"password", [] { return new EnterPinWindowController; }},
    };
    for (const QString& code : languageCodes()) {
        LanguageManager::sharedManager().setLanguage(code);
        for (const auto& [name, make] : windows) {
            std::unique_ptr<QWidget> window(make());
            window->show();
            QApplication::processEvents();
            const QStringList clipped = clippedTexts(window.get());
            EXPECT_TRUE(clipped.isEmpty()) << code.toStdString() << " " << name << ": " << clipped.join("; ").toStdString();
            window->hide();
        }
    }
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
