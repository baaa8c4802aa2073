#pragma once

#include "platform/DesktopNotifier.h"

#include <QDBusConnection>
#include <QString>

// org.freedesktop.Notifications' Notify on a D-Bus connection: the session bus and the desktop's
// notification server unless a test gives another bus or service. The call is sent without
// waiting for its answer, so a slow server never holds up the caller.
class FreedesktopNotifier final : public DesktopNotifier {
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";
    // The desktop entry (and icon) the server may show beside the message.
    static constexpr const char* kDesktopEntry = "quorvi";

    explicit FreedesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(),
                                 QString service = QString::fromLatin1(kService));

    bool notify(const QString& application, const QString& title, const QString& body) override;

private:
    QDBusConnection bus_;
    QString service_;
};
