// Sockets of the library: every listener and UDP socket comes from here.
#include "internal/netutils.h"
#include "airplay.h"
#include "internal/clock.h"

#include <algorithm>
#include <iterator>
#include <chrono>
#include <poll.h>

#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Opens bound TCP and UDP sockets, reduces socket addresses to raw bytes and supplies the clock
// and poll pair behind airplay_system_clock. Both opening calls end in netutils_init_socket_on,
// which writes the bound port back and leaves the descriptor to the caller. Addresses travel as a
// pointer and a length of 4 or 16, in network order: netutils_get_address extracts them,
// netutils_is_loopback tests them and netutils_peer_key makes comparable keys of them. No state is
// kept between calls.
int64_t system_now_ms(void*) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The deadline is absolute, on the scale of system_now_ms, so a wait cut short by a signal resumes
// with the time left: with 200 ms to go and a signal after 50, the second poll gets 150. A
// negative deadline waits without limit; one already reached returns 0 without polling.
int system_poll_until(void*, pollfd* fds, int count, int64_t deadline_ms) {
    for (;;) {
        int timeout = -1;
        if (deadline_ms >= 0) {
            const int64_t left = deadline_ms - system_now_ms(nullptr);
            if (left <= 0) return 0;
            // The cap keeps the 64-bit difference within the int that poll takes.
            timeout = int(std::min<int64_t>(left, 1 << 30));
        }
        const int n = poll(fds, nfds_t(count), timeout);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

}  // namespace

airplay_clock_t airplay_system_clock() { return {nullptr, system_now_ms, system_poll_until}; }

int netutils_init(void) { return 0; }

void netutils_cleanup(void) {}

int netutils_init_socket(unsigned short* port, int use_ipv6, int use_udp) {
    return netutils_init_socket_on(nullptr, port, use_ipv6, use_udp);
}

// port is read and written: 0 lets the kernel choose, and the number really bound comes back in
// it. A null or empty bind_address means all interfaces. On failure the result is -1 with errno
// set, and port is unchanged.
int netutils_init_socket_on(const char* bind_address, unsigned short* port, int use_ipv6, int use_udp) {
    assert(port);
    const int family = use_ipv6 ? AF_INET6 : AF_INET;
    const int fd = socket(family, (use_udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;

    const bool any = !bind_address || !*bind_address;
    sockaddr_storage ss{};
    socklen_t sslen;
    bool parsed = true;
    if (use_ipv6) {
        int v6only = 1;
        // Keeps the IPv6 socket off IPv4 traffic, so an IPv4 socket can hold the same port beside
        // it.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(*port);
        sin6->sin6_addr = in6addr_any;
        parsed = any || inet_pton(AF_INET6, bind_address, &sin6->sin6_addr) == 1;
        sslen = sizeof *sin6;
    } else {
        // A TCP listener binds its port again while its last run's connections linger in
        // TIME_WAIT; on Linux no second listener can share the port by it. A datagram socket goes
        // without: there it would let another socket (another account's too) bind the same port
        // and take the sender's datagrams.
        int reuse = 1;
        if (!use_udp && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0)
            std::fprintf(stderr, "set resume address failed...\n");
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(*port);
        sin->sin_addr.s_addr = htonl(INADDR_ANY);
        parsed = any || inet_pton(AF_INET, bind_address, &sin->sin_addr) == 1;
        sslen = sizeof *sin;
    }
    if (!parsed || bind(fd, reinterpret_cast<sockaddr*>(&ss), sslen) < 0) {
        // bind is not called for an address that did not parse, so errno would be stale and EINVAL
        // stands in. The value is saved because printing and close may overwrite errno.
        const int err = parsed ? errno : EINVAL;
        if (!use_ipv6) {
            std::fprintf(stderr, "------error------here------port:%d--------server_fd:%d-------\n", *port, fd);
            std::fprintf(stderr, "bind error reason:%s\n", std::strerror(err));
        }
        close(fd);
        errno = err;
        return -1;
    }
    // getsockname reads this as the room available, so it is set back to the whole storage.
    sslen = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sslen) < 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    *port = use_ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

// The result points into the caller's sockaddr and lives no longer than it does.
const unsigned char* netutils_get_address(const void* sockaddr_ptr, int* length) {
    assert(sockaddr_ptr && length);
    const auto* sa = static_cast<const sockaddr*>(sockaddr_ptr);
    if (sa->sa_family == AF_INET) {
        *length = 4;
        return reinterpret_cast<const unsigned char*>(&static_cast<const sockaddr_in*>(sockaddr_ptr)->sin_addr);
    }
    if (sa->sa_family == AF_INET6) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&static_cast<const sockaddr_in6*>(sockaddr_ptr)->sin6_addr);
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(bytes, mapped, sizeof mapped) == 0) {
            *length = 4;
            return bytes + 12;
        }
        *length = 16;
        return bytes;
    }
    *length = 0;
    return nullptr;
}

int netutils_is_loopback(const unsigned char* address, int length) {
    if (!address) return 0;
    if (length == 4) return address[0] == 127;
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return length == 16 && std::memcmp(address, one, sizeof one) == 0;
}

int netutils_peer_key(const unsigned char* address, int length, unsigned char* key) {
    assert(key);
    if (!address || (length != 4 && length != 16)) return 0;
    if (netutils_is_loopback(address, length)) {
        static const unsigned char machine[4] = {127, 0, 0, 1};
        std::memcpy(key, machine, sizeof machine);
        return 4;
    }
    std::memcpy(key, address, size_t(length));
    return length;
}
