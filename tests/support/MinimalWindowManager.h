#pragma once

// The least window manager a test needs for real window states: on a test's X server it maps and
// configures top-level windows as they ask and follows the ICCCM rules a desktop's does for
// mapping, iconifying and withdrawing. A window mapped from the withdrawn state starts as its
// WM_HINTS ask (an iconic one stays unmapped); a WM_CHANGE_STATE asking for iconic unmaps a
// normal window; a map request of an iconic window, or restore() as a click in a task bar, shows
// it again; the client's own unmap withdraws it. No frames.
//
// It gives the keyboard focus as an EWMH desktop's manager does: to a window newly mapped unless
// it asks not to be activated (a user time of 0, or one older than the user's last press; a dialog
// only while the window it belongs to has the focus, as icewm's defaults have it), to the
// window a pointer press lands on (click to focus, the press then goes on to the window), and to
// the window a client asks for with _NET_ACTIVE_WINDOW when the request carries a user's time
// (not 0, not older than the last press) or comes from a pager.

#include <QString>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

struct xcb_connection_t;

class MinimalWindowManager {
public:
    enum class State : quint32 { Withdrawn = 0, Normal = 1, Iconic = 3 };

    MinimalWindowManager() = default;
    ~MinimalWindowManager();
    MinimalWindowManager(const MinimalWindowManager&) = delete;
    MinimalWindowManager& operator=(const MinimalWindowManager&) = delete;

    // Manages display's screen from now on, the windows shown already as normal ones; false with
    // the reason in failure() when another manager holds it or the display cannot be reached.
    bool start(const QString& display);
    QString failure() const { return failure_; }

    // The state the manager gave window (withdrawn before it was ever mapped).
    State state(quint32 window) const;
    // The windows iconified now.
    std::set<quint32> iconified() const;
    // Shows window again when it is iconified.
    void restore(quint32 window);
    // Shows every iconified window again.
    void restore();
    // The window the manager gave the focus to last (0 before any).
    quint32 focused() const;
    // Holds the manager still, as a busy one is: what the server tells it waits until it is let go.
    void hold(bool held);
    // What the manager did lately, a line per request handled, for a failure's message.
    QString journal() const;

private:
    void run();
    void wake();
    void note(const QString& line);
    void setState(quint32 window, State state);
    bool asksIconicStart(quint32 window);
    void show(quint32 window);
    // Manages a top-level window: presses on it give it the focus. Also from restore(), on the
    // caller's thread.
    void manage(quint32 window);
    bool isManaged(quint32 window) const;
    void focus(quint32 window);
    // The window the server gives the keyboard to now, for the journal.
    quint32 serverFocus();
    // A newly shown window's wish: the focus unless its user time says otherwise.
    void focusIfWanted(quint32 window);
    // The window's _NET_WM_USER_TIME (read where _NET_WM_USER_TIME_WINDOW points); -1 when unset.
    qint64 userTime(quint32 window);
    // Whether a time is the last press's or later.
    bool notBeforeLastPress(quint32 time) const;

    xcb_connection_t* c_ = nullptr;
    quint32 root_ = 0;
    quint32 wmState_ = 0;
    quint32 wmChangeState_ = 0;
    quint32 netSupported_ = 0;
    quint32 netActiveWindow_ = 0;
    quint32 netUserTime_ = 0;
    quint32 netUserTimeWindow_ = 0;
    quint32 lastPress_ = 0;  // the manager's thread only
    quint32 focused_ = 0;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> held_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<quint32, State> states_;
    std::set<quint32> managed_;
    std::map<quint32, int> ownUnmaps_;  // the manager's thread only
    std::deque<QString> journal_;
    QString failure_;
};
