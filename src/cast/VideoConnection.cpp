#include "cast/VideoConnection.h"

#include "cast/MediaPacketHeader.h"
#include "cast/VideoSockListManager.h"
#include "platform/Log.h"

#include <QtEndian>

// --- VideoSocket -------------------------------------------------------------------------------

VideoSocket::VideoSocket(AsyncSocketDelegate* delegate) : socket_(new AsyncSocket(delegate)) {
    // The receiver has nothing to say on this connection; whatever it sends is dropped unread.
    socket_->setDiscardsInput(true);
}

VideoSocket::~VideoSocket() = default;

bool VideoSocket::isResumePoint(const QByteArray& packet) {
    const auto header = MediaPacketHeader::parse(packet.constData(), packet.size());
    if (!header) return false;
    if (header->streamType == MediaPacketHeader::kParameterSets) return true;
    // A scrambled frame hides its first NAL header, so only parameter sets resume it.
    if (header->streamType != MediaPacketHeader::kScreenFrame) return false;
    const auto* p = reinterpret_cast<const uchar*>(packet.constData()) + MediaPacketHeader::kSize;
    const qint64 n = packet.size() - MediaPacketHeader::kSize;
    // The first slice of the access unit tells: IDR (5) or not (1); other units come before it.
    for (qint64 i = 0; i + 3 < n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
        const int type = p[i + 3] & 0x1f;
        if (type == 5) return true;
        if (type == 1) return false;
        i += 2;
    }
    return false;
}

void VideoSocket::writePacket(const QByteArray& packet, qint64 tag) {
    const bool fits = qint64(waiting_.size()) < kMaxQueuedPackets && waitingBytes_ + packet.size() <= kMaxQueuedBytes;
    if (dropping_) {
        if (!fits || !isResumePoint(packet)) {
            ++dropped_;
            return;
        }
        dropping_ = false;
        QVLogInfoLimited("video connection to {}: sending again after {} dropped packets", socket_->connectedHost(), dropped_);
    } else if (!fits) {
        dropping_ = true;
        ++dropped_;
        QVLogWarnLimited("video connection to {}: the receiver does not keep up; packets are dropped until the next key frame",
                  socket_->connectedHost());
        return;
    }
    waiting_.push_back(Pending{packet, tag});
    waitingBytes_ += packet.size();
    publish();
    pump();
}

void VideoSocket::didWrite() {
    writing_ = false;
    pump();
}

void VideoSocket::pump() {
    if (writing_ || waiting_.empty()) return;
    Pending next = std::move(waiting_.front());
    waiting_.pop_front();
    waitingBytes_ -= next.packet.size();
    writing_ = true;
    publish();
    // No time limit: a slow receiver only holds the queue.
    socket_->writeData(next.packet, -1, next.tag);
}

void VideoSocket::clear() {
    waiting_.clear();
    waitingBytes_ = 0;
    writing_ = false;
    publish();
}

// --- VideoConnection ---------------------------------------------------------------------------

VideoConnection::VideoConnection(const DevicePtr& device, std::shared_ptr<VideoStreamSource> videoStream, quint16 port,
                                 VideoSockListManager* videoSockListManager)
    : mDevice(device),
      port_(port),
      videoSockListManager_(videoSockListManager ? videoSockListManager : &VideoSockListManager::getInstance()) {
    videoSocket = std::make_shared<VideoSocket>(this);
    // Nagle off: a frame should leave at once, not wait for the previous one's acknowledgement.
    videoSocket->socket().setNoDelay(true);
    // A write counts as done only when the kernel holds little of it unsent, so a receiver that
    // reads slowly holds the write queue (and the encoder stops) instead of the kernel buffering
    // seconds of video.
    videoSocket->socket().setUnsentLimit(kUnsentLimitBytes);
    // A frame goes to the system from the call that queues it, not one event-loop round later.
    videoSocket->socket().setWritesInline(true);

    if (!videoStream) return;
    switch (videoStream->kind()) {
    case ScreenSourceKind::Intel:
        intelVideoStream = std::move(videoStream);
        break;
    case ScreenSourceKind::Arm:
        armVideoStream = std::move(videoStream);
        break;
    case ScreenSourceKind::Sck:
        sckVideoStream = std::move(videoStream);
        break;
    }
}

VideoConnection::~VideoConnection() {
    if (videoSocket) {
        // The socket may outlive this object in the socket list; it must not call back here.
        videoSocket->socket().setDelegate(nullptr);
        videoSocket->socket().disconnect();
        videoSocket->clear();
    }
}

void VideoConnection::startMrror() {
    if (!videoSocket || !mDevice) {
        QVLogError("ulno, 51030 port connecthot failed");
        return;
    }
    if (OptionalError e = videoSocket->socket().connectToHost(mDevice->mHostIp, port_, kConnectTimeoutMs)) {
        QVLogError("ulno, 51030 port connecthot failed");
        return;
    }
    videoSocket->socket().setCloseMark(0);
}

void VideoConnection::stopMirror() {
    QVConsole("video display session stop mirror");
    if (videoSocket && videoSocket->socket().isConnected()) {
        videoSocket->socket().setCloseMark(1);
        videoSocket->socket().disconnect();
    }
}

quint64 VideoConnection::socketWriteQueueCount() const {
    const quint64 count = videoSocket ? videoSocket->writeQueueCount() : 0;
    if (count != 0) QVConsole("writeQueue count = {}", count);
    return count;
}

void VideoConnection::send(const QByteArray& data, qint64 tag) {
    if (videoSocket) videoSocket->writePacket(data, tag);
}

void VideoConnection::sendVideoPacket(const QByteArray& data, qint64 tag) { send(data, tag); }

void VideoConnection::videoStreamDidStop() {
    QVLogError("VideoConnection: SCK stream stopped by user/system, disconnecting socket");
    if (videoSocket && videoSocket->socket().isConnected()) {
        videoSocket->socket().setCloseMark(0);
        videoSocket->socket().disconnect();
    }
}

void VideoConnection::joinSource() {
    auto self = shared_from_this();
    // The screen-capture source first; then the display-stream source, else the screen-input one.
    if (sckVideoStream) sckVideoStream->addMultiDelegate(self);
    if (intelVideoStream) {
        intelVideoStream->addMultiDelegate(self);
    } else if (armVideoStream) {
        armVideoStream->addMultiDelegate(self);
    }
}

void VideoConnection::leaveSource() {
    if (sckVideoStream) sckVideoStream->removeMultiDelegate(this);
    if (intelVideoStream) {
        intelVideoStream->removeMultiDelegate(this);
    } else if (armVideoStream) {
        armVideoStream->removeMultiDelegate(this);
    }
}

void VideoConnection::socketDidConnectToHost(AsyncSocket*, const QString&, quint16) {
    // The session may let go of this connection from inside its callback.
    auto self = weak_from_this().lock();
    QVLogInfo("ulno VideoConnection video stream didConnectToHost");
    videoSockListManager_->addVideoSock(videoSocket, mDevice);
    if (self) joinSource();
    if (delegate) delegate->videoSockStateChange(mDevice, 1);
}

void VideoConnection::socketDidWriteData(AsyncSocket*, qint64) {
    if (videoSocket) videoSocket->didWrite();
}

void VideoConnection::socketDidDisconnect(AsyncSocket* sock, const OptionalError& error) {
    auto self = weak_from_this().lock();
    QVLogError("ulno VideoConnection videosocket disconnected,error={}",
               describe(error));
    if (sock && sock->closeMark() == 0 && monitorblock) monitorblock(kStatusClosed);
    leaveSource();
    videoSockListManager_->removeVideoSock(mDevice);
    // The socket may stay in the list as the main one: closed, it holds nothing back.
    if (videoSocket) {
        videoSocket->clear();
        videoSocket->socket().setDelegate(nullptr);
    }
    if (delegate) delegate->videoSockStateChange(mDevice, 0);
    videoSocket.reset();
}
