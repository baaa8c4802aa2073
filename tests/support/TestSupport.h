#pragma once

#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QString>
#include <functional>
#include <ostream>

// A failing check on texts prints them as text, not as their bytes.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// A private home for one test: HOME and the XDG folders point into a temporary folder, and the
// preferences are reopened there. Everything is put back when it goes out of scope.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QByteArray saved_[6];
};

// Runs the event loop until pred holds or timeoutMs of real time have passed (for I/O that
// really crosses a socket; timers are driven by FakeClock, never waited for).
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

// Waits until pred (a question to another process: the X server, a window manager) holds, without
// running the event loop: this application hears of nothing meanwhile. False after timeoutMs.
bool waitWithoutEvents(const std::function<bool()>& pred, int timeoutMs);

// One test of this program (a gtest filter) run in a child process with env added to this
// process's environment; the watchdog kills a child that has not ended after timeoutMs.
struct ChildTestRun {
    bool ended = false;
    int exitCode = -1;
    QByteArray output;  // stdout and stderr together
};
ChildTestRun runTestInChild(const QString& filter, const QProcessEnvironment& env, int timeoutMs = 90000);
