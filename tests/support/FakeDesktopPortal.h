#pragma once

#include "platform/linux/PortalSession.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QList>
#include <QString>
#include <QVariantMap>

// The desktop portal's ScreenCast and RemoteDesktop interfaces on a private bus, answering at
// once as scripted and recording every call. Served on its own connection, on the thread that
// made it (the client's calls are all asynchronous).
class FakeDesktopPortal final : public QDBusVirtualObject {
    Q_OBJECT
public:
    struct Call {
        QString interface;
        QString member;
        QString path;
        QList<QVariant> arguments;  // a{sv} as QVariantMap, o as QString
        QVariantMap options() const;
    };

    explicit FakeDesktopPortal(const QString& busAddress);
    ~FakeDesktopPortal() override;
    bool isServing() const { return serving_; }

    // Script.
    bool remoteDesktop = true;
    // 1: the input consent cannot be kept (Debian 12's portal).
    quint32 remoteDesktopVersion = 2;
    quint32 screenCastVersion = 4;
    quint32 cursorModes = PortalCursorHidden | PortalCursorEmbedded | PortalCursorMetadata;
    // The answer of Start: 0 granted, 1 refused by the user.
    uint startResponse = 0;
    // The monitor Start hands back, and the token.
    quint32 nodeId = 42;
    QPoint position{0, 0};
    QSize size{1280, 720};
    QString restoreTokenToHand = QStringLiteral("token-1");
    // The descriptor OpenPipeWireRemote hands (a pipe's end when -1).
    int pipeWireFd = -1;

    QList<Call> calls;
    QList<Call> callsTo(const QString& member) const;
    int count(const QString& member) const { return int(callsTo(member).size()); }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
    QString introspect(const QString& path) const override;

private:
    void respond(const QDBusConnection& connection, const QDBusMessage& message, const QString& requestToken, uint code,
                 const QVariantMap& results);

    QDBusConnection connection_{QString()};
    QString connectionName_;
    bool serving_ = false;
    int pipe_[2] = {-1, -1};
    int sessions_ = 0;
};
