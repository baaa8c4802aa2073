#include "byom/ByomSocket.h"

#include "platform/WorkerClock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

ByomWake::ByomWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) std::perror("eventfd");
}

ByomWake::~ByomWake() {
    if (fd_ >= 0) ::close(fd_);
}

void ByomWake::signal() {
    const uint64_t one = 1;
    if (fd_ >= 0 && ::write(fd_, &one, sizeof one) < 0) std::perror("eventfd write");
}

void ByomWake::reset() {
    uint64_t value = 0;
    while (fd_ >= 0 && ::read(fd_, &value, sizeof value) > 0) {
    }
}

bool byom_is_ipv4(const char* host) {
    in_addr addr{};
    return host && ::inet_pton(AF_INET, host, &addr) == 1;
}

namespace {

void setOption(int fd, int level, int name, const char* label) {
    const int one = 1;
    if (::setsockopt(fd, level, name, &one, sizeof one) < 0) std::perror(label);
}

void setTimeout(int fd, int name, const char* label) {
    timeval tv{3, 0};
    if (::setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) < 0) std::perror(label);
}

// Polls fd for the given events together with the wake descriptor. Returns 1 ready, 0 at the
// deadline, -1 on error or when woken (errno ECANCELED then).
int waitFor(const ByomIo& io, int fd, short events, int ms) {
    pollfd set[2] = {{fd, events, 0}, {io.wakeFd, POLLIN, 0}};
    const int count = io.wakeFd >= 0 ? 2 : 1;
    const qint64 deadline = ms > 0 ? io.clock->nowMs() + ms : -1;
    const int n = io.clock->pollUntil(set, count, deadline);
    if (n <= 0) return n;
    if (count == 2 && set[1].revents) {
        errno = ECANCELED;
        return -1;
    }
    return 1;
}

}  // namespace

int byom_socket_connect(const ByomIo& io, const char* host, int port, int kind, int timeoutMs) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    if (!host || ::inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
        std::fprintf(stderr, "connect: not an IPv4 address\n");
        return -1;
    }
    const int fd = ::socket(AF_INET, (kind == 1 ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return -1;
    }
    // Only on a stream socket, where no listener shares anything by it; on a datagram socket it
    // would let another socket (another account's too) bind this one's port and take its datagrams.
    if (kind != 1) setOption(fd, SOL_SOCKET, SO_REUSEADDR, "setsockopt SO_REUSEADDR");
    setOption(fd, SOL_SOCKET, SO_KEEPALIVE, "setsockopt SO_KEEPALIVE");
    if (kind != 1) setOption(fd, IPPROTO_TCP, TCP_NODELAY, "setsockopt TCP_NODELAY");
    setTimeout(fd, SO_SNDTIMEO, "setsockopt SO_SNDTIMEO");
    setTimeout(fd, SO_RCVTIMEO, "setsockopt SO_RCVTIMEO");

    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        std::perror("fcntl F_GETFL");
        ::close(fd);
        return -1;
    }
    // Non-blocking for the connect, so the wait can be bounded and woken.
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        std::perror("fcntl F_SETFL");
        ::close(fd);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        if (errno != EINPROGRESS) {
            std::perror("connect");
            ::close(fd);
            return -1;
        }
        const int ready = waitFor(io, fd, POLLOUT, timeoutMs < 0 ? 0 : timeoutMs);
        if (ready == 0) {
            std::fprintf(stderr, "connect timeout\n");
            ::close(fd);
            return -1;
        }
        if (ready < 0) {
            if (errno != ECANCELED) std::perror("select");
            ::close(fd);
            return -1;
        }
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) {
            std::perror("getsockopt");
            ::close(fd);
            return -1;
        }
        if (error != 0) {
            errno = error;
            std::perror("connect");
            ::close(fd);
            return -1;
        }
    }
    // The descriptor stays non-blocking: every receive and send waits in poll() first, and a
    // blocking call there could outlive a stop.
    return fd;
}

int byom_socket_check_fd(const ByomIo& io, int fd, int mode, int ms) {
    if (fd < 1) {
        std::fprintf(stderr, "ERROR: invalid fd in check_fd %d\n", fd);
        return -1;
    }
    short events = 0;
    switch (mode) {
    case 0: events = POLLIN; break;
    case 1: events = POLLOUT; break;
    case 2: events = POLLPRI; break;
    default: return -1;
    }
    const int n = waitFor(io, fd, events, ms);
    if (n == 0) {
        std::fprintf(stderr, "select timeout\n");
    } else if (n < 0 && errno != ECANCELED) {
        std::fprintf(stderr, "%s: select failed: %s\n", "byom_socket_check_fd", std::strerror(errno));
    }
    return n;
}

namespace {

// Waits for the mode, then runs one transfer, retried only when a signal interrupted it.
template <typename Transfer>
ssize_t waitThenTransfer(const ByomIo& io, int fd, int mode, int ms, const char* timeoutText, Transfer transfer) {
    const int ready = byom_socket_check_fd(io, fd, mode, ms);
    if (ready == 0) {
        std::fputs(timeoutText, stderr);
        return 0;
    }
    if (ready < 0) return -1;
    for (;;) {
        const ssize_t n = transfer();
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

}  // namespace

ssize_t byom_socket_recv(const ByomIo& io, int fd, char* buffer, size_t length, int ms) {
    return waitThenTransfer(io, fd, 0, ms, "Timeout on read\n", [&] { return ::recv(fd, buffer, length, 0); });
}

ssize_t byom_socket_send(const ByomIo& io, int fd, const char* bytes, size_t length, int ms) {
    // A receiver that went away must not end the process with SIGPIPE.
    return waitThenTransfer(io, fd, 1, ms, "Timeout on write\n",
                            [&] { return ::send(fd, bytes, length, MSG_NOSIGNAL); });
}

int byom_socket_close(int fd) {
    if (::close(fd) < 0) {
        std::perror("close");
        return -1;
    }
    return 0;
}

int64_t byom_now_ms(const WorkerClock& clock) {
    return int64_t(int32_t(uint32_t(uint64_t(clock.nowMs()))));
}
