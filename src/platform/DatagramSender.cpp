#include "platform/DatagramSender.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

static_assert(sizeof(sockaddr_in) <= 16);

OptionalError DatagramSender::open(const QString& host, quint16 port) {
    close();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (port == 0 || ::inet_pton(AF_INET, host.toLatin1().constData(), &to.sin_addr) != 1)
        return Error{kPosixErrorDomain, EINVAL, QString("not a datagram destination: %1:%2").arg(host, QString::number(port))};
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error{kPosixErrorDomain, errno, "cannot open a datagram socket"};
    std::lock_guard lock(mutex_);
    fd_ = fd;
    std::memcpy(to_, &to, sizeof to);
    return std::nullopt;
}

int DatagramSender::send(const void* data, size_t n, size_t maxDatagramBytes, size_t frameBytes) {
    if (frameBytes == 0 || maxDatagramBytes < frameBytes) return 0;
    maxDatagramBytes -= maxDatagramBytes % frameBytes;
    n -= n % frameBytes;
    const auto* bytes = static_cast<const unsigned char*>(data);
    int count = 0;
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return 0;
    for (size_t off = 0; off < n; off += maxDatagramBytes) {
        const size_t len = std::min(maxDatagramBytes, n - off);
        if (::sendto(fd_, bytes + off, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(to_), sizeof(sockaddr_in)) ==
            ssize_t(len)) {
            ++count;
        }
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
