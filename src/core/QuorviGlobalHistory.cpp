// The connection history operations of QuorviGlobal.

#include "core/HistoryStore.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"

#include <cmath>
#include <limits>

namespace {

// Runs the block on the history queue, waiting for it; on the calling thread before the queue exists.
template <class Fn>
auto onRealmQueue(Fn&& fn) -> decltype(fn()) {
    // The shared pointer keeps the queue alive until the call ends, even if QuorviGlobal lets go
    // of it meanwhile.
    const std::shared_ptr<SerialQueue> queue = QuorviGlobal::getRealmQueue();
    // On the queue itself the block runs directly, because a sync from there would wait for
    // itself. This lets one history operation call another.
    if (!queue || queue->isCurrent()) return fn();
    if constexpr (std::is_void_v<decltype(fn())>) {
        queue->sync(fn);
    } else {
        // Void cannot be stored in a variable, hence the two branches. A result type must be
        // default constructible, as it is assigned from inside the queue. Capturing by reference
        // works because sync() waits.
        decltype(fn()) result{};
        queue->sync([&] { result = fn(); });
        return result;
    }
}

HistoryStore& store() { return HistoryStore::defaultStore(); }

// A quotient truncated toward zero to a 32-bit integer (clamped, so no value is undefined).
qint32 truncated32(double v) {
    // NaN compares false with both bounds and would otherwise reach the cast.
    if (std::isnan(v)) return 0;
    if (v >= double(std::numeric_limits<qint32>::max())) return std::numeric_limits<qint32>::max();
    if (v <= double(std::numeric_limits<qint32>::min())) return std::numeric_limits<qint32>::min();
    return qint32(v);
}

QString filled(const char* key, qint32 count) {
    // The placeholder is replaced as text, not by a format function, so a translation without %d
    // is returned unchanged.
    return QVLocalized(QString::fromLatin1(key)).replace(QLatin1String("%d"), QString::number(count));
}

}  // namespace

void QuorviGlobal::realm_insertOrUpdate(const HistoryDeviceList& record) {
    onRealmQueue([&] { store().insertOrUpdate(record); });
}

void QuorviGlobal::realm_deleteAll() {
    onRealmQueue([] { store().deleteAll(); });
}

void QuorviGlobal::realm_deleteByIp(const QString& ip) {
    // The template argument picks the kind of record; the _connectByIp functions differ from their
    // counterparts mainly in that type.
    onRealmQueue([&] { store().deleteByIp<HistoryDeviceList>(ip); });
}

QList<HistoryDeviceList> QuorviGlobal::realm_selectAll() {
    return onRealmQueue([] { return store().selectAll<HistoryDeviceList>(); });
}

std::optional<HistoryDeviceList> QuorviGlobal::realm_selectByIp(const QString& ip) {
    // An empty address is answered without waiting for the queue.
    if (ip.isEmpty()) return std::nullopt;
    return onRealmQueue([&] { return store().selectByIp<HistoryDeviceList>(ip); });
}

void QuorviGlobal::realm_insertOrUpdate_connectByIp(const ConnectByIpDeviceList& record) {
    onRealmQueue([&] { store().insertOrUpdate(record); });
}

// Runs the same deleteAll() on the store, with no record type to narrow it.
void QuorviGlobal::realm_deleteAll_connectByIp() { realm_deleteAll(); }

void QuorviGlobal::realm_deleteByIp_connectByIp(const QString& ip) {
    onRealmQueue([&] { store().deleteByIp<ConnectByIpDeviceList>(ip); });
}

QList<ConnectByIpDeviceList> QuorviGlobal::realm_selectAll_connectByIp() {
    return onRealmQueue([] { return store().selectAll<ConnectByIpDeviceList>(); });
}

std::optional<ConnectByIpDeviceList> QuorviGlobal::realm_selectByIp_connectByIp(const QString& ip) {
    return onRealmQueue([&] { return store().selectByIp<ConnectByIpDeviceList>(ip); });
}

// Takes a past moment in seconds since the epoch and names its age in the largest unit that
// reaches one. 400 days give one year, 45 days give one month and 7200 seconds give 2 hours.
QString QuorviGlobal::usageHistory(double timeInterval) {
    const double d = double(Clock::current().epochMs()) / 1000.0 - timeInterval;
    const qint32 years = truncated32(d / 3600 / 24 / 365);
    if (years >= 1) return filled(years == 1 ? "Timestamp_year" : "Timestamp_years", years);
    const qint32 days = truncated32(d / 3600 / 24);
    // A month counts as 30 days and a year as 365, so 364 days still read as 12 months.
    const qint32 months = days / 30;
    if (months >= 1) return filled(months == 1 ? "Timestamp_month" : "Timestamp_months", months);
    if (days >= 1) return filled(days == 1 ? "Timestamp_day" : "Timestamp_days", days);
    const qint32 hours = truncated32(d / 3600);
    if (hours >= 1) return filled("Timestamp_hours", hours);
    const qint32 minutes = truncated32(d / 60);
    if (minutes >= 1) return filled("Timestamp_minutes", minutes);
    // Ages under a minute end here, and so do moments in the future, whose negative counts fail
    // every test above.
    return filled("Timestamp_minute", 1);
}
