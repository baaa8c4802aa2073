#pragma once

#include <QString>

// The application's identity, fixed at build time.
namespace BundleInfo {
QString bundleName();        // "Quorvi"
QString bundleIdentifier();  // reverse-DNS identifier
QString shortVersion();      // "major.minor.patch"
QString executableName();
}  // namespace BundleInfo

// Where the application keeps its files, after the XDG base directories.
// Each folder is read from the environment on every call, so tests can point them elsewhere.
namespace Paths {
QString home();
// $XDG_STATE_HOME/<bundle name>/Logs (default ~/.local/state/...)
QString logsDir();
// $XDG_CACHE_HOME/<bundle identifier> (default ~/.cache/...)
QString cacheDir();
// $XDG_CONFIG_HOME/<bundle name> (default ~/.config/...): preferences
QString configDir();
// $XDG_DATA_HOME/<bundle name> (default ~/.local/share/...): the history database
QString dataDir();
// $XDG_RUNTIME_DIR or the temporary folder: sockets and locks of the running instance
QString runtimeDir();
// Creates the folder and its parents when missing; false when that fails.
bool ensureDir(const QString& path);
}  // namespace Paths
