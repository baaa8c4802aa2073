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

/* Milliseconds a connection may stay silent while it owes a request (none complete yet, or
 * one begun) or while it does not read a reply; then it is closed. */
#define HTTPD_DEFAULT_IDLE_TIMEOUT_MS 60000

/* A server for at most max_connections connections (above 0). The logger and callbacks stay
 * the caller's and must outlive the server. Null when memory is short. */
httpd_t *httpd_init(logger_t *logger, httpd_callbacks_t *callbacks, int max_connections);
/* Numeric IPv4 address to listen on at the next start; null or "" means all interfaces. */
void httpd_set_bind_address(httpd_t *httpd, const char *address);
/* Idle timeout (see HTTPD_DEFAULT_IDLE_TIMEOUT_MS) for the next start; above 0. */
void httpd_set_idle_timeout(httpd_t *httpd, int milliseconds);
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

#endif /* QUORVI_AIRPLAY_H */
