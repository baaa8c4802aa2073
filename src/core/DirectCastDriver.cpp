/*
 * Keeps a command channel to one receiver alive and passes its start and stop commands on. open
 * creates the socket and starts the timer; each tick counts itself as silent, rebuilds the socket
 * when the count gets too high, then sends a heartbeat. Data arriving on the socket's queue sets
 * the count back to zero and goes through the command reader. The count is atomic because the
 * timer's thread and the socket's queue both change it, while commands cross threads as queued
 * calls.
 */
#include "core/DirectCastDriver.h"

#include "core/DataManage.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

namespace {

constexpr qint64 kDirectCastHeartbeatIntervalMs = 1000;
constexpr qint64 kSilentTicksBeforeRebuild = 6;

// Every heartbeat ever sent by this process, across connections and receivers.
std::atomic<qint64> g_heartbeatSequence{0};

}  // namespace

DirectCastDriver::DirectCastDriver(CommandHandler onCommand, MirroringState isMirroring, qint64 port)
    : onCommand_(std::move(onCommand)), isMirroring_(std::move(isMirroring)), port_(port) {}

DirectCastDriver::~DirectCastDriver() {
    directCastStopTimer();
    QuorviGlobal::detachDirectCastDelegate(this);
}

bool DirectCastDriver::timerActive() const { return directCastTimer_ && directCastTimer_->isActive(); }

void DirectCastDriver::open(const QString& host) {
    host_ = host;
    openSocket();
    startDirectCastRelated();
}

void DirectCastDriver::openSocket() { socket_ = QuorviGlobal::createDirectCastSocket(host_, port_, this); }

void DirectCastDriver::startDirectCastRelated() { directCastStartTimer(); }

void DirectCastDriver::directCastStartTimer() {
    QVLogInfo("start directCast heartBeat!");
    directCastStopTimer();
    // The timer is created on the first start and reused afterwards, so timerActive has to allow
    // for there being none yet.
    if (!directCastTimer_) directCastTimer_ = Clock::current().createTimer();
    directCastTimer_->start(kDirectCastHeartbeatIntervalMs, true, [this] { sendDirectCastHeartBeat(); });
}

void DirectCastDriver::directCastStopTimer() {
    if (directCastTimer_) directCastTimer_->stop();
}

void DirectCastDriver::close() {
    directCastStopTimer();
    QuorviGlobal::closeDirectCastSocket(socket_);
    socket_ = nullptr;
}

void DirectCastDriver::sendDirectCastHeartBeat() {
    // Counts 1 to 6 only send. Without data in between, the next tick makes 7 > 6 and rebuilds the
    // connection.
    if (++directCastTimeout_ > kSilentTicksBeforeRebuild) {
        directCastStopTimer();
        openSocket();
        startDirectCastRelated();
        // The new connection gets a full count of its own. The tick does not end here: it still
        // sends its heartbeat below.
        directCastTimeout_ = 0;
        QVLogInfo("directCast心跳超时！！！！！");
    }
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    DirectCastHeartbeat beat;
    beat.host = device ? device->mHostIp : host_;
    // Post-increment: the first heartbeat of the process carries 0, and a rebuild does not restart
    // the numbering.
    beat.cseq = g_heartbeatSequence++;
    beat.name = UserDefaults::standard().stringForKey("QuorviMacClientName");
    beat.status = (isMirroring_ && isMirroring_()) ? 1 : 0;
    QuorviGlobal::directCastSendCommandToReceive(beat.text());
}

void DirectCastDriver::socketDidConnectToHost(AsyncSocket* sock, const QString& host, quint16 port) {
    Q_UNUSED(sock)
    // What an earlier connection left unfinished is no part of this one's commands. (Told by the
    // connect, not by the socket's address: a new socket may take the freed one's.)
    reader_.reset();
    QVLogInfo("direct cast socket connected to {}:{}", host, port);
    if (port == port_) QVLogInfo("direct cast socket is connect~~~");
}

void DirectCastDriver::socketDidReadData(AsyncSocket* sock, const QByteArray& data, qint64 tag) {
    // The first data after connecting is not examined.
    if (tag != kDirectCastReadTag) {
        QVLogInfo("direct cast: first data of the connection ({} bytes) not examined", data.size());
        return;
    }
    // Only data with the read tag counts as a sign of life; the first data of a connection
    // returned above without touching the count.
    directCastTimeout_ = 0;
    const DirectCastCommandReader::Result r = reader_.append(data);
    if (r.overflow) {
        QVLogError("direct cast: unfinished command longer than {} bytes, closing the channel",
                   kDirectCastMaxPendingBytes);
        // Returning here also skips the dispatch below, so commands completed earlier in the same
        // chunk are not handed on.
        sock->disconnect();
        return;
    }
    if (r.notFound) QVLogInfoLimited("Not Found");
    for (const qint64 command : r.commands) {
        if (command == kDirectCastStartCommand) {
            QVLogInfo("recv start command from receiver");
        } else if (command == kDirectCastStopCommand) {
            QVLogInfo("recv stop command from receiver");
        } else {
            continue;
        }
        // Queued with this object as context: the handler runs on the driver's thread, and Qt
        // drops the call if the driver is destroyed first.
        QMetaObject::invokeMethod(
            this, [this, command] { if (onCommand_) onCommand_(command); }, Qt::QueuedConnection);
    }
}
