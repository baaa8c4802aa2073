/*
 * Decides between X11 and the desktop portal and remembers the answer for the process. The rule
 * itself is a pure function of an environment and a flag, while the bus query is separate. The
 * cached accessor joins the two under a mutex and logs the result once per choice made.
 */
#include "platform/DesktopBackend.h"

#include "platform/Log.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <mutex>

QString DesktopBackendChoice::description() const {
    if (kind == DesktopBackendKind::X11) return QStringLiteral("desktop backend: X11 (XTest input, SHM capture)");
    if (portalPresent) return QStringLiteral("desktop backend: Wayland session, desktop portal (ScreenCast + PipeWire, RemoteDesktop)");
    return QStringLiteral("desktop backend: Wayland session, desktop portal (ScreenCast + PipeWire, RemoteDesktop); "
                          "no portal on the session bus: capture and remote input are unavailable");
}

// Portal absence never falls back to X11: a Wayland session keeps the Portal kind, and only the
// flag and description differ.
DesktopBackendChoice chooseDesktopBackend(const QProcessEnvironment& environment, bool portalPresent) {
    DesktopBackendChoice choice;
    choice.portalPresent = portalPresent;
    // An empty WAYLAND_DISPLAY counts as unset; the session type is compared without regard to
    // case.
    choice.waylandSession = !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty() ||
                            environment.value(QStringLiteral("XDG_SESSION_TYPE")).compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0;
    choice.kind = choice.waylandSession ? DesktopBackendKind::Portal : DesktopBackendKind::X11;
    return choice;
}

bool desktopPortalPresent(const QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface()) return false;
    const QString service = QString::fromLatin1(kDesktopPortalService);
    if (bus.interface()->isServiceRegistered(service).value()) return true;
    // A portal not yet running still counts if the bus can start it on demand; a failed call
    // counts as absent.
    const QDBusReply<QStringList> activatable = bus.interface()->call(QStringLiteral("ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(service);
}

namespace {
std::mutex g_choiceMutex;
std::optional<DesktopBackendChoice> g_choice;
}  // namespace

const DesktopBackendChoice& desktopBackend() {
    std::lock_guard lock(g_choiceMutex);
    // The lock is held through the bus query, so threads racing on first use wait for one choice
    // and one log line.
    if (!g_choice) {
        const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The false is provisional: it doesn't affect the kind, and for X11 it stays, meaning not
        // asked.
        DesktopBackendChoice choice = chooseDesktopBackend(environment, false);
        // Only a Wayland session needs to know; an X11 one asks no bus.
        if (choice.waylandSession) choice = chooseDesktopBackend(environment, desktopPortalPresent(QDBusConnection::sessionBus()));
        g_choice = choice;
        if (choice.kind == DesktopBackendKind::Portal && !choice.portalPresent) {
            QVLogWarn("{}", choice.description());
        } else {
            QVLogInfo("{}", choice.description());
        }
    }
    return *g_choice;
}

void setDesktopBackend(std::optional<DesktopBackendChoice> choice) {
    std::lock_guard lock(g_choiceMutex);
    g_choice = choice;
}
