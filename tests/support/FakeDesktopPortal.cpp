/*
 * Stands in for the desktop portal on the bus whose address it is given. The constructor opens a
 * connection, then registers the object tree and the service name; from then on calls arrive in
 * handleMessage, which records each one and answers it from the object's members (versions, cursor
 * modes, stream, response code), so these must hold their values before the client asks. Session
 * calls are answered through respond, in two parts: a request path at once, then a Response signal
 * on that path. Property reads and the PipeWire descriptor come back in the reply itself.
 */
#include "FakeDesktopPortal.h"

#include "platform/DesktopBackend.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <atomic>

#include <unistd.h>

namespace {

// Qt keeps bus connections by name and hands back the existing one for a name in use, so each
// portal takes a new number.
std::atomic<int> g_portals{0};

// Object paths become strings and a{sv} arguments become maps, the exact type Call::options()
// looks for. The signature is checked before the cast; an argument of another signature stays a
// QDBusArgument.
QVariant plain(const QVariant& v) {
    if (v.canConvert<QDBusObjectPath>() && v.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return v.value<QDBusObjectPath>().path();
    if (v.metaType() == QMetaType::fromType<QDBusArgument>()) {
        const QDBusArgument arg = v.value<QDBusArgument>();
        if (arg.currentSignature() == QLatin1String("a{sv}")) return qdbus_cast<QVariantMap>(arg);
    }
    return v;
}

}  // namespace

// The options sit at a different place in each method (first in CreateSession, after the session
// in SelectSources), so the first map counts; empty without one.
QVariantMap FakeDesktopPortal::Call::options() const {
    for (const QVariant& a : arguments)
        if (a.metaType() == QMetaType::fromType<QVariantMap>()) return a.toMap();
    return {};
}

FakeDesktopPortal::FakeDesktopPortal(const QString& busAddress) {
    registerPortalTypes();
    connectionName_ = QStringLiteral("fake-desktop-portal-%1").arg(++g_portals);
    connection_ = QDBusConnection::connectToBus(busAddress, connectionName_);
    // The name comes last: a client that sees the service finds the object already there. SubPath
    // also brings in calls on the session paths below it.
    serving_ = connection_.isConnected() &&
               connection_.registerVirtualObject(QString::fromLatin1(kDesktopPortalPath), this, QDBusConnection::SubPath) &&
               connection_.registerService(QString::fromLatin1(kDesktopPortalService));
}

FakeDesktopPortal::~FakeDesktopPortal() {
    connection_.unregisterObject(QString::fromLatin1(kDesktopPortalPath), QDBusConnection::UnregisterTree);
    // Released with a reply, so a client asking right after finds no portal (the disconnect
    // alone reaches the bus later).
    connection_.unregisterService(QString::fromLatin1(kDesktopPortalService));
    QDBusConnection::disconnectFromBus(connectionName_);
    // Only the pipe made here is closed, if one was ever needed; pipeWireFd is left open.
    for (int fd : pipe_)
        if (fd >= 0) ::close(fd);
}

// In order of arrival and by member alone: a Start on ScreenCast and one on RemoteDesktop both
// match.
QList<FakeDesktopPortal::Call> FakeDesktopPortal::callsTo(const QString& member) const {
    QList<Call> out;
    for (const Call& c : calls)
        if (c.member == member) out << c;
    return out;
}

QString FakeDesktopPortal::introspect(const QString&) const { return {}; }

// The path follows from the caller's bus name and token, so a client can listen on it before it
// calls: ":1.42" with token "t1" gives ".../request/1_42/t1". The reply is sent before the signal.
void FakeDesktopPortal::respond(const QDBusConnection& connection, const QDBusMessage& message, const QString& requestToken,
                                uint code, const QVariantMap& results) {
    QString sender = message.service();
    sender.remove(0, 1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, requestToken);
    connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
    QDBusMessage signal = QDBusMessage::createSignal(path, QString::fromLatin1(kPortalRequestInterface), QStringLiteral("Response"));
    signal << code << results;
    connection.send(signal);
}

bool FakeDesktopPortal::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    Call call{message.interface(), message.member(), message.path(), {}};
    for (const QVariant& a : message.arguments()) call.arguments << plain(a);
    // Recorded before any answer, so refused calls are listed too.
    calls << call;
    const QString member = message.member();
    const bool isRemote = message.interface() == QLatin1String(kPortalRemoteDesktopInterface);
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") && member == QLatin1String("Get")) {
        const QString interface = call.arguments.value(0).toString();
        const QString name = call.arguments.value(1).toString();
        QVariant value;
        if (interface == QLatin1String(kPortalScreenCastInterface)) {
            if (name == QLatin1String("version")) value = screenCastVersion;
            if (name == QLatin1String("AvailableCursorModes")) value = cursorModes;
            if (name == QLatin1String("AvailableSourceTypes")) value = quint32(PortalSourceMonitor);
        } else if (interface == QLatin1String(kPortalRemoteDesktopInterface) && remoteDesktop) {
            if (name == QLatin1String("version")) value = remoteDesktopVersion;
            if (name == QLatin1String("AvailableDeviceTypes")) value = quint32(PortalDeviceKeyboard | PortalDevicePointer);
        }
        // Still unset for an unknown property, and for RemoteDesktop's while remoteDesktop is
        // false.
        if (!value.isValid()) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"), QStringLiteral("No such interface")));
        } else {
            // Get returns a variant, so the value is wrapped; bare, the reply would have the
            // signature u.
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
        }
        return true;
    }
    if (isRemote && !remoteDesktop) {
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), QStringLiteral("No RemoteDesktop")));
        return true;
    }
    const QString token = call.options().value(QStringLiteral("handle_token")).toString();
    if (member == QLatin1String("CreateSession")) {
        QString sender = message.service();
        sender.remove(0, 1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        // The session handle travels as a string, not as an object path.
        const QString session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                                    .arg(sender, call.options().value(QStringLiteral("session_handle_token")).toString());
        ++sessions_;
        respond(connection, message, token, 0, {{QStringLiteral("session_handle"), session}});
    } else if (member == QLatin1String("SelectSources") || member == QLatin1String("SelectDevices")) {
        respond(connection, message, token, 0, {});
    } else if (member == QLatin1String("Start")) {
        QVariantMap results;
        // Any other code goes out with empty results, as when the user declines.
        if (startResponse == 0) {
            PortalStream stream;
            stream.nodeId = nodeId;
            stream.properties = {{QStringLiteral("position"), position},
                                 {QStringLiteral("size"), size},
                                 {QStringLiteral("source_type"), quint32(PortalSourceMonitor)}};
            results.insert(QStringLiteral("streams"), QVariant::fromValue(QList<PortalStream>{stream}));
            if (!restoreTokenToHand.isEmpty()) results.insert(QStringLiteral("restore_token"), restoreTokenToHand);
            if (isRemote) results.insert(QStringLiteral("devices"), quint32(PortalDeviceKeyboard | PortalDevicePointer));
        }
        respond(connection, message, token, startResponse, results);
    } else if (member == QLatin1String("OpenPipeWireRemote")) {
        int fd = pipeWireFd;
        if (fd < 0) {
            // The pipe is made once and shared by later calls. Its write end stays open, so a
            // reader sees no end of file while the portal lives. False leaves the error reply to
            // Qt.
            if (pipe_[0] < 0 && ::pipe(pipe_) != 0) return false;
            fd = pipe_[0];
        }
        // QDBusUnixFileDescriptor duplicates the descriptor, so fd stays with its owner.
        connection.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fd))));
    } else {
        // Close and the Notify calls answer nothing.
        connection.send(message.createReply());
    }
    return true;
}
