/*
 * Stores connection records in SQLite and brings the file's schema up to date before they are
 * used. Reads and writes first pass ensureConfigured, which migrates once per configuration, and
 * then open a short-lived Connection of their own. Writes go through writeInTransaction, which
 * commits or rolls back according to what the callback returns. The mutex guards only the settings
 * and the step table; it is released before database work, since migrate takes it again.
 */
#include "core/HistoryStore.h"

#include "platform/FreshStart.h"
#include "platform/Log.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <atomic>

namespace {

// Drives table creation, the migration to version 1, the test for a new file and deleteAll, so a
// further record kind has to be listed here too.
const char* const kTables[] = {HistoryDeviceList::kTable, ConnectByIpDeviceList::kTable};

// Table names cannot be bound as parameters, so they are put into the SQL text; they come from the
// kTable constants, not from data.
QString createTableSql(const char* table) {
    return QString("CREATE TABLE IF NOT EXISTS %1 ("
                   "deviceIp TEXT NOT NULL PRIMARY KEY, "
                   "deviceName TEXT, "
                   "timeInterval REAL NOT NULL DEFAULT 0)")
        .arg(table);
}

// Keeps a NULL name apart from a stored empty one: it comes back as a null QString.
QString textOrNull(const QVariant& v) { return v.isNull() ? QString() : v.toString(); }

// The record on the query's row (deviceIp, deviceName, timeInterval).
template <class Record>
Record recordAt(const QSqlQuery& q) {
    // Columns are read by position, so both SELECT statements must list them in exactly this
    // order, and the query must already stand on a row.
    Record r;
    r.deviceIp = q.value(0).toString();
    r.deviceName = textOrNull(q.value(1));
    r.timeInterval = q.value(2).toDouble();
    return r;
}

// The primary key is never null; a record without an address is kept under the empty text.
QString keyText(const QString& ip) { return ip.isNull() ? QString("") : ip; }

bool run(QSqlQuery& q, const char* what) {
    if (q.exec()) return true;
    QVLogError("history store: {} failed: {}", what, q.lastError().text());
    return false;
}

bool runSql(QSqlDatabase& db, const QString& sql, const char* what) {
    QSqlQuery q(db);
    // A statement naming a missing table or column already fails at prepare, so that error is
    // logged here and not left to run.
    if (!q.prepare(sql)) {
        QVLogError("history store: {} failed: {}", what, q.lastError().text());
        return false;
    }
    return run(q, what);
}

QSet<QString> columnsOf(QSqlDatabase& db, const char* table) {
    QSet<QString> columns;
    QSqlQuery q(db);
    // In the rows of table_info, column 1 holds the column's name. If the query fails the set
    // stays empty, which migrateToVersion1 then reports as a missing address column.
    if (q.exec(QString("PRAGMA table_info(%1)").arg(table)))
        while (q.next()) columns.insert(q.value(1).toString());
    return columns;
}

bool tableExists(QSqlDatabase& db, const char* table) {
    QSqlQuery q(db);
    q.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    q.addBindValue(QString(table));
    return q.exec() && q.next();
}

// Schema 0 to 1: both tables get every column of version 1; the by-address records of schema 0
// start with no stored time.
OptionalError migrateToVersion1(QSqlDatabase& db) {
    // Each table is judged by what it already has, so a store holding only one of the two gets the
    // other created and the first one extended.
    for (const char* table : kTables) {
        if (!tableExists(db, table)) {
            if (!runSql(db, createTableSql(table), "create table")) return Error{"HistoryStore", 1, "create table"};
            continue;
        }
        const QSet<QString> columns = columnsOf(db, table);
        if (!columns.contains("deviceIp"))
            return Error{"HistoryStore", 2, QString("table %1 has no address column").arg(table)};
        if (!columns.contains("deviceName") &&
            !runSql(db, QString("ALTER TABLE %1 ADD COLUMN deviceName TEXT").arg(table), "add name"))
            return Error{"HistoryStore", 3, "add name column"};
        // SQLite accepts a new NOT NULL column on an existing table only with a non-null default;
        // rows already there read as 0.
        if (!columns.contains("timeInterval") &&
            !runSql(db, QString("ALTER TABLE %1 ADD COLUMN timeInterval REAL NOT NULL DEFAULT 0").arg(table),
                    "add time"))
            return Error{"HistoryStore", 4, "add time column"};
    }
    // Runs for the by-address table even if it already had the column, so times stored there
    // before version 1 are discarded. The other table keeps its times.
    if (!runSql(db, QString("UPDATE %1 SET timeInterval = 0").arg(ConnectByIpDeviceList::kTable), "clear times"))
        return Error{"HistoryStore", 5, "clear times"};
    return std::nullopt;
}

}  // namespace

// One connection for one operation, on the calling thread; gone with the operation.
class HistoryStore::Connection {
public:
    // Qt keeps connections in a registry by name, and adding a name again replaces the earlier
    // one. The atomic counter gives each operation its own name, even when several threads work at
    // once.
    explicit Connection(const QString& path) : name_(QString("QuorviHistory-%1").arg(nextId_++)) {
        db_ = QSqlDatabase::addDatabase("QSQLITE", name_);
        db_.setDatabaseName(path);
        // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
        db_.setConnectOptions("QSQLITE_BUSY_TIMEOUT=5000");
        if (!Paths::ensureDir(QFileInfo(path).absolutePath())) {
            QVLogError("history store: cannot create the folder of {}", path);
            return;
        }
        if (!db_.open()) QVLogError("history store: cannot open {}: {}", path, db_.lastError().text());
    }
    ~Connection() {
        if (db_.isOpen()) db_.close();
        // The handle must be let go before removeDatabase, which otherwise warns that the
        // connection is still in use. For the same reason a query has to be gone before its
        // Connection; callers get this by declaring the query after it.
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase(name_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool isOpen() const { return db_.isOpen(); }
    QSqlDatabase& db() { return db_; }

    // IMMEDIATE takes the write lock at once, not at the first write. What migrate reads about the
    // version and tables therefore cannot be changed by another connection before it commits.
    bool begin() { return runSql(db_, "BEGIN IMMEDIATE", "begin"); }
    bool commit() { return runSql(db_, "COMMIT", "commit"); }
    void rollback() { runSql(db_, "ROLLBACK", "rollback"); }

private:
    static inline std::atomic<quint64> nextId_{1};
    QString name_;
    QSqlDatabase db_;
};

QString HistoryStore::defaultFilePath() { return QDir(Paths::dataDir()).filePath("history.sqlite"); }

HistoryStore& HistoryStore::defaultStore() {
    static HistoryStore* store = new HistoryStore(defaultFilePath());  // lives for the whole process
    return *store;
}

HistoryStore::HistoryStore(QString filePath) : filePath_(std::move(filePath)) {
    steps_[1] = migrateToVersion1;
}

void HistoryStore::setMigrationStep(int toVersion, MigrationStep step) {
    std::lock_guard lock(mutex_);
    steps_[toVersion] = std::move(step);
}

// Reads the number without configuring or migrating. A database in which no version was ever set
// reports 0, SQLite's default.
int HistoryStore::storedSchemaVersion() {
    Connection c(filePath_);
    if (!c.isOpen()) return -1;
    QSqlQuery q(c.db());
    if (!q.exec("PRAGMA user_version") || !q.next()) return -1;
    return q.value(0).toInt();
}

OptionalError HistoryStore::migrationConfigWithNewVersion(int version) {
    {
        // Marked as configured before the result is known, so later operations do not start a
        // migration of their own even if this one fails.
        std::lock_guard lock(mutex_);
        targetVersion_ = version;
        configured_ = true;
    }
    Connection c(filePath_);
    if (!c.isOpen()) return Error{"HistoryStore", 6, QString("cannot open %1").arg(filePath_)};
    return migrate(c, version);
}

// Compares, migrates and writes the version in one transaction; every early return after a
// successful begin rolls it back first.
OptionalError HistoryStore::migrate(Connection& c, int version) {
    if (!c.begin()) return Error{"HistoryStore", 7, "cannot start the migration"};
    QSqlQuery q(c.db());
    if (!q.exec("PRAGMA user_version") || !q.next()) {
        c.rollback();
        return Error{"HistoryStore", 8, "cannot read the schema version"};
    }
    const int stored = q.value(0).toInt();
    q.finish();
    if (stored == version) {
        // Nothing was written; this only gives the write lock back.
        c.rollback();
        return std::nullopt;
    }
    if (stored > version) {
        c.rollback();
        QVLogError("history store {} has schema {}, newer than {}; left as it is", filePath_, stored, version);
        return Error{"HistoryStore", 9, QString("schema %1 is newer than %2").arg(stored).arg(version)};
    }

    // Decided by the tables and not by the version, because an empty file and a schema 0 store
    // both report 0. One existing table is enough to take the migration path.
    bool fresh = true;
    for (const char* table : kTables) fresh = fresh && !tableExists(c.db(), table);
    OptionalError failure;
    if (fresh) {
        // A new file needs no migration: it starts at the current schema.
        for (const char* table : kTables)
            if (!runSql(c.db(), createTableSql(table), "create table")) failure = Error{"HistoryStore", 1, "create table"};
    } else {
        QVConsole("数据结构会自动迁移");
        std::map<int, MigrationStep> steps;
        {
            std::lock_guard lock(mutex_);
            // A copy, so the steps run without the mutex and a setMigrationStep call meanwhile
            // does not disturb the loop.
            steps = steps_;
        }
        // From stored 1 to version 3 this runs step 2, then step 3. A gap in the table or a
        // failing step ends the loop.
        for (int to = stored + 1; to <= version && !failure; ++to) {
            auto it = steps.find(to);
            if (it == steps.end() || !it->second) {
                failure = Error{"HistoryStore", 10, QString("no migration to schema %1").arg(to)};
                break;
            }
            failure = it->second(c.db());
        }
    }
    // The version is written inside the same transaction, so a failed step leaves the old store.
    if (!failure && !runSql(c.db(), QString("PRAGMA user_version = %1").arg(version), "set version"))
        failure = Error{"HistoryStore", 11, "cannot set the schema version"};
    if (failure) {
        // SQLite's schema changes are transactional too, so tables and columns added by earlier
        // steps disappear along with the data changes.
        c.rollback();
        QVLogError("history store {}: migration from {} to {} failed: {}", filePath_, stored, version, failure->message);
        return failure;
    }
    if (!c.commit()) return Error{"HistoryStore", 12, "cannot commit the migration"};
    return std::nullopt;
}

// Registered steps are kept; only the target version and the flag go back to their initial values.
void HistoryStore::forgetConfiguration() {
    std::lock_guard lock(mutex_);
    targetVersion_ = kSchemaVersion;
    configured_ = false;
}

namespace {
// The store lives for the process and makes its tables once: in a fresh (emptied) data folder
// its next use makes them again.
[[maybe_unused]] const bool kHistoryStoreFreshStart =
    FreshStart::registerReset([] { HistoryStore::defaultStore().forgetConfiguration(); });
}  // namespace

void HistoryStore::ensureConfigured() {
    int version = 0;
    {
        std::lock_guard lock(mutex_);
        if (configured_) return;
        // Set under the same lock as the test, so of several threads arriving together only one
        // migrates. The migration's error is not passed on; the caller's own statement then
        // decides its result.
        configured_ = true;
        version = targetVersion_;
    }
    Connection c(filePath_);
    if (c.isOpen()) migrate(c, version);
}

// False covers a store that cannot be opened, a lock not obtained in time, a failed write and a
// failed commit alike. The callback must use the connection it is given, as only that one is
// inside the transaction.
bool HistoryStore::writeInTransaction(const std::function<bool(QSqlDatabase&)>& write) {
    ensureConfigured();
    Connection c(filePath_);
    if (!c.isOpen() || !c.begin()) return false;
    if (!write(c.db())) {
        c.rollback();
        return false;
    }
    return c.commit();
}

template <class Record>
bool HistoryStore::insertOrUpdate(const Record& record) {
    return writeInTransaction([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        // The primary key makes this an update: an existing row with the same address is replaced
        // as a whole, so a null name overwrites a stored one. The values must be bound in the
        // order of the column list.
        q.prepare(QString("INSERT OR REPLACE INTO %1 (deviceIp, deviceName, timeInterval) VALUES (?, ?, ?)")
                      .arg(Record::kTable));
        q.addBindValue(keyText(record.deviceIp));
        q.addBindValue(record.deviceName);
        q.addBindValue(record.timeInterval);
        return run(q, "insert");
    });
}

template <class Record>
bool HistoryStore::deleteByIp(const QString& ip) {
    return writeInTransaction([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        // An address without a row is no failure: the statement succeeds with nothing deleted and
        // the result is true.
        q.prepare(QString("DELETE FROM %1 WHERE deviceIp = ?").arg(Record::kTable));
        q.addBindValue(keyText(ip));
        return run(q, "delete");
    });
}

bool HistoryStore::deleteAll() {
    return writeInTransaction([](QSqlDatabase& db) {
        for (const char* table : kTables) {
            // Both tables share one transaction, so if the second delete fails the first table's
            // rows are restored.
            if (!runSql(db, QString("DELETE FROM %1").arg(table), "delete all")) return false;
        }
        return true;
    });
}

template <class Record>
QList<Record> HistoryStore::selectAll() {
    ensureConfigured();
    QList<Record> rows;
    Connection c(filePath_);
    if (!c.isOpen()) return rows;
    QSqlQuery q(c.db());
    // Without ORDER BY the order of the rows is not defined, so a caller that needs the latest
    // first has to sort by timeInterval. An empty list can mean no records or a failed read.
    q.prepare(QString("SELECT deviceIp, deviceName, timeInterval FROM %1").arg(Record::kTable));
    if (!run(q, "select")) return rows;
    while (q.next()) rows.append(recordAt<Record>(q));
    return rows;
}

template <class Record>
std::optional<Record> HistoryStore::selectByIp(const QString& ip) {
    ensureConfigured();
    Connection c(filePath_);
    if (!c.isOpen()) return std::nullopt;
    QSqlQuery q(c.db());
    q.prepare(QString("SELECT deviceIp, deviceName, timeInterval FROM %1 WHERE deviceIp = ?").arg(Record::kTable));
    q.addBindValue(keyText(ip));
    // A failed read and an unknown address both give nullopt. One next() is enough, since the
    // primary key allows at most one row.
    if (!run(q, "select") || !q.next()) return std::nullopt;
    return recordAt<Record>(q);
}

// The template bodies are in this file, so other files can link only against the kinds
// instantiated here. A new record kind needs its four lines here and the matching extern
// declarations in the header.
template bool HistoryStore::insertOrUpdate(const HistoryDeviceList&);
template bool HistoryStore::insertOrUpdate(const ConnectByIpDeviceList&);
template bool HistoryStore::deleteByIp<HistoryDeviceList>(const QString&);
template bool HistoryStore::deleteByIp<ConnectByIpDeviceList>(const QString&);
template QList<HistoryDeviceList> HistoryStore::selectAll<HistoryDeviceList>();
template QList<ConnectByIpDeviceList> HistoryStore::selectAll<ConnectByIpDeviceList>();
template std::optional<HistoryDeviceList> HistoryStore::selectByIp<HistoryDeviceList>(const QString&);
template std::optional<ConnectByIpDeviceList> HistoryStore::selectByIp<ConnectByIpDeviceList>(const QString&);
