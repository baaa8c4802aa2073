/*
 * internal/http_parser.h - the HTTP/RTSP parser.
 * Inside the library only: its own files, its tests and its fuzz targets include it; the
 * application reaches the library through airplay.h.
 */
#ifndef QUORVI_AIRPLAY_INTERNAL_HTTP_PARSER_H
#define QUORVI_AIRPLAY_INTERNAL_HTTP_PARSER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

#endif /* QUORVI_AIRPLAY_INTERNAL_HTTP_PARSER_H */
