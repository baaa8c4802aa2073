#pragma once

#include <QImage>
#include <QtGlobal>
#include <cstdint>
#include <memory>

// One decoded picture of the receiver's screen, as the decoder made it: no copy of the planes.
// The planes stay valid while any copy of the picture (its owner) lives, on any thread.
struct DecodedPicture {
    enum class Format {
        None,
        // 8-bit 4:2:0, three planes (Y full size, U and V half width and half height).
        I420,
        // One plane of 32-bit pixels, bytes B, G, R, A in memory (QImage::Format_RGB32 on this CPU).
        BGRA,
    };

    Format format = Format::None;
    int width = 0;
    int height = 0;
    const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    // I420 only: full-range (JPEG) levels instead of video levels.
    bool fullRange = false;
    // When the decoder finished the picture: Clock::current().monotonicMs().
    qint64 presentationMs = 0;
    // Counts the pictures the decoder handed over since it was made (gaps: pictures a slow
    // window never saw because a newer one replaced them).
    quint64 sequence = 0;
    std::shared_ptr<const void> owner;

    bool isValid() const { return format != Format::None && width > 0 && height > 0 && planes[0]; }

    // The picture as an RGB32 image ready to draw (a converted copy for I420; the planes
    // themselves for BGRA, shared with this picture). Null for an invalid picture.
    QImage toImage() const;
};
