/*
 * Turns the desktop pointer's position into UDP packets with two separate timers. One samples the
 * pointer into globalPoint, the other packs the latest sample and hands it to the socket, so
 * samples between two sends are overwritten, not queued. Scaling uses the screen size read by
 * initVals(), which the constructor calls and start() does not, so a changed display size needs
 * another initVals().
 */
#include "cast/CursorSession.h"

#include "platform/Clock.h"
#include "platform/InputInjector.h"
#include "platform/Log.h"

#include <QtEndian>
#include <cmath>
#include <limits>

namespace {

// trunc(single(v * span / side + 0.5)), held inside 32 bits.
qint32 scaled(double v, double span, qint64 side) {
    if (side <= 0) return 0;
    // Adding 0.5 before truncation rounds a non-negative value to the nearest integer: 961 on a
    // 2560-wide screen gives 720.75 + 0.5 = 721.25, hence 721.
    const float f = float(v * span / double(side) + 0.5);
    if (!std::isfinite(f)) return 0;
    const double t = std::trunc(double(f));
    // Casting a double outside the 32-bit range to qint32 is undefined in C++, so the limits are
    // tested first.
    if (t <= double(std::numeric_limits<qint32>::min())) return std::numeric_limits<qint32>::min();
    if (t >= double(std::numeric_limits<qint32>::max())) return std::numeric_limits<qint32>::max();
    return qint32(t);
}

}  // namespace

CursorSession::CursorSession(const QString& host, qint64 port, InputInjector* injector)
    : cursorPort(port),
      mHost(host),
      injector_(injector ? *injector : InputInjector::system()),
      mCursorSocket_(std::make_unique<AsyncUdpSocket>(this)) {
    initVals();
}

CursorSession::~CursorSession() {
    stop();
    // The socket is destroyed after this body, so its pointer back to the session is cleared
    // first.
    mCursorSocket_->setDelegate(nullptr);
}

void CursorSession::initVals() {
    const QRectF screen = injector_.mainDisplayBounds();
    screenWidth = qint64(screen.width());
    screenHeight = qint64(screen.height());
    QVLogInfo("width = {}, height = {}", screenWidth, screenHeight);
    curTime = Clock::current().monotonicMs();
    shouldRun = true;
}

QByteArray CursorSession::cursorPositionPacket(QPointF globalPoint, bool visible, qint64 width, qint64 height) {
    QByteArray packet(kPacketSize, '\0');
    packet[0] = char(0x29);
    packet[1] = char(0x29);
    packet[4] = visible ? 1 : 0;
    qToLittleEndian<qint32>(scaled(globalPoint.x(), 1920, width), packet.data() + 8);
    qToLittleEndian<qint32>(scaled(globalPoint.y(), 1080, height), packet.data() + 12);
    return packet;
}

void CursorSession::start() {
    shouldRun = true;
    startTimer();
    // Sampled at once, so the first packet does not carry a default or outdated point.
    updateMouseLocation();
    if (!sendTimer_) sendTimer_ = Clock::current().createTimer();
    sendTimer_->start(kSendIntervalMs, true, [this] { updateCursorTask(); });
}

void CursorSession::stop() {
    stopTimer();
    shouldRun = false;
    if (sendTimer_) sendTimer_->stop();
}

void CursorSession::startTimer() {
    stopTimer();
    if (!cursorTimer_) cursorTimer_ = Clock::current().createTimer();
    cursorTimer_->start(kSampleIntervalMs, true, [this] { updateMouseLocation(); });
}

void CursorSession::stopTimer() {
    if (cursorTimer_) cursorTimer_->stop();
}

void CursorSession::updateMouseLocation() {
    // The window system's coordinates: origin at the bottom-left corner of the main screen.
    const QPointF p = injector_.pointerLocation();
    // On a 1440-high screen an injector y of 360 becomes 1080, which the packet carries as 1080 *
    // 1080 / 1440 = 810.
    globalPoint = QPointF(p.x(), double(screenHeight) - p.y());
}

void CursorSession::updateCursorTask() {
    if (!shouldRun) return;
    const qint64 now = Clock::current().monotonicMs();
    if (now - curTime < kSendIntervalMs) return;
    // Set to the present time instead of advanced by one interval, so a late tick is not followed
    // by catch-up packets.
    curTime = now;
    // The pointer is always shown on this desktop: the remote-input path never hides it.
    mCursorSocket_->sendData(cursorPositionPacket(globalPoint, true, screenWidth, screenHeight), mHost,
                             quint16(cursorPort & 0xFFFF), 0);
}
