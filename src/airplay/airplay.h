/*
 * airplay.h - the built-in stream receiver library.
 *
 * A receiver that streams back to this machine (its screen, camera, microphone or sound)
 * talks RTSP to a small server here, sends its audio as RTP over UDP and its pictures over a
 * TCP stream. This library holds those servers. It is plain C++ behind a C interface: no Qt,
 * POSIX sockets and threads, OpenSSL, libplist and fdk-aac underneath.
 *
 * This header is all the application sees of it: the receiver service, the receiver's key and
 * the per-peer line budget (the socket filter by sender has a header of its own,
 * peer_filter.h). The servers, parsers and cryptography behind them are declared in internal/,
 * for the library's own files, its tests and its fuzz targets.
 *
 * Threads. The service's RTSP server and its mirror stream server each run one thread of their
 * own, and each RTP audio stream one receive thread; every entry of IFPCallBack runs on one of
 * them, as marked. The calls below are made from one controlling thread (the application's
 * main thread) unless said otherwise.
 *
 * Ownership. A function named *_init or *_create returns an object the caller owns and frees
 * with the matching *_destroy; a null pointer given to *_destroy is ignored. Texts returned by
 * getters stay owned by the object they came from and live as long as it.
 *
 * Programming errors (a null object where one is required, a value outside a stated range)
 * abort through assert.
 */
#ifndef QUORVI_AIRPLAY_H
#define QUORVI_AIRPLAY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================================
 * Receiver service
 * ====================================================================================== */

/* Kind of one RTP audio stream, fixed for the stream's life and passed as type to every audio
 * entry of IFPCallBack. */
typedef uint32_t RaopAudioType;
enum {
    RAOP_AUDIO_UNUSED = 1,     /* a kind nothing consumes; payload passed on as received */
    RAOP_AUDIO_PREVIEW = 2,    /* the receiver's sound: AAC-ELD, delivered decoded as 16-bit
                                  stereo PCM at 44100 Hz */
    RAOP_AUDIO_MICROPHONE = 4  /* the receiver's microphone; payload passed on as received */
};

/*
 * The application's entries. The service keeps a pointer to the caller's record (it is not
 * copied), so the record must live for the whole run. "peer" is the sender's IPv4 address in
 * dotted form ("192.168.1.20"), NUL-terminated, valid only during the call; so are data
 * pointers: copy what you keep. An entry left null is skipped.
 */
typedef struct IFPCallBack {
    /* Handed back to every entry; the library never looks inside. */
    void *context;
    /* Mirror stream thread. One complete picture packet from peer, length bytes at data.
     * kind 0 the sender's screen, 1 its camera; flag 0 parameter sets (a new first frame
     * follows), 1 a frame. Packets of any other stream type, and parameter sets of 1024 bytes
     * or more, are not passed on. */
    void (*video_data)(int kind, const uint8_t *data, uint32_t length, int flag, void *context,
                       const char *peer);
    /* RTSP thread. A TEARDOWN of type 119: the sender ended its streaming. library carries
     * nothing for the application (it is the sender's address text). */
    void (*connect_lost)(void *library, void *context);
    /* RTP receive thread of the stream. An audio stream of kind type (RaopAudioType) starts;
     * what follows is PCM of bits 16, channels 2, samplerate 44100. peer is empty here;
     * library, in this and the other audio entries, is null. Returns the stream handle that
     * the other audio entries of this stream receive (the library only hands it back). */
    void *(*audio_init)(void *context, void *library, int bits, int channels, int samplerate,
                        const char *peer, int type);
    /* RTP receive thread of the stream. One buffer of audio in order from peer (the sender of
     * the latest datagram), length bytes at data: for RAOP_AUDIO_PREVIEW decoded PCM (1920
     * bytes a frame, 0 for a frame that failed to decode, 2048 zero bytes for a lost packet),
     * the payload as received otherwise. handle is what audio_init returned. */
    void (*audio_data)(void *context, void *library, void *handle, const char *peer,
                       const void *data, int length, int type);
    /* RTP receive thread of the stream. The stream ended; called once for every audio_init,
     * with its handle. peer is the sender of the latest datagram, empty when none came. */
    void (*audio_stop)(void *context, void *library, void *handle, const char *peer, int type);
} IFPCallBack;

/* The fixed ports of the mirror stream server and of the RTSP server. */
#define AIRPLAY_MIRROR_PORT 51030
#define AIRPLAY_RTSP_PORT 51040

/* Where and with what the service's servers run; airplay_raopservice_config_default fills
 * the fixed values. */
typedef struct airplay_raopservice_config_s {
    /* Numeric IPv4 address both servers and the audio sockets bind to; null or "": all
     * interfaces. */
    const char *bind_address;
    /* Port of the mirror stream server; AIRPLAY_MIRROR_PORT, 0 lets the system choose. */
    unsigned short mirror_port;
    /* Port of the RTSP server; AIRPLAY_RTSP_PORT, 0 lets the system choose. */
    unsigned short rtsp_port;
    /* The RSA private key as PEM text (rsakey_load_or_create gives one); null: no RTSP
     * server. */
    const char *pem_key;
    /* The receiver allowed to connect (dotted IPv4), as airplay_raopservice_set_allowed_peer;
     * null: none. */
    const char *allowed_peer;
} airplay_raopservice_config_t;

/* Clears config and sets the fixed ports. A null config is ignored. */
void airplay_raopservice_config_default(airplay_raopservice_config_t *config);

typedef struct airplay_raopservice_s airplay_raopservice_t;

/* A stopped service for callbacks, which must live for the whole run; config null means the
 * defaults. The texts of config are copied. Always returns a service; its RTSP server is
 * missing when it could not be made (no key), and then only the mirror stream server runs. */
airplay_raopservice_t *airplay_raopservice_init(const IFPCallBack *callbacks,
                                                const airplay_raopservice_config_t *config);
/* Starts both servers. A null service is ignored. */
void airplay_raopservice_start(airplay_raopservice_t *service);
/* Stops both servers; returns after their threads ended and their sockets closed. */
void airplay_raopservice_stop(airplay_raopservice_t *service);
void airplay_raopservice_destroy(airplay_raopservice_t *service);
/* The current receiver (dotted IPv4) or null, for both servers: loopback peers are always
 * allowed, all of them counted as one peer; connections from anyone else are closed at once,
 * logged within a line budget per address, and a session's audio sockets drop every datagram
 * that does not come from the address that set the session up. Any thread. */
void airplay_raopservice_set_allowed_peer(airplay_raopservice_t *service, const char *address);
/* The port each server listens on now, 0 when it does not. Any thread. */
unsigned short airplay_raopservice_mirror_port(airplay_raopservice_t *service);
unsigned short airplay_raopservice_rtsp_port(airplay_raopservice_t *service);
/* errno of the last failed start of the mirror stream server / RTSP server, 0 when none. */
int airplay_raopservice_mirror_error(airplay_raopservice_t *service);
int airplay_raopservice_rtsp_error(airplay_raopservice_t *service);

/* ======================================================================================
 * Receiver key
 * ====================================================================================== */

/* Reads the key text kept in path; when the file does not exist yet, generates a 2048-bit key
 * and writes it there readable by the owner only (0600). A file readable by others is made
 * 0600. Returns a malloc'd PEM text (free it with free()), or null (the file could not be read
 * or written). */
char *rsakey_load_or_create(const char *path);

/* ======================================================================================
 * Per-peer line budget
 * ====================================================================================== */

/* A budget of lines per peer, so that what a peer can make us write stays small: at most
 * burst lines about one peer in each interval_ms, measured from that peer's first line of the
 * interval. What is held back is counted and told with the peer's next line let through. At
 * most max_peers peers are remembered at a time; beyond them the others share one budget.
 * Times are the caller's milliseconds on a clock that never goes back. Any thread. */
typedef struct log_limit_s log_limit_t;

/* The budget each peer gets, in the library and in the application: LOG_LIMIT_BURST lines per
 * LOG_LIMIT_INTERVAL_MS, LOG_LIMIT_MAX_PEERS peers remembered. */
#define LOG_LIMIT_BURST 5
#define LOG_LIMIT_INTERVAL_MS 10000
#define LOG_LIMIT_MAX_PEERS 64

/* Null when memory is short; burst and max_peers above 0, interval_ms above 0. */
log_limit_t *log_limit_init(int burst, int64_t interval_ms, int max_peers);
void log_limit_destroy(log_limit_t *limit);
/* 1 when a line about peer (any text; null counts as "") may be written at now_ms, with
 * *held set to the lines about it held back since its last line written; 0 when it is held
 * back (and counted). */
int log_limit_admit(log_limit_t *limit, const char *peer, int64_t now_ms, int64_t *held);
/* Forgets every peer and count. */
void log_limit_clear(log_limit_t *limit);
/* The line told before the first line about peer let through after held lines about it were
 * held back: "(<held> lines about <peer> not logged)", written to out as snprintf would. */
int log_limit_held_line(char *out, size_t size, int64_t held, const char *peer);

#ifdef __cplusplus
}
#endif

#endif /* QUORVI_AIRPLAY_H */
