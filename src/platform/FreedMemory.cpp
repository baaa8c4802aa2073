/*
 * Wraps glibc malloc controls; without them, these functions do nothing.
 */
#include "platform/FreedMemory.h"

#include <malloc.h>

void shareOneHeapAcrossThreads() {
#ifdef M_ARENA_MAX
    mallopt(M_ARENA_MAX, 1);
#endif
}

void returnFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}
