#pragma once

#include "cast/DeviceSockList.h"
#include "core/Device.h"

#include <QList>
#include <QString>
#include <memory>
#include <mutex>

class VideoSocket;

// The receivers' video sockets, and among them the main receiver's, whose write queue is the
// back-pressure test of every capture source. Registering runs on the main thread; the queue
// count is read on the capture threads, so the main socket is published under a lock and its
// count is an atomic of the socket.
class VideoSockListManager {
public:
    static VideoSockListManager& getInstance();

    VideoSockListManager() = default;
    VideoSockListManager(const VideoSockListManager&) = delete;
    VideoSockListManager& operator=(const VideoSockListManager&) = delete;

    // Stores the socket under the receiver's IP; it becomes the main socket when that IP is the
    // current receiver's.
    void addVideoSock(const std::shared_ptr<VideoSocket>& sock, const DevicePtr& device);
    void removeVideoSock(const DevicePtr& device);
    // Empties the registry; the main socket stays until a newer one comes.
    void clearVideoSockList();

    // Packets waiting on the main socket behind the one being written; 0 without a main socket.
    quint64 mainSocketWriteQueueCount() const;
    // The same, for the capture sources: a frame is encoded only when it is 0. Any thread.
    qint64 getMainVideoSockQueueCount() const;

    void modifyVideoSock(const std::shared_ptr<VideoSocket>& sock, const DevicePtr& device);
    std::shared_ptr<VideoSocket> findVideoSockByDev(const DevicePtr& device) const;
    QList<std::shared_ptr<VideoSocket>> getVideoSockList() const;

    std::shared_ptr<VideoSocket> mainVideoSock() const;
    // Makes sock the main one whoever the current receiver is (a sender with a list of its own).
    void setMainVideoSock(std::shared_ptr<VideoSocket> sock);

private:
    // A lock rather than std::atomic<std::shared_ptr>: libstdc++ 12 ends a load of that with a
    // relaxed unlock, so a reader's copy of the pointer is not ordered before the next store.
    mutable std::mutex mainMutex_;
    std::shared_ptr<VideoSocket> mainVideoSock_;
    DeviceSockList<VideoSocket> videoSockDict_;
};
