#pragma once

#include "core/DirectCastMessages.h"
#include "support/AsyncSocket.h"

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>

class Timer;

// The connected page's side of the direct-cast channel: opens the socket held by QuorviGlobal,
// sends a heartbeat every second, rebuilds the connection after seven ticks without a reply,
// and hands the receiver's start (768) and stop (769) commands to the page on the main thread.
// The socket reports on its own serial queue; the timer runs on the main thread.
class DirectCastDriver final : public QObject, public AsyncSocketDelegate {
public:
    // Receives 768 or 769 on the main thread; the page starts or stops mirroring.
    using CommandHandler = std::function<void(qint64 command)>;
    // Whether this client is mirroring to the receiver (the heartbeat's Status).
    using MirroringState = std::function<bool()>;

    DirectCastDriver(CommandHandler onCommand, MirroringState isMirroring, qint64 port = kDirectCastPort);
    ~DirectCastDriver() override;
    DirectCastDriver(const DirectCastDriver&) = delete;
    DirectCastDriver& operator=(const DirectCastDriver&) = delete;

    // Creates the socket for host and starts the heartbeat.
    void open(const QString& host);
    void startDirectCastRelated();
    void directCastStartTimer();
    void directCastStopTimer();
    // Stops the heartbeat and closes this driver's socket.
    void close();
    // One tick: count it, rebuild after seven silent ones, send the heartbeat.
    void sendDirectCastHeartBeat();

    // Heartbeats sent since data last arrived.
    qint64 directCastTimeout() const { return directCastTimeout_.load(); }
    AsyncSocket* socket() const { return socket_; }
    bool timerActive() const;

    // AsyncSocketDelegate, on the socket's queue.
    void socketDidConnectToHost(AsyncSocket* sock, const QString& host, quint16 port) override;
    void socketDidReadData(AsyncSocket* sock, const QByteArray& data, qint64 tag) override;

private:
    void openSocket();

    CommandHandler onCommand_;
    MirroringState isMirroring_;
    qint64 port_;
    QString host_;
    AsyncSocket* socket_ = nullptr;  // held by QuorviGlobal; compared, never used from here
    std::unique_ptr<Timer> directCastTimer_;
    std::atomic<qint64> directCastTimeout_{0};
    // Touched only on the sockets' queues, one after another (each queue ends before the next
    // socket exists); each connection starts it anew.
    DirectCastCommandReader reader_;
};
