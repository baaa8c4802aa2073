/*
 * internal/clock.h - the time the servers' threads go by.
 * Inside the library only: its own files, its tests and its fuzz targets include it; the
 * application reaches the library through airplay.h.
 */
#ifndef QUORVI_AIRPLAY_INTERNAL_CLOCK_H
#define QUORVI_AIRPLAY_INTERNAL_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pollfd;
/* The time a server's thread goes by: now_ms gives milliseconds on a clock that
 * never goes back; poll_until waits for the descriptors until one is ready or now_ms reaches
 * deadline_ms (-1: no deadline) and returns what poll() would (the ready count, 0 at the
 * deadline, -1 on error). Both are called on the server's thread. */
typedef struct airplay_clock_s {
    void *opaque;
    int64_t (*now_ms)(void *opaque);
    int (*poll_until)(void *opaque, struct pollfd *fds, int count, int64_t deadline_ms);
} airplay_clock_t;

#ifdef __cplusplus
}

// The system's monotonic clock and poll(), for a server not given another clock.
airplay_clock_t airplay_system_clock();
#endif

#endif /* QUORVI_AIRPLAY_INTERNAL_CLOCK_H */
