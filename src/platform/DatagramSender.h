#pragma once

#include "platform/Error.h"

#include <QString>
#include <atomic>
#include <cstddef>
#include <mutex>

// Sends datagrams from an ephemeral port to one IPv4 destination without ever waiting: when the
// socket buffer is full or nobody listens, the datagram is lost. Any thread.
class DatagramSender {
public:
    DatagramSender() = default;
    ~DatagramSender() { close(); }
    DatagramSender(const DatagramSender&) = delete;
    DatagramSender& operator=(const DatagramSender&) = delete;

    // host: dotted IPv4. The socket takes its port at once (on loopback for a loopback host), so
    // a receiver can be told where the datagrams come from before the first goes.
    OptionalError open(const QString& host, quint16 port);
    // Sends n bytes in order as datagrams of at most maxDatagramBytes, each a whole number of
    // frameBytes; a trailing partial frame is dropped. Returns the datagrams sent.
    int send(const void* data, size_t n, size_t maxDatagramBytes, size_t frameBytes);
    void close();

    bool isOpen() const;
    // The port the datagrams leave from; 0 while closed.
    quint16 localPort() const;
    quint64 sent() const { return sent_.load(); }

private:
    mutable std::mutex mutex_;  // keeps close from pulling the socket out from under a send
    int fd_ = -1;
    unsigned char to_[16] = {};  // the destination's sockaddr_in
    std::atomic<quint64> sent_{0};
};
