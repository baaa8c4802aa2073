/*
 * airplay.h - the built-in stream receiver library.
 *
 * A receiver that streams back to this machine (its screen, camera, microphone or sound)
 * talks RTSP to a small server here, sends its audio as RTP over UDP and its pictures over a
 * TCP stream. This library holds those servers. It is plain C++ behind a C interface: no Qt,
 * POSIX sockets and threads, OpenSSL, libplist and fdk-aac underneath.
 *
 * Threads. Each RTSP server runs one thread of its own; every connection callback, every
 * request and every callback of the record below marked "RTSP thread" runs on it. Each started
 * RTP audio session runs one receive thread; the audio entries run on it. The calls below are
 * made from one controlling thread (the application's main thread) unless said otherwise.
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
 * Callback record
 * ====================================================================================== */

/* Kind of one RTP audio stream, fixed for the stream's life and passed with every audio
 * callback. */
typedef uint32_t RaopAudioType;
enum {
    RAOP_AUDIO_UNUSED = 1,     /* a kind nothing consumes; payload passed on as received */
    RAOP_AUDIO_PREVIEW = 2,    /* the receiver's sound: AAC-ELD, delivered decoded as 16-bit
                                  stereo PCM at 44100 Hz */
    RAOP_AUDIO_MICROPHONE = 4  /* the receiver's microphone; payload passed on as received */
};

/*
 * The one record through which the library reports to its user. The RTSP server and every
 * RTP session copy it when they are made, so the caller's record may go away afterwards.
 *
 * "peer" is always the sender's IPv4 address in dotted form ("192.168.1.20"), NUL-terminated,
 * valid only during the call. Data pointers are valid only during the call: copy what you keep.
 * An entry left null is skipped, except where it is marked required.
 */
typedef struct raop_callbacks_s {
    /* Handed back to the audio entries and to teardown; the library never looks inside. */
    void *cls;
    /* Handed back to the audio entries; the library never looks inside. */
    void *cls2;

    /* RTSP thread. A SETUP for the video stream (type 110) arrived from peer. */
    void (*video_setup)(const char *peer);
    /* RTSP thread. A TEARDOWN for the video stream (type 110) arrived from peer. */
    void (*video_close)(const char *peer);
    /* RTSP thread. A TEARDOWN of type 119: peer ended its streaming. cls is the first word. */
    void (*teardown)(const char *peer, void *cls);
    /* RTSP thread. Every OPTIONS request from peer. */
    void (*options_notice)(const char *peer);
    /* Mirror stream thread; required by the mirror stream server. One complete media packet:
     * payload of length bytes and the packet's stream type. */
    void (*video_process_data)(const char *peer, const uint8_t *payload, int length, int type);

    /* RTP receive thread; required. An audio session starts: PCM format of what follows
     * (bits 16, channels 2, rate 44100). peer is empty here. Returns the session handle that
     * the other audio entries receive (the library only hands it back). */
    void *(*audio_init)(void *cls, void *cls2, int bits, int channels, int samplerate,
                        const char *peer, RaopAudioType type);
    /* RTP receive thread; required. One buffer of audio in order: decoded PCM for
     * RAOP_AUDIO_PREVIEW (1920 bytes a frame, 0 for a frame that failed to decode, 2048 zero
     * bytes for a lost packet), the payload as received otherwise. */
    void (*audio_process)(void *cls, void *cls2, void *session, const char *peer,
                          const void *data, int length, RaopAudioType type);
    /* RTP receive thread; required. The session ended; called once for every audio_init. */
    void (*audio_destroy)(void *cls, void *cls2, void *session, const char *peer,
                          RaopAudioType type);
    /* RTP receive thread. The sender flushed its stream. */
    void (*audio_flush)(void *cls2, void *session);
    /* RTP receive thread. New volume in decibels, -144.0 to 0.0. */
    void (*audio_set_volume)(void *cls2, void *session, float volume);
    /* RTP receive thread. New metadata (DMAP) of length bytes. */
    void (*audio_set_metadata)(void *cls2, void *session, const void *data, int length);
    /* RTP receive thread. New cover art (JPEG or PNG) of length bytes. */
    void (*audio_set_coverart)(void *cls2, void *session, const void *data, int length);
    /* Never called; kept so the record keeps its shape. */
    void (*audio_remote_control_id)(void *cls2, const char *dacp_id, const char *active_remote);
    /* RTP receive thread. Playback progress in RTP timestamps. */
    void (*audio_set_progress)(void *cls2, void *session, unsigned int start,
                               unsigned int curr, unsigned int end);
} raop_callbacks_t;

/* ======================================================================================
 * Logger
 * ====================================================================================== */

/* Levels the library uses. A message passes when its level is at most the logger's level. */
enum {
    LOGGER_ERR = 3,
    LOGGER_WARNING = 4,
    LOGGER_INFO = 6,
    LOGGER_DEBUG = 7
};

/* Receives every message that passes the level, on the thread that logged it; never two at
 * a time. message is NUL-terminated, at most 4095 characters. The callback may log again on
 * the same logger (nested messages are delivered, up to a small depth). */
typedef void (*logger_callback_t)(void *cls, int level, const char *message);

typedef struct logger_s logger_t;

/* A new logger: level LOGGER_WARNING, no callback (messages go to standard error). */
logger_t *logger_init(void);
void logger_destroy(logger_t *logger);
/* Any thread. */
void logger_set_level(logger_t *logger, int level);
/* Any thread. callback null restores standard error. */
void logger_set_callback(logger_t *logger, logger_callback_t callback, void *cls);
/* Any thread. printf-style; text beyond 4095 characters is cut. */
void logger_log(logger_t *logger, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* A budget of lines per peer, so that what a peer can make us write stays small: at most
 * burst lines about one peer in each interval_ms, measured from that peer's first line of the
 * interval. What is held back is counted and told with the peer's next line let through. At
 * most max_peers peers are remembered at a time; beyond them the others share one budget.
 * Times are the caller's milliseconds on a clock that never goes back. Any thread. */
typedef struct log_limit_s log_limit_t;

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

/* The clock of the logger's own budget for logger_log_peer (null now_ms: the system's
 * monotonic clock). Any thread. */
void logger_set_clock(logger_t *logger, int64_t (*now_ms)(void *opaque), void *opaque);
/* A line a peer (its address as text) can cause again and again: written as logger_log
 * would, within the peer's budget (LOG_LIMIT_BURST lines per LOG_LIMIT_INTERVAL_MS); the
 * first line let through after some were held back is preceded by their count. */
void logger_log_peer(logger_t *logger, const char *peer, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* ======================================================================================
 * Sockets
 * ====================================================================================== */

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

/* ======================================================================================
 * SDP reader
 * ====================================================================================== */

typedef struct sdp_s sdp_t;

/* Reads an SDP text of length bytes (not NUL-terminated). Lines end at LF (a CR before it is
 * dropped); a last line without LF is not read. Returns null only when memory is short. */
sdp_t *sdp_init(const char *sdpdata, int sdpdatalen);
/* The text after "v=", "o=", "s=", "c=", "t=", "m=" or null when the line is absent. */
const char *sdp_get_version(sdp_t *sdp);
const char *sdp_get_origin(sdp_t *sdp);
const char *sdp_get_session(sdp_t *sdp);
const char *sdp_get_connection(sdp_t *sdp);
const char *sdp_get_time(sdp_t *sdp);
const char *sdp_get_media(sdp_t *sdp);
/* Attribute values ("a=name:value"): rtpmap and fmtp keep their first line, the others
 * their last; null when absent. */
const char *sdp_get_rtpmap(sdp_t *sdp);
const char *sdp_get_fmtp(sdp_t *sdp);
const char *sdp_get_rsaaeskey(sdp_t *sdp);
const char *sdp_get_fpaeskey(sdp_t *sdp);
const char *sdp_get_aesiv(sdp_t *sdp);
const char *sdp_get_min_latency(sdp_t *sdp);
void sdp_destroy(sdp_t *sdp);

/* ======================================================================================
 * HTTP/RTSP parser
 * ====================================================================================== */

enum http_parser_type { HTTP_REQUEST = 0, HTTP_RESPONSE = 1, HTTP_BOTH = 2 };

/* Method numbers; http_method_str gives the name. */
enum http_method {
    HTTP_DELETE, HTTP_GET, HTTP_HEAD, HTTP_POST, HTTP_PUT, HTTP_CONNECT, HTTP_OPTIONS,
    HTTP_TRACE, HTTP_COPY, HTTP_LOCK, HTTP_MKCOL, HTTP_MOVE, HTTP_PROPFIND, HTTP_PROPPATCH,
    HTTP_SEARCH, HTTP_UNLOCK, HTTP_REPORT, HTTP_MKACTIVITY, HTTP_CHECKOUT, HTTP_MERGE,
    HTTP_MSEARCH, HTTP_NOTIFY, HTTP_SUBSCRIBE, HTTP_UNSUBSCRIBE, HTTP_PATCH, HTTP_PURGE,
    HTTP_DESCRIBE, HTTP_ANNOUNCE, HTTP_SETUP, HTTP_PLAY, HTTP_PAUSE, HTTP_TEARDOWN,
    HTTP_GET_PARAMETER, HTTP_SET_PARAMETER, HTTP_REDIRECT, HTTP_RECORD, HTTP_FLUSH
};

/* Error numbers; http_errno_name and http_errno_description give the texts. */
enum http_errno {
    HPE_OK, HPE_CB_message_begin, HPE_CB_url, HPE_CB_header_field, HPE_CB_header_value,
    HPE_CB_headers_complete, HPE_CB_body, HPE_CB_message_complete, HPE_INVALID_EOF_STATE,
    HPE_HEADER_OVERFLOW, HPE_CLOSED_CONNECTION, HPE_INVALID_VERSION, HPE_INVALID_STATUS,
    HPE_INVALID_METHOD, HPE_INVALID_URL, HPE_INVALID_HOST, HPE_INVALID_PORT, HPE_INVALID_PATH,
    HPE_INVALID_QUERY_STRING, HPE_INVALID_FRAGMENT, HPE_LF_EXPECTED, HPE_INVALID_HEADER_TOKEN,
    HPE_INVALID_CONTENT_LENGTH, HPE_INVALID_CHUNK_SIZE, HPE_INVALID_CONSTANT,
    HPE_INVALID_INTERNAL_STATE, HPE_STRICT, HPE_PAUSED, HPE_UNKNOWN
};

/* Flags of a parsed message. */
enum http_flags {
    F_CHUNKED = 1 << 0,
    F_CONNECTION_KEEP_ALIVE = 1 << 1,
    F_CONNECTION_CLOSE = 1 << 2,
    F_TRAILING = 1 << 3,
    F_UPGRADE = 1 << 4,
    F_SKIPBODY = 1 << 5
};

/* The request line and headers of one message may take at most this many bytes. */
#define HTTP_MAX_HEADER_SIZE (80 * 1024)

/* Parser state of one message stream. The caller allocates it and calls http_parser_init;
 * the fields are for reading only. */
typedef struct http_parser {
    unsigned int type : 2;        /* enum http_parser_type */
    unsigned int state : 8;       /* internal */
    unsigned int header_state : 8;/* internal */
    unsigned int index : 8;       /* internal */
    uint32_t nread;               /* bytes of the current request line and headers */
    uint64_t content_length;      /* body bytes still expected; all ones when none given */
    unsigned short http_major;    /* protocol version; 0.9 when the request line had none */
    unsigned short http_minor;
    unsigned int status_code : 16;/* responses only */
    unsigned int method : 8;      /* enum http_method */
    unsigned int http_errno : 7;  /* enum http_errno */
    unsigned int upgrade : 1;     /* an Upgrade header or CONNECT was seen */
    unsigned int flags : 8;       /* enum http_flags */
    void *data;                   /* the caller's; kept by http_parser_init */
    /* internal */
    uint64_t scratch_;
    unsigned char token_[24];
    unsigned char token_len_;
    unsigned char url_state_;
    unsigned char had_header_;
    unsigned char response_;
} http_parser;

typedef int (*http_data_cb)(http_parser *, const char *at, size_t length);
typedef int (*http_cb)(http_parser *);

/* Called by http_parser_execute on its caller's thread. Each returns 0 to go on; anything else
 * stops the parser with the matching HPE_CB_* error. A data item (URL, header field, header
 * value, body) can come in several pieces when it spans calls: join them. A header line that
 * begins with a blank continues the previous value: its text arrives as a further value
 * piece. Null entries are skipped. */
typedef struct http_parser_settings {
    http_cb on_message_begin;
    http_data_cb on_url;
    http_data_cb on_header_field;
    http_data_cb on_header_value;
    http_cb on_headers_complete;
    http_data_cb on_body;
    http_cb on_message_complete;
} http_parser_settings;

/* Clears the state for a new stream of messages of the given type; keeps parser->data. */
void http_parser_init(http_parser *parser, enum http_parser_type type);
/*
 * Feeds len bytes. At the end of each complete message it calls on_message_complete, makes
 * itself ready for the next message and returns at once with the number of bytes that follow
 * that message in data (0 when it ended exactly at the end). Returns 0 when the data ran out
 * inside a message. On an error it sets http_errno, returns the bytes consumed and refuses
 * further data until http_parser_init. len 0 means end of stream: an error inside a message.
 */
size_t http_parser_execute(http_parser *parser, const http_parser_settings *settings,
                           const char *data, size_t len);
/* 1 when the connection may stay open after this message. */
int http_should_keep_alive(const http_parser *parser);
/* 1 when no further body bytes are expected for the message being parsed. */
int http_body_is_final(const http_parser *parser);
/* Pauses (paused 1) or resumes (0) a parser: a paused parser refuses data with HPE_PAUSED. */
void http_parser_pause(http_parser *parser, int paused);
/* Name of a method number, "<unknown>" above HTTP_FLUSH. */
const char *http_method_str(enum http_method m);
/* Name ("HPE_OK") and description of an error number. */
const char *http_errno_name(enum http_errno err);
const char *http_errno_description(enum http_errno err);

/* Parts of a URL found by http_parser_parse_url. */
enum http_parser_url_fields {
    UF_SCHEMA, UF_HOST, UF_PORT, UF_PATH, UF_QUERY, UF_FRAGMENT, UF_USERINFO, UF_MAX
};
struct http_parser_url {
    uint16_t field_set; /* bit (1 << UF_*) set for each part present */
    uint16_t port;      /* the port number when UF_PORT is set */
    struct { uint16_t off, len; } field_data[UF_MAX];
};
/* Splits a URL of buflen bytes into its parts; is_connect expects "host:port" only.
 * Returns 0 on success, 1 when the URL is not valid. */
int http_parser_parse_url(const char *buf, size_t buflen, int is_connect,
                          struct http_parser_url *u);

/* ======================================================================================
 * Request and response records
 * ====================================================================================== */

typedef struct http_request_s http_request_t;
typedef struct http_response_s http_response_t;

/* Bodies above this size are refused before anything is allocated for them. */
#define HTTP_REQUEST_MAX_BODY (4 * 1024 * 1024)

/* A record that collects one request (method, URL, headers, body) from the bytes fed to it.
 * Null when memory is short. */
http_request_t *http_request_init(void);
/* Feeds length bytes; returns how many of them were not consumed because they follow the
 * completed request (0 when all were consumed, when the request is still incomplete, or on
 * an error). */
int http_request_add_data(http_request_t *request, const char *data, int length);
int http_request_is_complete(http_request_t *request);
/* 1 after a parse error; the record takes no further data. */
int http_request_has_error(http_request_t *request);
const char *http_request_get_error_name(http_request_t *request);
const char *http_request_get_error_description(http_request_t *request);
/* 1 when the error was a body above HTTP_REQUEST_MAX_BODY. */
int http_request_body_too_large(http_request_t *request);
/* Method name, null until the request is complete. */
const char *http_request_get_method(http_request_t *request);
/* URL as sent, or null before any URL byte arrived. */
const char *http_request_get_url(http_request_t *request);
/* Value of the first header whose name equals name without regard to case, or null. */
const char *http_request_get_header(http_request_t *request, const char *name);
/* Body bytes and their count in *length, or null (and 0) without a body. */
const char *http_request_get_data(http_request_t *request, int *length);
/* Body bytes still expected. */
int http_request_wait_data_len(http_request_t *request);
/* Prints each header as "name:value" to standard error. */
void http_request_dump_headers(http_request_t *request);
void http_request_destroy(http_request_t *request);

/* A response "protocol code message" ready to take headers; code within 100 to 999. Null when
 * memory is short. */
http_response_t *http_response_init(const char *protocol, int code, const char *message);
/* Adds "name: value". CR and LF in value are left out so a peer's text cannot add lines. */
void http_response_add_header(http_response_t *response, const char *name, const char *value);
/* Ends the headers; with datalen above 0 adds "Content-Length" and the body. */
void http_response_finish(http_response_t *response, const char *data, int datalen);
/* A response with the flag set makes the server close the connection once it is sent. */
void http_response_set_disconnect(http_response_t *response, int disconnect);
int http_response_get_disconnect(http_response_t *response);
/* The bytes to send; the response must be finished. */
const char *http_response_get_data(http_response_t *response, int *length);
void http_response_destroy(http_response_t *response);

/* ======================================================================================
 * RTSP connection server
 * ====================================================================================== */

/* What the connection server calls, all on its own thread. */
typedef struct httpd_callbacks_s {
    void *opaque;
    /* A connection was accepted. Address bytes as netutils_get_address gives them. Returns
     * the handler's connection record; null refuses the connection (it is closed at once). */
    void *(*conn_init)(void *opaque, const unsigned char *local, int locallen,
                       const unsigned char *remote, int remotelen);
    /* One complete request. Set *response (the server sends and destroys it) or leave it null
     * for no reply. */
    void (*conn_request)(void *ptr, http_request_t *request, http_response_t **response);
    /* The connection is going away; free the record. */
    void (*conn_destroy)(void *ptr);
    void *reserved;
} httpd_callbacks_t;

typedef struct httpd_s httpd_t;

/* Milliseconds a connection may go without progress (no byte read from the peer, none of a
 * pending reply taken by it); then it is closed and what it held is freed. This holds for a
 * connection that has been answered too: a sender keeps its session alive with a request every
 * second, so a connection silent this long belongs to a peer that has gone without closing. */
#define HTTPD_DEFAULT_IDLE_TIMEOUT_MS 60000
/* Milliseconds a connection has to send a whole request, counted from the accept for its first
 * request and from the first byte of each later one; then it is closed. */
#define HTTPD_REQUEST_DEADLINE_MS 5000
/* Connections one peer address may hold at once; more from it are closed at accept. */
#define HTTPD_MAX_CONNECTIONS_PER_ADDRESS 8

struct pollfd;
/* The time the connection server's thread goes by: now_ms gives milliseconds on a clock that
 * never goes back; poll_until waits for the descriptors until one is ready or now_ms reaches
 * deadline_ms (-1: no deadline) and returns what poll() would (the ready count, 0 at the
 * deadline, -1 on error). Both are called on the server's thread. */
typedef struct airplay_clock_s {
    void *opaque;
    int64_t (*now_ms)(void *opaque);
    int (*poll_until)(void *opaque, struct pollfd *fds, int count, int64_t deadline_ms);
} airplay_clock_t;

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

/* ======================================================================================
 * Cryptography
 * ====================================================================================== */

/* base64 with a chosen alphabet. */
typedef struct base64_s base64_t;

/* alphabet: exactly 64 characters without CR, LF or "=" (null: the standard one). use_padding:
 * encode with "=" and require it when decoding. skip_spaces: decoding drops white space first.
 * Null when the alphabet is unfit or memory is short. */
base64_t *base64_init(const char *charlist, int use_padding, int skip_spaces);
void base64_destroy(base64_t *base64);
/* Characters base64_encode writes for srclen bytes, the terminating NUL included. base64 null
 * means the standard context (padding on). */
int base64_encoded_length(base64_t *base64, int srclen);
/* Writes the encoding of srclen bytes and a NUL into dst, which holds at least
 * base64_encoded_length bytes. Returns the characters written without the NUL. */
int base64_encode(base64_t *base64, char *dst, const unsigned char *src, int srclen);
/* Decodes srclen characters into a new buffer in *dst (free it with free()) and returns its
 * length, or: -1 or -4 out of memory; -2 without padding, one character over; -3 with padding,
 * a length not a multiple of 4; -5 a character outside the alphabet; -6 "=" first or second in
 * a quartet; -7 "=" before the end. */
int base64_decode(base64_t *base64, unsigned char **dst, const char *src, int srclen);

/* Reader of the DER integers inside a PEM "RSA PRIVATE KEY" block. */
typedef struct rsapem_s rsapem_t;
/* Null unless both marker lines are there and the DER is a SEQUENCE of integers whose first
 * (the version) is well formed. */
rsapem_t *rsapem_init(const char *pemstr);
/* Length of the next INTEGER with a malloc'd copy of its bytes in *data, or -1 too short,
 * -2 not an INTEGER, -3 length form not supported, -4 longer than what is left, -5 memory. */
int rsapem_read_vector(rsapem_t *rsapem, unsigned char **data);
void rsapem_destroy(rsapem_t *rsapem);

/* An RSA private key. */
typedef struct rsakey_s rsakey_t;
/* Big-endian byte strings; modulus, public and private exponent are required, the five CRT
 * parts are used only when all are given. A modulus above 512 bytes is refused. */
rsakey_t *rsakey_init(const unsigned char *modulus, int mod_len, const unsigned char *pub_exp, int pub_len,
                      const unsigned char *priv_exp, int priv_len, const unsigned char *p, int p_len,
                      const unsigned char *q, int q_len, const unsigned char *dP, int dP_len,
                      const unsigned char *dQ, int dQ_len, const unsigned char *qInv, int qInv_len);
/* Key from a PEM "RSA PRIVATE KEY" text; null when it cannot be read. */
rsakey_t *rsakey_init_pem(const char *pemstr);
/* Generates a new private key of bits (2048 for the receiver) as a malloc'd PEM text of the
 * form rsakey_init_pem reads; null on failure. */
char *rsakey_generate_pem(int bits);
/* Reads the key text kept in path; when the file does not exist yet, generates a 2048-bit key
 * and writes it there readable by the owner only (0600). A file readable by others is made
 * 0600. Returns a malloc'd PEM text, or null (the file could not be read or written). */
char *rsakey_load_or_create(const char *path);
/* Answers an "Apple-Challenge": the base64 challenge, the local address bytes and the
 * hardware address, zero-filled to 32 bytes, signed as a PKCS#1 type 1 block; written into
 * dst as base64 without padding. Returns 0, or -1 dst too short, -2 challenge not base64,
 * -3 challenge and addresses too long for the key. dst is left untouched on failure. */
int rsakey_sign(rsakey_t *rsakey, char *dst, int dstlen, const char *b64digest, const unsigned char *ipaddr,
                int ipaddrlen, const unsigned char *hwaddr, int hwaddrlen);
/* Decrypts a base64 RSA-OAEP (SHA-1) block, leniently: neither the label hash nor the leading
 * and separator bytes are checked. Returns the message length, or -1 no input or dst, -2 not
 * base64 or longer than the key, -3/-4 mask generation failed, -5 message longer than dstlen. */
int rsakey_decrypt(rsakey_t *rsakey, unsigned char *dst, int dstlen, const char *b64input);
/* Decodes a base64 IV into dst: its length, or -1 no input, no dst or not base64, -2 longer
 * than dstlen. */
int rsakey_parseiv(rsakey_t *rsakey, unsigned char *dst, int dstlen, const char *b64input);
/* base64_decode with the key's context (padding optional). */
int rsakey_base64_decode(rsakey_t *rsakey, unsigned char **output, const char *b64input);
/* Modulus length in bytes. */
int rsakey_get_length(rsakey_t *rsakey);
void rsakey_destroy(rsakey_t *rsakey);

/* MD5 and SHA-1 digests. */
typedef struct md5_context_s md5_context_t;
md5_context_t *md5_init(void);
void md5_update(md5_context_t *ctx, const unsigned char *data, size_t len);
/* Writes the 16-byte digest; the context can then only be destroyed. */
void md5_final(md5_context_t *ctx, unsigned char *digest);
void md5_destroy(md5_context_t *ctx);
typedef struct sha1_context_s sha1_context_t;
sha1_context_t *sha1_init(void);
void sha1_update(sha1_context_t *ctx, const unsigned char *data, size_t len);
/* Writes the 20-byte digest; the context can then only be destroyed. */
void sha1_final(sha1_context_t *ctx, unsigned char *digest);
void sha1_destroy(sha1_context_t *ctx);

/* Digest access authentication (RFC 2069 form). */
/* Writes up to dstlen - 1 lower-case hex characters of a fresh nonce and a NUL. */
void digest_generate_nonce(char *result, int resultlen);
/* Writes the 32-character response and a NUL into response (33 bytes). */
void digest_get_response(const char *username, const char *realm, const char *password, const char *nonce,
                         const char *method, const char *uri, char *response);
/* 1 when the "Authorization" header authorization is valid for these values, else 0. */
int digest_is_valid(const char *our_realm, const char *password, const char *our_nonce, const char *method,
                    const char *our_uri, const char *authorization);

/* ======================================================================================
 * RTP audio
 * ====================================================================================== */

/* The reorder buffer of one audio stream: 32 slots of 2048 bytes; for RAOP_AUDIO_PREVIEW it
 * decodes AAC-ELD (44100 Hz, stereo, 480-sample frames) into 16-bit PCM as packets arrive.
 * Used by the session's receive thread only. */
typedef struct raop_buffer_s raop_buffer_t;
#define RAOP_BUFFER_LENGTH 32
#define RAOP_SLOT_SIZE 2048

/* Null when memory is short. A decoder that cannot be opened leaves the buffer without one:
 * payloads are then kept as received. */
raop_buffer_t *raop_buffer_init(RaopAudioType type);
/* 1 when the buffer decodes (type RAOP_AUDIO_PREVIEW and the decoder opened). */
int raop_buffer_has_decoder(raop_buffer_t *raop_buffer);
/* Stores one RTP packet of length bytes (12-byte header and payload). use_seqnum 0 stores it
 * as the first waiting number. Returns 1 stored, 0 dropped (late or duplicate), -1 refused
 * (length outside 12 to 32768). Payloads longer than a slot keep their first 2048 bytes. */
int raop_buffer_queue(raop_buffer_t *raop_buffer, const unsigned char *data, unsigned short datalen,
                      int use_seqnum);
/* Next buffer in sequence order with its length in *length, or null. With no_resend set a
 * missing packet is not waited for: it comes out as 2048 zero bytes. The pointer is valid
 * until the next call. */
const void *raop_buffer_dequeue(raop_buffer_t *raop_buffer, int *length, int no_resend);
/* Empties the buffer; next_seq within 0 to 65535 becomes the next number expected, any other
 * value lets the next packet start it. */
void raop_buffer_flush(raop_buffer_t *raop_buffer, int next_seq);
typedef void (*raop_resend_cb_t)(void *opaque, unsigned short seqno, unsigned short count);
/* Asks resend_cb for every gap before the newest stored packet. */
void raop_buffer_handle_resends(raop_buffer_t *raop_buffer, raop_resend_cb_t resend_cb, void *opaque);
void raop_buffer_destroy(raop_buffer_t *raop_buffer);

/* One RTP audio stream: control, timing and data sockets and one receive thread that orders,
 * decodes and delivers the audio through the callback record's audio entries. */
typedef struct raop_rtp_s raop_rtp_t;

/* The logger must outlive the session; the callbacks are copied. Null when memory is short. */
raop_rtp_t *raop_rtp_init(logger_t *logger, raop_callbacks_t *callbacks, RaopAudioType type);
/* Only datagrams whose sender has this address (4 bytes, IPv4) are taken; others are dropped
 * and logged once. Without a call every sender is taken. Call before start. */
void raop_rtp_set_remote(raop_rtp_t *raop_rtp, const unsigned char *address, int length);
/* Numeric IPv4 address the sockets bind to at start; null or "" means all interfaces. */
void raop_rtp_set_bind_address(raop_rtp_t *raop_rtp, const char *address);
/* Opens the three UDP sockets on ports the system picks, writes them to the non-null out
 * arguments and starts the receive thread. Nothing happens unless the session is stopped.
 * When the sockets cannot be opened the session stays stopped and the ports are left as
 * they were. Only UDP (use_udp 1) is supported. */
void raop_rtp_start(raop_rtp_t *raop_rtp, int use_udp, unsigned short control_rport, unsigned short timing_rport,
                    unsigned short *control_lport, unsigned short *timing_lport, unsigned short *data_lport);
/* 1 while the receive thread runs. */
int raop_rtp_is_running(raop_rtp_t *raop_rtp);
/* The setters below only store values; the receive thread delivers them within 5 ms. */
/* Volume in decibels, clamped to -144.0 .. 0.0. */
void raop_rtp_set_volume(raop_rtp_t *raop_rtp, float volume);
/* A copy of the bytes replaces any not yet delivered; datalen below 1 is ignored. */
void raop_rtp_set_metadata(raop_rtp_t *raop_rtp, const char *data, int datalen);
void raop_rtp_set_coverart(raop_rtp_t *raop_rtp, const char *data, int datalen);
void raop_rtp_set_progress(raop_rtp_t *raop_rtp, unsigned int start, unsigned int curr, unsigned int end);
/* Restart at next_seq (-1: the next packet restarts the stream). */
void raop_rtp_flush(raop_rtp_t *raop_rtp, int next_seq);
/* Ends the thread (within about 5 ms; audio_destroy runs first) and closes the sockets. */
void raop_rtp_stop(raop_rtp_t *raop_rtp);
void raop_rtp_destroy(raop_rtp_t *raop_rtp);

/* ======================================================================================
 * RTSP/RAOP server
 * ====================================================================================== */

typedef struct raop_s raop_t;

/* Port of the mirror stream server, reported in the reply to a video SETUP. */
#define RAOP_MIRROR_DATA_PORT 51030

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
 * allowed. Connections from anyone else are closed at once and logged once per address; a
 * session's audio is taken only from the address that set it up. Any thread. */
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

/* ======================================================================================
 * Mirror stream server
 * ====================================================================================== */

/*
 * A sender that set up a video stream connects here and sends media packets: a 128-byte
 * header (payload length, u32 little-endian at offset 0; stream type, u16 little-endian at
 * offset 4) followed by the payload. Each complete packet goes to the record's
 * video_process_data on the server's thread; the payload stays valid only during the call.
 */

/* Room for one packet, header included; a header declaring more closes the connection. */
#define DATA_MEMORY_LEN (2 * 1024 * 1024)
#define MEDIA_PACKET_HEADER_LEN 128
#define TCPSERVER_MAX_CONNECTIONS 8
/* Milliseconds a connection has to complete a packet header, counted from the accept and, once
 * a header has come, from the first byte of each later one; then it is closed. */
#define TCPSERVER_HEADER_DEADLINE_MS 5000
/* Connections one peer address may hold at once; more from it are closed at accept. */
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
 * allowed; anyone else is closed at accept and logged once per address. Any thread. */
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

/* ======================================================================================
 * Receiver service
 * ====================================================================================== */

/*
 * The application's entries, all called on the library's threads: the video entry on the
 * mirror stream server's thread, connection_lost on the RTSP thread, the audio entries on
 * the RTP thread of the stream concerned.
 */
typedef struct IFPCallBack {
    void *context;
    /* kind 0 the sender's screen, 1 its camera; flag 0 parameter sets, 1 a frame. */
    void (*video_data)(int kind, const uint8_t *data, uint32_t length, int flag, void *context,
                       const char *peer);
    /* A TEARDOWN of type 119. library is the library's own pointer (not to be read). */
    void (*connect_lost)(void *library, void *context);
    /* Returns the stream handle the other audio entries receive. */
    void *(*audio_init)(void *context, void *library, int bits, int channels, int samplerate,
                        const char *peer, int type);
    void (*audio_data)(void *context, void *library, void *handle, const char *peer,
                       const void *data, int length, int type);
    void (*audio_stop)(void *context, void *library, void *handle, const char *peer, int type);
} IFPCallBack;

#define AIRPLAY_MIRROR_PORT 51030
#define AIRPLAY_RTSP_PORT 51040
#define AIRPLAY_RTSP_MAX_CONNECTIONS 48

/* Where and with what the service's servers run; airplay_raopservice_config_default fills
 * the fixed values. */
typedef struct airplay_raopservice_config_s {
    const char *bind_address;     /* null or "": all interfaces */
    unsigned short mirror_port;   /* AIRPLAY_MIRROR_PORT */
    unsigned short rtsp_port;     /* AIRPLAY_RTSP_PORT */
    const char *pem_key;          /* the RSA private key; null: no RTSP server */
    const char *allowed_peer;     /* see tcpserver_set_allowed_peer; null: none */
} airplay_raopservice_config_t;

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
/* The current receiver (dotted IPv4) or null, for both servers. Any thread. */
void airplay_raopservice_set_allowed_peer(airplay_raopservice_t *service, const char *address);
/* The port each server listens on now, 0 when it does not. Any thread. */
unsigned short airplay_raopservice_mirror_port(airplay_raopservice_t *service);
unsigned short airplay_raopservice_rtsp_port(airplay_raopservice_t *service);
/* errno of the last failed start of the mirror stream server / RTSP server, 0 when none. */
int airplay_raopservice_mirror_error(airplay_raopservice_t *service);
int airplay_raopservice_rtsp_error(airplay_raopservice_t *service);

#ifdef __cplusplus
}
#endif

#endif /* QUORVI_AIRPLAY_H */
