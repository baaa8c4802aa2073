#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QHostAddress>
#include <functional>
#include <memory>

class QSocketNotifier;

// Receives datagrams on a UDP port without ever waiting, each with how long it waited in the
// socket (the kernel stamps its arrival), so a reader that takes them at turns of its own still
// knows when each came. Readable runs on the thread that bound the socket (which must run an
// event loop) while datagrams wait, and only while watched: one that is not watched wakes nobody.
class DatagramReceiver {
public:
    struct Datagram {
        QByteArray data;
        QHostAddress from;
        quint16 fromPort = 0;
        qint64 waitedUs = 0;  // from its arrival until it was read
    };

    DatagramReceiver();
    ~DatagramReceiver();
    DatagramReceiver(const DatagramReceiver&) = delete;
    DatagramReceiver& operator=(const DatagramReceiver&) = delete;

    // Binds address:port (port 0: any free one) alone: no other socket, however it asks, shares
    // the port and takes its datagrams. The socket starts watched.
    OptionalError bind(const QHostAddress& address, quint16 port);
    // From now on the kernel queues only datagrams from address:port and drops the rest before they
    // take room in the socket; those queued before are still read.
    OptionalError takeOnlyFrom(const QHostAddress& address, quint16 port);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    quint16 localPort() const;

    void setOnReadable(std::function<void()> readable) { readable_ = std::move(readable); }
    void setWatching(bool watching);
    bool isWatching() const { return watching_; }
    // Takes the oldest datagram that waits; false when none does.
    bool receive(Datagram& out);

private:
    int fd_ = -1;
    bool watching_ = true;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> readable_;
    QByteArray buffer_;
};
