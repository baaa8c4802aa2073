#include "TestSupport.h"

#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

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
