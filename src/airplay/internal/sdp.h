/*
 * internal/sdp.h - the SDP reader.
 * Inside the library only: its own files, its tests and its fuzz targets include it; the
 * application reaches the library through airplay.h.
 */
#ifndef QUORVI_AIRPLAY_INTERNAL_SDP_H
#define QUORVI_AIRPLAY_INTERNAL_SDP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

#endif /* QUORVI_AIRPLAY_INTERNAL_SDP_H */
