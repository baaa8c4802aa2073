#pragma once

#include <QString>
#include <memory>

// A message in the desktop's notification area, for what happens on this machine without the
// user's doing (a cast that started by itself).
class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;

    // Shows title and body once. False when the session runs no notification server: nothing is
    // shown then, and the caller goes on without it.
    virtual bool notify(const QString& application, const QString& title, const QString& body) = 0;

    // The session's: org.freedesktop.Notifications on the session bus.
    static std::unique_ptr<DesktopNotifier> createDefault();
};
