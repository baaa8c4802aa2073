#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <mutex>

class QSettings;

// The user's preferences: typed reads with the defaults of a missing value, a registration
// domain consulted when a key is missing, safe from any thread. Stored as an INI file.
// A missing, unreadable or wrongly typed value reads as the type's default (0, NO, nil).
class UserDefaults {
public:
    // A store kept in the given INI file.
    explicit UserDefaults(const QString& filePath);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The application's store (<config dir>/<bundle name>.conf), made on first use.
    static UserDefaults& standard();
    // Drops the application's store so the next standard() reopens it (tests move the folders).
    static void resetStandard();

    QString filePath() const { return path_; }

    // The stored value, else the registered default, else an invalid QVariant.
    QVariant objectForKey(const QString& key) const;
    // Text values (numbers read as their text); a null QString when missing or not text.
    QString stringForKey(const QString& key) const;
    qint64 integerForKey(const QString& key) const;
    bool boolForKey(const QString& key) const;
    double doubleForKey(const QString& key) const;

    void setObject(const QString& key, const QVariant& value);
    void setInteger(const QString& key, qint64 value) { setObject(key, QVariant::fromValue(value)); }
    void setString(const QString& key, const QString& value) { setObject(key, value); }
    void setBool(const QString& key, bool value) { setObject(key, value); }
    void setDouble(const QString& key, double value) { setObject(key, value); }
    void removeObject(const QString& key);

    // Values used for keys that are not stored; never written to the file.
    void registerDefaults(const QVariantMap& defaults);

    // Writes pending changes to the file.
    void synchronize();

private:
    QString path_;
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<QSettings> store_;
    QVariantMap registered_;
};
