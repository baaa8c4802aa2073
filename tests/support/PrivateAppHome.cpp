/*
 * Creates the folders below `base`, points the environment at them and seeds the preferences file,
 * so that all of it is in place before the application starts.
 */
#include "PrivateAppHome.h"

#include "platform/Paths.h"
#include "update/UpdateController.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <utility>

QProcessEnvironment privateAppEnvironment(const QString& base, const QString& display) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, folder] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
                                       std::pair{"XDG_STATE_HOME", "state"}, std::pair{"XDG_CACHE_HOME", "cache"},
                                       std::pair{"XDG_RUNTIME_DIR", "runtime"}, std::pair{"HOME", "home"}}) {
        QDir().mkpath(base + '/' + folder);
        env.insert(name, base + '/' + folder);
    }
    // The XDG rules want the runtime folder open to its owner alone, which is mode 0700.
    QFile::setPermissions(base + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    {
        // The inner scope matters: QSettings writes its changes to the file at the latest when
        // destroyed, here before the caller can launch anything.
        QSettings prefs(base + "/config/" + BundleInfo::bundleName() + "/" + BundleInfo::bundleName() + ".conf",
                        QSettings::IniFormat);
        // Nothing leaves the machine, unless the test named a server of its own.
        if (!prefs.contains(kUpdateServerAddressKey)) prefs.setValue(kUpdateServerAddressKey, "https://127.0.0.1:9");
    }
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    return env;
}
