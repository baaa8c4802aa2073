#pragma once

#include <QByteArray>
#include <cstdint>
#include <memory>

// One uncompressed image handed to the encoder: 32-bit BGRA (byte order B, G, R, A/X in memory,
// as X11 and the capture paths deliver it). The bytes stay alive as long as owner does.
struct PixelBuffer {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    std::shared_ptr<const void> owner;

    bool isValid() const { return data && width > 0 && height > 0 && bytesPerRow >= width * 4; }

    // An image over its own copy-free byte array (rows of bytesPerRow bytes).
    static PixelBuffer fromBytes(const QByteArray& bgra, int width, int height, int bytesPerRow);
};
