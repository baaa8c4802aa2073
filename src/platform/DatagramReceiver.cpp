/*
 * Receives UDP datagrams on a non-blocking socket and reports how long each one waited in the
 * kernel before it was read. bind() opens the socket and a notifier that calls readable_ on the
 * event loop; receive() then takes one datagram per call. takeOnlyFrom() needs a bound socket and
 * narrows it to one sender. fd_ is -1 while closed, and the other methods test it or the notifier
 * before touching the socket.
 */
#include "platform/DatagramReceiver.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Any longer is the wall clock set meanwhile, not a wait.
constexpr qint64 kLongestWaitUs = 10'000'000;

// Fills out and length for the socket calls, or returns false when the address is neither IPv4 nor
// IPv6, such as a null one. Qt gives an IPv4 address as a number in host order, hence htonl; IPv6
// bytes are already in network order and are copied as they are.
bool toSockaddr(const QHostAddress& address, quint16 port, sockaddr_storage& out, socklen_t& length) {
    out = {};
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
        return true;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Widened before multiplying, so the nanoseconds since 1970 are computed in 64 bits.
qint64 realtimeNs(const timespec& t) { return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

// 65536 bytes exceed the largest ordinary UDP payload, so a datagram isn't cut short; the contents
// need no initial value because receive() copies only the bytes that were read.
DatagramReceiver::DatagramReceiver() : buffer_(65536, Qt::Uninitialized) {}

DatagramReceiver::~DatagramReceiver() { close(); }

OptionalError DatagramReceiver::bind(const QHostAddress& address, quint16 port) {
    // Binding again drops the former socket first, so a failure below leaves the receiver closed,
    // not on its old port.
    close();
    sockaddr_storage at;
    socklen_t length = 0;
    if (!toSockaddr(address, port, at, length))
        return Error{kPosixErrorDomain, EINVAL, QString("not an address to listen on: %1").arg(address.toString())};
    const int fd = ::socket(at.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error{kPosixErrorDomain, errno, "cannot open a datagram socket"};
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), length) != 0) {
        // Saved before ::close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        return Error{kPosixErrorDomain, err,
                     QString("cannot listen on %1 port %2: %3").arg(address.toString()).arg(port).arg(std::strerror(err))};
    }
    fd_ = fd;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    // Applies a setWatching() made before bind() or kept from an earlier socket; a new notifier
    // would otherwise start enabled.
    notifier_->setEnabled(watching_);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
        if (readable_) readable_();
    });
    return std::nullopt;
}

OptionalError DatagramReceiver::takeOnlyFrom(const QHostAddress& address, quint16 port) {
    sockaddr_storage from;
    socklen_t length = 0;
    if (fd_ < 0) return Error{kPosixErrorDomain, EBADF, "the socket is not open"};
    if (!toSockaddr(address, port, from, length))
        return Error{kPosixErrorDomain, EINVAL, QString("not a sender: %1").arg(address.toString())};
    // Connecting a datagram socket sends nothing; it makes the kernel filter arrivals by this
    // address and port.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&from), length) != 0) {
        const int err = errno;
        return Error{kPosixErrorDomain, err,
                     QString("cannot take datagrams from %1 port %2 alone: %3").arg(address.toString()).arg(port).arg(std::strerror(err))};
    }
    return std::nullopt;
}

void DatagramReceiver::close() {
    // The notifier goes first, so it never watches a closed descriptor or one whose number has
    // been reused.
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

quint16 DatagramReceiver::localPort() const {
    if (fd_ < 0) return 0;
    sockaddr_storage at{};
    socklen_t length = sizeof at;
    // Asks the kernel, since binding to port 0 lets it pick the port.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0) return 0;
    if (at.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&at)->sin_port);
    if (at.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&at)->sin6_port);
    return 0;
}

void DatagramReceiver::setWatching(bool watching) {
    watching_ = watching;
    if (notifier_) notifier_->setEnabled(watching);
}

bool DatagramReceiver::receive(Datagram& out) {
    if (fd_ < 0) return false;
    sockaddr_storage from{};
    iovec piece{buffer_.data(), size_t(buffer_.size())};
    // Room for one timestamp message with its header and padding, aligned because the CMSG macros
    // read it as cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
    // An empty queue and a real error both end here, with out left unchanged.
    if (n < 0) return false;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Stays 0 when the kernel attached no timestamp.
    out.waitedUs = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec came{};
        std::memcpy(&came, CMSG_DATA(c), sizeof came);
        // Arrival at 12.000000 s and reading at 12.000250 s differ by 250000 ns, giving 250 µs. A
        // wall clock set back in between would give a negative wait, which becomes 0.
        out.waitedUs = std::clamp((realtimeNs(now) - realtimeNs(came)) / 1000, qint64(0), kLongestWaitUs);
    }
    // A deep copy, as the next receive() overwrites buffer_. A datagram with no payload gives
    // empty data and still returns true.
    out.data = QByteArray(buffer_.constData(), qsizetype(n));
    out.from = QHostAddress(reinterpret_cast<const sockaddr*>(&from));
    out.fromPort = from.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&from)->sin6_port)
                                              : ntohs(reinterpret_cast<const sockaddr_in*>(&from)->sin_port);
    return true;
}
