#pragma once

// A 1080p-style screen clip (the scrolling page of ScreenContent) encoded with libx264 at run
// time and framed as the receiver frames its screen, for the benchmarks of the receiving side.

#include "../tests/preview/H264Clip.h"
#include "ScreenContent.h"

#include <cstdio>
#include <optional>
#include <vector>

inline std::optional<h264clip::Clip> screenClip(int width, int height, int frames, int keyInterval) {
    ScreenContent content(width, height);
    std::vector<uint8_t> bgra(size_t(width) * height * 4);
    h264clip::Clip clip = h264clip::make(
        width, height, frames,
        [&](int i) {
            content.render(i, bgra.data());
            return PixelBuffer{bgra.data(), width, height, width * 4, nullptr};
        },
        keyInterval);
    if (clip.pictures != frames) {
        std::fprintf(stderr, "the encoder gave %d of %d pictures\n", clip.pictures, frames);
        return std::nullopt;
    }
    return clip;
}
