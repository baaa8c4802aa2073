/*
 * internal/httpd.h - the RTSP connection server.
 * Inside the library only: its own files, its tests and its fuzz targets include it; the
 * application reaches the library through airplay.h.
 */
#ifndef QUORVI_AIRPLAY_INTERNAL_HTTPD_H
#define QUORVI_AIRPLAY_INTERNAL_HTTPD_H

#include "clock.h"
#include "http_request.h"
#include "logger.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the connection server calls, all on its own thread. */
typedef struct httpd_callbacks_s {
    void *opaque;
    /* A connection was accepted, of a peer conn_peer took (it is not asked again). Address
     * bytes as netutils_get_address gives them. Returns the handler's connection record; null
     * refuses the connection (it is closed at once). */
    void *(*conn_init)(void *opaque, const unsigned char *local, int locallen,
                       const unsigned char *remote, int remotelen);
    /* One complete request. Set *response (the server sends and destroys it) or leave it null
     * for no reply. */
    void (*conn_request)(void *ptr, http_request_t *request, http_response_t **response);
    /* The connection is going away; free the record. */
    void (*conn_destroy)(void *ptr);
    /* Asked first for a new connection, before anything is logged about it: one of the
     * HTTPD_PEER_ values for the remote address (bytes as for conn_init). Refused connections
     * are closed at once; the callback logs what it likes. Null takes every peer as another. */
    int (*conn_peer)(void *opaque, const unsigned char *remote, int remotelen);
} httpd_callbacks_t;

enum {
    HTTPD_PEER_REFUSED = 0,
    /* Held to HTTPD_MAX_CONNECTIONS_PER_ADDRESS; every loopback address counts as one. */
    HTTPD_PEER_OTHER = 1,
    /* The receiver: may take every free slot. */
    HTTPD_PEER_RECEIVER = 2
};

typedef struct httpd_s httpd_t;

/* Milliseconds a connection may go without progress (no byte read from the peer, none of a
 * pending reply taken by it); then it is closed and what it held is freed. This holds for a
 * connection that has been answered too: a sender keeps its session alive with a request every
 * second, so a connection silent this long belongs to a peer that has gone without closing. */
#define HTTPD_DEFAULT_IDLE_TIMEOUT_MS 60000
/* Milliseconds a connection has to send a whole request, counted from the accept for its first
 * request and from the first byte of each later one; then it is closed. */
#define HTTPD_REQUEST_DEADLINE_MS 5000
/* Connections a peer other than the receiver may hold at once (every loopback address counts
 * as one peer); more from it are closed at accept. */
#define HTTPD_MAX_CONNECTIONS_PER_ADDRESS 8
/* Bytes of request bodies being gathered and of replies not yet taken that one peer's
 * connections may hold together; the connection whose bytes go beyond is closed. */
#define HTTPD_MAX_BYTES_PER_PEER (2 * HTTP_REQUEST_MAX_BODY)

/* A server for at most max_connections connections (above 0). The logger and callbacks stay
 * the caller's and must outlive the server. Null when memory is short. */
httpd_t *httpd_init(logger_t *logger, httpd_callbacks_t *callbacks, int max_connections);
/* Numeric IPv4 address to listen on at the next start; null or "" means all interfaces. */
void httpd_set_bind_address(httpd_t *httpd, const char *address);
/* Idle timeout (see HTTPD_DEFAULT_IDLE_TIMEOUT_MS) for the next start; above 0. */
void httpd_set_idle_timeout(httpd_t *httpd, int milliseconds);
/* The clock for the next start (copied; both functions set), or null for the system's
 * monotonic clock and poll(). */
void httpd_set_clock(httpd_t *httpd, const airplay_clock_t *clock);
/* Starts listening and the thread. *port: in, the port (0 lets the system choose); out, the
 * port bound. Returns 1 started, 0 already running (or not stopped yet), -1 the socket could
 * not be made or bound, -2 listen failed. */
int httpd_start(httpd_t *httpd, unsigned short *port);
/* 1 between a successful start and stop. */
int httpd_is_running(httpd_t *httpd);
/* Asks the thread to close every connection at its next turn. */
void httpd_reset(httpd_t *httpd);
/* Stops the thread; returns after it closed every connection and the listening socket, so a
 * following start on the same port succeeds. */
void httpd_stop(httpd_t *httpd);
void httpd_destroy(httpd_t *httpd);

#ifdef __cplusplus
}
#endif

#endif /* QUORVI_AIRPLAY_INTERNAL_HTTPD_H */
