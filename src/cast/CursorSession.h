#pragma once

#include "support/AsyncUdpSocket.h"

#include <QByteArray>
#include <QPointF>
#include <QString>
#include <memory>

class InputInjector;
class Timer;

// Sends this machine's pointer position to a receiver as 32-byte UDP packets, one about every
// 16 ms while it runs:
//   0-1 0x29 0x29, 4 pointer visible, 8-11 x in a 1920-wide space, 12-15 y in a 1080-high space
//   measured from the bottom (both signed 32-bit little-endian), the rest 0.
// Both the sampling of the pointer and the sending run on Clock timers on the main thread, so
// nothing spins and the point needs no hand-over between threads.
class CursorSession final : public AsyncUdpSocketDelegate {
public:
    static constexpr int kPacketSize = 32;
    static constexpr qint64 kSampleIntervalMs = 10;
    static constexpr qint64 kSendIntervalMs = 16;

    // The receiver at host:port (low 16 bits); the pointer as the injector sees it (the
    // desktop's when null).
    CursorSession(const QString& host, qint64 port, InputInjector* injector = nullptr);
    ~CursorSession() override;
    CursorSession(const CursorSession&) = delete;
    CursorSession& operator=(const CursorSession&) = delete;

    void initVals();
    void start();
    void stop();
    void startTimer();
    void stopTimer();
    // Samples the pointer into globalPoint.
    void updateMouseLocation();
    // One send: a packet when kSendIntervalMs have passed since the last one.
    void updateCursorTask();

    // The packet for a pointer at globalPoint (origin at the bottom-left corner of the main
    // screen) on a screen of width x height; a side of 0 puts that coordinate at 0.
    static QByteArray cursorPositionPacket(QPointF globalPoint, bool visible, qint64 width, qint64 height);

    bool shouldRun = false;
    qint64 cursorPort = 0;
    qint64 screenWidth = 0;
    qint64 screenHeight = 0;
    QString mHost;
    qint64 curTime = 0;
    QPointF globalPoint;

    AsyncUdpSocket* cursorSocket() const { return mCursorSocket_.get(); }

private:
    InputInjector& injector_;
    std::unique_ptr<AsyncUdpSocket> mCursorSocket_;
    std::unique_ptr<Timer> cursorTimer_;
    std::unique_ptr<Timer> sendTimer_;
};
