/*
 * Maps the system's location authorization to -1, 0 or 1 and posts a notification when the result
 * differs from the last one announced. The constructor does the only read. Both values are
 * file-level and shared by all instances, so the static getter neither needs nor creates one.
 */
#include "core/QVLocationServer.h"

#include "platform/FreshStart.h"
#include "platform/Log.h"
#include "platform/NetworkInfo.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"

#include <atomic>

namespace {

// Written by the watcher, read from anywhere: single words, so atomics are enough.
std::atomic<qint64> g_status{-1};
std::atomic<qint64> g_announced{-1};

}  // namespace

QVLocationServer& QVLocationServer::getInstance() {
    static QVLocationServer instance(NetworkInfo::current());
    return instance;
}

qint64 QVLocationServer::getLocationServerStatus() { return g_status.load(); }

QVLocationServer::QVLocationServer(NetworkInfo& info) : info_(info) { readStatus(); }

void QVLocationServer::resetForTesting() {
    g_status = -1;
    g_announced = -1;
}

void QVLocationServer::readStatus() {
    const int system = info_.locationAuthorizationStatus();
    switch (system) {
    case LocationAuthorizationStatus::NotDetermined: g_status = -1; break;
    case LocationAuthorizationStatus::Restricted:
    case LocationAuthorizationStatus::Denied: g_status = 0; break;
    case LocationAuthorizationStatus::Authorized: g_status = 1; break;
    // An unknown value keeps the earlier status, so nothing is announced for it.
    default: QVLogInfo("--default--{}", system); break;
    }
    const qint64 status = g_status.load();
    const qint64 announced = g_announced.load();
    // Both start at -1, so a first NotDetermined posts nothing, while a first Authorized compares
    // 1 with -1 and posts.
    if (status == announced) return;
    dispatchMain([] { NotificationCenter::defaultCenter().post("locationAuthorizeChanged"); });
    QVLogInfo("Location Server Status {} -- > {}", announced, status);
    g_announced = status;
}

namespace {
[[maybe_unused]] const bool kQVLocationServerFreshStart = FreshStart::registerReset(&QVLocationServer::resetForTesting);
}  // namespace
