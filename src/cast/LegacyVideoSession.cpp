/*
 * Ties one capture source to one video connection and lets the connection's state drive the
 * capture. The constructor builds the source over the session's own socket and receiver lists and
 * then hands it to the connection. startMrror and stopMirror act on the connection; when the
 * connection reports a state, videoSockStateChange enters or withdraws its socket and starts or
 * ends the capture. The two subclasses supply the factory that builds the source.
 */
#include "cast/LegacyVideoSession.h"

#include "cast/ARMVideoStream.h"
#include "cast/INTELVideoStream.h"
#include "cast/SCKVideoStream.h"
#include "core/CastSource.h"
#include "core/QuorviGlobal.h"
#include "platform/Log.h"

// The source gets raw pointers to socks_ and more_. Members are built in declaration order and
// destroyed in reverse, so both lists must stay declared before source_ in the class.
LegacyVideoSession::LegacyVideoSession(const DevicePtr& device, quint16 port, const SourceFactory& makeSource)
    : mDevice(device), source_(makeSource(&socks_, &more_)) {
    // Copied from this session's receiver, not from the current one.
    if (mDevice) source_->dravekSafetyVer = mDevice->dravekSafetyVer;
    source_->setDelegate(source_->multiDelegate().get());
    connection_ = std::make_shared<VideoConnection>(device, source_, port, &socks_);
    connection_->delegate = this;
}

LegacyVideoSession::~LegacyVideoSession() {
    // Cleared first: connection() hands out shared pointers, so the connection may outlive the
    // session and must not call back into it.
    connection_->delegate = nullptr;
    source_->stopScreenCapture(true);
    source_->setDelegate(nullptr);
}

void LegacyVideoSession::startMrror() { connection_->startMrror(); }

void LegacyVideoSession::stopMirror() {
    QVConsole("video session stop mirror");
    connection_->stopMirror();
}

void LegacyVideoSession::setMonitorCallback(std::function<void(qint32)> callback) {
    connection_->setMonitorCallback(std::move(callback));
}

bool LegacyVideoSession::isBusy() const { return connection_->isBusy(); }

void LegacyVideoSession::setPauseResumeMark(bool pause) { source_->setPauseResumeMark(pause); }

quint64 LegacyVideoSession::socketWriteQueueCount() const { return connection_->socketWriteQueueCount(); }

void LegacyVideoSession::startScreenCapture() { source_->startScreenCapture(); }

void LegacyVideoSession::stopScreenCapture(bool isFinal) {
    QVConsole("stopScreenCapture..");
    source_->stopScreenCapture(isFinal);
}

void LegacyVideoSession::videoSockStateChange(const DevicePtr&, qint64 state) {
    // State 1 counts as connected, other values as closed. The socket is entered before capture
    // starts and withdrawn after it ends, so the source finds its main socket for the whole run.
    if (state == 1) {
        socks_.setMainVideoSock(connection_->videoSocket);
        startScreenCapture();
    } else {
        stopScreenCapture(true);
        socks_.setMainVideoSock(nullptr);
    }
}

namespace {

bool castShowsExtendedDisplay() { return QuorviGlobal::getCastSourceType() == kCastSourceExtendedDisplay; }

}  // namespace

// The lambda captures by reference, which holds because the base constructor calls it at once and
// does not keep it.
VideoSession::VideoSession(const DevicePtr& device, quint16 port, std::shared_ptr<ScreenCapture> capture)
    : LegacyVideoSession(device, port, [&](VideoSockListManager* socks, CastMoreListManager* more) {
          auto source = std::make_shared<ARMVideoStream>(castShowsExtendedDisplay(), false, capture, socks, more);
          // The extended display is taken at the size it is made with, whatever it reports.
          if (source->isCastSourceExtendDisplay()) {
              const QSize size = ScreenEncoder::fittedSize(
                  QSize(SCKVideoStream::kDefaultVirtualWidth, SCKVideoStream::kDefaultVirtualHeight),
                  ScreenEncoder::kDefaultMaxWidth, ScreenEncoder::kDefaultMaxHeight, 8);
              // Stored before the source is returned, so the connection is built on a source that
              // already has its fitted size.
              source->screenWidth.store(size.width());
              source->screenHeight.store(size.height());
          }
          QVLogInfo("M1 video session encoder after width : {} , height: {} ,f:{}", source->screenWidth.load(),
                    source->screenHeight.load(), source->fps.load());
          return source;
      }) {}

// Unlike VideoSession, this leaves the size as the source set it, for the extended display too.
VideoDisplaySession::VideoDisplaySession(const DevicePtr& device, quint16 port, std::shared_ptr<ScreenCapture> capture)
    : LegacyVideoSession(device, port, [&](VideoSockListManager* socks, CastMoreListManager* more) {
          auto source = std::make_shared<INTELVideoStream>(castShowsExtendedDisplay(), false, capture, socks, more);
          QVLogInfo("videodisplay encoder after width : {} , height: {} ,f:{}", source->screenWidth.load(),
                    source->screenHeight.load(), source->fps.load());
          return source;
      }) {}
