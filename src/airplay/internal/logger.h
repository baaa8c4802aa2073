/*
 * internal/logger.h - the library's logger.
 * Inside the library only: its own files, its tests and its fuzz targets include it; the
 * application reaches the library through airplay.h.
 */
#ifndef QUORVI_AIRPLAY_INTERNAL_LOGGER_H
#define QUORVI_AIRPLAY_INTERNAL_LOGGER_H

#include "../airplay.h"
#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

/* A line a peer can cause again and again, written through write(cls, line) (no newline) within
 * the peer's budget in limit, at now_ms; the first line let through after some were held back
 * is preceded by log_limit_held_line's. Lines are cut at 4095 characters. */
void log_limit_vwrite(log_limit_t *limit, const char *peer, int64_t now_ms, void (*write)(void *cls, const char *line),
                      void *cls, const char *fmt, va_list ap);

/* The clock of the logger's own budget for logger_log_peer (null now_ms: the system's
 * monotonic clock). Any thread. */
void logger_set_clock(logger_t *logger, int64_t (*now_ms)(void *opaque), void *opaque);
/* A line a peer (its address as text) can cause again and again: written as logger_log
 * would, through log_limit_vwrite with the logger's own budget. */
void logger_log_peer(logger_t *logger, const char *peer, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif /* QUORVI_AIRPLAY_INTERNAL_LOGGER_H */
