/*
 * Runs one receiver's mirroring session over a single control socket, where each reply triggers
 * the next step. Connecting sends the video SETUP; its reply starts the video session and remote
 * controller and sends the audio SETUP, whose reply starts audio and the OPTIONS heartbeat.
 * Replies carry no tag of their own here: they are matched to requests by order through
 * awaitedTags_, so every request must go through sendRtspComand. A requested stop, a silent
 * receiver and a peer's close all end in socketDidDisconnect, which stops the timer and the media
 * parts and then reports to the owner.
 */
#include "cast/RTSPClient.h"

#include "cast/LegacyVideoSession.h"
#include "cast/QVAudioSession.h"
#include "cast/ScreenEncoder.h"
#include "cast/SetupStreamsPlist.h"
#include "core/CastSource.h"
#include "core/QuorviGlobal.h"
#include "core/settings.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include <algorithm>

RTSPClient::RTSPClient(const DevicePtr& device, RTSPClientOptions options)
    : isCpuBrandOfApple(QuorviGlobal::getMacCpuChipBrand() == QLatin1String("Apple")),
      mDevice(device),
      options_(std::move(options)) {
    if (isCpuBrandOfApple) {
        mVideoSession = std::make_unique<VideoSession>(device, options_.videoPort, options_.capture);
    } else {
        mVideoSession = std::make_unique<VideoDisplaySession>(device, options_.videoPort, options_.capture);
    }
    mRemoteController = std::make_unique<RemoteController>(device, options_.remoteController);
    // The one control socket: a stopped client is not started again.
    rtspSocket = AsyncSocketPtr(new AsyncSocket(this));
}

// The timer's callback and the socket's delegate both point at this object, so both are cut before
// the members go. Clearing the delegate before disconnect keeps the close event from reaching a
// dying client.
RTSPClient::~RTSPClient() {
    stopTimer();
    if (rtspSocket) {
        rtspSocket->setDelegate(nullptr);
        rtspSocket->disconnect();
    }
}

void RTSPClient::report(qint32 code) {
    if (monitorblock) monitorblock(code);
}

// --- starting and ending ---------------------------------------------------------------------

void RTSPClient::startMrror() {
    const QString host = mDevice ? mDevice->mHostIp : QString();
    const OptionalError err = rtspSocket ? rtspSocket->connectToHost(host, options_.port, kConnectTimeoutMs)
                                         : OptionalError(Error{kAsyncSocketErrorDomain, 0, "no socket"});
    // No error only means the attempt has begun; its outcome arrives later as a connect or
    // disconnect event.
    if (err) {
        QVLogError("ulno,connect 51040 port failed");
        return;
    }
    timeout = 0;
    // Mark 0 means nobody has asked for a stop; stopMirror sets 1, and socketDidDisconnect reads
    // it to decide whether to report MIRROR_SOCKET_CLOSED.
    rtspSocket->setCloseMark(0);
}

// Acts only on a connected socket. The pause is lifted first, then TEARDOWN is queued, and
// disconnectAfterWriting lets it leave before the socket closes.
void RTSPClient::stopMirror() {
    if (!rtspSocket || !rtspSocket->isConnected()) return;
    if (mVideoSession) mVideoSession->setPauseResumeMark(false);
    if (mAudioSession) mAudioSession->setPauseResumeMark(false);
    teardown();
    rtspSocket->setCloseMark(1);
    // The socket keeps its delegate: its close event ends the rest.
    rtspSocket->disconnectAfterWriting();
}

// Raising sendPara makes sendRtspComand read the aspect setting afresh and put it in this
// request's header; the request has no body.
void RTSPClient::sendScreenChange() {
    sendPara = true;
    sendRtspComand("SET_PARAMETER", {}, {}, TagSetParameter);
}

void RTSPClient::setMirrorPause(bool pause) {
    if (mVideoSession) mVideoSession->setPauseResumeMark(pause);
    if (mAudioSession) mAudioSession->setPauseResumeMark(pause);
}

bool RTSPClient::getPauseMark() const { return mVideoSession && mVideoSession->source()->pauseCast.load(); }

// Stops the parts but keeps the objects. The audio session is null until an audio SETUP reply has
// named a port, hence the checks.
void RTSPClient::stopHalves() {
    if (mVideoSession) mVideoSession->stopMirror();
    if (mAudioSession) mAudioSession->stop();
    if (mRemoteController) mRemoteController->stopController();
}

// --- heartbeat -------------------------------------------------------------------------------

void RTSPClient::startTimer() {
    stopTimer();
    timer_ = Clock::current().createTimer();
    timer_->start(kHeartbeatIntervalMs, true, [this] { optinos(); });
}

void RTSPClient::stopTimer() {
    if (!timer_) return;
    timer_->stop();
    timer_.reset();
}

// timeout counts the OPTIONS sent since the last reply to one, which resets it to 0. With a limit
// of 6, six go unanswered and the following tick closes the socket.
void RTSPClient::optinos() {
    QVConsole("options....{}", timeout);
    if (!rtspSocket) return;
    if (timeout < kHeartbeatTimeoutTicks) {
        // Writes waiting behind the one in progress: an OPTIONS that cannot leave is not counted.
        const int queued = rtspSocket->writeQueueCount();
        // When connected, one queued write is taken as in progress. A queue of 2 leaves 1 waiting
        // and OPTIONS is sent; a queue of 3 leaves 2, so this tick is skipped and timeout stays as
        // it is.
        const int waiting = rtspSocket->isConnected() ? std::max(0, queued - 1) : queued;
        if (waiting < 2) {
            sendRtspComand("OPTIONS", {}, {}, TagOptions);
            ++timeout;
        }
        return;
    }
    QVLogInfo("rtsp heartbeat timeout!!!");
    timeout = 0;
    // Its close event follows (from the event loop) and ends the rest.
    rtspSocket->disconnect();
    // Kept last because the report runs the owner's code.
    report(MIRROR_SOCKET_CLOSE_BY_HEARTBEAT_TIMEOUT);
}

// --- requests --------------------------------------------------------------------------------

void RTSPClient::setupVideo() {
    const bool extend = QuorviGlobal::getCastSourceType() == kCastSourceExtendedDisplay;
    sendRtspComand("SETUP", {}, SetupStreamsPlist::videoSetup(RTSP2::machineName(), extend, false), TagSetupVideo);
}

void RTSPClient::setupAudio() { sendRtspComand("SETUP", {}, SetupStreamsPlist::audioSetup(), TagSetupAudio); }

void RTSPClient::teardown() { sendRtspComand("TEARDOWN", {}, SetupStreamsPlist::teardown(), TagTeardown); }

void RTSPClient::sendRtspComand(const QString& method, const QMap<QString, QString>& headers,
                                const QByteArray& body, qint64 tag) {
    if (!rtspSocket) return;
    std::optional<qint64> ratio;
    // The ratio rides on whichever request goes out next, once per raising of the flag.
    if (sendPara) {
        ratio = settings::getKeepAspectValue();
        sendPara = false;
        QVLogDebug("-----current ratio in rtsp={}------", *ratio);
    }
    // The cast wraps the sequence number from 65535 to 0.
    mSeq = quint16(mSeq + 1);
    rtspSocket->writeData(
        RTSP2::requestText(mDevice ? mDevice->mHostIp : QString(), method, mSeq, body.size(), headers, ratio), -1, tag);
    if (!body.isEmpty()) rtspSocket->writeData(body, -1, tag);
    // One entry per request, even when header and body are two writes, since one reply answers
    // both.
    awaitedTags_.push_back(tag);
    // At most one read is outstanding; later requests share it, and its tag does not decide which
    // request a reply belongs to.
    if (!readPending_) {
        readPending_ = true;
        rtspSocket->readData(-1, tag);
    }
}

// --- replies ---------------------------------------------------------------------------------

void RTSPClient::socketDidReadData(AsyncSocket* sock, const QByteArray& data, qint64) {
    if (sock != rtspSocket.get()) return;
    readPending_ = false;
    // A read may end mid-reply or hold several, so bytes gather here until dispatchReplies can
    // frame them.
    received_ += data;
    const bool goesOn = RTSP2::dispatchReplies(received_, awaitedTags_, [&](qint64 tag, const QByteArray& reply) {
        ProcessResponseData(tag, reply);
        // Handling a reply may lose the socket; returning false then stops the remaining bytes
        // from being handled.
        return sock == rtspSocket.get();
    });
    // A request sent while handling a reply, such as the audio SETUP, has already started a read,
    // so a second is not issued.
    if (!goesOn || awaitedTags_.empty() || readPending_) return;
    readPending_ = true;
    rtspSocket->readData(-1, awaitedTags_.front());
}

void RTSPClient::ProcessResponseData(qint64 tag, const QByteArray& reply) {
    switch (tag) {
    case TagSetupVideo:
        mVideoSession->setMonitorCallback(monitorblock);
        mVideoSession->startMrror();
        mRemoteController->startController();
        setupAudio();
        break;
    case TagSetupAudio: {
        const QByteArray body = RTSP2::ProcessResponseDataToString(reply);
        if (const auto port = SetupStreamsPlist::audioDataPort(body); port && mDevice) {
            mAudioSession = std::make_unique<QVAudioSession>(*mDevice, *port, options_.pcmPort);
            mAudioSession->start();
        } else {
            // Without a port the session carries on without audio, and the heartbeat still starts.
            QVLogError("rtsp audio setup reply names no data port");
        }
        // Sends the first OPTIONS at once, as the timer first fires only after a full interval.
        optinos();
        startTimer();
        if (sendPara) sendRtspComand("SET_PARAMETER", {}, {}, TagSetParameter);
        break;
    }
    case TagOptions:
        QVConsole("RECEIVE OPTIONS");
        timeout = 0;
        checkChangeEncoderAttribute(reply);
        break;
    default:
        break;
    }
}

// Posts only when the reply asks for a size or frame rate change. The extra values go as decimal
// strings, and a missing one becomes "0". The chip brand picks the notification, as it picked the
// video session's class.
void RTSPClient::checkChangeEncoderAttribute(const QByteArray& reply) const {
    QVariantMap dict;
    std::optional<QVariantMap> object = RTSP2::encoderAttributeChange(reply, &dict);
    if (!object) return;
    object->insert("encoder_bitrate", QString::number(RTSP2::encoderValue(dict.value("bitrate"))));
    object->insert("encoder_i_interval", QString::number(RTSP2::encoderValue(dict.value("i-interval"))));
    object->insert("encoder_req_idr", QString::number(RTSP2::encoderValue(dict.value("idr_req"))));
    NotificationCenter::defaultCenter().post(
        isCpuBrandOfApple ? kChangeEncoderAttributeRelatedForM1 : kChangeEncoderAttributeRelated, *object);
}

// --- connection events -----------------------------------------------------------------------

void RTSPClient::socketDidConnectToHost(AsyncSocket* sock, const QString& host, quint16 port) {
    if (sock != rtspSocket.get()) return;
    QVLogInfo("rtsp didConnectToHost {},port:{}", host, port);
    // Header and body are separate small writes; without this the body could be held back until
    // the header is acknowledged.
    sock->setNoDelay(true);
    report(MIRROR_SOCKET_CONNECT_SUCCESS);
    // The report ran the owner's code, so the socket is compared again before SETUP is sent.
    if (sock != rtspSocket.get()) return;
    setupVideo();
}

void RTSPClient::socketDidDisconnect(AsyncSocket* sock, const OptionalError& error) {
    if (sock != rtspSocket.get()) return;
    QVLogError("rtsp disconnected with error={}", describe(error));
    const bool connectTimedOut =
        error && error->domain == kAsyncSocketErrorDomain && error->code == AsyncSocketConnectTimeoutError;
    // SETUP goes out only after connecting, so no media part or heartbeat is running yet and a
    // report is enough.
    if (connectTimedOut) {
        report(MIRROR_SOCKET_CLOSE_BY_TIMEOUT);
        return;
    }
    const bool closedByPeer = error && error->domain == kAsyncSocketErrorDomain && error->code == AsyncSocketClosedError;
    const int mark = sock->closeMark();
    // The socket goes first, so a report that ends this client finds nothing left to stop.
    AsyncSocketPtr gone = std::move(rtspSocket);
    gone->setDelegate(nullptr);
    awaitedTags_.clear();
    received_.clear();
    readPending_ = false;
    stopTimer();
    stopHalves();
    // The owner may end this client on the first report.
    const std::function<void(qint32)> monitor = monitorblock;
    if (!monitor) return;
    // An unrequested close by the peer gives two reports, -1 and then -7; after stopMirror the
    // first is left out.
    if (mark == 0) monitor(MIRROR_SOCKET_CLOSED);
    if (closedByPeer) monitor(MIRROR_SOCKET_CLOSE_BY_SERVEREXIT);
}
