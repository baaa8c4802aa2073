/*
 * Checks that a notification server is present on the bus, then queues one Notify call to it.
 * Without a connection or a server, notify() returns false and sends nothing.
 */
#include "platform/linux/FreedesktopNotifier.h"

#include "platform/Log.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

std::unique_ptr<DesktopNotifier> DesktopNotifier::createDefault() { return std::make_unique<FreedesktopNotifier>(); }

FreedesktopNotifier::FreedesktopNotifier(QDBusConnection bus, QString service)
    : bus_(std::move(bus)), service_(std::move(service)) {}

bool FreedesktopNotifier::notify(const QString& application, const QString& title, const QString& body) {
    if (!bus_.isConnected()) return false;
    // Only a running server: a bus that would start one on demand may have none to start.
    QDBusConnectionInterface* names = bus_.interface();
    if (!names || !names->isServiceRegistered(service_).value()) {
        QVLogInfo("no notification server: \"{}\" not shown", title);
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service_, QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kInterface), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(kDesktopEntry));
    // Order and integer types must match Notify's D-Bus signature: 0 replaces no earlier
    // notification, the empty list offers no actions, and -1 leaves the display time to the
    // server.
    call << application << quint32(0) << QString::fromLatin1(kDesktopEntry) << title << body << QStringList()
         << hints << qint32(-1);
    // True means the message was queued, not that it was shown.
    return bus_.send(call);
}
