#pragma once

// The window managers people run (icewm, openbox, xfwm4 as Debian packs them), each with its own
// defaults, on a test's X server: a home and XDG folders of the test's own, and a session bus of
// its own for one that keeps its settings behind one. And what a test asks of the windows they
// manage: these reparent the application's windows into frames of their own.

#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QTemporaryDir>
#include <memory>

class PrivateBus;
struct xcb_connection_t;
namespace desktop {
class ManagerProbe;
}

class DesktopWindowManager {
public:
    // program: the window manager's executable, found on PATH.
    explicit DesktopWindowManager(QString program);
    ~DesktopWindowManager();
    DesktopWindowManager(const DesktopWindowManager&) = delete;
    DesktopWindowManager& operator=(const DesktopWindowManager&) = delete;

    // Runs it on display until it manages the screen; false with the reason in failure() when it
    // is not installed, ends, or does not take the screen in time. extra is added to its
    // environment (a settings folder of the caller's, say).
    bool start(const QString& display, const QProcessEnvironment& extra = {});
    QString failure() const { return failure_; }
    // The end of what it wrote.
    QString output() const;
    // While held, the manager runs not at all, as a busy one: what clients and the user do waits
    // for it, in order.
    void hold(bool held);

private:
    bool fail(const QString& why);

    const QString program_;
    QTemporaryDir home_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<desktop::ManagerProbe> probe_;
    QProcess process_;
    QString failure_;
};

namespace desktop {

// The client windows shown now (those a window manager gave the normal state, framed or not), in
// stacking order from the bottom; only those of this program (the instance name of their
// WM_CLASS) when one is named.
QList<quint32> shownClients(const QString& display, const QByteArray& program = {});
// Where a window is on the screen (its inside, without a frame); empty when it is gone.
QRect clientRect(const QString& display, quint32 window);
// The client window that holds the keyboard focus (the focus may be on a window inside it); 0
// for none.
quint32 focusedClient(const QString& display);
// Whether window is iconified: its WM_STATE says so, and it is unmapped.
bool iconified(const QString& display, quint32 window);
// Whether window's state (EWMH's _NET_WM_STATE, which the window manager keeps while it shows the
// window) leaves it out of the taskbar.
bool skipsTaskbar(const QString& display, quint32 window);
// Asks the window manager to iconify window, as its minimise button does.
void iconify(const QString& display, quint32 window);
// Asks the window manager to activate window as a taskbar does when the user picks it there.
void activate(const QString& display, quint32 window);
// A small window of the test's own that asks not to be focused, kept for the test's time (a window
// id that a manager still knows must not come back for another window).
class ManagerProbe {
public:
    explicit ManagerProbe(const QString& display);
    ~ManagerProbe();
    ManagerProbe(const ManagerProbe&) = delete;
    ManagerProbe& operator=(const ManagerProbe&) = delete;
    // Maps the window and waits (at most timeoutMs) until the window manager shows it: by then the
    // manager has handled all that came before. It is withdrawn again; false when it was not
    // shown in time. Unless applicationHears, the waits run no event loop: the application hears
    // of nothing meanwhile.
    bool caughtUp(int timeoutMs, bool applicationHears = true);

private:
    xcb_connection_t* c_;
    quint32 window_ = 0;
};

}  // namespace desktop
