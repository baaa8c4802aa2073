/*
 * internal/raop.h - the RTSP/RAOP server.
 * Inside the library only: its own files, its tests and its fuzz targets include it; the
 * application reaches the library through airplay.h.
 */
#ifndef QUORVI_AIRPLAY_INTERNAL_RAOP_H
#define QUORVI_AIRPLAY_INTERNAL_RAOP_H

#include "http_request.h"
#include "logger.h"
#include "raop_callbacks.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct raop_s raop_t;

/* Connections the receiver service's RTSP server takes at once. */
#define AIRPLAY_RTSP_MAX_CONNECTIONS 48

/* A server for max_connections (1 to 99) connections. pemkey: the private key text
 * (rsakey_load_or_create gives one). Null when callbacks lacks audio_init, audio_process or
 * audio_destroy, when the key cannot be read, or when memory is short. */
raop_t *raop_init(int max_clients, raop_callbacks_t *callbacks, const char *pemkey);
/* The logger's level (8 passes everything) and callback; any thread. */
void raop_set_log_level(raop_t *raop, int level);
void raop_set_log_callback(raop_t *raop, logger_callback_t callback, void *cls);
/* Numeric IPv4 address the server and its audio sockets bind to; null or "" means all. */
void raop_set_bind_address(raop_t *raop, const char *address);
/* The receiver allowed to connect (dotted IPv4), or null for none. Loopback peers are always
 * allowed (every loopback address counts as one peer for the caps). Connections from
 * anyone else are closed before anything else is logged about them, and their refusal is
 * logged within a line budget per address; a session's audio is taken only from the address
 * that set it up. Any thread. */
void raop_set_allowed_peer(raop_t *raop, const char *address);
/* Starts the server. *port: in, the port (0 lets the system choose); out, the port bound.
 * hwaddr: the hardware address (at most 6 bytes) signed into challenge answers. password:
 * up to 64 characters, or null for none. Returns -1 for an address or password too long,
 * otherwise as httpd_start. */
int raop_start(raop_t *raop, unsigned short *port, const char *hwaddr, int hwaddrlen, const char *password);
int raop_is_running(raop_t *raop);
/* Closes every connection at the server thread's next turn. */
void raop_reset(raop_t *raop);
/* Stops the server; returns after every connection and its audio session is gone. */
void raop_stop(raop_t *raop);
void raop_destroy(raop_t *raop);

/* The server's connection callbacks, reachable without sockets so that the request handler can
 * be fuzzed, with opaque the raop_t. raop_conn_init does what the connection server does for a
 * new connection: asks about the peer (null for one refused, as the server closes it), then
 * makes the record as conn_init; the others are conn_request and conn_destroy. */
void *raop_conn_init(void *opaque, const unsigned char *local, int locallen, const unsigned char *remote,
                     int remotelen);
void raop_conn_request(void *ptr, http_request_t *request, http_response_t **response);
void raop_conn_destroy(void *ptr);

#ifdef __cplusplus
}
#endif

#endif /* QUORVI_AIRPLAY_INTERNAL_RAOP_H */
