// The RTSP connection server: one thread that accepts, reads, parses and answers. It knows
// nothing of RTSP; the handler decides the replies.
#include "internal/httpd.h"
#include "internal/clock.h"
#include "internal/http_request.h"
#include "internal/logger.h"
#include "internal/netutils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <cctype>
#include <new>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The peer's address as text: what a peer can make the server log is budgeted per address.
std::string peer_text(const sockaddr_storage& address) {
    // Zero-filled, so an address of any other family comes back as an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    return text;
}

std::string peer_of(int fd) {
    sockaddr_storage address{};
    socklen_t len = sizeof address;
    // Asks the socket itself, so the text is empty once the system no longer knows the peer.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) return {};
    return peer_text(address);
}

const airplay_clock_t kSystemClock = airplay_system_clock();

// While accept keeps failing for lack of descriptors, the listener rests this long.
constexpr int kAcceptBackoffMs = 100;
// A reply that a peer does not read is kept up to this size; beyond it the peer is dropped.
constexpr size_t kMaxPendingOutput = 1024 * 1024;

// The place of one connection, used again after remove_connection has reset it. A slot owns its
// descriptor, its handler object and the request being read.
struct Slot {
    int connected = 0;
    int fd = -1;
    void* conn = nullptr;
    http_request_t* request = nullptr;
    std::string out;           // bytes of replies not yet taken by the peer
    // Bytes before this offset are already sent. flush_output clears the string once all of it has
    // gone, so an empty string means that nothing is pending.
    size_t out_off = 0;
    // Set when a reply asks for a disconnect; flush_output ends the connection after the last byte
    // has been taken.
    bool close_after_send = false;
    // Time of the accept, or of the last successful read or send; the idle timeout counts from
    // here.
    int64_t last_progress_ms = 0;
    // When the request being read began (the accept, for the first); -1 between requests.
    int64_t request_since_ms = -1;
    // The peer its connection counts for (see netutils_peer_key), and whether it is the receiver.
    unsigned char peer[16] = {};
    int peer_len = 0;
    bool receiver = false;
};

}  // namespace

// The server's state, shared by the calling threads and the one server thread. The run_mutex
// guards the running, joined and reset flags. Once the thread has started, slots and
// open_connections belong to it alone and are used without the lock.
struct httpd_s {
    logger_t* logger = nullptr;
    httpd_callbacks_t callbacks{};
    int max_connections = 0;
    int open_connections = 0;
    std::vector<Slot> slots;
    int running = 0;
    // Starts at 1 because there is no thread to join yet; httpd_start refuses while it is 0.
    int joined = 1;
    int reset = 0;
    std::thread thread;
    std::mutex run_mutex;
    int server_fd = -1;
    // A pipe that ends the thread's poll early: httpd_reset and httpd_stop write to [1], and the
    // thread polls [0].
    int wake[2] = {-1, -1};
    std::string bind_address;
    int idle_timeout_ms = HTTPD_DEFAULT_IDLE_TIMEOUT_MS;
    airplay_clock_t clock = kSystemClock;

    int64_t now_ms() { return clock.now_ms(clock.opaque); }
};

namespace {

bool set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Gives back everything the slot holds and makes it free again. Call it for a connected slot and
// just once, since it lowers open_connections, which decides whether the listener is polled.
void remove_connection(httpd_t* httpd, Slot& slot) {
    logger_log(httpd->logger, LOGGER_INFO, "Raop httpd_remove_connection");
    if (slot.request) {
        http_request_destroy(slot.request);
        slot.request = nullptr;
    }
    if (slot.conn) httpd->callbacks.conn_destroy(slot.conn);
    slot.conn = nullptr;
    shutdown(slot.fd, SHUT_WR);
    close(slot.fd);
    slot.fd = -1;
    slot.connected = 0;
    slot.out.clear();
    slot.out_off = 0;
    slot.close_after_send = false;
    slot.request_since_ms = -1;
    slot.peer_len = 0;
    slot.receiver = false;
    httpd->open_connections--;
}

// Whether slot's connection counts for the peer (as netutils_peer_key gives it, or the
// receiver's own address) in the caps and the byte budget.
bool counts_for(const Slot& slot, const unsigned char* peer, int peer_len, bool receiver) {
    // Length is compared before the bytes, so a 4-byte address is never matched against a longer
    // one. The receiver flag is part of the match because the receiver is stored by its full
    // address and others by their key, and the two could have equal bytes.
    return slot.connected && slot.receiver == receiver && slot.peer_len == peer_len &&
           std::memcmp(slot.peer, peer, size_t(peer_len)) == 0;
}

// Takes one waiting connection through the checks in turn: peer, free slot, connections per peer,
// then the handler. The slot is filled last, so a refusal has just the descriptor to close. fatal
// is set for accept errors that are neither passing nor a lack of resources, and it ends the
// thread.
void accept_connection(httpd_t* httpd, bool& fatal, int64_t& accept_paused_until) {
    sockaddr_storage remote{};
    socklen_t remote_len = sizeof remote;
    // The new socket must not block, because one thread serves all connections and a blocking read
    // or send would hold up the rest.
    const int fd = accept4(httpd->server_fd, reinterpret_cast<sockaddr*>(&remote), &remote_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // These errors concern one attempt or a connection that is already gone, so the next poll
        // simply tries again.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors: the connection waits in the backlog until some are free.
            logger_log(httpd->logger, LOGGER_ERR, "Raop accept failed for lack of resources: %s", std::strerror(errno));
            // httpd_thread leaves the listener out of the poll until this time. The waiting
            // connection would otherwise make each poll return at once.
            accept_paused_until = httpd->now_ms() + kAcceptBackoffMs;
            return;
        }
        logger_log(httpd->logger, LOGGER_ERR, "Raop error happened %s  %d", "httpd_accept_connection", 234);
        logger_log(httpd->logger, LOGGER_ERR, "Raop Accept socket error");
        fatal = true;
        return;
    }
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) < 0) {
        close(fd);
        logger_log(httpd->logger, LOGGER_ERR, "Raop error happened %s  %d", "httpd_accept_connection", 243);
        return;
    }
    int local_n = 0, remote_n = 0;
    const unsigned char* local_addr = netutils_get_address(&local, &local_n);
    const unsigned char* remote_addr = netutils_get_address(&remote, &remote_n);
    // The peer is checked here, once for the connection, before anything is logged or held for
    // it: a refused one writes no line here.
    const int kind = httpd->callbacks.conn_peer
                         ? httpd->callbacks.conn_peer(httpd->callbacks.opaque, remote_addr, remote_n)
                         : HTTPD_PEER_OTHER;
    unsigned char peer[16] = {};
    int peer_len = 0;
    // The receiver is counted by its exact address, other peers by the key from netutils_peer_key.
    // The length test also keeps the copy inside the 16 bytes of peer.
    if (kind == HTTPD_PEER_RECEIVER && remote_addr && (remote_n == 4 || remote_n == 16)) {
        std::memcpy(peer, remote_addr, size_t(remote_n));
        peer_len = remote_n;
    } else {
        peer_len = netutils_peer_key(remote_addr, remote_n, peer);
    }
    // Without a key the connection could not be counted against any limit, so it is turned away
    // like a refused peer.
    if (kind == HTTPD_PEER_REFUSED || peer_len == 0) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return;
    }
    int one = 1;
    // Replies are sent as soon as they are written and do not wait to be joined with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string text = peer_text(remote);
    logger_log_peer(httpd->logger, text.c_str(), LOGGER_INFO, "Raop Accepted %s client on socket %d", "IPv4", fd);

    auto free_slot = std::find_if(httpd->slots.begin(), httpd->slots.end(), [](const Slot& s) { return !s.connected; });
    // The listener is polled only while open_connections is below the maximum, so a slot is
    // normally free. The test keeps the end iterator from being used if the two ever disagree.
    if (free_slot == httpd->slots.end()) {
        logger_log_peer(httpd->logger, text.c_str(), LOGGER_INFO, "Max connections reached");
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return;
    }
    // A peer other than the receiver cannot take every slot: the receiver's own connections
    // still find room, however many loopback addresses the others use.
    const bool receiver = kind == HTTPD_PEER_RECEIVER;
    if (!receiver) {
        const auto same = std::count_if(httpd->slots.begin(), httpd->slots.end(),
                                        [&](const Slot& s) { return counts_for(s, peer, peer_len, false); });
        if (same >= HTTPD_MAX_CONNECTIONS_PER_ADDRESS) {
            logger_log_peer(httpd->logger, text.c_str(), LOGGER_INFO, "Raop %d connections from %s already, refused",
                            int(same), text.c_str());
            shutdown(fd, SHUT_RDWR);
            close(fd);
            return;
        }
    }
    // Called before the slot is taken, so a null result needs no conn_destroy and leaves the count
    // as it was.
    void* conn = httpd->callbacks.conn_init(httpd->callbacks.opaque, local_addr, local_n, remote_addr, remote_n);
    if (!conn) {
        // The handler refused this peer.
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return;
    }
    Slot& slot = *free_slot;
    httpd->open_connections++;
    slot.fd = fd;
    slot.connected = 1;
    slot.conn = conn;
    slot.last_progress_ms = httpd->now_ms();
    // The deadline for the first request runs from the accept, so a peer that connects and sends
    // nothing is covered too.
    slot.request_since_ms = slot.last_progress_ms;
    std::memcpy(slot.peer, peer, sizeof peer);
    slot.peer_len = peer_len;
    slot.receiver = receiver;
}

// Bytes the connections of slot's peer hold: request bodies being gathered and replies not yet
// taken.
size_t bytes_held_by_peer(httpd_t* httpd, const Slot& slot) {
    size_t held = 0;
    for (const Slot& s : httpd->slots) {
        // The slot itself matches its own peer, so its bytes are part of the sum.
        if (!counts_for(s, slot.peer, slot.peer_len, slot.receiver)) continue;
        int body = 0;
        if (s.request) http_request_get_data(s.request, &body);
        // With 300 bytes of body, 1000 bytes of replies and 400 of those sent, a connection adds
        // 300 + 600 = 900.
        held += size_t(body) + (s.out.size() - s.out_off);
    }
    return held;
}

// Sends what the peer will take now. False when the connection is to go.
bool flush_output(httpd_t* httpd, Slot& slot) {
    while (slot.out_off < slot.out.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it the signal
        // could end the process.
        const ssize_t n = send(slot.fd, slot.out.data() + slot.out_off, slot.out.size() - slot.out_off, MSG_NOSIGNAL);
        if (n > 0) {
            slot.out_off += size_t(n);
            slot.last_progress_ms = httpd->now_ms();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The peer's window is full. The unsent rest stays in the slot, and httpd_thread waits for
        // POLLOUT because the string is not empty.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        logger_log_peer(httpd->logger, peer_of(slot.fd).c_str(), LOGGER_ERR, "Raop Error in sending data");
        slot.out.clear();
        slot.out_off = 0;
        // A peer whose socket failed cannot be answered any more.
        return !slot.close_after_send && errno != EPIPE && errno != ECONNRESET;
    }
    slot.out.clear();
    slot.out_off = 0;
    // Reached when all bytes are out, so the peer gets the whole last reply before the caller
    // removes the connection.
    if (slot.close_after_send) {
        logger_log_peer(httpd->logger, peer_of(slot.fd).c_str(), LOGGER_WARNING, "Raop Disconnecting on software request");
        return false;
    }
    return true;
}

// Position of the last "rtsp://" in the request's URL, for the parse error line.
int rtsp_position(http_request_t* request) {
    const char* url = http_request_get_url(request);
    if (!url) return -1;
    // Looks at no more than the first 1023 characters and works on a copy, so the request keeps
    // its own spelling.
    std::string lower(url, strnlen(url, 1023));
    // The cast is needed because tolower is undefined for negative char values.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    const size_t pos = lower.rfind("rtsp://");
    return pos == std::string::npos ? -1 : int(pos);
}

// Reads one chunk and answers every request it completes. False when the connection is to go.
bool read_connection(httpd_t* httpd, Slot& slot) {
    // One read per call, so a busy peer cannot keep the thread to itself; what is left in the
    // socket makes the next poll report it again.
    char buffer[1024];
    ssize_t ret;
    do {
        ret = recv(slot.fd, buffer, sizeof buffer, 0);
    } while (ret < 0 && errno == EINTR);
    // The socket had nothing to read after all, which is no reason to drop it.
    if (ret < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // Zero means that the peer closed its side in order and is logged with error 0; a negative
    // result carries errno.
    if (ret <= 0) {
        const int err = ret < 0 ? errno : 0;
        logger_log_peer(httpd->logger, peer_of(slot.fd).c_str(), LOGGER_ERR, "Raop (read %d) Connection closed for err %d",
                        int(ret), err);
        return false;
    }
    slot.last_progress_ms = httpd->now_ms();
    int offset = 0;
    int remaining = int(ret);
    while (remaining > 0) {
        if (!slot.request) {
            slot.request = http_request_init();
            if (!slot.request) return false;
            // Set only when no time is running, so the first request keeps the time of its accept.
            // Later chunks of the same request do not come here, so they cannot push the deadline
            // back.
            if (slot.request_since_ms < 0) slot.request_since_ms = slot.last_progress_ms;
        }
        const int left = http_request_add_data(slot.request, buffer + offset, remaining);
        // Has to come before the test for completeness: a failed request may be incomplete too and
        // would otherwise wait for more data.
        if (http_request_has_error(slot.request)) {
            const std::string peer = peer_of(slot.fd);
            if (http_request_body_too_large(slot.request))
                logger_log_peer(httpd->logger, peer.c_str(), LOGGER_ERR, "Raop request body above %d bytes refused",
                                HTTP_REQUEST_MAX_BODY);
            logger_log_peer(httpd->logger, peer.c_str(), LOGGER_ERR, "Raop Error in parsing: %s %d",
                            http_request_get_error_name(slot.request), rtsp_position(slot.request));
            return false;
        }
        if (!http_request_is_complete(slot.request)) {
            const std::string peer = peer_of(slot.fd);
            // The new bytes are already stored when this is tested. The budget covers all
            // connections of the peer, but the one that went over it is the one closed.
            if (bytes_held_by_peer(httpd, slot) > HTTPD_MAX_BYTES_PER_PEER) {
                logger_log_peer(httpd->logger, peer.c_str(), LOGGER_ERR,
                                "Raop peer %s holds more than %d bytes of requests, connection on socket %d closed",
                                peer.c_str(), HTTPD_MAX_BYTES_PER_PEER, slot.fd);
                return false;
            }
            logger_log_peer(httpd->logger, peer.c_str(), LOGGER_INFO, "Raop Request not complete, waiting for more data...");
            return true;
        }
        http_response_t* response = nullptr;
        // The handler runs on the server thread, so the other connections wait until it returns.
        // It may leave response null to send nothing.
        httpd->callbacks.conn_request(slot.conn, slot.request, &response);
        // The request ends here, so a handler must copy any text it wants to keep from it.
        http_request_destroy(slot.request);
        slot.request = nullptr;
        // Between requests just the idle timeout applies; the next first byte starts a new
        // deadline.
        slot.request_since_ms = -1;
        if (response) {
            int len = 0;
            const char* data = http_response_get_data(response, &len);
            // Copied into the slot so that the response can be freed at once, and appended so that
            // replies keep their order.
            slot.out.append(data, size_t(len));
            if (http_response_get_disconnect(response)) slot.close_after_send = true;
            http_response_destroy(response);
            if (!flush_output(httpd, slot)) return false;
            // Here flush_output has returned true with a close pending, so bytes are still unsent.
            // The connection stays until POLLOUT lets them go.
            if (slot.close_after_send) return true;  // the rest of the chunk is dropped
            if (slot.out.size() > kMaxPendingOutput) {
                logger_log_peer(httpd->logger, peer_of(slot.fd).c_str(), LOGGER_ERR,
                                "Raop peer on socket %d does not read its replies", slot.fd);
                return false;
            }
        } else {
            logger_log_peer(httpd->logger, peer_of(slot.fd).c_str(), LOGGER_INFO, "Raop Didn't get response");
        }
        offset += remaining - left;
        remaining = left;
    }
    return true;
}

// The server thread. Each pass looks at the flags under the lock, builds the poll list from the
// slots, waits, serves what is ready and then closes connections that ran out of time. When the
// loop ends it removes the remaining connections and closes the listener itself.
void httpd_thread(httpd_t* httpd) {
    int64_t accept_paused_until = 0;
    std::vector<pollfd> fds;
    // Runs parallel to fds and says what each entry is: -1 for the wake pipe, -2 for the listener,
    // otherwise the index of a slot.
    std::vector<int> slot_of;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(httpd->run_mutex);
            if (!httpd->running) break;
            // The removals run with run_mutex held, so conn_destroy must not call an httpd
            // function that takes the same lock.
            if (httpd->reset) {
                httpd->reset = 0;
                logger_log(httpd->logger, LOGGER_INFO, "Raop http reset and clear connections");
                for (Slot& slot : httpd->slots)
                    if (slot.connected) {
                        logger_log(httpd->logger, LOGGER_INFO, "Raop Removing connection for socket %d", slot.fd);
                        remove_connection(httpd, slot);
                    }
            }
        }
        const int64_t now = httpd->now_ms();
        fds.clear();
        slot_of.clear();
        // The pipe goes in first, so fds[0] is the pipe in every pass.
        fds.push_back({httpd->wake[0], POLLIN, 0});
        slot_of.push_back(-1);
        // With all slots taken the listener is left out and new peers wait in the backlog. Polling
        // it anyway would return at once, again and again, with nowhere to put the connection.
        const bool listening = httpd->open_connections < httpd->max_connections && now >= accept_paused_until;
        if (listening) {
            fds.push_back({httpd->server_fd, POLLIN, 0});
            slot_of.push_back(-2);
        }
        int timeout = 1005;
        // While accepting is paused, the wait ends with the pause: 40 ms left of it give a timeout
        // of 40, not 1005.
        if (!listening && httpd->open_connections < httpd->max_connections)
            timeout = std::min<int64_t>(timeout, std::max<int64_t>(1, accept_paused_until - now));
        for (size_t i = 0; i < httpd->slots.size(); ++i) {
            Slot& slot = httpd->slots[i];
            if (!slot.connected) continue;
            // A slot with a reply pending waits for the peer to read it before reading more.
            const short events = slot.out.empty() ? POLLIN : POLLOUT;
            fds.push_back({slot.fd, events, 0});
            slot_of.push_back(int(i));
            // Time left before the idle limit. Last progress at 9000, a limit of 5000 and now at
            // 13500 leave 500 ms.
            int64_t due = slot.last_progress_ms + httpd->idle_timeout_ms - now;
            if (slot.request_since_ms >= 0) due = std::min<int64_t>(due, slot.request_since_ms + HTTPD_REQUEST_DEADLINE_MS - now);
            // The nearest limit of all slots sets the wait. One already passed counts as 0, so the
            // poll returns at once and the check below closes the slot.
            timeout = int(std::min<int64_t>(timeout, std::max<int64_t>(0, due)));
        }

        // The clock gets a point in time and not a duration, and it does the waiting too, so a
        // clock set by httpd_set_clock controls both.
        const int ready = httpd->clock.poll_until(httpd->clock.opaque, fds.data(), int(fds.size()), now + timeout);
        if (ready < 0) {
            // A signal cut the wait short; starting over also looks at the flags again.
            if (errno == EINTR) continue;
            logger_log(httpd->logger, LOGGER_ERR, "Raop Error in select");
            break;
        }
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // Reads until the pipe is empty, since several calls may each have written a byte. The
            // read end does not block, so the loop ends with an error result; bytes left behind
            // would wake each later poll.
            while (read(httpd->wake[0], drain, sizeof drain) > 0) {
            }
        }
        bool fatal = false;
        for (size_t k = 1; k < fds.size(); ++k) {
            if (!fds[k].revents) continue;
            if (slot_of[k] == -2) {
                accept_connection(httpd, fatal, accept_paused_until);
                continue;
            }
            Slot& slot = httpd->slots[size_t(slot_of[k])];
            // An event counts only while the slot still holds the descriptor that was polled, so
            // it cannot be applied to another connection in the same slot.
            if (!slot.connected || slot.fd != fds[k].fd) continue;
            bool keep;
            // Follows the choice of events made for the poll: pending output is sent first, and no
            // new request is read until it has gone.
            if (!slot.out.empty()) keep = flush_output(httpd, slot);
            else keep = read_connection(httpd, slot);
            // Tested after the read or send, so data that had already arrived is still handled.
            // These conditions can be reported without being asked for, and keeping the socket
            // could make the poll return at once over and over.
            if (keep && (fds[k].revents & (POLLERR | POLLNVAL))) keep = false;
            if (!keep) remove_connection(httpd, slot);
        }
        if (fatal) break;

        // Silent peers cannot hold a slot, or the audio session of their connection, for ever.
        const int64_t after = httpd->now_ms();
        // Goes over all slots, not just those with an event, because a silent peer causes none.
        for (Slot& slot : httpd->slots) {
            if (!slot.connected) continue;
            // Equality counts as expired, to agree with the timeout above, which is 0 at exactly
            // that moment.
            if (after - slot.last_progress_ms >= httpd->idle_timeout_ms) {
                logger_log(httpd->logger, LOGGER_WARNING, "Raop connection on socket %d idle for %d ms, closed", slot.fd,
                           httpd->idle_timeout_ms);
                remove_connection(httpd, slot);
            } else if (slot.request_since_ms >= 0 && after - slot.request_since_ms >= HTTPD_REQUEST_DEADLINE_MS) {
                // A trickle of bytes keeps a connection from going idle, not from finishing.
                logger_log(httpd->logger, LOGGER_WARNING, "Raop connection on socket %d sent no whole request in %d ms, closed",
                           slot.fd, HTTPD_REQUEST_DEADLINE_MS);
                remove_connection(httpd, slot);
            }
        }
    }

    // Reached from each break out of the loop, so the handler's objects are destroyed on this
    // thread, here without the lock.
    for (Slot& slot : httpd->slots)
        if (slot.connected) {
            logger_log(httpd->logger, LOGGER_INFO, "Removing connection for socket %d", slot.fd);
            remove_connection(httpd, slot);
        }
    close(httpd->server_fd);
    httpd->server_fd = -1;
    logger_log(httpd->logger, LOGGER_ERR, "Raop HTTP thread Exiting ,Mirror can't running!");
}

}  // namespace

httpd_t* httpd_init(logger_t* logger, httpd_callbacks_t* callbacks, int max_connections) {
    assert(logger && callbacks);
    assert(max_connections > 0);
    auto* httpd = new (std::nothrow) httpd_s;
    if (!httpd) return nullptr;
    httpd->logger = logger;
    // The struct is copied, so the caller need not keep it, but what its opaque pointer refers to
    // must last as long as the callbacks are used.
    httpd->callbacks = *callbacks;
    httpd->max_connections = max_connections;
    // Sized once and not changed afterwards, so the references to slots held during a pass stay
    // valid.
    httpd->slots.resize(size_t(max_connections));
    return httpd;
}

void httpd_set_bind_address(httpd_t* httpd, const char* address) {
    assert(httpd);
    std::lock_guard<std::mutex> lock(httpd->run_mutex);
    // Null and an empty string mean the same. The address is read by httpd_start, so a change does
    // not move a listener that is already open.
    httpd->bind_address = address ? address : "";
}

void httpd_set_idle_timeout(httpd_t* httpd, int milliseconds) {
    assert(httpd);
    assert(milliseconds > 0);
    std::lock_guard<std::mutex> lock(httpd->run_mutex);
    httpd->idle_timeout_ms = milliseconds;
}

void httpd_set_clock(httpd_t* httpd, const airplay_clock_t* clock) {
    assert(httpd);
    // A clock has to bring both functions, since the thread reads the time and waits through it.
    // Null goes back to the system clock.
    assert(!clock || (clock->now_ms && clock->poll_until));
    std::lock_guard<std::mutex> lock(httpd->run_mutex);
    httpd->clock = clock ? *clock : kSystemClock;
}

// Returns 1 when the thread was started, 0 when one is there already, and a negative value on
// failure. A failure closes the listener if it was opened and leaves the flags alone, so the call
// can be repeated.
int httpd_start(httpd_t* httpd, unsigned short* port) {
    assert(httpd && port);
    std::lock_guard<std::mutex> lock(httpd->run_mutex);
    if (httpd->running || !httpd->joined) return 0;
    const int fd = netutils_init_socket_on(httpd->bind_address.c_str(), port, 0, 0);
    if (fd < 0) {
        logger_log(httpd->logger, LOGGER_ERR, "Raop Error initialising socket %d", errno);
        return -1;
    }
    // The listener must not block: a connection may vanish between the poll and the accept, and
    // the thread would then hang there.
    if (listen(fd, 5) < 0 || !set_nonblocking(fd)) {
        logger_log(httpd->logger, LOGGER_ERR, "Raop Error listening to IPv4 socket");
        close(fd);
        return -2;
    }
    // The pipe has to exist before the thread, which polls it from its first pass.
    if (pipe2(httpd->wake, O_CLOEXEC | O_NONBLOCK) < 0) {
        logger_log(httpd->logger, LOGGER_ERR, "Raop Error initialising socket %d", errno);
        close(fd);
        return -1;
    }
    httpd->server_fd = fd;
    logger_log(httpd->logger, LOGGER_INFO, "Raop Initialized server socket success");
    // The flags are set before the thread exists. Its first step is to take run_mutex, which is
    // held here until the return, so it finds running set and does not leave at once.
    httpd->running = 1;
    httpd->joined = 0;
    httpd->thread = std::thread(httpd_thread, httpd);
    return 1;
}

int httpd_is_running(httpd_t* httpd) {
    assert(httpd);
    std::lock_guard<std::mutex> lock(httpd->run_mutex);
    return httpd->running;
}

// Leaves a note and wakes the thread, which does the closing, so connections may still be open
// when this returns.
void httpd_reset(httpd_t* httpd) {
    assert(httpd);
    std::lock_guard<std::mutex> lock(httpd->run_mutex);
    httpd->reset = 1;
    const char b = 0;
    // Before the first start there is no pipe to write to. A full pipe makes the write fail, but
    // then it already holds bytes that wake the thread.
    if (httpd->wake[1] >= 0) (void)!write(httpd->wake[1], &b, 1);
}

// Asks the thread to end and waits for it. A handler must not call this, as it runs on the server
// thread, which cannot join itself.
void httpd_stop(httpd_t* httpd) {
    assert(httpd);
    {
        // The lock is given up before the join, because the thread takes it in each pass and could
        // otherwise never see the flag.
        std::lock_guard<std::mutex> lock(httpd->run_mutex);
        if (!httpd->running || httpd->joined) return;
        httpd->running = 0;
    }
    // Wakes the thread so stopping does not wait for its poll to time out.
    const char b = 0;
    (void)!write(httpd->wake[1], &b, 1);
    httpd->thread.join();
    std::lock_guard<std::mutex> lock(httpd->run_mutex);
    // Closed after the join, when the thread can no longer poll the pipe. The listener was closed
    // by the thread.
    close(httpd->wake[0]);
    close(httpd->wake[1]);
    httpd->wake[0] = httpd->wake[1] = -1;
    // Set once all is cleaned up; from here httpd_start may be called again.
    httpd->joined = 1;
}

void httpd_destroy(httpd_t* httpd) {
    if (!httpd) return;
    // The thread works on this object, so it must have ended before the delete; destroying a
    // std::thread that is still joinable would also end the process.
    httpd_stop(httpd);
    delete httpd;
}
