/*
 * internal/raop_rtp.h - the RTP audio stream and its reorder buffer.
 * Inside the library only: its own files, its tests and its fuzz targets include it; the
 * application reaches the library through airplay.h.
 */
#ifndef QUORVI_AIRPLAY_INTERNAL_RAOP_RTP_H
#define QUORVI_AIRPLAY_INTERNAL_RAOP_RTP_H

#include "logger.h"
#include "raop_callbacks.h"

#ifdef __cplusplus
extern "C" {
#endif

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
/* Only datagrams whose sender has this address (4 bytes, IPv4) are taken: the sockets get a
 * filter that drops the others before they are queued (any that come through are dropped on
 * reading and logged once). Without a call every sender is taken. Call before start. */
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

#ifdef __cplusplus
}
#endif

#endif /* QUORVI_AIRPLAY_INTERNAL_RAOP_RTP_H */
