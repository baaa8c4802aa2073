#include "TestSupport.h"

#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <optional>
#include <thread>

namespace {
const char* const kVars[6] = {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                              "XDG_RUNTIME_DIR"};
const char* const kSub[6] = {"", "/.config", "/.local/state", "/.cache", "/.local/share", "/run"};
}  // namespace

TempHome::TempHome() {
    for (int i = 0; i < 6; ++i) {
        saved_[i] = qgetenv(kVars[i]);
        const QString p = dir_.path() + kSub[i];
        QDir().mkpath(p);
        if (i == 5) QFile::setPermissions(p, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv(kVars[i], p.toUtf8());
    }
    UserDefaults::resetStandard();
}

TempHome::~TempHome() {
    UserDefaults::resetStandard();
    for (int i = 0; i < 6; ++i) {
        if (saved_[i].isNull()) qunsetenv(kVars[i]);
        else qputenv(kVars[i], saved_[i]);
    }
}

namespace {

// How often a wait asks again about what no event of this thread tells (another process or
// thread): a wait that asked without a pause took a processor from those it waited for, and its
// questions (new X connections, say) kept their server busy.
constexpr int kAskAgainMs = 5;

}  // namespace

bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    // Wakes the loop to ask again; what the thread hears wakes it sooner.
    std::optional<QTimer> again;
    if (QThread::currentThread()->eventDispatcher()) {
        again.emplace();
        again->setTimerType(Qt::PreciseTimer);
        again->start(kAskAgainMs);
    }
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        if (again) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(kAskAgainMs));
        }
    }
    return true;
}

bool waitWithoutEvents(const std::function<bool()>& pred, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kAskAgainMs));
    }
    return true;
}

ChildTestRun runTestInChild(const QString& filter, const QProcessEnvironment& env, int timeoutMs) {
    QProcess child;
    QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
    all.insert(env);
    child.setProcessEnvironment(all);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("/proc/self/exe"), {QStringLiteral("--gtest_filter=") + filter});
    ChildTestRun run;
    if (!child.waitForStarted()) return run;
    run.ended = child.waitForFinished(timeoutMs);
    if (!run.ended) child.kill();
    child.waitForFinished();
    run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    run.output = child.readAll();
    return run;
}
