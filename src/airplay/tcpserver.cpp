// The mirror stream server: one thread that accepts up to eight senders and cuts each one's
// byte stream into media packets for the callback record's video_process_data.
#include "internal/tcpserver.h"
#include "airplay.h"
#include "internal/clock.h"
#include "internal/logger.h"
#include "internal/netutils.h"
#include "internal/raop_callbacks.h"

#include <arpa/inet.h>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

// --- reassembly --------------------------------------------------------------------------

struct airplay_handler_s {
    // One buffer holds the bytes not yet delivered, from start to start + length; a complete
    // packet is handed on from where it lies, so a payload byte is copied only into it.
    unsigned char* buffer = nullptr;
    raop_callbacks_t* callbacks = nullptr;
    size_t start = 0;
    size_t length = 0;
    bool broken = false;
};

namespace {

constexpr uint64_t kMaxPayload = uint64_t(DATA_MEMORY_LEN) - MEDIA_PACKET_HEADER_LEN;
constexpr size_t kCompactAt = 256 * 1024;

uint32_t read_u32le(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Delivers every complete packet buffered. False when a header declares more than a packet
// may hold: the stream cannot be framed any more, and that header stays at start.
bool deliver_packets(airplay_handler_t* h, const char* peer) {
    for (;;) {
        const unsigned char* p = h->buffer + h->start;
        if (h->length < MEDIA_PACKET_HEADER_LEN) break;
        // 64-bit, so a length near 2^32 cannot wrap around the header size.
        const uint64_t payload = read_u32le(p);
        if (payload > kMaxPayload) {
            h->broken = true;
            return false;
        }
        if (payload == 0) {
            // An empty packet carries nothing: skipped at once, so it leaves nothing pending.
            h->start += MEDIA_PACKET_HEADER_LEN;
            h->length -= MEDIA_PACKET_HEADER_LEN;
            continue;
        }
        if (h->length < MEDIA_PACKET_HEADER_LEN + payload) break;
        const int type = int(uint16_t(p[4] | p[5] << 8));
        h->start += MEDIA_PACKET_HEADER_LEN + payload;
        h->length -= MEDIA_PACKET_HEADER_LEN + payload;
        h->callbacks->video_process_data(peer, p + MEDIA_PACKET_HEADER_LEN, int(payload), type);
    }
    if (h->length == 0) h->start = 0;
    return true;
}

// Room at the end of the buffer for more bytes; moves what is pending to the front when the
// packet being gathered would not fit behind it, and once it lies kCompactAt in, so reads keep
// landing in the same few cache-warm pages instead of walking the whole buffer (what moves is
// at most one partial packet). Never zero while the stream is sound, since a pending packet is
// at most DATA_MEMORY_LEN long.
size_t make_room(airplay_handler_t* h) {
    size_t needed = MEDIA_PACKET_HEADER_LEN;
    if (h->length >= MEDIA_PACKET_HEADER_LEN) needed += read_u32le(h->buffer + h->start);
    if (h->start > 0 && (h->start >= kCompactAt || h->start + needed > DATA_MEMORY_LEN ||
                         h->start + h->length == DATA_MEMORY_LEN)) {
        std::memmove(h->buffer, h->buffer + h->start, h->length);
        h->start = 0;
    }
    return DATA_MEMORY_LEN - (h->start + h->length);
}

}  // namespace

airplay_handler_t* airplay_handler_init(raop_callbacks_t* callbacks) {
    assert(callbacks && callbacks->video_process_data);
    auto* h = new (std::nothrow) airplay_handler_s;
    if (!h) return nullptr;
    h->buffer = new (std::nothrow) unsigned char[DATA_MEMORY_LEN];
    if (!h->buffer) {
        delete h;
        return nullptr;
    }
    h->callbacks = callbacks;
    return h;
}

void airplay_handler_destroy(airplay_handler_t* handler) {
    if (!handler) return;
    delete[] handler->buffer;
    delete handler;
}

void airplay_handler_reset(airplay_handler_t* handler) {
    if (!handler) return;
    handler->start = 0;
    handler->length = 0;
    handler->broken = false;
}

int airplay_handler_add_data(airplay_handler_t* handler, const char* peer, const void* data, int length) {
    if (!handler || !peer) {
        std::printf("AirPlay Handler or Request ip is NULL\n");
        return 0;
    }
    if (handler->broken) return -1;
    if (length < 1 || !data) return 0;
    const auto* in = static_cast<const unsigned char*>(data);
    size_t left = size_t(length);
    // A chunk larger than the room left goes in as pieces, each followed by delivery.
    while (left > 0) {
        const size_t room = make_room(handler);
        const size_t n = left < room ? left : room;
        std::memcpy(handler->buffer + handler->start + handler->length, in, n);
        handler->length += n;
        in += n;
        left -= n;
        if (!deliver_packets(handler, peer)) return -1;
    }
    return 0;
}

// --- server ------------------------------------------------------------------------------

namespace {

// While accept fails for lack of descriptors, the listener rests this long.
constexpr int kAcceptBackoffMs = 100;
// The most read from one connection in one pass, so one sender cannot starve the others.
constexpr size_t kMaxRead = 256 * 1024;
// With a single sender the thread waits in that sender's read, as a plain read loop would,
// rather than in epoll and then the read: one system call per arrival instead of two. The read
// gives up after kDirectWaitMs of quiet, and every kDirectReadsPerLook reads a pass goes
// through epoll instead, so a new sender or a stop waits at most about that long.
constexpr int kDirectWaitMs = 50;
constexpr unsigned kDirectReadsPerLook = 8;

enum class ReadResult { Data, Nothing, Closed };

// What an epoll event stands for: the wake pipe, the listener, or a slot (kSlotEvent + index).
constexpr uint64_t kWakeEvent = 0;
constexpr uint64_t kListenerEvent = 1;
constexpr uint64_t kSlotEvent = 2;

struct Slot {
    int connected = 0;
    int fd = -1;
    bool timed = false;  // its reads give up after kDirectWaitMs
    char peer[32] = {};
    in_addr address{};
    // Made on the first byte: a connection that never sends costs no buffer.
    airplay_handler_t* handler = nullptr;
    // When the packet being gathered began (the accept, for the first); -1 between packets.
    int64_t packet_since_ms = -1;
    // When the connection last brought bytes (the accept, until it does).
    int64_t heard_ms = 0;
    // Order of the accepts, so that of two connections silent as long the older gives way.
    uint64_t serial = 0;
};

}  // namespace

struct tag_tcpserver {
    int server_fd = -1;
    unsigned short port = 0;
    std::atomic<int> stop{0};
    raop_callbacks_t* callbacks = nullptr;
    std::thread thread;
    std::mutex mutex;  // start and stop
    std::atomic<int> open_connections{0};
    Slot slots[TCPSERVER_MAX_CONNECTIONS];

    int wake[2] = {-1, -1};
    // Registered once per descriptor rather than on every wait: one wait per read stays cheap.
    int epoll_fd = -1;
    std::atomic<unsigned short> listening_port{0};
    std::string bind_address;
    airplay_clock_t clock = airplay_system_clock();
    int64_t now_ms() { return clock.now_ms(clock.opaque); }

    uint64_t accepts = 0;
    // Slots taken for the receiver in the window that began at take_window_ms.
    int64_t take_window_ms = 0;
    int takes = 0;

    std::mutex peer_mutex;
    bool has_allowed = false;
    in_addr allowed{};
    // Lines a peer can cause again and again (refusals and the like) share a budget per address.
    log_limit_t* lines = nullptr;
};

namespace {

// Prints a line about peer within its peer's budget (see peer_key).
void print_about(tcpserver_t* server, const in_addr& peer, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

bool is_receiver(tcpserver_t* server, const in_addr& peer) {
    std::lock_guard<std::mutex> lock(server->peer_mutex);
    return server->has_allowed && peer.s_addr == server->allowed.s_addr;
}

bool is_local(const in_addr& peer) { return netutils_is_loopback(reinterpret_cast<const unsigned char*>(&peer), 4); }

// The peer an address counts as for the caps and the line budget: the receiver is itself, any
// other as netutils_peer_key has it (every loopback address one peer).
in_addr peer_key(tcpserver_t* server, const in_addr& address) {
    in_addr key = address;
    if (!is_receiver(server, address)) {
        unsigned char bytes[16] = {};
        netutils_peer_key(reinterpret_cast<const unsigned char*>(&address), 4, bytes);
        std::memcpy(&key, bytes, sizeof key);
    }
    return key;
}

bool same_peer(tcpserver_t* server, const in_addr& a, const in_addr& b) {
    return is_receiver(server, a) == is_receiver(server, b) && peer_key(server, a).s_addr == peer_key(server, b).s_addr;
}

void print_about(tcpserver_t* server, const in_addr& peer, const char* fmt, ...) {
    const in_addr key = peer_key(server, peer);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &key, text, sizeof text);
    va_list ap;
    va_start(ap, fmt);
    log_limit_vwrite(server->lines, text, server->now_ms(), [](void*, const char* line) { std::printf("%s\n", line); }, nullptr,
                     fmt, ap);
    va_end(ap);
}

bool watch(tcpserver_t* server, int fd, uint64_t what) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = what;
    return epoll_ctl(server->epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

void unwatch(tcpserver_t* server, int fd) { epoll_ctl(server->epoll_fd, EPOLL_CTL_DEL, fd, nullptr); }

void close_connection(tcpserver_t* server, Slot& slot) {
    unwatch(server, slot.fd);
    shutdown(slot.fd, SHUT_WR);
    close(slot.fd);
    slot.fd = -1;
    slot.connected = 0;
    slot.packet_since_ms = -1;
    server->open_connections--;
    airplay_handler_destroy(slot.handler);
    slot.handler = nullptr;
}

// Whether the connection has brought bytes, read or still waiting to be.
bool has_sent(const Slot& slot) {
    char b = 0;
    return slot.handler || recv(slot.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The connection that gives its slot to a new one of the receiver's when the slots are full or
// the receiver holds them all: another peer's (a loopback one's, say) before the receiver's own,
// one that never sent a byte before one that did, and of those the one silent longest (the older
// of two silent as long). A stream that pauses thus outlasts any number of newer connections
// that send nothing; it gives way only when every other connection has sent too and was heard
// after it, as one the receiver left half-open. Null while a slot is free.
Slot* slot_for_the_receiver(tcpserver_t* server, int receivers) {
    const bool full = server->open_connections.load() >= TCPSERVER_MAX_CONNECTIONS;
    if (!full && receivers < TCPSERVER_MAX_CONNECTIONS) return nullptr;
    Slot* given = nullptr;
    for (const bool own : {false, true}) {
        for (const bool sent : {false, true}) {
            for (auto& s : server->slots)
                if (s.connected && is_receiver(server, s.address) == own && has_sent(s) == sent &&
                    (!given || s.heard_ms < given->heard_ms || (s.heard_ms == given->heard_ms && s.serial < given->serial)))
                    given = &s;
            if (given) return given;
        }
    }
    return nullptr;
}

// Whether the receiver may take another slot in this window.
bool may_take(tcpserver_t* server, int64_t now) {
    if (now - server->take_window_ms >= TCPSERVER_TAKE_WINDOW_MS || now < server->take_window_ms) {
        server->take_window_ms = now;
        server->takes = 0;
    }
    return server->takes < TCPSERVER_MAX_TAKES_PER_WINDOW;
}

// When the listener, resting because the slots are full and this window's takes are spent,
// listens again; 0 when it need not rest.
int64_t takes_resume_at(tcpserver_t* server, int64_t now) {
    if (server->open_connections.load() < TCPSERVER_MAX_CONNECTIONS || may_take(server, now)) return 0;
    return server->take_window_ms + TCPSERVER_TAKE_WINDOW_MS;
}

// False when the thread is to end.
bool accept_connection(tcpserver_t* server, int64_t& paused_until_ms) {
    sockaddr_storage remote{};
    socklen_t remote_len = sizeof remote;
    const int fd = accept4(server->server_fd, reinterpret_cast<sockaddr*>(&remote), &remote_len, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return true;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors: the sender waits in the backlog until some are free.
            paused_until_ms = server->now_ms() + kAcceptBackoffMs;
            return true;
        }
        std::printf("error happened %s  %d\n", "tcpserver_accept_connection", 80);
        return false;
    }
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) < 0) {
        close(fd);
        std::printf("error happened %s  %d\n", "tcpserver_accept_connection", 93);
        return true;
    }
    // Only the receiver and loopback peers are served; anyone else is closed before anything
    // else is printed about it.
    const in_addr from = reinterpret_cast<sockaddr_in*>(&remote)->sin_addr;
    const bool receiver = remote.ss_family == AF_INET && is_receiver(server, from);
    if (remote.ss_family != AF_INET || (!receiver && !is_local(from))) {
        if (remote.ss_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from, text, sizeof text);
            print_about(server, from, "tcpserver refused connection from %s", text);
        }
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return true;
    }
    int same = 0;
    for (const auto& s : server->slots) same += s.connected && same_peer(server, s.address, from);
    // The receiver may hold every slot, taking them from others when it needs them; loopback
    // peers, all one peer, only their share.
    if (receiver) {
        if (Slot* given = slot_for_the_receiver(server, same)) {
            // Counted in the window the thread's pass began; once the window's takes are spent
            // the listener rests (takes_resume_at).
            ++server->takes;
            print_about(server, from, "tcpserver connection on socket %d gives its slot to the receiver", given->fd);
            close_connection(server, *given);
        }
    } else if (same >= TCPSERVER_MAX_CONNECTIONS_PER_ADDRESS) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return true;
    }
    print_about(server, from, "Accepted %s client on socket %d", "IPv4", fd);
    Slot* slot = nullptr;
    for (auto& s : server->slots)
        if (!s.connected) {
            slot = &s;
            break;
        }
    if (slot && !watch(server, fd, kSlotEvent + uint64_t(slot - server->slots))) slot = nullptr;
    if (!slot) {
        print_about(server, from, "Max connections reached");
        shutdown(fd, SHUT_RDWR);
        close(fd);
    } else {
        const auto* a = reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in*>(&remote)->sin_addr);
        std::snprintf(slot->peer, sizeof slot->peer, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        server->open_connections++;
        slot->fd = fd;
        const timeval wait{0, kDirectWaitMs * 1000};
        slot->timed = setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
        slot->connected = 1;
        slot->address = from;
        slot->packet_since_ms = server->now_ms();
        slot->heard_ms = slot->packet_since_ms;
        slot->serial = ++server->accepts;
    }
    print_about(server, from, "############################## new connection ##############################");
    return true;
}

// Bytes of the packet being gathered.
size_t pending(const Slot& slot) { return slot.handler ? slot.handler->length : 0; }

// When the packet being gathered is due: its header within TCPSERVER_HEADER_DEADLINE_MS of its
// first byte, the whole packet within TCPSERVER_PACKET_DEADLINE_MS; -1 between packets, where a
// paused sender may stay quiet as long as it likes.
int64_t packet_due(const Slot& slot) {
    if (slot.packet_since_ms < 0) return -1;
    const bool header = pending(slot) >= MEDIA_PACKET_HEADER_LEN;
    return slot.packet_since_ms + (header ? TCPSERVER_PACKET_DEADLINE_MS : TCPSERVER_HEADER_DEADLINE_MS);
}

// Reads what the connection has (at most kMaxRead) straight into its reassembly buffer;
// with wait, waits for it as long as the socket's receive time-out.
ReadResult read_connection(tcpserver_t* server, Slot& slot, bool wait) {
    const int flags = wait ? 0 : MSG_DONTWAIT;
    if (!slot.handler) {
        // The buffer comes with the first byte; an end or an error before it needs none.
        char first = 0;
        const ssize_t n = recv(slot.fd, &first, 1, flags | MSG_PEEK);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::Nothing;
        if (n > 0) slot.handler = airplay_handler_init(server->callbacks);
        if (n > 0 && !slot.handler) {
            print_about(server, slot.address, "tcpserver has no memory for the connection on socket %d, closed", slot.fd);
            return ReadResult::Closed;
        }
        if (n <= 0) {
            print_about(server, slot.address, "(read %d) Connection closed for err %d", int(n), -1111);
            return ReadResult::Closed;
        }
    }
    airplay_handler_t* h = slot.handler;
    size_t room = make_room(h);
    if (room > kMaxRead) room = kMaxRead;
    const ssize_t n = recv(slot.fd, h->buffer + h->start + h->length, room, flags);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::Nothing;
    if (n <= 0) {
        print_about(server, slot.address, "(read %d) Connection closed for err %d", int(n), -1111);
        return ReadResult::Closed;
    }
    slot.heard_ms = server->now_ms();
    h->length += size_t(n);
    const size_t buffered = h->length;
    if (!deliver_packets(h, slot.peer)) {
        print_about(server, slot.address, "tcpserver packet of %u bytes is too long, closing the stream",
                    unsigned(read_u32le(h->buffer + h->start)));
        return ReadResult::Closed;
    }
    // A delivered packet met its deadline; what follows it starts a new one. Between packets
    // nothing is due: a sender whose screen is still, or paused, may be quiet for long.
    if (h->length == 0) slot.packet_since_ms = -1;
    else if (h->length < buffered || slot.packet_since_ms < 0) slot.packet_since_ms = server->now_ms();
    return ReadResult::Data;
}

// The earliest packet deadline of the open connections, or -1.
int64_t next_packet_due(tcpserver_t* server) {
    int64_t due = -1;
    for (const auto& s : server->slots) {
        const int64_t d = s.connected ? packet_due(s) : -1;
        if (d >= 0 && (due < 0 || d < due)) due = d;
    }
    return due;
}

void close_overdue(tcpserver_t* server) {
    const int64_t now = server->now_ms();
    for (auto& s : server->slots) {
        const int64_t due = s.connected ? packet_due(s) : -1;
        if (due < 0 || now < due) continue;
        if (pending(s) < MEDIA_PACKET_HEADER_LEN)
            print_about(server, s.address, "tcpserver connection on socket %d sent no packet header in %d ms, closed", s.fd,
                        TCPSERVER_HEADER_DEADLINE_MS);
        else
            print_about(server, s.address, "tcpserver connection on socket %d sent no whole packet in %d ms, closed", s.fd,
                        TCPSERVER_PACKET_DEADLINE_MS);
        close_connection(server, s);
    }
}

// The one open connection, when there is exactly one.
Slot* sole_connection(tcpserver_t* server) {
    if (server->open_connections.load() != 1) return nullptr;
    for (auto& s : server->slots)
        if (s.connected) return &s;
    return nullptr;
}

void tcpserver_thread(tcpserver_t* server) {
    std::printf("tcpserver task start(%d)\n", server->port);
    int64_t paused_until_ms = 0;
    bool listening = true;
    epoll_event events[TCPSERVER_MAX_CONNECTIONS + 2];
    bool look = true;  // the next pass goes through epoll
    unsigned direct_reads = 0;
    while (!server->stop.load()) {
        Slot* sole = look || paused_until_ms != 0 ? nullptr : sole_connection(server);
        if (sole && sole->timed && packet_due(*sole) < 0) {
            const ReadResult result = read_connection(server, *sole, true);
            if (result == ReadResult::Closed) close_connection(server, *sole);
            look = result != ReadResult::Data || ++direct_reads % kDirectReadsPerLook == 0;
            continue;
        }
        look = false;
        // Watched while the slots are full too: the receiver's new connection takes the place
        // of another, as long as this window's takes last.
        const int64_t now = server->now_ms();
        if (paused_until_ms != 0 && now >= paused_until_ms) paused_until_ms = 0;
        const int64_t resume_at = paused_until_ms != 0 ? paused_until_ms : takes_resume_at(server, now);
        bool listen_now = resume_at == 0;
        // The listener is watched only while a sender may be taken.
        if (listen_now != listening) {
            if (listen_now)
                listen_now = watch(server, server->server_fd, kListenerEvent);
            else
                unwatch(server, server->server_fd);
            listening = listen_now;
        }
        // While a packet is due or the listener rests the wait ends by then, on the server's
        // clock; otherwise the plain wait keeps one system call per arrival and arms no timer
        // (stop wakes the thread through the pipe).
        int64_t until = next_packet_due(server);
        if (resume_at != 0 && (until < 0 || resume_at < until)) until = resume_at;
        int ready;
        if (until >= 0) {
            pollfd pfd{server->epoll_fd, POLLIN, 0};
            ready = server->clock.poll_until(server->clock.opaque, &pfd, 1, until);
            if (ready > 0) ready = epoll_wait(server->epoll_fd, events, int(std::size(events)), 0);
        } else {
            ready = epoll_wait(server->epoll_fd, events, int(std::size(events)), -1);
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::printf("Error in select\n");
            break;
        }
        bool fatal = false;
        bool accept_ready = false;
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.u64 == kWakeEvent) {
                char b[16];
                while (read(server->wake[0], b, sizeof b) > 0) {
                }
            } else if (events[i].data.u64 == kListenerEvent) {
                accept_ready = true;
            }
        }
        if (server->stop.load()) break;
        if (accept_ready && listening) fatal = !accept_connection(server, paused_until_ms);
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.u64 < kSlotEvent) continue;
            const uint64_t index = events[i].data.u64 - kSlotEvent;
            if (index >= TCPSERVER_MAX_CONNECTIONS) continue;
            Slot& slot = server->slots[index];
            if (!slot.connected) continue;
            if (read_connection(server, slot, false) == ReadResult::Closed) close_connection(server, slot);
        }
        close_overdue(server);
        if (fatal) break;
    }
    for (auto& s : server->slots) {
        if (!s.connected) continue;
        std::printf("Removing connection for socket %d\n", s.fd);
        close_connection(server, s);
    }
    server->listening_port.store(0);
    close(server->server_fd);
    server->server_fd = -1;
    std::fflush(stdout);
}

}  // namespace

tcpserver_t* tcpserver_init(unsigned short port, raop_callbacks_t* callbacks) {
    assert(callbacks && callbacks->video_process_data);
    auto* server = new (std::nothrow) tag_tcpserver;
    if (!server) return nullptr;
    server->port = port;
    server->callbacks = callbacks;
    server->lines = log_limit_init(LOG_LIMIT_BURST, LOG_LIMIT_INTERVAL_MS, LOG_LIMIT_MAX_PEERS);
    if (!server->lines) {
        delete server;
        return nullptr;
    }
    return server;
}

void tcpserver_set_bind_address(tcpserver_t* server, const char* address) {
    assert(server);
    std::lock_guard<std::mutex> lock(server->mutex);
    server->bind_address = address ? address : "";
}

void tcpserver_set_clock(tcpserver_t* server, const airplay_clock_t* clock) {
    assert(server);
    assert(!clock || (clock->now_ms && clock->poll_until));
    std::lock_guard<std::mutex> lock(server->mutex);
    server->clock = clock ? *clock : airplay_system_clock();
}

void tcpserver_set_allowed_peer(tcpserver_t* server, const char* address) {
    assert(server);
    std::lock_guard<std::mutex> lock(server->peer_mutex);
    server->has_allowed = address && inet_pton(AF_INET, address, &server->allowed) == 1;
}

namespace {

// What start opened beside the thread; the thread closes the listener itself when it ends.
void close_start_descriptors(tcpserver_t* server) {
    if (server->server_fd >= 0) close(server->server_fd);
    server->server_fd = -1;
    for (int* fd : {&server->wake[0], &server->wake[1], &server->epoll_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

}  // namespace

int tcpserver_start(tcpserver_t* server) {
    if (!server) return -1;
    std::lock_guard<std::mutex> lock(server->mutex);
    if (server->thread.joinable()) return 1;
    unsigned short port = server->port;
    const int fd = netutils_init_socket_on(server->bind_address.c_str(), &port, 0, 0);
    if (fd < 0) {
        const int err = errno;
        std::printf("tcpserver start failed.(port = %d)\n", server->port);
        errno = err;
        return -1;
    }
    // A listener's rebinding after TIME_WAIT, which shares the port with no other listener.
    int reuse = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0) {
        close(fd);
        std::printf("tcpserver reuseaddr failed.(port = %d)\n", server->port);
        return -2;
    }
    if (listen(fd, 5) < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK) < 0) {
        close(fd);
        std::printf("tcpserver listen failed.(port = %d)\n", server->port);
        return -2;
    }
    if (pipe2(server->wake, O_CLOEXEC | O_NONBLOCK) < 0) {
        close(fd);
        return -2;
    }
    server->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    server->server_fd = fd;
    if (server->epoll_fd < 0 || !watch(server, server->wake[0], kWakeEvent) ||
        !watch(server, fd, kListenerEvent)) {
        std::printf("tcpserver listen failed.(port = %d)\n", server->port);
        close_start_descriptors(server);
        return -2;
    }
    server->port = port;
    server->stop.store(0);
    std::printf("tcpserver start.(port = %d) success\n", port);
    server->listening_port.store(port);
    try {
        server->thread = std::thread(tcpserver_thread, server);
    } catch (...) {
        server->listening_port.store(0);
        close_start_descriptors(server);
        return -2;
    }
    return 0;
}

unsigned short tcpserver_listening_port(tcpserver_t* server) {
    assert(server);
    return server->listening_port.load();
}

int tcpserver_connection_count(tcpserver_t* server) {
    assert(server);
    return server->open_connections.load();
}

void tcpserver_stop(tcpserver_t* server) {
    if (!server) return;
    std::lock_guard<std::mutex> lock(server->mutex);
    if (!server->thread.joinable()) return;
    server->stop.store(1);
    // Wakes a thread waiting in epoll; one waiting in a single sender's read is back within
    // kDirectWaitMs.
    const char b = 0;
    (void)!write(server->wake[1], &b, 1);
    server->thread.join();
    close_start_descriptors(server);
    server->stop.store(0);
}

void tcpserver_destroy(tcpserver_t* server) {
    if (!server) return;
    tcpserver_stop(server);
    log_limit_destroy(server->lines);
    delete server;
}
