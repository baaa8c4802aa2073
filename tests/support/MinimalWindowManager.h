#pragma once

// The least window manager a test needs for real window states: on a test's X server it maps and
// configures top-level windows as they ask and follows the ICCCM rules a desktop's does for
// mapping, iconifying and withdrawing. A window mapped from the withdrawn state starts as its
// WM_HINTS ask (an iconic one stays unmapped); a WM_CHANGE_STATE asking for iconic unmaps a
// normal window; a map request of an iconic window, or restore() as a click in a task bar, shows
// it again; the client's own unmap withdraws it. No frames, no focus policy.

#include <QString>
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

private:
    void run();
    void setState(quint32 window, State state);
    bool asksIconicStart(quint32 window);
    void show(quint32 window);

    xcb_connection_t* c_ = nullptr;
    quint32 root_ = 0;
    quint32 wmState_ = 0;
    quint32 wmChangeState_ = 0;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<quint32, State> states_;
    std::map<quint32, int> ownUnmaps_;  // the manager's thread only
    QString failure_;
};
