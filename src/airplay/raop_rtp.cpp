// One RTP audio stream: three UDP sockets and a receive thread that orders, decodes and
// delivers the audio, and delivers the RTSP handler's volume, flush, metadata, cover art and
// progress requests.
#include "internal/raop_rtp.h"
#include "airplay.h"
#include "internal/clock.h"
#include "internal/logger.h"
#include "internal/netutils.h"
#include "internal/raop_callbacks.h"
#include "peer_filter.h"

#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// Receives one audio stream over UDP and passes it to the application's callbacks from a thread of
// its own. raop_rtp_start opens the control, timing and data sockets and starts the thread, which
// queues packets in the reorder buffer, delivers what is in order and asks for what is missing.
// The setters only store a request under run_mutex; the thread collects it through process_events
// on its next turn. raop_rtp_stop ends and joins the thread, after which the stream can be started
// again.
constexpr int kNoFlush = -42;
// Equals the longest packet raop_buffer_queue accepts, so a received length also fits the unsigned
// short it is cast to.
constexpr size_t kPacketSize = 32768;
// Datagrams taken from each ready socket per wake-up at most.
constexpr int kDatagramsPerTurn = 16;
}  // namespace

// run_mutex guards running, joined and the stored requests. The reorder buffer, control_saddr,
// control_seqnum and refused_logged have no lock: while the thread runs, only the thread touches
// them.
struct raop_rtp_s {
    logger_t* logger = nullptr;
    raop_callbacks_t callbacks{};
    raop_buffer_t* buffer = nullptr;

    int running = 0;
    // 0 from start until stop has joined the thread and closed the sockets. raop_rtp_start tests
    // it as well as running, so a stream still shutting down is not started twice.
    int joined = 1;
    float volume = 0.0f;
    int volume_changed = 0;
    std::vector<char> metadata;
    bool has_metadata = false;
    std::vector<char> coverart;
    bool has_coverart = false;
    unsigned int progress_start = 0, progress_curr = 0, progress_end = 0;
    int progress_changed = 0;
    // The sequence number to flush to, or kNoFlush when none is pending. -1 cannot be the marker,
    // since a negative number is a real request to forget the position.
    int flush = kNoFlush;
    std::thread thread;
    std::mutex run_mutex;

    // control_rport serves as a switch: 0 means no resends are asked for. The requests go to
    // control_saddr, not to this port.
    unsigned short control_rport = 0, timing_rport = 0;
    int csock = -1, tsock = -1, dsock = -1;
    unsigned short control_lport = 0, timing_lport = 0, data_lport = 0;
    // Source address of the latest accepted control datagram; a length of 0 means none has come
    // yet.
    sockaddr_storage control_saddr{};
    socklen_t control_saddr_len = 0;
    unsigned short control_seqnum = 0;
    RaopAudioType type = RAOP_AUDIO_PREVIEW;

    bool restrict_remote = false;
    unsigned char remote[4] = {};
    bool refused_logged = false;
    std::string bind_address;
};

raop_rtp_t* raop_rtp_init(logger_t* logger, raop_callbacks_t* callbacks, RaopAudioType type) {
    assert(logger && callbacks);
    auto* rtp = new (std::nothrow) raop_rtp_s;
    if (!rtp) return nullptr;
    rtp->logger = logger;
    // Copied, so the caller's structure need not outlive this call.
    rtp->callbacks = *callbacks;
    rtp->type = type;
    rtp->buffer = raop_buffer_init(type);
    if (!rtp->buffer) {
        delete rtp;
        return nullptr;
    }
    return rtp;
}

// Takes a 4-byte address only; null or another length leaves the earlier setting alone. Call it
// before raop_rtp_start, which attaches the filters, as the thread reads the address without a
// lock.
void raop_rtp_set_remote(raop_rtp_t* rtp, const unsigned char* address, int length) {
    assert(rtp);
    if (address && length == 4) {
        std::memcpy(rtp->remote, address, 4);
        rtp->restrict_remote = true;
    }
}

void raop_rtp_set_bind_address(raop_rtp_t* rtp, const char* address) {
    assert(rtp);
    rtp->bind_address = address ? address : "";
}

namespace {

// Resetting each descriptor to -1 makes a second call harmless. With a thread running, it must be
// joined first, or it would go on polling closed descriptors.
void close_sockets(raop_rtp_t* rtp) {
    for (int* fd : {&rtp->csock, &rtp->tsock, &rtp->dsock}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

bool init_sockets(raop_rtp_t* rtp) {
    unsigned short cport = 0, tport = 0, dport = 0;
    const char* bind = rtp->bind_address.c_str();
    // Each socket is opened only if the one before it was, so a failure anywhere leaves dsock
    // negative and a single test covers all three.
    rtp->csock = netutils_init_socket_on(bind, &cport, 0, 1);
    rtp->tsock = rtp->csock >= 0 ? netutils_init_socket_on(bind, &tport, 0, 1) : -1;
    rtp->dsock = rtp->tsock >= 0 ? netutils_init_socket_on(bind, &dport, 0, 1) : -1;
    if (rtp->dsock < 0) {
        close_sockets(rtp);
        return false;
    }
    // The kernel drops a stranger's datagrams before they take room in a socket's buffer, so a
    // flood cannot push the sender's audio out. The check on reading stays for what came
    // before the filter, or where a filter cannot be had.
    if (rtp->restrict_remote)
        for (const int fd : {rtp->csock, rtp->tsock, rtp->dsock})
            if (attach_peer_filter(fd, rtp->remote) != 0)
                logger_log(rtp->logger, LOGGER_WARNING, "Cannot filter audio datagrams: %s", std::strerror(errno));
    rtp->control_lport = cport;
    rtp->timing_lport = tport;
    rtp->data_lport = dport;
    return true;
}

// Delivers what the setters stored. Returns 1 when the session is to stop.
int process_events(raop_rtp_t* rtp, void* session) {
    bool volume_changed, progress_changed, has_metadata, has_coverart;
    float volume;
    int flush;
    unsigned int pstart, pcurr, pend;
    std::vector<char> metadata, coverart;
    {
        // Requests are taken out under the lock and delivered after it is released, so a callback
        // may call a setter without deadlock and a slow callback does not hold up the RTSP side.
        // Once running is 0, what is still stored is not delivered.
        std::lock_guard<std::mutex> lock(rtp->run_mutex);
        if (!rtp->running) return 1;
        volume_changed = rtp->volume_changed;
        volume = rtp->volume;
        rtp->volume_changed = 0;
        flush = rtp->flush;
        rtp->flush = kNoFlush;
        has_metadata = rtp->has_metadata;
        // The local vector is empty, so the swap also clears the stored blob without copying it.
        metadata.swap(rtp->metadata);
        rtp->has_metadata = false;
        has_coverart = rtp->has_coverart;
        coverart.swap(rtp->coverart);
        rtp->has_coverart = false;
        progress_changed = rtp->progress_changed;
        pstart = rtp->progress_start;
        pcurr = rtp->progress_curr;
        pend = rtp->progress_end;
        rtp->progress_changed = 0;
    }
    const raop_callbacks_t& cb = rtp->callbacks;
    // The order is fixed here, whatever order the requests came in. Several volume changes within
    // one turn are delivered as the last one only.
    if (volume_changed && cb.audio_set_volume) cb.audio_set_volume(cb.cls2, session, volume);
    if (flush != kNoFlush) {
        // The flush is done on this thread because the reorder buffer has no lock of its own.
        raop_buffer_flush(rtp->buffer, flush);
        if (cb.audio_flush) cb.audio_flush(cb.cls2, session);
    }
    if (has_metadata && cb.audio_set_metadata) cb.audio_set_metadata(cb.cls2, session, metadata.data(), int(metadata.size()));
    if (has_coverart && cb.audio_set_coverart) cb.audio_set_coverart(cb.cls2, session, coverart.data(), int(coverart.size()));
    if (progress_changed && cb.audio_set_progress) cb.audio_set_progress(cb.cls2, session, pstart, pcurr, pend);
    return 0;
}

// Asks the sender for count packets from seqnum on, with big-endian fields. Our request number 1
// for 3 packets from 258 is sent as 80 D5 00 01 01 02 00 03. Before any control datagram has
// arrived there is no address to send to, and the request is skipped.
void resend_callback(void* opaque, unsigned short seqnum, unsigned short count) {
    auto* rtp = static_cast<raop_rtp_t*>(opaque);
    if (!rtp->control_saddr_len) return;
    const unsigned short ourseq = rtp->control_seqnum++;
    const unsigned char packet[8] = {0x80, 0xD5, static_cast<unsigned char>(ourseq >> 8), static_cast<unsigned char>(ourseq),
                                     static_cast<unsigned char>(seqnum >> 8), static_cast<unsigned char>(seqnum),
                                     static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)};
    logger_log(rtp->logger, LOGGER_DEBUG, "Got resend request %d %d", seqnum, count);
    if (sendto(rtp->csock, packet, sizeof packet, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&rtp->control_saddr),
               rtp->control_saddr_len) < 0)
        logger_log(rtp->logger, LOGGER_WARNING, "Resend failed: %d", errno);
}

// Whether a datagram's sender may feed this session; the first refusal is logged.
bool sender_allowed(raop_rtp_t* rtp, const sockaddr_storage& from) {
    if (!rtp->restrict_remote) return true;
    int len = 0;
    const unsigned char* addr = netutils_get_address(&from, &len);
    if (addr && len == 4 && std::memcmp(addr, rtp->remote, 4) == 0) return true;
    if (!rtp->refused_logged) {
        rtp->refused_logged = true;
        if (addr && len == 4)
            logger_log(rtp->logger, LOGGER_WARNING, "Dropped audio datagram from %d.%d.%d.%d", addr[0], addr[1], addr[2],
                       addr[3]);
        else
            logger_log(rtp->logger, LOGGER_WARNING, "Dropped audio datagram from an unexpected sender");
    }
    return false;
}

// Both markers are negative, so n >= 0 means an accepted datagram, even an empty one. They differ
// because a refused datagram was still taken off the queue, and the reading rounds must go on.
constexpr ssize_t kRefused = -1;
constexpr ssize_t kNoDatagram = -2;

// Reads one datagram of fd without waiting: its length; kRefused when it came from a sender
// that may not feed this session (dropped unread); kNoDatagram when none is queued.
ssize_t read_datagram(raop_rtp_t* rtp, int fd, std::vector<unsigned char>& packet, sockaddr_storage& from,
                      socklen_t& fromlen) {
    fromlen = sizeof from;
    // Must not wait: poll ran once for several rounds of reading, so a socket it reported may be
    // empty by now.
    const ssize_t n = recvfrom(fd, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n < 0) return kNoDatagram;
    return sender_allowed(rtp, from) ? n : kRefused;
}

// Timing datagrams are not answered; how many came is noted on the 1st, 2nd, 4th, 8th, ...
// so a sender that floods the port cannot flood the log.
void note_timing_packet(raop_rtp_t* rtp, unsigned long long& count) {
    ++count;
    // True for powers of two only: 8 & 7 is 0, while 6 & 5 is 4.
    if ((count & (count - 1)) == 0)
        logger_log(rtp->logger, LOGGER_INFO, "Would have timing packet in queue (%llu so far)", count);
}

// Body of the receive thread. The session returned by audio_init goes to the later callbacks and
// ends with audio_destroy. Those two and audio_process are called without a null test, so they
// must be set.
void raop_rtp_thread_udp(raop_rtp_t* rtp) {
    const raop_callbacks_t& cb = rtp->callbacks;
    // Holds the longest dotted address, 15 characters, and its terminator. It is empty at
    // audio_init and filled from the data datagrams.
    char peer[16] = {};
    std::vector<unsigned char> packet(kPacketSize);
    void* session = cb.audio_init(cb.cls, cb.cls2, 16, 2, 44100, peer, rtp->type);
    unsigned long long timing_packets = 0;

    pollfd fds[3] = {{rtp->csock, POLLIN, 0}, {rtp->tsock, POLLIN, 0}, {rtp->dsock, POLLIN, 0}};
    // Delivers requests stored before the thread began, ahead of any audio.
    int stop = process_events(rtp, session);
    while (!stop) {
        // The 5 ms limit bounds how long a request or a stop waits when no datagram arrives.
        const int ready = poll(fds, 3, 5);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Every ready socket is served each turn, a few datagrams each, so traffic on one port
        // cannot starve another.
        for (int round = 0; ready > 0 && round < kDatagramsPerTurn; ++round) {
            // Stays false when the ready sockets have nothing left, which ends the rounds early.
            // Otherwise a turn reads at most 16 datagrams from each socket, so requests still get
            // their turn under load.
            bool any = false;
            sockaddr_storage from{};
            socklen_t fromlen = 0;
            if (fds[0].revents & POLLIN) {
                const ssize_t n = read_datagram(rtp, rtp->csock, packet, from, fromlen);
                any |= n != kNoDatagram;
                if (n >= 0) {
                    rtp->control_saddr = from;
                    rtp->control_saddr_len = fromlen;
                    if (n >= 12) {
                        // Clears the top bit, so 0xD6 reads as type 0x56.
                        const unsigned type = packet[1] & ~0x80u;
                        logger_log(rtp->logger, LOGGER_DEBUG, "Got control packet of type 0x%02x", type);
                        // A resent packet sits behind a 4-byte header. Datagrams of 12 to 15 bytes
                        // leave fewer than 12 and are rejected by raop_buffer_queue. The packet is
                        // only stored here; the next data datagram drains it.
                        if (type == 0x56) raop_buffer_queue(rtp->buffer, packet.data() + 4, static_cast<unsigned short>(n - 4), 1);
                    }
                }
            }
            if (fds[1].revents & POLLIN) {
                const ssize_t n = read_datagram(rtp, rtp->tsock, packet, from, fromlen);
                any |= n != kNoDatagram;
                if (n >= 0) note_timing_packet(rtp, timing_packets);
            }
            if (fds[2].revents & POLLIN) {
                const ssize_t n = read_datagram(rtp, rtp->dsock, packet, from, fromlen);
                any |= n != kNoDatagram;
                if (n >= 0) {
                    int alen = 0;
                    const unsigned char* a = netutils_get_address(&from, &alen);
                    if (a && alen == 4) std::snprintf(peer, sizeof peer, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
                    if (n >= 12) {
                        raop_buffer_queue(rtp->buffer, packet.data(), static_cast<unsigned short>(n), 1);
                        const int no_resend = rtp->control_rport == 0;
                        int length = 0;
                        const void* audio;
                        // Runs until the next packet is missing or the window is empty, so one
                        // late packet can release several behind it. Gaps are looked for
                        // afterwards, when the window starts at the first number still wanted.
                        while ((audio = raop_buffer_dequeue(rtp->buffer, &length, no_resend)))
                            cb.audio_process(cb.cls, cb.cls2, session, peer, audio, length, rtp->type);
                        if (!no_resend) raop_buffer_handle_resends(rtp->buffer, resend_callback, rtp);
                    }
                }
            }
            if (!any) break;
        }
        stop = process_events(rtp, session);
    }
    logger_log(rtp->logger, LOGGER_INFO, "Exiting UDP RAOP thread");
    cb.audio_destroy(cb.cls, cb.cls2, session, peer, rtp->type);
}

}  // namespace

// Does nothing when already running, not yet joined or not asked for UDP. In those cases, and when
// the sockets fail, the port outputs are left untouched, so the caller should set them beforehand.
void raop_rtp_start(raop_rtp_t* rtp, int use_udp, unsigned short control_rport, unsigned short timing_rport,
                    unsigned short* control_lport, unsigned short* timing_lport, unsigned short* data_lport) {
    assert(rtp);
    std::lock_guard<std::mutex> lock(rtp->run_mutex);
    if (rtp->running || !rtp->joined || !use_udp) return;
    rtp->control_rport = control_rport;
    rtp->timing_rport = timing_rport;
    if (!init_sockets(rtp)) {
        logger_log(rtp->logger, LOGGER_INFO, "Initializing sockets failed");
        return;
    }
    if (control_lport) *control_lport = rtp->control_lport;
    if (timing_lport) *timing_lport = rtp->timing_lport;
    if (data_lport) *data_lport = rtp->data_lport;
    // Set before the thread exists, as its first process_events would otherwise see 0 and end the
    // session.
    rtp->running = 1;
    rtp->joined = 0;
    rtp->thread = std::thread(raop_rtp_thread_udp, rtp);
}

int raop_rtp_is_running(raop_rtp_t* rtp) {
    assert(rtp);
    std::lock_guard<std::mutex> lock(rtp->run_mutex);
    return rtp->running;
}

// Keeps the volume within -144 to 0: 5 becomes 0 and -200 becomes -144. NaN fails both comparisons
// and is caught by volume != volume, which also gives -144.
void raop_rtp_set_volume(raop_rtp_t* rtp, float volume) {
    assert(rtp);
    if (volume > 0.0f) volume = 0.0f;
    else if (volume < -144.0f || volume != volume) volume = -144.0f;
    std::lock_guard<std::mutex> lock(rtp->run_mutex);
    rtp->volume = volume;
    rtp->volume_changed = 1;
}

namespace {
// A copy of the bytes replaces a blob not yet delivered.
void store_blob(raop_rtp_t* rtp, std::vector<char> raop_rtp_s::*blob, bool raop_rtp_s::*flag, const char* data, int datalen) {
    assert(rtp);
    // Empty data is ignored, so a blob cannot be cleared this way.
    if (datalen < 1 || !data) return;
    // Copied before locking, to keep the lock short. The replaced blob ends up in copy and is
    // freed after the lock is released.
    std::vector<char> copy(data, data + datalen);
    std::lock_guard<std::mutex> lock(rtp->run_mutex);
    (rtp->*blob).swap(copy);
    rtp->*flag = true;
}
}  // namespace

void raop_rtp_set_metadata(raop_rtp_t* rtp, const char* data, int datalen) {
    store_blob(rtp, &raop_rtp_s::metadata, &raop_rtp_s::has_metadata, data, datalen);
}

void raop_rtp_set_coverart(raop_rtp_t* rtp, const char* data, int datalen) {
    store_blob(rtp, &raop_rtp_s::coverart, &raop_rtp_s::has_coverart, data, datalen);
}

void raop_rtp_set_progress(raop_rtp_t* rtp, unsigned int start, unsigned int curr, unsigned int end) {
    assert(rtp);
    // One lock covers the three values, so the thread cannot see a mix of two updates.
    std::lock_guard<std::mutex> lock(rtp->run_mutex);
    rtp->progress_start = start;
    rtp->progress_curr = curr;
    rtp->progress_end = end;
    rtp->progress_changed = 1;
}

// A later flush replaces one not yet carried out.
void raop_rtp_flush(raop_rtp_t* rtp, int next_seq) {
    assert(rtp);
    std::lock_guard<std::mutex> lock(rtp->run_mutex);
    rtp->flush = next_seq;
}

// Blocks until the thread has ended. It must not be called from an audio callback, which runs on
// that thread and would be joining itself.
void raop_rtp_stop(raop_rtp_t* rtp) {
    assert(rtp);
    {
        std::lock_guard<std::mutex> lock(rtp->run_mutex);
        if (!rtp->running || rtp->joined) return;
        // The lock is released before the join, because the thread needs it in process_events to
        // see this 0.
        rtp->running = 0;
    }
    rtp->thread.join();
    close_sockets(rtp);
    // Forgets the position, so the first packet after a restart sets the window anew.
    raop_buffer_flush(rtp->buffer, -1);
    std::lock_guard<std::mutex> lock(rtp->run_mutex);
    rtp->joined = 1;
}

void raop_rtp_destroy(raop_rtp_t* rtp) {
    if (!rtp) return;
    // The thread uses the buffer and the sockets, so it has to end before they are freed.
    raop_rtp_stop(rtp);
    raop_buffer_destroy(rtp->buffer);
    delete rtp;
}
