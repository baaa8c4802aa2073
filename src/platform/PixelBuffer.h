#pragma once

#include <QByteArray>
#include <QRect>
#include <QtGlobal>
#include <cstdint>
#include <memory>
#include <vector>

// One uncompressed image handed to the encoder: 32-bit BGRA (byte order B, G, R, A/X in memory,
// as X11 and the capture paths deliver it). The bytes stay alive as long as owner does.
struct PixelBuffer {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    std::shared_ptr<const void> owner;

    // What changed since the previous image of the same series: a consumer that took image
    // sequence - 1 of this series whole may redo only these rectangles (image coordinates).
    // Series 0 tells nothing, so the whole image counts as new.
    quint64 series = 0;
    quint64 sequence = 0;
    std::vector<QRect> changed{};

    bool isValid() const { return data && width > 0 && height > 0 && bytesPerRow >= width * 4; }

    // An image over its own copy-free byte array (rows of bytesPerRow bytes).
    static PixelBuffer fromBytes(const QByteArray& bgra, int width, int height, int bytesPerRow);

    // A series number no image source has used yet.
    static quint64 newSeries();
};
