/*
 * peer_filter.h - a socket filter by source address, a general Linux facility.
 * Header only, so that a user outside the stream receiver library (the file server) needs
 * nothing of the library to link.
 */
#ifndef QUORVI_AIRPLAY_PEER_FILTER_H
#define QUORVI_AIRPLAY_PEER_FILTER_H

#include <linux/filter.h>
#include <stdint.h>
#include <sys/socket.h>

/* Attaches a socket filter to fd, an IPv4 socket, that lets the kernel take only packets whose
 * source address is peer (4 bytes, network order), or none at all when peer is null; the
 * others are dropped before they are queued, so they take no room in the socket's buffer (nor,
 * on a listener, in its backlog; accepted sockets inherit the filter). A filter attached before
 * is replaced. Returns 0, or -1 with errno set. Any thread. */
static inline int attach_peer_filter(int fd, const unsigned char *peer) {
    uint32_t source = 0;
    if (peer) source = (uint32_t)peer[0] << 24 | (uint32_t)peer[1] << 16 | (uint32_t)peer[2] << 8 | peer[3];
    struct sock_filter only_peer[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (__u32)(SKF_NET_OFF + 12)), /* IPv4 source address */
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, source, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    struct sock_filter nobody[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    struct sock_fprog program;
    if (peer) {
        program.len = (unsigned short)(sizeof only_peer / sizeof only_peer[0]);
        program.filter = only_peer;
    } else {
        program.len = 1;
        program.filter = nobody;
    }
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0 ? 0 : -1;
}

#endif /* QUORVI_AIRPLAY_PEER_FILTER_H */
