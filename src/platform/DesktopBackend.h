#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <optional>

class QDBusConnection;

// Which backend the screen capture, input injection and virtual display use, chosen once at
// start-up. A Wayland session gives X11 clients only the other X11 windows, so there capture
// and input go through the desktop portal (ScreenCast and RemoteDesktop on one session).
enum class DesktopBackendKind {
    X11,
    Portal,
};

struct DesktopBackendChoice {
    DesktopBackendKind kind = DesktopBackendKind::X11;
    bool waylandSession = false;
    bool portalPresent = false;

    // The line logged at start-up.
    QString description() const;
};

// The rule: WAYLAND_DISPLAY set or XDG_SESSION_TYPE=wayland makes a Wayland session, which uses
// the portal (whose absence each capture then reports); anything else uses X11.
DesktopBackendChoice chooseDesktopBackend(const QProcessEnvironment& environment, bool portalPresent);

// Whether the desktop portal runs on the bus or can be started by it.
bool desktopPortalPresent(const QDBusConnection& bus);

// The process's choice: made (and logged) on first use from the environment and the session bus.
const DesktopBackendChoice& desktopBackend();
// Tests put a choice in place; nullopt makes the next desktopBackend() choose again.
void setDesktopBackend(std::optional<DesktopBackendChoice> choice);

inline constexpr const char* kDesktopPortalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kDesktopPortalPath = "/org/freedesktop/portal/desktop";
