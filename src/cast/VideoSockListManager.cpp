#include "cast/VideoSockListManager.h"

#include "cast/VideoConnection.h"
#include "core/DataManage.h"
#include "platform/FreshStart.h"
#include "platform/Log.h"

VideoSockListManager& VideoSockListManager::getInstance() {
    static VideoSockListManager instance;
    return instance;
}

void VideoSockListManager::addVideoSock(const std::shared_ptr<VideoSocket>& sock, const DevicePtr& device) {
    if (!sock || !device) return;
    videoSockDict_.add(sock, device);
    const DevicePtr current = DataManage::sharedDataManage().curConnectDevice;
    if (current && current->mHostIp == device->mHostIp) setMainVideoSock(sock);
}

std::shared_ptr<VideoSocket> VideoSockListManager::mainVideoSock() const {
    std::lock_guard lock(mainMutex_);
    return mainVideoSock_;
}

void VideoSockListManager::setMainVideoSock(std::shared_ptr<VideoSocket> sock) {
    {
        std::lock_guard lock(mainMutex_);
        mainVideoSock_.swap(sock);
    }
    // The one replaced, if this was its last owner, ends outside the lock.
}

void VideoSockListManager::removeVideoSock(const DevicePtr& device) {
    videoSockDict_.remove(device);
}

void VideoSockListManager::clearVideoSockList() { videoSockDict_.clear(); }

quint64 VideoSockListManager::mainSocketWriteQueueCount() const {
    // Read under the lock rather than from a copy: a capture thread never becomes the last owner
    // of a socket, which ends on the thread that replaced it.
    quint64 count = 0;
    {
        std::lock_guard lock(mainMutex_);
        if (mainVideoSock_) count = mainVideoSock_->writeQueueCount();
    }
    if (count != 0) QVConsole("writeQueue count = {}", count);
    return count;
}

qint64 VideoSockListManager::getMainVideoSockQueueCount() const { return qint64(mainSocketWriteQueueCount()); }

void VideoSockListManager::modifyVideoSock(const std::shared_ptr<VideoSocket>& sock, const DevicePtr& device) {
    videoSockDict_.add(sock, device);
}

std::shared_ptr<VideoSocket> VideoSockListManager::findVideoSockByDev(const DevicePtr& device) const {
    return videoSockDict_.find(device);
}

QList<std::shared_ptr<VideoSocket>> VideoSockListManager::getVideoSockList() const { return videoSockDict_.socks(); }

namespace {
// No receiver's video socket.
[[maybe_unused]] const bool kVideoSockListFreshStart = FreshStart::registerReset([] {
    VideoSockListManager::getInstance().clearVideoSockList();
    VideoSockListManager::getInstance().setMainVideoSock(nullptr);
});
}  // namespace
