/*
 * Passes the D-Bus PrepareForSleep signal on to one stored handler: start() stores the handler and
 * subscribes, the slot forwards the signal's flag, and the destructor ends the subscription.
 */
#include "platform/linux/LogindSleepMonitor.h"

#include "platform/Log.h"

#include <QDBusError>

std::unique_ptr<SystemSleepMonitor> SystemSleepMonitor::createDefault() {
    return std::make_unique<LogindSleepMonitor>();
}

LogindSleepMonitor::LogindSleepMonitor(QDBusConnection bus, QString service)
    : bus_(std::move(bus)), service_(std::move(service)) {}

LogindSleepMonitor::~LogindSleepMonitor() {
    if (connected_) {
        bus_.disconnect(service_, QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                        QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    }
}

OptionalError LogindSleepMonitor::start(Handler handler) {
    // Stored before the connected_ check, so a second start() swaps the handler and keeps the
    // existing subscription.
    handler_ = std::move(handler);
    if (connected_) return std::nullopt;
    if (!bus_.isConnected()) {
        return Error{QStringLiteral("org.freedesktop.DBus.Error"), 1,
                     QStringLiteral("no D-Bus connection for the sleep notice: %1").arg(bus_.lastError().message())};
    }
    // A failed connect leaves connected_ false: a later start() tries again, and the destructor
    // has nothing to undo.
    connected_ = bus_.connect(service_, QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                              QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    if (!connected_) {
        return Error{QStringLiteral("org.freedesktop.DBus.Error"), 2,
                     QStringLiteral("cannot watch PrepareForSleep: %1").arg(bus_.lastError().message())};
    }
    return std::nullopt;
}

void LogindSleepMonitor::prepareForSleep(bool start) {
    // With an empty handler the signal is dropped.
    if (handler_) handler_(start);
}
