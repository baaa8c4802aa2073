#pragma once

#include "platform/Error.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QList>
#include <QMetaType>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

// One session of the desktop portal: the ScreenCast interface alone, or RemoteDesktop with a
// screen cast on the same session so one consent covers both. Every call is asynchronous (the
// portal's dialog waits for the user); completions run on the thread that owns the connection's
// callbacks, the main thread.

// One stream of a started session: the PipeWire node and where the monitor lies.
struct PortalStream {
    quint32 nodeId = 0;
    QVariantMap properties;  // "position" (ii), "size" (ii), "id" (s), "source_type" (u)

    QPoint position() const;
    QSize size() const;
    QString id() const;
};
Q_DECLARE_METATYPE(PortalStream)
QDBusArgument& operator<<(QDBusArgument& argument, const PortalStream& stream);
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalStream& stream);
// Registers the stream list's D-Bus type (a(ua{sv})); safe to call more than once.
void registerPortalTypes();

inline constexpr const char* kPortalScreenCastInterface = "org.freedesktop.portal.ScreenCast";
inline constexpr const char* kPortalRemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
inline constexpr const char* kPortalRequestInterface = "org.freedesktop.portal.Request";
inline constexpr const char* kPortalSessionInterface = "org.freedesktop.portal.Session";

// Portal values.
enum PortalCursorMode : quint32 { PortalCursorHidden = 1, PortalCursorEmbedded = 2, PortalCursorMetadata = 4 };
enum PortalSourceType : quint32 { PortalSourceMonitor = 1 };
enum PortalDeviceType : quint32 { PortalDeviceKeyboard = 1, PortalDevicePointer = 2 };
// Kept until the user revokes it.
inline constexpr quint32 kPortalPersistUntilRevoked = 2;

class PortalSession {
public:
    struct Options {
        // Ask for RemoteDesktop on the same session (keyboard and pointer).
        bool withInput = false;
        bool showsCursor = true;
        // A token from an earlier grant: the portal may start without its dialog.
        QString restoreToken;
    };
    struct Started {
        QList<PortalStream> streams;
        // The token to keep for the next session (empty when the portal gave none).
        QString restoreToken;
        // The input devices granted (PortalDeviceType bits); 0 without RemoteDesktop.
        quint32 devices = 0;
        quint32 cursorMode = 0;
        // Whether a restore token was handed in, so the portal may have picked the monitor itself.
        bool restored = false;
    };
    using Completion = std::function<void(const OptionalError& error, const Started& started)>;
    using FdCompletion = std::function<void(int fd, const OptionalError& error)>;
    using InterfaceCompletion = std::function<void(bool present, quint32 version)>;

    explicit PortalSession(QDBusConnection bus);
    ~PortalSession();
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    // Whether the portal offers the interface, and its version.
    void queryInterface(const char* interface, InterfaceCompletion completion);
    // Creates the session, selects one monitor (and the input devices), and starts it. A
    // refusal in the dialog is ScreenCapturePermissionDeniedError.
    void start(const Options& options, Completion completion);
    // The PipeWire connection of the started session; the caller owns the descriptor.
    void openPipeWireRemote(FdCompletion completion);
    // Ends the session (the portal's Close); nothing after that.
    void close();

    bool isStarted() const;
    bool hasInput() const;
    // Whether the session was opened with RemoteDesktop (input asked for), granted or not.
    bool withInput() const;
    QString handle() const;

    // Input on the started session (RemoteDesktop); dropped when there is none. Buttons are
    // evdev codes, the pointer is in the stream's own coordinates.
    void notifyPointerMotionAbsolute(quint32 stream, double x, double y);
    void notifyPointerButton(qint32 button, bool pressed);
    void notifyPointerAxis(double dx, double dy);
    void notifyKeyboardKeysym(qint32 keysym, bool pressed);

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};
