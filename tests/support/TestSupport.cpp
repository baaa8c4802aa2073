#include "TestSupport.h"

#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>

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

bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

bool waitWithoutEvents(const std::function<bool()>& pred, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!pred())
        if (deadline.hasExpired()) return false;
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
