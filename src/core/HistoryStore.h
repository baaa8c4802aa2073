#pragma once

#include "core/HistoryDeviceList.h"
#include "platform/Error.h"

#include <QList>
#include <QString>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

class QSqlDatabase;

// The history database: an SQLite file with one table per record kind, keyed by address, its
// schema version in PRAGMA user_version. Every operation opens its own connection on the
// calling thread and closes it again, so it may be called from any thread; writes run in one
// transaction each, and SQLite serialises them. Names and addresses come from the network, so
// every value goes in through bound parameters, never into the SQL text.
class HistoryStore {
public:
    static constexpr int kSchemaVersion = 1;

    // <data folder>/history.sqlite
    static QString defaultFilePath();
    // The application's store, at the default path as it was on first use.
    static HistoryStore& defaultStore();

    explicit HistoryStore(QString filePath);
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    const QString& filePath() const { return filePath_; }

    // Brings the schema from version toVersion - 1 to toVersion, inside the migration's
    // transaction. The step to version 1 is built in; later versions add theirs here.
    using MigrationStep = std::function<OptionalError(QSqlDatabase& db)>;
    void setMigrationStep(int toVersion, MigrationStep step);

    // Opens the store, creating it at the given version when new; a store of a lower version is
    // migrated one step at a time, all in one transaction. A store of a higher version is left
    // as it is (an error says so). Operations before this call configure the store themselves.
    OptionalError migrationConfigWithNewVersion(int version);
    // The stored schema version; -1 when the file cannot be read.
    int storedSchemaVersion();

    template <class Record>
    bool insertOrUpdate(const Record& record);
    template <class Record>
    bool deleteByIp(const QString& ip);
    template <class Record>
    QList<Record> selectAll();
    template <class Record>
    std::optional<Record> selectByIp(const QString& ip);
    // Deletes every record of both kinds.
    bool deleteAll();

    // As on first use: not yet configured, for the current schema (a fresh start of the tests).
    void forgetConfiguration();

private:
    class Connection;
    void ensureConfigured();
    OptionalError migrate(Connection& c, int version);
    // One change in a transaction of its own: committed when write succeeds, else rolled back.
    bool writeInTransaction(const std::function<bool(QSqlDatabase&)>& write);

    QString filePath_;
    std::mutex mutex_;
    std::map<int, MigrationStep> steps_;
    int targetVersion_ = kSchemaVersion;
    bool configured_ = false;
};

extern template bool HistoryStore::insertOrUpdate(const HistoryDeviceList&);
extern template bool HistoryStore::insertOrUpdate(const ConnectByIpDeviceList&);
extern template bool HistoryStore::deleteByIp<HistoryDeviceList>(const QString&);
extern template bool HistoryStore::deleteByIp<ConnectByIpDeviceList>(const QString&);
extern template QList<HistoryDeviceList> HistoryStore::selectAll<HistoryDeviceList>();
extern template QList<ConnectByIpDeviceList> HistoryStore::selectAll<ConnectByIpDeviceList>();
extern template std::optional<HistoryDeviceList> HistoryStore::selectByIp<HistoryDeviceList>(const QString&);
extern template std::optional<ConnectByIpDeviceList> HistoryStore::selectByIp<ConnectByIpDeviceList>(const QString&);
