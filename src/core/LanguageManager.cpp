#include "core/LanguageManager.h"

#include "core/QuorviGlobal.h"
#include "platform/NotificationCenter.h"
#include "support/Log.h"

#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

LanguageManager& LanguageManager::sharedManager() {
    static LanguageManager manager;
    return manager;
}

LanguageManager::LanguageManager(const QString& folder)
    : folder_(folder), systemLanguages_(QLocale::system().uiLanguages()) {}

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
    QVLogInfo("change language to {}", code);
    QuorviGlobal::setLanguage(code);
    NotificationCenter::defaultCenter().post(kLanguageChangedNoti);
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
