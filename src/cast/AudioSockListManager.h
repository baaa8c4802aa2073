/*
 * Keeps the receivers' audio sockets by handing each call straight to one DeviceSockList.
 */
#pragma once

#include "cast/DeviceSockList.h"
#include "core/Device.h"

#include <QList>
#include <memory>

class AsyncUdpSocket;

// The receivers' audio sockets, by receiver IP. Main thread.
class AudioSockListManager {
public:
    static AudioSockListManager& getInstance();

    // Being public, this also allows separate lists beside the shared one.
    AudioSockListManager() = default;
    AudioSockListManager(const AudioSockListManager&) = delete;
    AudioSockListManager& operator=(const AudioSockListManager&) = delete;

    void addAudioSock(const std::shared_ptr<AsyncUdpSocket>& sock, const DevicePtr& device) { list_.add(sock, device); }
    // Same call as addAudioSock, so DeviceSockList::add alone decides what happens to a device
    // already listed.
    void modifyAudioSock(const std::shared_ptr<AsyncUdpSocket>& sock, const DevicePtr& device) { list_.add(sock, device); }
    void removeAudioSock(const DevicePtr& device) { list_.remove(device); }
    std::shared_ptr<AsyncUdpSocket> findAudioSockByDev(const DevicePtr& device) const { return list_.find(device); }
    QList<std::shared_ptr<AsyncUdpSocket>> getAudioSockList() const { return list_.socks(); }
    QList<DevicePtr> getDevList() const { return list_.devices(); }
    void clearAudioSockList() { list_.clear(); }

private:
    DeviceSockList<AsyncUdpSocket> list_;
};
