/*
 * Runs the control session of one mirroring receiver: RTSP-style requests over a socket, with the
 * video, audio and remote control connections hanging off the replies. A connect sends the video
 * SETUP; its reply starts video and remote control and sends the audio SETUP, whose reply names
 * the audio data port. Replies are matched to requests by order alone, through awaitedTags_. An
 * OPTIONS heartbeat runs alongside and ends the session when its replies stay away too long.
 * Callbacks may end or replace the connection, so the code compares sockets again after them.
 */
#include "cast/RTSP2.h"

#include "cast/AudioConnection.h"
#include "cast/AudioStream.h"
#include "cast/SetupStreamsPlist.h"
#include "core/CastSource.h"
#include "core/QuorviGlobal.h"
#include "core/settings.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <pwd.h>
#include <unistd.h>

namespace {

QString selfText(const void* p) { return QStringLiteral("0x%1").arg(quintptr(p), 0, 16); }

// A value of the encoder change: a number or a numeric string; anything else counts as 0.
qint64 integerValue(const QVariant& v) {
    if (v.typeId() == QMetaType::Double) {
        // A number past 64 bits saturates: converting it as it stands is undefined and, in
        // practice, turns a huge positive value negative.
        const double d = v.toDouble();
        if (std::isnan(d)) return 0;
        if (d >= 9223372036854775808.0) return std::numeric_limits<qint64>::max();
        if (d <= -9223372036854775808.0) return std::numeric_limits<qint64>::min();
        // Rounds to the nearest whole number, so a JSON rate of 59.94 becomes 60 and 0.4 becomes
        // 0.
        return qRound64(d);
    }
    bool ok = false;
    // A string must hold a whole number: " 1920 " gives 1920, while "59.94" does not parse and
    // gives 0.
    const qint64 n = v.typeId() == QMetaType::QString ? v.toString().trimmed().toLongLong(&ok) : v.toLongLong(&ok);
    return ok ? n : 0;
}

}  // namespace

namespace {

// The result also indexes kNames in the constructor, so the numbers and that array's order must
// stay in step. No source counts as 0.
qint64 videoTypeOf(const VideoStreamSource* source) {
    if (!source) return 0;
    switch (source->kind()) {
    case ScreenSourceKind::Intel:
        return 0;
    case ScreenSourceKind::Arm:
        return 1;
    case ScreenSourceKind::Sck:
        return 2;
    }
    return 0;
}

}  // namespace

// videoType is read in the initializer list because the body moves videoStream into the video
// connection.
RTSP2::RTSP2(const DevicePtr& device, std::shared_ptr<VideoStreamSource> videoStream,
             std::shared_ptr<AudioStream> stream, RTSP2Options options)
    : mDevice(device), audioStream(std::move(stream)), videoType(videoTypeOf(videoStream.get())) {
    static const char* const kNames[] = {"intelVideoStream", "armVideoStream", "sckVideoStream"};
    QVLogInfo("rtsp2 {}", kNames[videoType]);
    mVideoConnection = std::make_shared<VideoConnection>(device, std::move(videoStream), options.videoPort,
                                                         options.videoSockListManager);
    init(options);
}

void RTSP2::init(const RTSP2Options& options) {
    options_ = options;
    sendPara = true;
    removeReconnct = false;
    timerContext_ = std::make_unique<QObject>();
    makeSocket();
    mVideoConnection->delegate = this;
    mRemoteController = std::make_unique<RemoteController>(mDevice, options.remoteController);
}

RTSP2::~RTSP2() {
    if (timer_) timer_->stop();
    if (rtspSocket) {
        // Cleared before the socket is closed, so the close cannot call back into a session that
        // is being destroyed.
        rtspSocket->setDelegate(nullptr);
        if (rtspSocket->closeMark() == 1) {
            // A stop is under way: the TEARDOWN still leaves before the socket goes.
            AsyncSocket* s = rtspSocket.release();
            // Released from the smart pointer and owned by the application object from here on, so
            // it outlives the session until the delayed deletion.
            s->setParent(QCoreApplication::instance());
            Clock::current().singleShot(kDropSocketDelayMs, s, [s] { s->deleteLater(); });
        } else {
            rtspSocket->disconnect();
        }
    }
    if (mVideoConnection) mVideoConnection->delegate = nullptr;
}

// The reply state belongs to one connection. A tag left over from the last one would take the new
// connection's first reply and shift the later pairings.
void RTSP2::makeSocket() {
    rtspSocket = AsyncSocketPtr(new AsyncSocket(this));
    awaitedTags_.clear();
    received_.clear();
    readPending_ = false;
}

void RTSP2::report(qint32 code) {
    if (monitorblock) monitorblock(code);
}

// --- starting and ending ---------------------------------------------------------------------

void RTSP2::startMrror() {
    // stopMirror sets this to keep a delayed reconnect from running; a new start allows reconnects
    // again.
    removeReconnct = false;
    if (!rtspSocket) makeSocket();
    const QString host = mDevice ? mDevice->mHostIp : QString();
    const OptionalError err = rtspSocket->connectToHost(host, options_.port, kConnectTimeoutMs);
    QVLogInfo("rtsp2 will connect socket self = {}", selfText(this));
    if (err) {
        QVLogError("rtsp2 ulno,connect 51040 port failed, error={}", describe(err));
        return;
    }
    // Mark 0 means nobody has asked for a close, so socketDidDisconnect reports the end of the
    // connection as unexpected.
    rtspSocket->setCloseMark(0);
    // Started without waiting for the connect, so the heartbeat count also limits an attempt that
    // gets no answer.
    startTimer();
}

void RTSP2::stopMirror() {
    if (!rtspSocket) return;
    removeReconnct = true;
    QVLogInfo("rtsp2 stopMirror");
    if (rtspSocket->isConnected()) teardown();
    // The TEARDOWN is queued by now. Without a delegate neither its reply nor the close reaches
    // this session, so socketDidDisconnect does not clean up here; the delayed dropSocket below
    // does.
    rtspSocket->setDelegate(nullptr);
    rtspSocket->setCloseMark(1);
    rtspSocket->disconnectAfterWriting();
    stopTimer();
    // The socket goes a little later, so that the TEARDOWN can leave; until then the session is busy.
    AsyncSocket* stopped = rtspSocket.get();
    // The session may be gone when the delay ends, hence the weak pointer. The socket's address is
    // only compared, not used: a start in between may have put another socket in its place, and
    // that one must stay.
    std::weak_ptr<RTSP2> weak = weak_from_this();
    Clock::current().singleShot(kDropSocketDelayMs, timerContext_.get(), [weak, stopped] {
        auto self = weak.lock();
        if (self && self->rtspSocket.get() == stopped) self->dropSocket();
    });
}

void RTSP2::dropSocket() {
    // The socket goes later (deleteLater): nothing of it may reach this session any more.
    if (rtspSocket) rtspSocket->setDelegate(nullptr);
    rtspSocket.reset();
    awaitedTags_.clear();
    received_.clear();
    readPending_ = false;
}

void RTSP2::disConnectSocket() {
    if (!rtspSocket) return;
    QVLogInfo("rtsp2 disConnectSocket");
    rtspSocket->setDelegate(nullptr);
    rtspSocket->disconnectAfterWriting();
    dropSocket();
}

void RTSP2::sendScreenChange() {
    sendPara = true;
    // The new value travels in the AspectRatio header, which requestHeader takes from the
    // settings, so the request needs no body.
    sendRtspComand("SET_PARAMETER", {}, {}, TagSetParameter);
}

quint64 RTSP2::getVideoConnectionSockQueueCount() const {
    return mVideoConnection ? mVideoConnection->socketWriteQueueCount() : 0;
}

void RTSP2::videoSockStateChange(const DevicePtr& device, qint64 state) {
    if (delegate) delegate->videoConnectiongChanged(device, state);
}

// --- heartbeat -------------------------------------------------------------------------------

void RTSP2::startTimer() {
    // A running timer keeps its count. A reconnect through startMrror therefore does not reset
    // timeout, and that is what puts an end to repeated attempts.
    if (timer_) return;
    QVLogInfo("rtsp2 start chekct ack timer , self = {}", selfText(this));
    stopTimer();
    timeout = 0;
    optinos();
    // The first tick may already have ended the session.
    if (timer_) return;
    timer_ = Clock::current().createTimer();
    // Locking the weak pointer keeps the session alive for the whole tick, even if the monitor
    // block lets go of it.
    std::weak_ptr<RTSP2> weak = weak_from_this();
    timer_->start(kHeartbeatIntervalMs, true, [weak] {
        if (auto self = weak.lock()) self->optinos();
    });
}

void RTSP2::stopTimer() {
    if (!timer_) return;
    QVLogInfo("rtsp2 stop chekct ack self = {}", selfText(this));
    timer_->stop();
    timer_.reset();
}

int RTSP2::pendingWrites() const {
    if (!rtspSocket) return 0;
    // Writes waiting behind the one in progress; while connecting none is in progress.
    const int queued = rtspSocket->writeQueueCount();
    // For example, a request header being written with its body behind it is a queue of 2 and
    // gives 1 pending write.
    return rtspSocket->isConnected() ? std::max(0, queued - 1) : queued;
}

void RTSP2::optinos() {
    if (timeout < kHeartbeatTimeoutTicks) {
        // Counts up on each tick, also when no request is sent; the reply to an OPTIONS sets it
        // back to 0. Once the count stands at kHeartbeatTimeoutTicks, the next tick ends the
        // session.
        ++timeout;
        // Keeps requests from piling up on a slow or still connecting socket. While connecting,
        // the ticks see 0 and then 1 waiting write and send; from 2 on they only count.
        if (pendingWrites() < 2) sendRtspComand("OPTIONS", {}, {}, TagOptions);
        return;
    }
    stopTimer();
    QVLogError("rtsp2 heartbeat timeout!!!");
    // Timer and socket are gone before the report, so a monitor block that looks at the session
    // finds it closed.
    disConnectSocket();
    report(MIRROR_SOCKET_CLOSE_BY_HEARTBEAT_TIMEOUT);
    timeout = 0;
}

// --- requests --------------------------------------------------------------------------------

void RTSP2::setupVideo() {
    const bool extend = QuorviGlobal::getCastSourceType() == kCastSourceExtendedDisplay;
    sendRtspComand("SETUP", {}, SetupStreamsPlist::videoSetup(machineName(), extend), TagSetupVideo);
}

void RTSP2::setupAudio() { sendRtspComand("SETUP", {}, SetupStreamsPlist::audioSetup(), TagSetupAudio); }

void RTSP2::teardown() { sendRtspComand("TEARDOWN", {}, SetupStreamsPlist::teardown(), TagTeardown); }

QByteArray RTSP2::machineName() {
    const QString name = UserDefaults::standard().stringForKey(QStringLiteral("QuorviMacClientName"));
    if (!name.isEmpty()) return name.toUtf8();
    // getpwuid returns storage that a later call may overwrite, so the name is copied at once.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return QByteArray(pw->pw_name);
    return qgetenv("USER");
}

QByteArray RTSP2::requestHeader(const QString& method, quint16 cseq, qint64 bodyLength,
                                const QMap<QString, QString>& headers) const {
    return requestText(mDevice ? mDevice->mHostIp : QString(), method, cseq, bodyLength, headers,
                       settings::getKeepAspectValue());
}

QByteArray RTSP2::requestText(const QString& hostIp, const QString& method, quint16 cseq, qint64 bodyLength,
                              const QMap<QString, QString>& headers, std::optional<qint64> aspectRatio) {
    // Header values never carry line ends into the request.
    auto clean = [](QString s) { return s.remove(QLatin1Char('\r')).remove(QLatin1Char('\n')); };
    QByteArray out;
    out += QStringLiteral("%1 rtsp://%2 RTSP/1.0\r\n").arg(method, clean(hostIp)).toUtf8();
    out += "CSeq: " + QByteArray::number(cseq) + "\r\n";
    // Without a value the header is left out altogether, which differs from sending 0.
    if (aspectRatio) out += "AspectRatio: " + QByteArray::number(*aspectRatio) + "\r\n";
    // A request without a body carries no length and ends at the blank line.
    if (bodyLength > 0) out += "Content-Length: " + QByteArray::number(bodyLength) + "\r\n";
    out += QByteArray("User-Agent: ") + kMirrorUserAgent + "\r\n";
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        out += QStringLiteral("%1: %2\r\n").arg(clean(it.key()), clean(it.value())).toUtf8();
    out += "\r\n";
    return out;
}

void RTSP2::sendRtspComand(const QString& method, const QMap<QString, QString>& headers, const QByteArray& body,
                           qint64 tag) {
    if (!rtspSocket) return;
    // Wraps from 65535 to 0.
    mSeq = quint16(mSeq + 1);
    rtspSocket->writeData(requestHeader(method, mSeq, body.size(), headers), -1, tag);
    if (!body.isEmpty()) rtspSocket->writeData(body, -1, tag);
    // One tag per request, although header and body are two writes: the receiver answers the
    // request once.
    awaitedTags_.push_back(tag);
    // One read at a time is enough. A request sent while a read is pending only adds its tag, and
    // socketDidReadData keeps reading until no tag is left.
    if (!readPending_) {
        readPending_ = true;
        rtspSocket->readData(-1, tag);
    }
}

// --- replies ---------------------------------------------------------------------------------

qint64 RTSP2::completeReplyLength(const QByteArray& buffer) {
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return buffer.size() > kMaxReplyHeader ? -1 : 0;
    const qsizetype headerEnd = end + 4;
    qint64 bodyLength = 0;
    const QByteArray header = buffer.left(headerEnd);
    const qsizetype at = header.indexOf("Content-Length: ");
    if (at >= 0) {
        const qsizetype start = at + qsizetype(strlen("Content-Length: "));
        qsizetype stop = start;
        while (stop < header.size() && header[stop] >= '0' && header[stop] <= '9') ++stop;
        // toLongLong gives 0 on overflow, so a 20-digit length would pass for an empty body. Nine
        // digits cannot overflow and are then held against kMaxSkippedBody.
        if (stop - start > 9) return -1;
        bodyLength = stop > start ? header.mid(start, stop - start).toLongLong() : 0;
        if (bodyLength > kMaxSkippedBody) return -1;
    }
    if (buffer.size() < headerEnd + bodyLength) return 0;
    return headerEnd + bodyLength;
}

// Returns the body alone, and nothing when the reply has no length, a length of 0, one above
// kMaxReplyBody or fewer bytes than it announces. A reply can thus be framed and taken off the
// stream by completeReplyLength while its body is ignored here.
QByteArray RTSP2::ProcessResponseDataToString(const QByteArray& reply) {
    const qsizetype end = reply.indexOf("\r\n\r\n");
    if (end < 0) return {};
    const qsizetype headerEnd = end + 4;
    const qsizetype at = reply.left(headerEnd).indexOf("Content-Length: ");
    if (at < 0) return {};
    const qsizetype start = at + qsizetype(strlen("Content-Length: "));
    qsizetype stop = start;
    while (stop < headerEnd && reply[stop] >= '0' && reply[stop] <= '9' && stop - start < 10) ++stop;
    const qint64 length = reply.mid(start, stop - start).toLongLong();
    if (length <= 0 || length > kMaxReplyBody || headerEnd + length > reply.size()) return {};
    return reply.mid(headerEnd, length);
}

bool RTSP2::dispatchReplies(QByteArray& received, std::deque<qint64>& awaitedTags,
                            const std::function<bool(qint64 tag, const QByteArray& reply)>& handle) {
    // Each complete reply answers the oldest request still waiting.
    while (!awaitedTags.empty()) {
        const qint64 length = completeReplyLength(received);
        if (length == 0) break;
        if (length < 0) {
            QVLogErrorLimited("rtsp2 reply cannot be framed, {} bytes dropped", received.size());
            received.clear();
            break;
        }
        // The reply is copied out and its tag removed before the handler runs, because the handler
        // may send requests that add tags, or drop the socket and clear both containers.
        const QByteArray reply = received.left(length);
        received.remove(0, length);
        const qint64 tag = awaitedTags.front();
        awaitedTags.pop_front();
        // False means the connection has changed, so the buffer and the tags may already belong to
        // another one and are left alone.
        if (!handle(tag, reply)) return false;
    }
    // Nothing asked: bytes without a request are not kept.
    if (awaitedTags.empty()) received.clear();
    return true;
}

void RTSP2::socketDidReadData(AsyncSocket* sock, const QByteArray& data, qint64) {
    if (sock != rtspSocket.get()) return;
    // Cleared before the replies are handled, so that a request sent by a handler can start the
    // next read itself; the check further down then avoids a second one.
    readPending_ = false;
    received_ += data;
    const bool goesOn = dispatchReplies(received_, awaitedTags_, [&](qint64 tag, const QByteArray& reply) {
        handleReply(tag, reply);
        // The handler may have ended or replaced the connection.
        return sock == rtspSocket.get();
    });
    // With nothing awaited no read is started; the next sendRtspComand does that.
    if (!goesOn || awaitedTags_.empty()) return;
    if (!readPending_) {
        readPending_ = true;
        rtspSocket->readData(-1, awaitedTags_.front());
    }
}

void RTSP2::handleReply(qint64 tag, const QByteArray& reply) {
    switch (tag) {
    case TagSetupVideo:
        videoSetupAnswered_ = true;
        mVideoConnection->startMrror();
        mVideoConnection->setMonitorCallback(monitorblock);
        mRemoteController->startController();
        setupAudio();
        break;
    case TagSetupAudio: {
        const QByteArray body = ProcessResponseDataToString(reply);
        if (const auto port = SetupStreamsPlist::audioDataPort(body)) {
            // Without an audio stream the port goes unused, and the session carries on with
            // SET_PARAMETER.
            if (audioStream && mDevice) {
                mAudioConnection = std::make_shared<AudioConnection>(*mDevice, *port, audioStream);
                audioStream->multiDelegate()->addDelegate(mAudioConnection);
            }
        } else {
            QVLogError("rtsp2 audio setup reply names no data port");
        }
        if (sendPara) sendRtspComand("SET_PARAMETER", {}, {}, TagSetParameter);
        break;
    }
    case TagOptions:
        // Any framed reply to OPTIONS counts as a sign of life, whether or not it carries an
        // encoder change.
        timeout = 0;
        checkChangeEncoderAttribute(reply);
        break;
    case TagTeardown:
        if (rtspSocket) rtspSocket->disconnect();
        break;
    default:
        break;
    }
}

// Turns the JSON body of a reply into the values that the encoder notification carries, as
// strings. A width of 1920, a height of 1080, a Framerate of 30 and a feature of 1 give "1920",
// "1080" and "30"; a feature of 2 gives nothing, since its lowest bit is clear. received is filled
// on success alone.
std::optional<QVariantMap> RTSP2::encoderAttributeChange(const QByteArray& reply, QVariantMap* received) {
    const QByteArray body = ProcessResponseDataToString(reply);
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (body.isEmpty() || parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        // An OPTIONS reply without a body is the usual case; only a body that is not JSON is a fault.
        if (!body.isEmpty())
            QVLogErrorLimited("encoderAttributeChange command parse dict error:{}", qvlog::peerData(reply));
        return std::nullopt;
    }
    const QVariantMap dict = doc.object().toVariantMap();
    const qint64 width = integerValue(dict.value("casting_win_width"));
    const qint64 height = integerValue(dict.value("casting_win_height"));
    const qint64 rate = integerValue(dict.value("Framerate"));
    const qint64 feature = integerValue(dict.value("feature"));
    // integerValue gives 0 for an absent key and for text that is not a number, so this one test
    // covers those cases as well.
    if (width == 0 || height == 0 || rate == 0 || feature == 0) {
        QVLogInfoLimited("encoderAttributeChange dict parse value error");
        return std::nullopt;
    }
    // A size no screen can have is not passed on to the encoder.
    if (width < 0 || height < 0 || width > ScreenEncoder::kMaxRequestedSide ||
        height > ScreenEncoder::kMaxRequestedSide) {
        QVLogInfoLimited("encoderAttributeChange dict parse value error");
        return std::nullopt;
    }
    if ((feature & 1) == 0) {
        QVLogInfoLimited("encoderAttributeChange dict parse feature not correct");
        return std::nullopt;
    }
    QVariantMap object;
    object.insert("encoder_width", QString::number(width));
    object.insert("encoder_height", QString::number(height));
    // 0 was turned away above, so the fallback applies to negative rates: -5 becomes 20.
    object.insert("encoder_fps", QString::number(rate < 1 ? 20 : rate));
    if (received) *received = dict;
    return object;
}

qint64 RTSP2::encoderValue(const QVariant& value) { return integerValue(value); }

void RTSP2::checkChangeEncoderAttribute(const QByteArray& reply) {
    if (const auto object = encoderAttributeChange(reply))
        NotificationCenter::defaultCenter().post(kChangeEncoderAttributeRelated, *object);
}

// --- connection events -----------------------------------------------------------------------

void RTSP2::socketDidConnectToHost(AsyncSocket* sock, const QString& host, quint16 port) {
    if (sock != rtspSocket.get()) return;
    QVLogInfo("rtsp2 didConnectToHost {},port:{}", host, port);
    report(MIRROR_SOCKET_CONNECT_SUCCESS);
    // The monitor block may have dropped or replaced the socket during the report, and the SETUP
    // must not go out on another one.
    if (sock != rtspSocket.get()) return;
    setupVideo();
}

void RTSP2::socketDidDisconnect(AsyncSocket* sock, const OptionalError& error) {
    if (sock != rtspSocket.get()) return;
    QVLogError("rtsp2 disconnected with error={}", describe(error));
    const bool connectTimedOut =
        error && error->domain == kAsyncSocketErrorDomain && error->code == AsyncSocketConnectTimeoutError;
    if (connectTimedOut) {
        // The heartbeat goes on and ends the session.
        report(MIRROR_SOCKET_CLOSE_BY_TIMEOUT);
        return;
    }
    // An unreachable network is retried after a delay without a report. The heartbeat timer keeps
    // running meanwhile, so its count goes on growing across the attempts.
    const bool unreachable = error && error->domain == kPosixErrorDomain && error->code == ENETUNREACH;
    if (unreachable) {
        std::weak_ptr<RTSP2> weak = weak_from_this();
        Clock::current().singleShot(kReconnectDelayMs, timerContext_.get(), [weak] {
            auto self = weak.lock();
            // Gives up after more than five unanswered heartbeat ticks, or once stopMirror has
            // been called during the delay.
            if (!self || self->timeout > 5 || self->removeReconnct) return;
            // A fresh socket for the new attempt: the failed one is done.
            self->dropSocket();
            self->startMrror();
        });
        return;
    }
    const int mark = sock->closeMark();
    const bool closedByPeer =
        error && error->domain == kAsyncSocketErrorDomain && error->code == AsyncSocketClosedError;
    // An unasked close is reported as closed, whoever caused it. With a mark set, a close by the
    // receiver has its own code, and other errors end the session without a report.
    if (mark == 0) {
        report(MIRROR_SOCKET_CLOSED);
    } else if (closedByPeer) {
        report(MIRROR_SOCKET_CLOSE_BY_SERVEREXIT);
    }
    // Video and remote control do not outlast the control connection. The socket is dropped after
    // them, which also clears the replies still awaited.
    mVideoConnection->stopMirror();
    mRemoteController->stopController();
    dropSocket();
    stopTimer();
}
