/*
 * Cuts a buffer into frame-aligned UDP datagrams and hands them to the kernel in batches. Opening
 * validates the destination, binds a non-blocking socket and only then publishes descriptor and
 * destination together under the mutex. Sending, closing and the queries take the same mutex, so a
 * send works on one socket from start to end, and a negative descriptor means closed.
 */
#include "platform/DatagramSender.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

static_assert(sizeof(sockaddr_in) <= 16);

OptionalError DatagramSender::open(const QString& host, quint16 port) {
    // Must come before the lock below, since close() takes the same non-recursive mutex. A failed
    // open therefore leaves the sender closed, even if it was open before.
    close();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (port == 0 || ::inet_pton(AF_INET, host.toLatin1().constData(), &to.sin_addr) != 1)
        return Error{kPosixErrorDomain, EINVAL, QString("not a datagram destination: %1:%2").arg(host, QString::number(port))};
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error{kPosixErrorDomain, errno, "cannot open a datagram socket"};
    sockaddr_in from{};
    from.sin_family = AF_INET;
    const bool loopback = (ntohl(to.sin_addr.s_addr) >> 24) == 127;
    from.sin_addr.s_addr = loopback ? to.sin_addr.s_addr : htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
        // Kept before ::close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        return Error{kPosixErrorDomain, err, QString("cannot take a port to send from: %1").arg(std::strerror(err))};
    }
    std::lock_guard lock(mutex_);
    fd_ = fd;
    std::memcpy(to_, &to, sizeof to);
    return std::nullopt;
}

int DatagramSender::send(const void* data, size_t n, size_t maxDatagramBytes, size_t frameBytes) {
    // Rules out a modulo by zero and a rounded size of 0, with which the loop would never advance.
    if (frameBytes == 0 || maxDatagramBytes < frameBytes) return 0;
    // With 6-byte frames, a limit of 1400 becomes 1398, and 3001 bytes become 3000, sent as 1398,
    // 1398 and 204.
    maxDatagramBytes -= maxDatagramBytes % frameBytes;
    n -= n % frameBytes;
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    // The datagrams of one call go in one system call: each call costs this thread a trip
    // into the kernel, which is most of what sending a few datagrams costs.
    constexpr size_t kBatch = 16;
    iovec pieces[kBatch];
    mmsghdr messages[kBatch];
    int count = 0;
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return 0;
    for (size_t off = 0; off < n;) {
        unsigned batch = 0;
        for (; batch < kBatch && off < n; ++batch, off += maxDatagramBytes) {
            pieces[batch] = {bytes + off, std::min(maxDatagramBytes, n - off)};
            messages[batch] = {};
            messages[batch].msg_hdr.msg_name = to_;
            messages[batch].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            messages[batch].msg_hdr.msg_iov = &pieces[batch];
            messages[batch].msg_hdr.msg_iovlen = 1;
        }
        // On failure this is -1, so nothing is counted and the loop ends.
        const int sent = ::sendmmsg(fd_, messages, batch, MSG_DONTWAIT);
        for (int i = 0; i < sent; ++i)
            if (messages[i].msg_len == pieces[i].iov_len) ++count;
        // A full queue takes no more of this call's datagrams.
        if (sent < int(batch)) break;
    }
    sent_.fetch_add(quint64(count));
    return count;
}

void DatagramSender::close() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool DatagramSender::isOpen() const {
    std::lock_guard lock(mutex_);
    return fd_ >= 0;
}

quint16 DatagramSender::localPort() const {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return 0;
    sockaddr_in at{};
    socklen_t length = sizeof at;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0) return 0;
    return ntohs(at.sin_port);
}
