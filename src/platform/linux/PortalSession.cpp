/*
 * Runs a desktop portal session over D-Bus, from creating it to closing it, and passes pointer and
 * keyboard events into it. Setup is a chain of asynchronous calls, each sent only once the one
 * before has succeeded, and a failure anywhere in the chain ends in a single error path that also
 * closes a half-made session. The public class is a thin handle on a shared implementation object
 * that holds the session path and state flags; callbacks keep only weak references to it, so
 * dropping the handle stops the chain. Input is sent only between a successful start and close,
 * and only when the session was opened for input.
 */
#include "platform/linux/PortalSession.h"

#include "platform/DesktopBackend.h"
#include "platform/Log.h"
#include "platform/ScreenCapture.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QObject>
#include <atomic>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

// The nested (ii) value may still be undecoded D-Bus data, which qdbus_cast unpacks. A missing
// "position" gives (0, 0), the same as a monitor at the origin.
QPoint PortalStream::position() const { return qdbus_cast<QPoint>(properties.value(QStringLiteral("position"))); }
// A missing "size" gives Qt's invalid size, -1 by -1, so check isValid before using it in
// arithmetic.
QSize PortalStream::size() const { return qdbus_cast<QSize>(properties.value(QStringLiteral("size"))); }
QString PortalStream::id() const { return properties.value(QStringLiteral("id")).toString(); }

// The order of the fields is the wire layout: node first, then properties. The reading operator
// below must keep the same order.
QDBusArgument& operator<<(QDBusArgument& argument, const PortalStream& stream) {
    argument.beginStructure();
    argument << stream.nodeId << stream.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalStream& stream) {
    argument.beginStructure();
    argument >> stream.nodeId >> stream.properties;
    argument.endStructure();
    return argument;
}

// Registers the element type as well as the list, since the list's D-Bus signature is built from
// that of its element. The once flag makes it cheap for each new session to call this.
void registerPortalTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<PortalStream>();
        qDBusRegisterMetaType<QList<PortalStream>>();
    });
}

namespace {

Error portalError(int code, const QString& message) { return Error{kScreenCaptureErrorDomain, code, message}; }

// Receives the Response of one request object.
class PortalRequest final : public QObject {
    Q_OBJECT
public:
    // Empty means a Response is ignored. It is cleared after the first Response, or when the
    // method call itself fails.
    std::function<void(uint, const QVariantMap&)> handler;

public Q_SLOTS:
    // The parameter types must match the SLOT string in request, as this connection is made by
    // name at run time. The handler is moved out before it runs, so a second Response finds
    // nothing to call. The object is deleted later because it is still inside its own slot here,
    // and the handler may have dropped the session that owns it.
    void Response(uint code, const QVariantMap& results) {
        auto h = std::move(handler);
        handler = nullptr;
        if (h) h(code, results);
        deleteLater();
    }
};

// Builds a call on the portal's main object without arguments. Callers add the session path and
// other leading arguments; for calls that go through request, the options map is appended there as
// the last one.
QDBusMessage portalCall(const char* interface, const char* method) {
    return QDBusMessage::createMethodCall(QString::fromLatin1(kDesktopPortalService), QString::fromLatin1(kDesktopPortalPath),
                                          QString::fromLatin1(interface), QString::fromLatin1(method));
}

// Shared by the sessions of the whole process: they may use one bus connection, and then only the
// token keeps their request paths apart.
std::atomic<quint64> g_tokenCounter{0};

}  // namespace

// Must be owned by a shared_ptr, because request calls shared_from_this.
struct PortalSession::Impl : std::enable_shared_from_this<PortalSession::Impl> {
    QDBusConnection bus;
    // Owns the pending watchers and request receivers. Deleted later: the session may end inside
    // one of their callbacks.
    QObject* context = new QObject;
    // Empty until CreateSession has answered; close and the error path use that to tell whether
    // there is a session to end.
    QString sessionHandle;
    bool started = false;
    // Never reset, so a session that was closed cannot count as started again.
    bool closed = false;
    // What was asked for, not what was granted; the granted devices are in the field below.
    bool withInput = false;
    quint32 devices = 0;

    explicit Impl(QDBusConnection b) : bus(std::move(b)) {}
    ~Impl() { context->deleteLater(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Counts up before use, so the first token is "quorvi1". Session tokens and request tokens
    // draw on the same counter.
    QString newToken() { return QStringLiteral("quorvi%1").arg(++g_tokenCounter); }

    // The path the portal gives the request with this token, known before the call so the
    // Response cannot come before we listen.
    QString requestPath(const QString& token) const {
        // The portal's rule for the path: the unique bus name without its colon and with dots
        // turned into underscores. For example, ":1.42" with token "quorvi2" gives
        // /org/freedesktop/portal/desktop/request/1_42/quorvi2.
        QString sender = bus.baseService();
        sender.remove(0, sender.startsWith(QLatin1Char(':')) ? 1 : 0);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    }

    // Calls a method that answers through a request object; done gets the response code and
    // results, or an error when the call itself failed.
    void request(QDBusMessage message, QVariantMap options, const QString& what,
                 std::function<void(const OptionalError&, uint, const QVariantMap&)> done) {
        // The token goes into the options so that the portal creates its request object at the
        // path computed below. Options are the last argument of these portal methods, hence the
        // append.
        const QString token = newToken();
        options.insert(QStringLiteral("handle_token"), token);
        QList<QVariant> args = message.arguments();
        args << options;
        message.setArguments(args);
        auto* req = new PortalRequest;
        req->setParent(context);
        const QString path = requestPath(token);
        std::weak_ptr<Impl> weak = shared_from_this();
        // Shared by the Response handler and the reply watcher, so done runs once, whichever of
        // them settles the request first.
        auto finished = std::make_shared<bool>(false);
        req->handler = [done, finished](uint code, const QVariantMap& results) {
            if (*finished) return;
            *finished = true;
            done(std::nullopt, code, results);
        };
        // Connecting must come before the call is sent, or a quick Response could be missed. On
        // failure done runs at once, before request returns, and the call is never sent.
        if (!bus.connect(QString(), path, QString::fromLatin1(kPortalRequestInterface), QStringLiteral("Response"), req,
                         SLOT(Response(uint, QVariantMap)))) {
            delete req;
            done(portalError(ScreenCaptureConnectionError, QStringLiteral("Cannot listen to the portal's answer to %1").arg(what)), 0, {});
            return;
        }
        // The limit of 300,000 ms, five minutes, covers only the reply to the method call. The
        // user's decision comes later as the Response signal, which has no time limit here.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, 5 * 60 * 1000), context);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [req, done, finished, what, watcher]() {
            watcher->deleteLater();
            // A successful reply only means that the request was accepted, so the Response is
            // still awaited. If the request is already settled, req may have been deleted, so this
            // return has to come before req is touched.
            if (!watcher->isError() || *finished) return;
            *finished = true;
            // Clearing the handler makes a late Response harmless until the deferred deletion
            // takes place.
            req->handler = nullptr;
            req->deleteLater();
            done(portalError(ScreenCaptureConnectionError,
                             QStringLiteral("The desktop portal refused %1: %2").arg(what, watcher->error().message())),
                 0, {});
        });
    }

    // Response codes: 0 granted, 1 cancelled by the user, 2 ended otherwise.
    static OptionalError responseError(uint code, const QString& what) {
        // Both refusals share one error code and differ only in the message: code 2 during Start
        // reads "The desktop portal ended Start (2)".
        if (code == 0) return std::nullopt;
        if (code == 1) return portalError(ScreenCapturePermissionDeniedError, QStringLiteral("The screen share was refused"));
        return portalError(ScreenCapturePermissionDeniedError, QStringLiteral("The desktop portal ended %1 (%2)").arg(what).arg(code));
    }

    QDBusObjectPath sessionPath() const { return QDBusObjectPath(sessionHandle); }

    // Sends one input event, with the session path and an empty options map placed before the
    // event's own values. Outside a started input session the event is dropped silently; a failed
    // call is only logged and the caller does not hear of it.
    void notify(const char* method, const QList<QVariant>& tail) {
        if (!started || closed || !withInput) return;
        QDBusMessage m = portalCall(kPortalRemoteDesktopInterface, method);
        m.setArguments(QList<QVariant>{QVariant::fromValue(sessionPath()), QVariantMap()} + tail);
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(m), context);
        const QString name = QString::fromLatin1(method);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, name] {
            watcher->deleteLater();
            if (watcher->isError()) QVLogWarnLimited("portal input: {} failed: {}", name, watcher->error().message());
        });
    }
};

PortalSession::PortalSession(QDBusConnection bus) : d(std::make_shared<Impl>(std::move(bus))) { registerPortalTypes(); }

// Dropping the implementation sends nothing to the portal, so the session has to be closed here.
PortalSession::~PortalSession() { close(); }

// Reads the interface's version property. Any error counts as absent, so completion gets false and
// 0 even when the portal itself did not answer.
void PortalSession::queryInterface(const char* interface, InterfaceCompletion completion) {
    QDBusMessage m = QDBusMessage::createMethodCall(QString::fromLatin1(kDesktopPortalService), QString::fromLatin1(kDesktopPortalPath),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    m.setArguments({QString::fromLatin1(interface), QStringLiteral("version")});
    auto* watcher = new QDBusPendingCallWatcher(d->bus.asyncCall(m), d->context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, d->context, [watcher, completion] {
        watcher->deleteLater();
        QDBusPendingReply<QDBusVariant> reply = *watcher;
        if (reply.isError()) {
            completion(false, 0);
            return;
        }
        completion(true, reply.value().variant().toUInt());
    });
}

// The order is cursor modes, CreateSession, SelectDevices (with input only), SelectSources, Start.
// The lambdas copy the options, so the caller's object need not outlive this call. They hold the
// session weakly, so a waiting dialog does not keep a dropped session alive; a step that finds it
// gone returns without calling completion.
void PortalSession::start(const Options& options, Completion completion) {
    std::weak_ptr<Impl> weak = d;
    Impl& s = *d;
    s.withInput = options.withInput;
    // CreateSession and Start must go to the same interface. SelectSources goes to ScreenCast in
    // both cases.
    const char* sessionInterface = options.withInput ? kPortalRemoteDesktopInterface : kPortalScreenCastInterface;
    // Setting closed here keeps the destructor from sending a second Close. Before CreateSession
    // has answered there is no handle, so only the completion runs.
    auto fail = [weak, completion](const OptionalError& error) {
        if (auto self = weak.lock()) {
            // A session already made is ended, so the portal does not keep it.
            if (!self->sessionHandle.isEmpty() && !self->closed) {
                QDBusMessage m = QDBusMessage::createMethodCall(QString::fromLatin1(kDesktopPortalService), self->sessionHandle,
                                                                QString::fromLatin1(kPortalSessionInterface), QStringLiteral("Close"));
                self->bus.asyncCall(m);
                self->closed = true;
            }
        }
        completion(error, {});
    };
    // The cursor mode the portal offers: embedded where it can, else as metadata.
    QDBusMessage modes = QDBusMessage::createMethodCall(QString::fromLatin1(kDesktopPortalService), QString::fromLatin1(kDesktopPortalPath),
                                                        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    // This read also serves as the test for ScreenCast: an error here ends the start before a
    // session is made.
    modes.setArguments({QString::fromLatin1(kPortalScreenCastInterface), QStringLiteral("AvailableCursorModes")});
    auto* watcher = new QDBusPendingCallWatcher(s.bus.asyncCall(modes), s.context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, s.context, [=] {
        watcher->deleteLater();
        QDBusPendingReply<QDBusVariant> available = *watcher;
        if (available.isError()) {
            fail(portalError(ScreenCaptureConnectionError,
                             QStringLiteral("No screen cast in the desktop portal: %1").arg(available.error().message())));
            return;
        }
        const quint32 offered = available.value().variant().toUInt();
        // Examples: with the cursor wanted, offered 7 gives embedded (2), 5 gives metadata (4) and
        // 1 stays hidden. With the cursor not wanted, 7 gives hidden (1), but 6 gives embedded,
        // since hidden is not on offer and a mode must still be chosen.
        quint32 cursorMode = PortalCursorHidden;
        if (options.showsCursor && (offered & PortalCursorEmbedded)) {
            cursorMode = PortalCursorEmbedded;
        } else if (options.showsCursor && (offered & PortalCursorMetadata)) {
            cursorMode = PortalCursorMetadata;
        } else if (!(offered & PortalCursorHidden)) {
            cursorMode = (offered & PortalCursorEmbedded) ? PortalCursorEmbedded : PortalCursorMetadata;
        }
        auto self = weak.lock();
        if (!self) return;
        QVariantMap createOptions{{QStringLiteral("session_handle_token"), self->newToken()}};
        self->request(portalCall(sessionInterface, "CreateSession"), createOptions, QStringLiteral("CreateSession"),
                      [=](const OptionalError& error, uint code, const QVariantMap& results) {
            auto self = weak.lock();
            if (!self) return;
            if (error) return fail(error);
            if (OptionalError e = Impl::responseError(code, QStringLiteral("CreateSession"))) return fail(e);
            const QVariant handle = results.value(QStringLiteral("session_handle"));
            // Accepts the handle as a D-Bus object path or as a plain string, whichever type the
            // variant holds.
            self->sessionHandle = handle.canConvert<QDBusObjectPath>() && !handle.value<QDBusObjectPath>().path().isEmpty()
                                      ? handle.value<QDBusObjectPath>().path()
                                      : handle.toString();
            if (self->sessionHandle.isEmpty()) {
                return fail(portalError(ScreenCaptureConnectionError, QStringLiteral("The desktop portal gave no session")));
            }
            // The screen: one monitor. Without input the screen cast carries the persistence;
            // with input RemoteDesktop's device selection does.
            QVariantMap sources{{QStringLiteral("types"), quint32(PortalSourceMonitor)},
                                {QStringLiteral("multiple"), false},
                                {QStringLiteral("cursor_mode"), cursorMode}};
            // The token is left out when empty, so a first cast makes no attempt to restore.
            if (!options.withInput) {
                sources.insert(QStringLiteral("persist_mode"), kPortalPersistUntilRevoked);
                if (!options.restoreToken.isEmpty()) sources.insert(QStringLiteral("restore_token"), options.restoreToken);
            }
            // The steps are defined in reverse order of running, because each lambda copies the
            // one it calls next.
            auto startSession = [=] {
                auto self = weak.lock();
                if (!self) return;
                QDBusMessage startCall = portalCall(sessionInterface, "Start");
                // Only the session and the parent window are set here; request appends the
                // options.
                startCall.setArguments({QVariant::fromValue(self->sessionPath()), QString()});
                self->request(startCall, {}, QStringLiteral("Start"),
                              [=](const OptionalError& error, uint code, const QVariantMap& results) {
                    auto self = weak.lock();
                    if (!self) return;
                    if (error) return fail(error);
                    if (OptionalError e = Impl::responseError(code, QStringLiteral("Start"))) return fail(e);
                    Started started;
                    const QVariant streams = results.value(QStringLiteral("streams"));
                    // A list nested in a variant map usually arrives as undecoded D-Bus data; the
                    // other branch takes a value that Qt has already converted.
                    if (streams.canConvert<QDBusArgument>()) {
                        started.streams = qdbus_cast<QList<PortalStream>>(streams.value<QDBusArgument>());
                    } else {
                        started.streams = streams.value<QList<PortalStream>>();
                    }
                    if (started.streams.isEmpty()) {
                        return fail(portalError(ScreenCaptureNoDisplayError, QStringLiteral("The desktop portal gave no screen")));
                    }
                    started.restoreToken = results.value(QStringLiteral("restore_token")).toString();
                    // A missing entry reads as 0, which leaves hasInput false.
                    started.devices = results.value(QStringLiteral("devices")).toUInt();
                    started.cursorMode = cursorMode;
                    started.restored = !options.restoreToken.isEmpty();
                    self->devices = started.devices;
                    // Set before completion runs, so the callback can already send input and see
                    // isStarted as true.
                    self->started = true;
                    completion(std::nullopt, started);
                });
            };
            auto selectSources = [=] {
                auto self = weak.lock();
                if (!self) return;
                QDBusMessage select = portalCall(kPortalScreenCastInterface, "SelectSources");
                select.setArguments({QVariant::fromValue(self->sessionPath())});
                self->request(select, sources, QStringLiteral("SelectSources"),
                              [=](const OptionalError& error, uint code, const QVariantMap&) {
                    if (error) return fail(error);
                    if (OptionalError e = Impl::responseError(code, QStringLiteral("SelectSources"))) return fail(e);
                    startSession();
                });
            };
            // Without input the device step is skipped. With input, the restore token and persist
            // mode travel with SelectDevices instead of SelectSources, and types is 1 | 2 = 3,
            // keyboard and pointer.
            if (!options.withInput) return selectSources();
            QVariantMap devices{{QStringLiteral("types"), quint32(PortalDeviceKeyboard | PortalDevicePointer)},
                                {QStringLiteral("persist_mode"), kPortalPersistUntilRevoked}};
            if (!options.restoreToken.isEmpty()) devices.insert(QStringLiteral("restore_token"), options.restoreToken);
            QDBusMessage select = portalCall(kPortalRemoteDesktopInterface, "SelectDevices");
            select.setArguments({QVariant::fromValue(self->sessionPath())});
            self->request(select, devices, QStringLiteral("SelectDevices"),
                          [=](const OptionalError& error, uint code, const QVariantMap&) {
                if (error) return fail(error);
                if (OptionalError e = Impl::responseError(code, QStringLiteral("SelectDevices"))) return fail(e);
                selectSources();
            });
        });
    });
}

// Call it after start has succeeded, since it needs the session path. The received descriptor is
// duplicated, because the reply object closes its own; the copy is numbered 3 or higher, clear of
// the standard streams, and is not inherited by programs the process launches. On failure the
// completion gets -1 and an error.
void PortalSession::openPipeWireRemote(FdCompletion completion) {
    QDBusMessage m = portalCall(kPortalScreenCastInterface, "OpenPipeWireRemote");
    m.setArguments({QVariant::fromValue(d->sessionPath()), QVariantMap()});
    auto* watcher = new QDBusPendingCallWatcher(d->bus.asyncCall(m), d->context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, d->context, [watcher, completion] {
        watcher->deleteLater();
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
        if (reply.isError() || !reply.value().isValid()) {
            completion(-1, portalError(ScreenCaptureConnectionError,
                                       QStringLiteral("No PipeWire connection from the desktop portal: %1").arg(reply.error().message())));
            return;
        }
        // The descriptor object closes its own copy.
        const int fd = fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
        if (fd < 0) {
            completion(-1, portalError(ScreenCaptureConnectionError, QStringLiteral("Cannot keep the PipeWire connection")));
            return;
        }
        completion(fd, std::nullopt);
    });
}

void PortalSession::close() {
    // Makes repeated calls harmless, such as an explicit close followed by the destructor.
    if (d->sessionHandle.isEmpty() || d->closed) return;
    // The flags change before the message goes out, so input stops at once, without waiting for
    // the portal's reply.
    d->closed = true;
    d->started = false;
    QDBusMessage m = QDBusMessage::createMethodCall(QString::fromLatin1(kDesktopPortalService), d->sessionHandle,
                                                    QString::fromLatin1(kPortalSessionInterface), QStringLiteral("Close"));
    d->bus.asyncCall(m);
}

bool PortalSession::isStarted() const { return d->started && !d->closed; }
bool PortalSession::withInput() const { return d->withInput; }

// Only the pointer bit is tested: devices 3 gives true, while a grant of the keyboard alone, 1,
// gives false.
bool PortalSession::hasInput() const { return isStarted() && d->withInput && (d->devices & PortalDevicePointer); }
QString PortalSession::handle() const { return d->sessionHandle; }

void PortalSession::notifyPointerMotionAbsolute(quint32 stream, double x, double y) {
    d->notify("NotifyPointerMotionAbsolute", {stream, x, y});
}
void PortalSession::notifyPointerButton(qint32 button, bool pressed) {
    // The cast matters: D-Bus arguments are typed, and the portal expects the state as unsigned,
    // while a plain int would be sent as signed.
    d->notify("NotifyPointerButton", {button, quint32(pressed ? 1 : 0)});
}
void PortalSession::notifyPointerAxis(double dx, double dy) {
    // Repeats the check in notify, which is bypassed because it sends an empty options map and
    // this call needs an entry in it. The reply is not watched here.
    if (!d->started || d->closed || !d->withInput) return;
    // One scroll gesture per call: "finish" ends it so kinetic scrolling does not carry on.
    QDBusMessage m = portalCall(kPortalRemoteDesktopInterface, "NotifyPointerAxis");
    m.setArguments({QVariant::fromValue(d->sessionPath()), QVariantMap{{QStringLiteral("finish"), true}}, dx, dy});
    d->bus.asyncCall(m);
}
// A full key stroke takes two calls, one with pressed true and one with false.
void PortalSession::notifyKeyboardKeysym(qint32 keysym, bool pressed) {
    d->notify("NotifyKeyboardKeysym", {keysym, quint32(pressed ? 1 : 0)});
}

#include "PortalSession.moc"
