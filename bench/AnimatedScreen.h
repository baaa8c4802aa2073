#pragma once

// A window over the whole X screen showing the moving screen-like content, one frame of it per
// show(index), and a blinking text caret over a still frame.

#include "ScreenContent.h"

#include <QByteArray>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <xcb/xcb.h>

namespace bench {

class AnimatedScreen {
public:
    // Refuses (ok() false) a display that is not of the given size.
    AnimatedScreen(const QByteArray& display, int width, int height)
        : width_(width), height_(height), content_(width, height), bgra_(size_t(width) * height * 4) {
        conn_ = xcb_connect(display.constData(), nullptr);
        if (xcb_connection_has_error(conn_)) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        if (screen->width_in_pixels != width || screen->height_in_pixels != height) return;
        window_ = xcb_generate_id(conn_);
        const uint32_t values[] = {1};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, uint16_t(width), uint16_t(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(conn_, window_);
        gc_ = xcb_generate_id(conn_);
        xcb_create_gc(conn_, gc_, window_, 0, nullptr);
        depth_ = screen->root_depth;
        ok_ = true;
    }
    ~AnimatedScreen() {
        if (conn_) xcb_disconnect(conn_);
    }
    AnimatedScreen(const AnimatedScreen&) = delete;
    AnimatedScreen& operator=(const AnimatedScreen&) = delete;

    bool ok() const { return ok_; }

    // Draws frame index and waits until the server has it.
    void show(int index) {
        content_.render(index, bgra_.data());
        const size_t rowBytes = size_t(width_) * 4;
        const size_t maxBytes = size_t(xcb_get_maximum_request_length(conn_)) * 4 - 64;
        const int rows = std::max<int>(1, int(maxBytes / rowBytes));
        for (int y = 0; y < height_; y += rows) {
            const int n = std::min(rows, height_ - y);
            xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, uint16_t(width_), uint16_t(n), 0, int16_t(y), 0,
                          depth_, uint32_t(size_t(n) * rowBytes), bgra_.data() + size_t(y) * rowBytes);
        }
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }

    // A text caret (2 x 22 pixels) on the frame last shown, or that frame's pixels back in its
    // place; waits until the server has it.
    void showCaret(bool visible, int x, int y) {
        constexpr int kW = 2, kH = 22;
        std::vector<uint8_t> rect(size_t(kW) * kH * 4, 0);
        for (int row = 0; row < kH; ++row) {
            uint8_t* dst = rect.data() + size_t(row) * kW * 4;
            if (visible) {
                for (int i = 0; i < kW * 4; ++i) dst[i] = (i % 4 == 3) ? 0xff : 0x10;
            } else {
                std::memcpy(dst, bgra_.data() + (size_t(y + row) * width_ + x) * 4, size_t(kW) * 4);
            }
        }
        xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, kW, kH, int16_t(x), int16_t(y), 0, depth_,
                      uint32_t(rect.size()), rect.data());
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }

private:
    int width_, height_;
    ScreenContent content_;
    std::vector<uint8_t> bgra_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    uint8_t depth_ = 24;
    bool ok_ = false;
};

}  // namespace bench
