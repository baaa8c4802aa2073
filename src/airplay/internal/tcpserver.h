/*
 * internal/tcpserver.h - the mirror stream server.
 * Inside the library only: its own files, its tests and its fuzz targets include it; the
 * application reaches the library through airplay.h.
 */
#ifndef QUORVI_AIRPLAY_INTERNAL_TCPSERVER_H
#define QUORVI_AIRPLAY_INTERNAL_TCPSERVER_H

#include "clock.h"
#include "raop_callbacks.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A sender that set up a video stream connects here and sends media packets: a 128-byte
 * header (payload length, u32 little-endian at offset 0; stream type, u16 little-endian at
 * offset 4) followed by the payload. Each complete packet goes to the record's
 * video_process_data on the server's thread; the payload stays valid only during the call.
 */

/* Room for one packet, header included; a header declaring more closes the connection. */
#define DATA_MEMORY_LEN (2 * 1024 * 1024)
#define MEDIA_PACKET_HEADER_LEN 128
/* Connections served at once. While all are taken, a new one of the allowed peer takes the
 * place of another peer's before its own, of one that never sent a byte before one that did, and
 * of those the one silent longest; anyone else's is closed at accept. */
#define TCPSERVER_MAX_CONNECTIONS 8
/* Places the allowed peer's new connections take in each window of TCPSERVER_TAKE_WINDOW_MS;
 * beyond them, while all are taken, new connections wait in the listen backlog until the next
 * window, so a peer that reopens every connection closed for it cannot make the server spin. */
#define TCPSERVER_MAX_TAKES_PER_WINDOW 4
#define TCPSERVER_TAKE_WINDOW_MS 1000
/* Milliseconds a connection has to complete a packet header, counted from the accept for its
 * first packet and from the first byte of each later one; then it is closed. */
#define TCPSERVER_HEADER_DEADLINE_MS 5000
/* Milliseconds a connection has to complete a whole packet (header and payload), counted the
 * same way; then it is closed. A header declaring no payload is a whole packet, skipped.
 * Between packets nothing is due: a paused sender sends nothing. */
#define TCPSERVER_PACKET_DEADLINE_MS 30000
/* Connections a peer other than the allowed one may hold at once (every loopback address
 * counts as one peer); more from it are closed at accept. The allowed peer may hold
 * all TCPSERVER_MAX_CONNECTIONS. */
#define TCPSERVER_MAX_CONNECTIONS_PER_ADDRESS 4

/* Reassembly of one connection's byte stream into packets. */
typedef struct airplay_handler_s airplay_handler_t;

/* callbacks stays the caller's and must outlive the record. Null when memory is short. */
airplay_handler_t *airplay_handler_init(raop_callbacks_t *callbacks);
void airplay_handler_destroy(airplay_handler_t *handler);
/* Drops what is pending and a broken state: the record takes a new stream, keeping its buffer. */
void airplay_handler_reset(airplay_handler_t *handler);
/* Feeds length bytes from peer (any split of the stream works); every packet completed is
 * delivered before it returns. Returns 0, or -1 when the stream is broken (a header declares
 * a payload beyond DATA_MEMORY_LEN - MEDIA_PACKET_HEADER_LEN): the record then takes no more
 * data and the connection is to be closed. A null record or peer drops the data. */
int airplay_handler_add_data(airplay_handler_t *handler, const char *peer, const void *data, int length);

typedef struct tag_tcpserver tcpserver_t;

/* A stopped server for port (0 lets the system choose at start). callbacks must outlive the
 * server and have video_process_data. Null when memory is short. */
tcpserver_t *tcpserver_init(unsigned short port, raop_callbacks_t *callbacks);
/* Numeric IPv4 address to listen on at the next start; null or "" means all interfaces. */
void tcpserver_set_bind_address(tcpserver_t *server, const char *address);
/* The clock for the next start (copied; both functions set), or null for the system's. */
void tcpserver_set_clock(tcpserver_t *server, const airplay_clock_t *clock);
/* The sender allowed to connect (dotted IPv4), or null for none. Loopback peers are always
 * allowed; anyone else is closed at accept, logged within a line budget per address. Any
 * thread. */
void tcpserver_set_allowed_peer(tcpserver_t *server, const char *address);
/* Binds, listens and starts the thread. Returns 0, 1 when already running, -1 when the port
 * could not be bound (errno EADDRINUSE: another socket holds it), -2 listen or thread failed. */
int tcpserver_start(tcpserver_t *server);
/* The port bound while the thread listens, else 0. Any thread. */
unsigned short tcpserver_listening_port(tcpserver_t *server);
/* Ends the thread; returns after it closed every connection and the listening socket. */
void tcpserver_stop(tcpserver_t *server);
/* Connections open now. Any thread. */
int tcpserver_connection_count(tcpserver_t *server);
void tcpserver_destroy(tcpserver_t *server);

#ifdef __cplusplus
}
#endif

#endif /* QUORVI_AIRPLAY_INTERNAL_TCPSERVER_H */
