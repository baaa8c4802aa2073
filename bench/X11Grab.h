#pragma once

// FFmpeg's X11 capture, as the comparisons open it: the whole 1920x1080 screen with the pointer.

#include <QByteArray>
#include <cstdio>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

namespace bench {

// framerate: x11grab's own pacing ("30"), or a rate high enough that the caller's loop paces it.
inline AVFormatContext* openX11Grab(const QByteArray& display, const char* framerate) {
    avdevice_register_all();
    const AVInputFormat* grab = av_find_input_format("x11grab");
    if (!grab) {
        std::fprintf(stderr, "FFmpeg has no x11grab\n");
        return nullptr;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "video_size", "1920x1080", 0);
    av_dict_set(&options, "framerate", framerate, 0);
    av_dict_set(&options, "draw_mouse", "1", 0);
    AVFormatContext* input = nullptr;
    const int opened = avformat_open_input(&input, display.constData(), grab, &options);
    av_dict_free(&options);
    if (opened < 0) {
        std::fprintf(stderr, "x11grab did not open %s\n", display.constData());
        return nullptr;
    }
    return input;
}

}  // namespace bench
