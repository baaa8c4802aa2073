/*
 * Checks the device history kept in an SQLite file, first through HistoryStore itself and then
 * through QuorviGlobal's realm_ functions. Each store test has its own file in a temporary folder,
 * so it can close a store and open the file again, or prepare the file with raw SQL beforehand.
 * The QuorviGlobal tests share one store and therefore clear it before and after each test. They
 * follow the operations from the calling thread, through the history queue, and back to the
 * calling thread once the queue has ended.
 */
#include "core/HistoryStore.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "platform/SerialQueue.h"
#include "platform/fake/FakeClock.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <future>
#include <memory>
#include <optional>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Works for both record kinds because they share these three field names. The two constants below
// fix the kind, so that a test shows at the call which list it writes to.
template <class Record>
Record row(const QString& ip, const QString& name, double t) {
    Record r;
    r.deviceIp = ip;
    r.deviceName = name;
    r.timeInterval = t;
    return r;
}
constexpr auto historyRow = &row<HistoryDeviceList>;
constexpr auto byIpRow = &row<ConnectByIpDeviceList>;

// Runs SQL on a file directly, as an older build of the application would have left it.
void rawSql(const QString& path, const QStringList& statements) {
    {
        // The connection has a name of its own, so it replaces neither Qt's default connection nor
        // one the store has open.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "raw");
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        for (const QString& s : statements) ASSERT_TRUE(q.exec(s)) << s.toStdString();
    }
    // The database and query objects must be gone before this call, or Qt warns that the
    // connection is still in use. The inner block sees to that.
    QSqlDatabase::removeDatabase("raw");
}

// The file does not exist until a store or rawSql() creates it. Stores are locals of the test
// body, so they are destroyed before the fixture removes the folder.
class HistoryStoreTest : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    QString path() const { return tmp.path() + "/history.sqlite"; }
};

TEST_F(HistoryStoreTest, NewStoreStartsAtVersionOne) {
    HistoryStore store(path());
    // The result is an optional error, so no value means success. This holds for each migration
    // check below.
    EXPECT_FALSE(store.migrationConfigWithNewVersion(1).has_value());
    EXPECT_EQ(store.storedSchemaVersion(), 1);
    EXPECT_TRUE(store.selectAll<HistoryDeviceList>().isEmpty());
    EXPECT_TRUE(store.selectAll<ConnectByIpDeviceList>().isEmpty());
}

TEST_F(HistoryStoreTest, OneRowPerAddressWithTheLaterNameAndTime) {
    HistoryStore store(path());
    ASSERT_TRUE(store.insertOrUpdate(historyRow("10.0.0.5", "Room A", 100)));
    ASSERT_TRUE(store.insertOrUpdate(historyRow("10.0.0.6", "Room B", 200)));
    ASSERT_TRUE(store.insertOrUpdate(historyRow("10.0.0.5", "Room A2", 300.5)));
    const QList<HistoryDeviceList> rows = store.selectAll<HistoryDeviceList>();
    ASSERT_EQ(rows.size(), 2);
    const auto a = store.selectByIp<HistoryDeviceList>("10.0.0.5");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->deviceName, QString("Room A2"));
    EXPECT_DOUBLE_EQ(a->timeInterval, 300.5);
    // The two kinds are separate lists.
    EXPECT_FALSE(store.selectByIp<ConnectByIpDeviceList>("10.0.0.5").has_value());
}

TEST_F(HistoryStoreTest, HostileNamesAndAddressesAreStoredVerbatim) {
    HistoryStore store(path());
    const QStringList hostile = {
        "Robert'); DROP TABLE HistoryDeviceList;--",
        "\"quoted\" 'single' `back`",
        "x' OR '1'='1",
        "%_*?\\",
        QString::fromUtf8("会议室 \xF0\x9F\x93\xBA"),
        "line\nbreak\r\n\ttab",
        "",
    };
    for (int i = 0; i < hostile.size(); ++i) {
        const QString ip = i == 0 ? QString("1.1.1.1' OR '1'='1") : QString("10.0.0.%1").arg(i);
        ASSERT_TRUE(store.insertOrUpdate(historyRow(ip, hostile[i], i)));
        ASSERT_TRUE(store.insertOrUpdate(byIpRow(ip, hostile[i], i)));
    }
    EXPECT_EQ(store.selectAll<HistoryDeviceList>().size(), hostile.size());
    for (int i = 0; i < hostile.size(); ++i) {
        const QString ip = i == 0 ? QString("1.1.1.1' OR '1'='1") : QString("10.0.0.%1").arg(i);
        const auto row = store.selectByIp<HistoryDeviceList>(ip);
        ASSERT_TRUE(row.has_value()) << i;
        // QString treats null and empty as equal, so the last name may come back as either.
        EXPECT_EQ(row->deviceName, hostile[i]);
        EXPECT_EQ(row->deviceIp, ip);
        EXPECT_EQ(store.selectByIp<ConnectByIpDeviceList>(ip)->deviceName, hostile[i]);
    }
    // A hostile address matches nothing else and deletes only its own row.
    EXPECT_FALSE(store.selectByIp<HistoryDeviceList>("x' OR '1'='1").has_value());
    ASSERT_TRUE(store.deleteByIp<HistoryDeviceList>("1.1.1.1' OR '1'='1"));
    EXPECT_EQ(store.selectAll<HistoryDeviceList>().size(), hostile.size() - 1);
}

TEST_F(HistoryStoreTest, DeletesByAddressAndAll) {
    HistoryStore store(path());
    store.insertOrUpdate(historyRow("10.0.0.1", "a", 1));
    store.insertOrUpdate(historyRow("10.0.0.2", "b", 2));
    store.insertOrUpdate(byIpRow("10.0.0.1", "a", 1));
    // The result tells that the statement ran, not that a row was removed.
    EXPECT_TRUE(store.deleteByIp<HistoryDeviceList>("10.0.0.9"));  // no row: nothing happens
    EXPECT_EQ(store.selectAll<HistoryDeviceList>().size(), 2);
    EXPECT_TRUE(store.deleteByIp<HistoryDeviceList>("10.0.0.1"));
    EXPECT_FALSE(store.selectByIp<HistoryDeviceList>("10.0.0.1").has_value());
    // The same address stays in the other list, because deleteByIp works on one kind only.
    // deleteAll() below clears both.
    EXPECT_TRUE(store.selectByIp<ConnectByIpDeviceList>("10.0.0.1").has_value());
    EXPECT_TRUE(store.deleteAll());
    EXPECT_TRUE(store.selectAll<HistoryDeviceList>().isEmpty());
    EXPECT_TRUE(store.selectAll<ConnectByIpDeviceList>().isEmpty());
}

TEST_F(HistoryStoreTest, RowsSurviveARestart) {
    {
        // The inner block destroys this store before the next one opens the file, so the row can
        // only come from disk.
        HistoryStore store(path());
        store.migrationConfigWithNewVersion(1);
        store.insertOrUpdate(historyRow("10.0.0.7", "Kept", 42));
    }
    HistoryStore again(path());
    EXPECT_FALSE(again.migrationConfigWithNewVersion(1).has_value());
    ASSERT_TRUE(again.selectByIp<HistoryDeviceList>("10.0.0.7").has_value());
    EXPECT_EQ(again.selectByIp<HistoryDeviceList>("10.0.0.7")->deviceName, QString("Kept"));
}

TEST_F(HistoryStoreTest, MigratesASchemaZeroStore) {
    // Schema 0: the by-address list had no time yet; the history rows had theirs.
    rawSql(path(), {"CREATE TABLE HistoryDeviceList (deviceIp TEXT PRIMARY KEY, deviceName TEXT, timeInterval REAL)",
                    "CREATE TABLE ConnectByIpDeviceList (deviceIp TEXT PRIMARY KEY, deviceName TEXT)",
                    "INSERT INTO HistoryDeviceList VALUES ('10.0.0.1', 'Old room', 1234.5)",
                    "INSERT INTO ConnectByIpDeviceList VALUES ('10.0.0.2', 'Typed')"});
    HistoryStore store(path());
    // A file made by plain SQL has SQLite's default user_version of 0. The step to version 1 has
    // to add the missing time column to the by-address table and keep its rows.
    EXPECT_FALSE(store.migrationConfigWithNewVersion(1).has_value());
    EXPECT_EQ(store.storedSchemaVersion(), 1);
    const auto history = store.selectByIp<HistoryDeviceList>("10.0.0.1");
    ASSERT_TRUE(history.has_value());
    EXPECT_DOUBLE_EQ(history->timeInterval, 1234.5);
    const auto typed = store.selectByIp<ConnectByIpDeviceList>("10.0.0.2");
    ASSERT_TRUE(typed.has_value());
    EXPECT_EQ(typed->deviceName, QString("Typed"));
    // There was no time to carry over, so the new column reads as 0, while the history row keeps
    // its 1234.5.
    EXPECT_EQ(typed->timeInterval, 0);
    // The migrated store takes new rows like a new one.
    EXPECT_TRUE(store.insertOrUpdate(byIpRow("10.0.0.2", "Typed", 99)));
    EXPECT_DOUBLE_EQ(store.selectByIp<ConnectByIpDeviceList>("10.0.0.2")->timeInterval, 99);
}

TEST_F(HistoryStoreTest, SchemaZeroTimesAreClearedOnce) {
    rawSql(path(), {"CREATE TABLE ConnectByIpDeviceList (deviceIp TEXT PRIMARY KEY, deviceName TEXT, timeInterval REAL)",
                    "INSERT INTO ConnectByIpDeviceList VALUES ('10.0.0.3', 'n', 77)"});
    HistoryStore store(path());
    // This file has no history table at all, and the migration still has to succeed.
    ASSERT_FALSE(store.migrationConfigWithNewVersion(1).has_value());
    // The column already exists here with 77 in it, and the step to version 1 resets it to 0 all
    // the same.
    EXPECT_EQ(store.selectByIp<ConnectByIpDeviceList>("10.0.0.3")->timeInterval, 0);
    store.insertOrUpdate(byIpRow("10.0.0.3", "n", 88));
    // At version 1 nothing migrates again.
    HistoryStore again(path());
    ASSERT_FALSE(again.migrationConfigWithNewVersion(1).has_value());
    // A second run of the step would have turned 88 into 0 again. The stored version 1 is what
    // prevents it.
    EXPECT_DOUBLE_EQ(again.selectByIp<ConnectByIpDeviceList>("10.0.0.3")->timeInterval, 88);
}

TEST_F(HistoryStoreTest, LaterVersionsMigrateThroughTheirHook) {
    {
        // No migration is asked for here, so the store has to create its tables on its own before
        // the row can go in.
        HistoryStore v1(path());
        v1.insertOrUpdate(historyRow("10.0.0.1", "a", 5));
    }
    HistoryStore store(path());
    int calls = 0;
    // The step has to be registered before the migration to its version is started. It works on
    // the connection it is handed and reports success by returning no error.
    store.setMigrationStep(2, [&](QSqlDatabase& db) -> OptionalError {
        ++calls;
        QSqlQuery q(db);
        if (!q.exec("UPDATE HistoryDeviceList SET deviceName = deviceName || '-v2'")) return Error{"test", 1, "update"};
        return std::nullopt;
    });
    EXPECT_FALSE(store.migrationConfigWithNewVersion(2).has_value());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(store.storedSchemaVersion(), 2);
    // A single run turns "a" into "a-v2". A second one would have made "a-v2-v2".
    EXPECT_EQ(store.selectByIp<HistoryDeviceList>("10.0.0.1")->deviceName, QString("a-v2"));
}

TEST_F(HistoryStoreTest, AFailedStepLeavesTheOldStoreUntouched) {
    {
        HistoryStore v1(path());
        v1.insertOrUpdate(historyRow("10.0.0.1", "a", 5));
    }
    HistoryStore store(path());
    store.setMigrationStep(2, [](QSqlDatabase& db) -> OptionalError {
        QSqlQuery q(db);
        // The step does real damage before it reports its error, so the checks below pass only if
        // the deletion is undone together with the version change.
        q.exec("DELETE FROM HistoryDeviceList");
        return Error{"test", 1, "step failed"};
    });
    EXPECT_TRUE(store.migrationConfigWithNewVersion(2).has_value());
    EXPECT_EQ(store.storedSchemaVersion(), 1);
    EXPECT_TRUE(store.selectByIp<HistoryDeviceList>("10.0.0.1").has_value());
    // No step registered for a version: refused the same way.
    EXPECT_TRUE(store.migrationConfigWithNewVersion(3).has_value());
    EXPECT_EQ(store.storedSchemaVersion(), 1);
}

TEST_F(HistoryStoreTest, ANewerStoreIsLeftAsItIs) {
    {
        HistoryStore v1(path());
        v1.insertOrUpdate(historyRow("10.0.0.1", "a", 5));
    }
    // This runs after the inner block has closed the store. It raises only the version number and
    // leaves the tables in their version 1 form.
    rawSql(path(), {"PRAGMA user_version = 5"});
    HistoryStore store(path());
    // A store newer than the requested version is refused with an error, not brought down to it.
    // Version 5 and the row stay, and reading still works.
    EXPECT_TRUE(store.migrationConfigWithNewVersion(1).has_value());
    EXPECT_EQ(store.storedSchemaVersion(), 5);
    EXPECT_TRUE(store.selectByIp<HistoryDeviceList>("10.0.0.1").has_value());
}

TEST_F(HistoryStoreTest, AFileThatIsNoDatabaseFailsWithoutHarm) {
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // These bytes lack the header of an SQLite file. SQLite notices that only on the first
        // access, not when the file is opened, so each operation has to report the failure in its
        // own way: an error, false, an empty list or no record.
        f.write(QByteArray(4096, 'z'));
    }
    HistoryStore store(path());
    EXPECT_TRUE(store.migrationConfigWithNewVersion(1).has_value());
    EXPECT_FALSE(store.insertOrUpdate(historyRow("10.0.0.1", "a", 1)));
    EXPECT_TRUE(store.selectAll<HistoryDeviceList>().isEmpty());
    EXPECT_FALSE(store.selectByIp<HistoryDeviceList>("10.0.0.1").has_value());
}

TEST_F(HistoryStoreTest, WritersOnSeveralThreadsAllLand) {
    HistoryStore store(path());
    // The tables and the version are settled before the threads start, so they compete only for
    // writing rows.
    store.migrationConfigWithNewVersion(1);
    // Qt ties a QSqlDatabase connection to the thread that made it, so one store used by four
    // threads has to deal with that as well as with SQLite's locking.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, t] {
            // The address holds the thread and the loop number, for example 10.3.0.9. All 40
            // differ, so a lost write shows as a lower count and cannot hide behind an overwritten
            // row.
            for (int i = 0; i < 10; ++i) store.insertOrUpdate(historyRow(QString("10.%1.0.%2").arg(t).arg(i), "n", i));
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(store.selectAll<HistoryDeviceList>().size(), 40);
}

// --- through QuorviGlobal ---------------------------------------------------------------------

class QuorviGlobalHistoryTest : public ::testing::Test {
protected:
    // The store is shared by the whole process, so rows from an earlier test would spoil the
    // counts. English is set because the usage texts are compared with a literal English string.
    void SetUp() override {
        QuorviGlobal::realm_deleteAll();
        LanguageManager::sharedManager().setLanguage("en");
    }
    void TearDown() override {
        QuorviGlobal::realm_deleteAll();
    }
};

TEST_F(QuorviGlobalHistoryTest, OperationsOnTheHistoryQueueAndBeforeIt) {
    // Before start-up has made the queue, on the calling thread.
    QuorviGlobal::realm_insertOrUpdate(historyRow("10.1.1.1", "Before", 1));
    QuorviGlobal::createRealmQueue();
    // From the main thread: waits for the queue.
    QuorviGlobal::realm_insertOrUpdate(historyRow("10.1.1.2", "Main", 2));
    // The disconnect path hands its record to the queue itself.
    bool written = false;
    // This block already runs on the queue's thread. Waiting for the queue from there would never
    // end, so the operation has to notice where it is and write directly.
    QuorviGlobal::getRealmQueue()->async([&] {
        QuorviGlobal::realm_insertOrUpdate(historyRow("10.1.1.1", "Later", 3));
        written = true;
    });
    // The queue runs its blocks in order, so this empty block returns only after the one above.
    // That makes it possible to read written here, and keeps the captured locals alive long
    // enough.
    QuorviGlobal::getRealmQueue()->sync([] {});
    ASSERT_TRUE(written);

    const QList<HistoryDeviceList> rows = QuorviGlobal::realm_selectAll();
    // Three writes went to two addresses. That "Later" replaced "Before" shows that the write made
    // before the queue existed went to the same store.
    EXPECT_EQ(rows.size(), 2);
    EXPECT_EQ(QuorviGlobal::realm_selectByIp("10.1.1.1")->deviceName, QString("Later"));
    // An empty or null address finds no record.
    EXPECT_FALSE(QuorviGlobal::realm_selectByIp("").has_value());
    EXPECT_FALSE(QuorviGlobal::realm_selectByIp(QString()).has_value());

    QuorviGlobal::realm_insertOrUpdate_connectByIp(byIpRow("10.1.1.9", "Typed", 4));
    EXPECT_EQ(QuorviGlobal::realm_selectAll_connectByIp().size(), 1);
    EXPECT_EQ(QuorviGlobal::realm_selectByIp_connectByIp("10.1.1.9")->deviceName, QString("Typed"));
    QuorviGlobal::realm_deleteByIp_connectByIp("10.1.1.9");
    EXPECT_FALSE(QuorviGlobal::realm_selectByIp_connectByIp("10.1.1.9").has_value());

    QuorviGlobal::realm_deleteByIp("10.1.1.2");
    EXPECT_EQ(QuorviGlobal::realm_selectAll().size(), 1);
    // The by-address row was deleted above. It is put back so that both lists hold something when
    // the next call clears them.
    QuorviGlobal::realm_insertOrUpdate_connectByIp(byIpRow("10.1.1.9", "Typed", 4));
    QuorviGlobal::realm_deleteAll_connectByIp();  // both kinds go
    EXPECT_TRUE(QuorviGlobal::realm_selectAll().isEmpty());
    EXPECT_TRUE(QuorviGlobal::realm_selectAll_connectByIp().isEmpty());
}

// At the application's end the history queue writes what is queued and its thread ends, even
// while a block under way holds the queue as the history operations do.
TEST_F(QuorviGlobalHistoryTest, TheHistoryQueueEndsAfterWritingWhatIsQueued) {
    QuorviGlobal::createRealmQueue();
    // A weak pointer does not keep the queue alive, so expired() can later tell whether its last
    // owner has let go.
    const std::weak_ptr<SerialQueue> queue = QuorviGlobal::getRealmQueue();
    std::promise<void> gate;
    // A shared future can be copied into the block, which then waits without a reference to this
    // test's locals.
    const std::shared_future<void> open = gate.get_future().share();
    queue.lock()->async([open] {
        // With this copy the block can be the last owner of the queue, so its release may fall on
        // the queue's own thread, which cannot join itself.
        const std::shared_ptr<SerialQueue> held = QuorviGlobal::getRealmQueue();
        open.wait();
    });
    // This waits behind the blocked block, so it runs only after the end has begun. By then
    // getRealmQueue() gives null, and the record still has to be written.
    queue.lock()->async([] { QuorviGlobal::realm_insertOrUpdate(historyRow("10.1.1.1", "Last", 1)); });
    // The block under way goes on once the end has begun.
    std::thread opener([&] {
        while (QuorviGlobal::getRealmQueue()) std::this_thread::yield();
        // The gate has to be opened by another thread, because the main thread is inside
        // endRealmQueue() while the first block is still waiting. A null queue is the sign that
        // the end has begun.
        gate.set_value();
    });
    QuorviGlobal::endRealmQueue();
    opener.join();
    EXPECT_TRUE(queue.expired()) << "the queue's thread outlived its end";
    const std::optional<HistoryDeviceList> last = QuorviGlobal::realm_selectByIp("10.1.1.1");
    ASSERT_TRUE(last.has_value()) << "the queued record was not written";
    EXPECT_EQ(last->deviceName, QString("Last"));
    // Later operations run on the calling thread.
    QuorviGlobal::realm_insertOrUpdate(historyRow("10.1.1.2", "After", 2));
    // SetUp cleared the store, so the two rows are "Last" and "After".
    EXPECT_EQ(QuorviGlobal::realm_selectAll().size(), 2);
}

TEST_F(QuorviGlobalHistoryTest, UsageHistoryTexts) {
    FakeClock clock;
    clock.install();
    // The clock counts milliseconds and the history times are in seconds. With the fake clock
    // installed, the age computed by usageHistory() is exactly the one in the table.
    const double now = double(clock.epochMs()) / 1000.0;
    const double day = 86400;
    // ago is the age in seconds, and count is the number of whole units. A month counts as 30 days
    // and a year as 365, so 364 days give 364 / 30 = 12 months and 400 days give 1 year. Below 60
    // seconds the text is one minute, while 60 to 119 seconds use the "minutes" key with a count
    // of 1. A huge age stops at the largest int.
    const struct {
        double ago;
        const char* key;
        int count;
    } cases[] = {
        {0, "Timestamp_minute", 1},
        {59, "Timestamp_minute", 1},
        {60, "Timestamp_minutes", 1},
        {119, "Timestamp_minutes", 1},
        {3599, "Timestamp_minutes", 59},
        {3600, "Timestamp_hours", 1},
        {day - 1, "Timestamp_hours", 23},
        {day, "Timestamp_day", 1},
        {2 * day, "Timestamp_days", 2},
        {29 * day, "Timestamp_days", 29},
        {30 * day, "Timestamp_month", 1},
        {60 * day, "Timestamp_months", 2},
        {364 * day, "Timestamp_months", 12},
        {365 * day, "Timestamp_year", 1},
        {400 * day, "Timestamp_year", 1},
        {730 * day, "Timestamp_years", 2},
        {-3600, "Timestamp_minute", 1},  // in the future
        {1e300, "Timestamp_years", 2147483647},  // no overflow
    };
    for (const auto& c : cases) {
        const QString expected = QVLocalized(c.key).replace("%d", QString::number(c.count));
        EXPECT_EQ(QuorviGlobal::usageHistory(now - c.ago), expected) << c.ago;
    }
    // The loop takes its expected texts from the same table as the code. This literal also checks
    // the wording itself.
    EXPECT_EQ(QuorviGlobal::usageHistory(now - 3 * day), QString("3 days ago"));
}

}  // namespace
