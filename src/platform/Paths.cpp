/*
 * Supplies the build-time identity strings and derives the application's folders from them and the
 * XDG environment variables. The folder functions only compute paths; creating one is a separate
 * call to ensureDir.
 */
#include "platform/Paths.h"

#include <QDir>
#include <QStandardPaths>
#include <QtGlobal>

namespace BundleInfo {
QString bundleName() { return QStringLiteral(QUORVI_BUNDLE_NAME); }
QString bundleIdentifier() { return QStringLiteral(QUORVI_BUNDLE_IDENTIFIER); }
QString shortVersion() { return QStringLiteral(QUORVI_VERSION); }
QString executableName() { return QStringLiteral("quorvi"); }
}  // namespace BundleInfo

namespace Paths {
namespace {

// An XDG variable counts only when it holds an absolute path.
QString xdg(const char* var, const QString& fallbackUnderHome) {
    // XDG_CACHE_HOME=/tmp/c/ gives /tmp/c, while the relative value "c" is ignored and gives
    // .cache under home().
    const QString v = qEnvironmentVariable(var);
    if (!v.isEmpty() && QDir::isAbsolutePath(v)) return QDir::cleanPath(v);
    return QDir::cleanPath(home() + QLatin1Char('/') + fallbackUnderHome);
}

}  // namespace

QString home() {
    const QString h = qEnvironmentVariable("HOME");
    // HOME is taken as it stands, with no test that it is absolute or exists; Qt's own answer
    // serves only when it is unset or empty.
    return h.isEmpty() ? QDir::homePath() : h;
}

QString logsDir() { return xdg("XDG_STATE_HOME", ".local/state") + '/' + BundleInfo::bundleName() + "/Logs"; }
QString cacheDir() { return xdg("XDG_CACHE_HOME", ".cache") + '/' + BundleInfo::bundleIdentifier(); }
QString configDir() { return xdg("XDG_CONFIG_HOME", ".config") + '/' + BundleInfo::bundleName(); }
QString dataDir() { return xdg("XDG_DATA_HOME", ".local/share") + '/' + BundleInfo::bundleName(); }

QString runtimeDir() {
    const QString v = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Unlike the other folders this one must already exist, and it is returned without path
    // cleaning.
    if (!v.isEmpty() && QDir::isAbsolutePath(v) && QDir(v).exists()) return v;
    return QDir::tempPath();
}

bool ensureDir(const QString& path) { return QDir().mkpath(path); }

}  // namespace Paths
