/*
 * internal/netutils.h - socket helpers.
 * Inside the library only: its own files, its tests and its fuzz targets include it; the
 * application reaches the library through airplay.h.
 */
#ifndef QUORVI_AIRPLAY_INTERNAL_NETUTILS_H
#define QUORVI_AIRPLAY_INTERNAL_NETUTILS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Nothing to prepare; returns 0. */
int netutils_init(void);
void netutils_cleanup(void);
/* A bound socket on all interfaces. *port: in, the port to bind (0 lets the system choose);
 * out, the port bound. use_udp picks UDP over TCP; TCP sockets reuse their address.
 * Returns the descriptor (the caller closes it), or -1 with errno kept. */
int netutils_init_socket(unsigned short *port, int use_ipv6, int use_udp);
/* As netutils_init_socket, bound to the numeric address bind_address instead (null or empty
 * means all interfaces), so tests and local peers can share one machine. */
int netutils_init_socket_on(const char *bind_address, unsigned short *port, int use_ipv6,
                            int use_udp);
/* Address bytes inside a struct sockaddr: 4 for IPv4 and IPv4-mapped IPv6, 16 for other
 * IPv6, null and length 0 for anything else. The pointer points into sockaddr. */
const unsigned char *netutils_get_address(const void *sockaddr, int *length);
/* 1 for a loopback address: 127.0.0.0/8 or ::1 (address bytes as
 * netutils_get_address gives them, so IPv4-mapped forms come as 4 bytes). */
int netutils_is_loopback(const unsigned char *address, int length);
/* The peer an address counts as for per-peer caps and budgets: every loopback address is one
 * peer (127.0.0.1), any other address itself. Writes the peer's address bytes to key
 * (room for 16) and returns their count, 4 or 16; 0 for a length other than 4 or 16. */
int netutils_peer_key(const unsigned char *address, int length, unsigned char *key);

#ifdef __cplusplus
}
#endif

#endif /* QUORVI_AIRPLAY_INTERNAL_NETUTILS_H */
