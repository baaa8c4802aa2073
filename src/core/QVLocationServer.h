#pragma once

#include <QtGlobal>

class NetworkInfo;

// Keeps the location-permission state that reading the network name may need, and announces
// its changes with "locationAuthorizeChanged" on the main thread.
//
// Linux gates no location permission: the state reads authorised once and never changes, so
// there is no location manager and no polling here.
class QVLocationServer {
public:
    // The one watcher, made on first use (on the main thread).
    static QVLocationServer& getInstance();
    // -1 not determined, 0 restricted or denied, 1 authorised; -1 until a watcher has looked.
    static qint64 getLocationServerStatus();

    // Reads the state from info (tests pass a fake; production uses getInstance()).
    explicit QVLocationServer(NetworkInfo& info);
    QVLocationServer(const QVLocationServer&) = delete;
    QVLocationServer& operator=(const QVLocationServer&) = delete;

    // Puts the state and the last announced state back to -1 (tests only).
    static void resetForTesting();

private:
    void readStatus();

    NetworkInfo& info_;
};
