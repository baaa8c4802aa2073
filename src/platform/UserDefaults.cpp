/*
 * Keeps preferences in an INI file through QSettings, with registered defaults held in memory
 * behind it. Typed reads go through objectForKey, which prefers the stored value, and convert what
 * it returns; writes and removals end in setObject, which syncs at once. Each store's mutex guards
 * its file and defaults, while a global one guards making and dropping the shared store.
 */
#include "platform/UserDefaults.h"

#include "platform/Paths.h"

#include <QSettings>

namespace {

std::mutex g_standardMutex;
std::unique_ptr<UserDefaults> g_standard;

}  // namespace

UserDefaults::UserDefaults(const QString& filePath)
    : path_(filePath), store_(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {}

UserDefaults::~UserDefaults() {
    std::lock_guard lock(mutex_);
    store_->sync();
}

UserDefaults& UserDefaults::standard() {
    std::lock_guard lock(g_standardMutex);
    if (!g_standard) {
        Paths::ensureDir(Paths::configDir());
        g_standard = std::make_unique<UserDefaults>(Paths::configDir() + '/' + BundleInfo::bundleName() + ".conf");
    }
    return *g_standard;
}

// Dropping the store syncs it in its destructor. References that standard() returned earlier
// dangle afterwards.
void UserDefaults::resetStandard() {
    std::lock_guard lock(g_standardMutex);
    g_standard.reset();
}

QVariant UserDefaults::objectForKey(const QString& key) const {
    std::lock_guard lock(mutex_);
    if (store_->contains(key)) return store_->value(key);
    return registered_.value(key);
}

QString UserDefaults::stringForKey(const QString& key) const {
    const QVariant v = objectForKey(key);
    switch (v.typeId()) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Bool:
        return v.toString();
    // Lists land here: QSettings reads an unquoted a,b in an INI file as a QStringList.
    default:
        return QString();
    }
}

qint64 UserDefaults::integerForKey(const QString& key) const {
    const QVariant v = objectForKey(key);
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    if (ok) return n;
    // "3.7" reads as 3: a number text read as an integer is cut, not refused.
    const double d = v.toDouble(&ok);
    // Text that is no number, such as "abc", fails both conversions and gives 0.
    return ok ? qint64(d) : 0;
}

bool UserDefaults::boolForKey(const QString& key) const {
    const QVariant v = objectForKey(key);
    // Values read back from an INI file are text, and QVariant's own toBool would take "no" for
    // true. Here "2" gives true, while "0" and unparsable text give false.
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        if (s == "true" || s == "yes") return true;
        if (s == "false" || s == "no") return false;
        return s.toLongLong() != 0;
    }
    return v.toBool();
}

double UserDefaults::doubleForKey(const QString& key) const {
    bool ok = false;
    const double d = objectForKey(key).toDouble(&ok);
    return ok ? d : 0.0;
}

void UserDefaults::setObject(const QString& key, const QVariant& value) {
    std::lock_guard lock(mutex_);
    // An invalid value removes the key, so a registered default shows through again.
    if (!value.isValid()) {
        store_->remove(key);
    } else {
        store_->setValue(key, value);
    }
    store_->sync();
}

void UserDefaults::removeObject(const QString& key) { setObject(key, QVariant()); }

void UserDefaults::registerDefaults(const QVariantMap& defaults) {
    std::lock_guard lock(mutex_);
    // Merges into earlier registrations; a key registered twice keeps the later value.
    for (auto it = defaults.begin(); it != defaults.end(); ++it) registered_.insert(it.key(), it.value());
}

void UserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    store_->sync();
}
