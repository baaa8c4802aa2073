/*
 * internal/raop_callbacks.h - the record through which the servers report to their user.
 * Inside the library only: its own files, its tests and its fuzz targets include it; the
 * application reaches the library through airplay.h.
 */
#ifndef QUORVI_AIRPLAY_INTERNAL_RAOP_CALLBACKS_H
#define QUORVI_AIRPLAY_INTERNAL_RAOP_CALLBACKS_H

#include "../airplay.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The record through which the servers report to their user (the receiver service, which
 * passes the calls on to the application's IFPCallBack). The RTSP server and every RTP session
 * copy it when they are made, so the caller's record may go away afterwards.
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

#ifdef __cplusplus
}
#endif

#endif /* QUORVI_AIRPLAY_INTERNAL_RAOP_CALLBACKS_H */
