#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <memory>

class QTranslator;

// One language's string table ("bundle"): a folder path and the key -> text map it holds.
struct StringBundle {
    QString path;                   // ":/i18n/de" or the system bundle's ":/i18n"
    QString code;                   // the table's language ("Base" for the fall-back)
    QHash<QString, QString> table;  // key -> text
};

// Localised texts by key, in the language the user chose or the system's.
// A change posts "languageChangedNoti" and every window sets its texts again.
class LanguageManager {
public:
    static LanguageManager& sharedManager();

    // Tables are read from folder (default the application's resources ":/i18n"), one file
    // "<code>.json" per language and "Base.json" for the fall-back.
    explicit LanguageManager(const QString& folder = QStringLiteral(":/i18n"));
    ~LanguageManager();
    LanguageManager(const LanguageManager&) = delete;
    LanguageManager& operator=(const LanguageManager&) = delete;

    void setLanguage(const QString& code);
    std::shared_ptr<const StringBundle> bundleForLanguage(const QString& code);
    QString localizedStringForKey(const QString& key) const;
    QString localizedStringForKeyLanguage(const QString& key, const QString& code);
    QString getCurrentLanguage() const { return currentLanguage_; }
    std::shared_ptr<const StringBundle> bundle() const { return bundle_; }

    // The font families that draw text with all its letters from one font fitting its script,
    // whatever the interface language (the interface font's own when it has them all).
    static QStringList familiesFor(const QString& text);

    // Arabic, Persian and Urdu are written right to left: windows are laid out that way too.
    static bool isRightToLeft(const QString& code);

    // The system's preferred interface languages, most wanted first (tests replace them).
    void setSystemLanguages(const QStringList& languages) { systemLanguages_ = languages; }

    // The name Qt's own translation files give a language of ours ("zh-Hans" is "zh_CN").
    static QString qtTranslationName(const QString& code);

private:
    std::shared_ptr<const StringBundle> loadBundle(const QString& code, const QString& path) const;
    std::shared_ptr<const StringBundle> systemBundle() const;
    // Qt's own words (the file chooser's, its standard buttons') in the table's language.
    void followQtTranslation(const QString& code);

    QString folder_;
    std::shared_ptr<const StringBundle> bundle_;
    QString currentLanguage_;
    QStringList systemLanguages_;
    std::unique_ptr<QTranslator> qtTranslator_;
    QString qtTranslationLanguage_;
};

inline constexpr const char* kLanguageChangedNoti = "languageChangedNoti";
inline constexpr const char* kCurrentLanguageKey = "currentLanguage";

// Shorthand for the shared manager's look-up.
QString QVLocalized(const QString& key);
// A name from elsewhere (a receiver's) as it goes into a sentence: in a right-to-left interface
// it is isolated, so that its own direction cannot reorder the sentence around it.
QString QVIsolatedName(const QString& name);
// format with its "%@" place holder filled in one pass: what value holds is never read as a
// place holder.
QString QVFilled(const QString& format, const QString& value);
// key's text with a name from elsewhere (a receiver's, a file's) in its place holder, isolated
// as above.
QString QVLocalizedWithName(const QString& key, const QString& name);
