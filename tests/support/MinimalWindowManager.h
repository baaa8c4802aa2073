#pragma once

// The least window manager a road needs to minimise a window for real: on a test's X server it
// maps and configures top-level windows as they ask, and honours the ICCCM request to iconify
// (the window is unmapped and its WM_STATE says Iconic) until the window asks to be mapped
// again or restore() brings it back, as a click in a task bar would. No frames, no focus policy.

#include <QString>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

struct xcb_connection_t;

class MinimalWindowManager {
public:
    MinimalWindowManager() = default;
    ~MinimalWindowManager();
    MinimalWindowManager(const MinimalWindowManager&) = delete;
    MinimalWindowManager& operator=(const MinimalWindowManager&) = delete;

    // Manages display's screen from now on; false with the reason in failure() when another
    // manager holds it or the display cannot be reached.
    bool start(const QString& display);
    QString failure() const { return failure_; }

    // The windows iconified now.
    std::set<quint32> iconified() const;
    // Maps every iconified window again.
    void restore();

private:
    void run();
    void setState(quint32 window, quint32 state);

    xcb_connection_t* c_ = nullptr;
    quint32 root_ = 0;
    quint32 wmState_ = 0;
    quint32 wmChangeState_ = 0;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::set<quint32> iconified_;
    QString failure_;
};
