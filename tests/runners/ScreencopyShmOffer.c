// Preloaded into xdg-desktop-portal-wlr by the headless Wayland test desktop.
//
// Debian 12's xdg-desktop-portal-wlr (0.7.0) starts a cast only when a screencopy frame announces
// a dma-buf format as well as its shared-memory one: it tests its own ScreenCast interface version
// where it means the compositor's screencopy version. A compositor without a GPU (sway on the
// pixman renderer, no /dev/dri) announces shared memory only, so every cast ends at Start with
// "unable to receive a valid format from wlr_screencopy". This library repeats each frame's
// shared-memory announcement as the dma-buf one. The portal can still not allocate a dma-buf (the
// compositor offers no linux-dmabuf global, so it has no modifiers), so it offers PipeWire shared
// memory only and copies frames exactly as it would with a compositor that announces both.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

struct wl_proxy;
typedef void (*wl_generic)(void);

// zwlr_screencopy_frame_v1's events, in protocol order (version 3).
struct screencopy_frame_listener {
    void (*buffer)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height, uint32_t stride);
    void (*flags)(void* data, struct wl_proxy* frame, uint32_t flags);
    void (*ready)(void* data, struct wl_proxy* frame, uint32_t sec_hi, uint32_t sec_lo, uint32_t nsec);
    void (*failed)(void* data, struct wl_proxy* frame);
    void (*damage)(void* data, struct wl_proxy* frame, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
    void (*linux_dmabuf)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height);
    void (*buffer_done)(void* data, struct wl_proxy* frame);
};

// The portal registers one listener for all its frames.
static const struct screencopy_frame_listener* portal_listener;
static struct screencopy_frame_listener wrapped_listener;

// wl_shm's two formats that differ from their DRM fourcc.
static uint32_t drm_fourcc(uint32_t shm_format) {
    if (shm_format == 0) return 0x34325241;  // ARGB8888
    if (shm_format == 1) return 0x34325258;  // XRGB8888
    return shm_format;
}

static void buffer_then_dmabuf(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height,
                               uint32_t stride) {
    portal_listener->buffer(data, frame, format, width, height, stride);
    if (portal_listener->linux_dmabuf) portal_listener->linux_dmabuf(data, frame, drm_fourcc(format), width, height);
}

int wl_proxy_add_listener(struct wl_proxy* proxy, wl_generic* implementation, void* data) {
    static int (*real_add)(struct wl_proxy*, wl_generic*, void*);
    static const char* (*real_class)(struct wl_proxy*);
    if (!real_add) {
        real_add = (int (*)(struct wl_proxy*, wl_generic*, void*))dlsym(RTLD_NEXT, "wl_proxy_add_listener");
        real_class = (const char* (*)(struct wl_proxy*))dlsym(RTLD_NEXT, "wl_proxy_get_class");
    }
    if (real_class && implementation && strcmp(real_class(proxy), "zwlr_screencopy_frame_v1") == 0) {
        const struct screencopy_frame_listener* listener = (const struct screencopy_frame_listener*)implementation;
        if (listener != &wrapped_listener) {
            portal_listener = listener;
            wrapped_listener = *listener;
            wrapped_listener.buffer = buffer_then_dmabuf;
        }
        implementation = (wl_generic*)&wrapped_listener;
    }
    return real_add(proxy, implementation, data);
}
