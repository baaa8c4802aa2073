/*
 * internal/http_request.h - the request and response records.
 * Inside the library only: its own files, its tests and its fuzz targets include it; the
 * application reaches the library through airplay.h.
 */
#ifndef QUORVI_AIRPLAY_INTERNAL_HTTP_REQUEST_H
#define QUORVI_AIRPLAY_INTERNAL_HTTP_REQUEST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

#endif /* QUORVI_AIRPLAY_INTERNAL_HTTP_REQUEST_H */
