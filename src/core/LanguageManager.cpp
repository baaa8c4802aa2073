#include "core/LanguageManager.h"

#include "core/QuorviGlobal.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QLocale>
#include <QRawFont>
#include <QSet>
#include <QTranslator>
#include <QWidget>

#include <algorithm>

namespace {

// The letters of texts in scripts other than Latin.
template <typename Texts>
QList<char32_t> scriptLetters(const Texts& texts) {
    QSet<char32_t> seen;
    for (const QString& text : texts)
        for (char32_t c : text.toUcs4()) {
            const QChar::Script script = QChar::script(c);
            if (script != QChar::Script_Common && script != QChar::Script_Inherited && script != QChar::Script_Latin &&
                script != QChar::Script_Unknown)
                seen.insert(c);
        }
    return QList<char32_t>(seen.cbegin(), seen.cend());
}

// Whether the font itself, without fall-back, has every letter.
bool hasAll(const QFont& font, const QList<char32_t>& letters) {
    const QRawFont raw = QRawFont::fromFont(font);
    return std::all_of(letters.cbegin(), letters.cend(), [&](char32_t c) { return raw.supportsCharacter(c); });
}

// The interface font's family before any language changed it.
const QString& interfaceFamily() {
    static const QString family = QGuiApplication::font().family();
    return family;
}

// The letters of a word must come from one font, or joined letters fall apart: the usual
// interface font has most of the Arabic alphabet but not Urdu's own letters. Where the interface
// font has only some of the letters, a font that has all of them leads; scripts it lacks
// entirely are left to the font fall-back, which takes whole words from one font.
QStringList familiesForLetters(const QList<char32_t>& letters) {
    QStringList families{interfaceFamily()};
    const QRawFont interfaceFont = QRawFont::fromFont(QFont(interfaceFamily()));
    const auto has = [&](char32_t c) { return interfaceFont.supportsCharacter(c); };
    const bool some = std::any_of(letters.cbegin(), letters.cend(), has);
    if (some && !std::all_of(letters.cbegin(), letters.cend(), has)) {
        for (const QString& family : QFontDatabase::families()) {
            const QFont candidate(family);
            if (QFontInfo(candidate).family() == family && hasAll(candidate, letters)) {
                families.prepend(family);
                break;
            }
        }
    }
    return families;
}

void chooseInterfaceFont(const StringBundle& bundle) {
    if (!qGuiApp) return;
    const QStringList families = familiesForLetters(scriptLetters(bundle.table));
    QFont font = QGuiApplication::font();
    if (font.families() == families) return;
    font.setFamilies(families);
    // Widgets hear of it only through QApplication.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QApplication::setFont(font);
        // Qt tells the widgets that exist later, by a posted event; the windows set their texts
        // and measure them on the notification below, so each takes the new font first.
        QEvent change(QEvent::ApplicationFontChange);
        for (QWidget* widget : QApplication::allWidgets()) QCoreApplication::sendEvent(widget, &change);
    } else {
        QGuiApplication::setFont(font);
    }
}

}  // namespace

LanguageManager& LanguageManager::sharedManager() {
    static LanguageManager manager;
    return manager;
}

LanguageManager::LanguageManager(const QString& folder)
    : folder_(folder), systemLanguages_(QLocale::system().uiLanguages()) {}

LanguageManager::~LanguageManager() = default;

std::shared_ptr<const StringBundle> LanguageManager::loadBundle(const QString& code, const QString& path) const {
    QFile file(folder_ + '/' + code + ".json");
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &err);
    auto bundle = std::make_shared<StringBundle>();
    bundle->path = path;
    bundle->code = code;
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        QVLogError("string table {} is unreadable: {}", file.fileName(), err.errorString());
        return bundle;
    }
    const QJsonObject obj = doc.object();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.value().isString()) bundle->table.insert(it.key(), it.value().toString());
    }
    return bundle;
}

// The main bundle: its look-ups follow the system's preferred languages.
std::shared_ptr<const StringBundle> LanguageManager::systemBundle() const {
    const QStringList codes = QuorviGlobal::lanCodes();
    for (QString lang : systemLanguages_) {
        lang.replace('_', '-');
        QString match;
        for (const QString& c : codes) {
            if (lang.compare(c, Qt::CaseInsensitive) == 0) match = c;
        }
        if (match.isEmpty()) {
            // "de-AT" finds "de"; Chinese scripts need their own tag.
            const QString base = lang.section('-', 0, 0);
            if (codes.contains(base)) match = base;
            else if (base == "zh") match = lang.contains("Hant") || lang.contains("TW") || lang.contains("HK") ? "zh-Hant" : "zh-Hans";
            else if (base == "pt") match = "pt-PT";
        }
        if (!match.isEmpty()) {
            if (auto b = loadBundle(match, folder_)) return b;
        }
    }
    auto base = loadBundle("Base", folder_);
    return base ? base : std::make_shared<StringBundle>(StringBundle{folder_, "Base", {}});
}

std::shared_ptr<const StringBundle> LanguageManager::bundleForLanguage(const QString& code) {
    if (code.isEmpty()) return systemBundle();
    if (auto b = loadBundle(code, folder_ + '/' + code)) {
        currentLanguage_ = code;
        return b;
    }
    currentLanguage_ = "en";
    auto base = loadBundle("Base", folder_ + "/Base");
    return base ? base : std::make_shared<StringBundle>(StringBundle{folder_ + "/Base", "Base", {}});
}

void LanguageManager::setLanguage(const QString& code) {
    auto b = bundleForLanguage(code);
    if (!bundle_ || b->path != bundle_->path) bundle_ = std::move(b);
    // Before the notification, so windows that set their texts again are already mirrored.
    QGuiApplication::setLayoutDirection(isRightToLeft(bundle_->code) ? Qt::RightToLeft : Qt::LeftToRight);
    chooseInterfaceFont(*bundle_);
    followQtTranslation(bundle_->code);
    QVLogInfo("change language to {}", code);
    QuorviGlobal::setLanguage(code);
    NotificationCenter::defaultCenter().post(kLanguageChangedNoti);
}

QString LanguageManager::qtTranslationName(const QString& code) {
    if (code == QLatin1String("zh-Hans")) return QStringLiteral("zh_CN");
    if (code == QLatin1String("zh-Hant")) return QStringLiteral("zh_TW");
    QString name = code;
    return name.replace(QLatin1Char('-'), QLatin1Char('_'));
}

void LanguageManager::followQtTranslation(const QString& code) {
    if (!QCoreApplication::instance()) return;
    // Qt's words are English already; the fall-back table is English too.
    const QString name = code == QLatin1String("Base") || code == QLatin1String("en") ? QString() : qtTranslationName(code);
    if (name == qtTranslationLanguage_) return;
    qtTranslationLanguage_ = name;
    // Installing and removing a translation tells every widget (QEvent::LanguageChange), so an
    // open file chooser takes the new words at once.
    if (qtTranslator_) QCoreApplication::removeTranslator(qtTranslator_.get());
    qtTranslator_.reset();
    if (name.isEmpty()) return;
    auto translator = std::make_unique<QTranslator>();
    // A language Qt has no file for keeps Qt's English.
    if (!translator->load(QStringLiteral("qtbase_") + name, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QVLogInfo("no translation of Qt's own texts for {}", code);
        return;
    }
    QCoreApplication::installTranslator(translator.get());
    qtTranslator_ = std::move(translator);
}

QStringList LanguageManager::familiesFor(const QString& text) {
    if (!qGuiApp) return {};
    return familiesForLetters(scriptLetters(QStringList{text}));
}

bool LanguageManager::isRightToLeft(const QString& code) {
    return code == QLatin1String("ar") || code == QLatin1String("fa") || code == QLatin1String("ur");
}

QString LanguageManager::localizedStringForKey(const QString& key) const {
    if (!bundle_) return key;
    return bundle_->table.value(key, key);
}

QString LanguageManager::localizedStringForKeyLanguage(const QString& key, const QString& code) {
    auto b = bundleForLanguage(code);
    return b ? b->table.value(key, key) : key;
}

QString QVLocalized(const QString& key) { return LanguageManager::sharedManager().localizedStringForKey(key); }

QString QVIsolatedName(const QString& name) {
    if (QGuiApplication::layoutDirection() != Qt::RightToLeft) return name;
    // First-strong isolate ... pop directional isolate.
    return QChar(0x2068) + name + QChar(0x2069);
}

QString QVFilled(const QString& format, const QString& value) {
    QString text = format;
    return text.replace(QLatin1String("%@"), value);
}

QString QVLocalizedWithName(const QString& key, const QString& name) { return QVFilled(QVLocalized(key), QVIsolatedName(name)); }
