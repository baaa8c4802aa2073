/*
 * Wraps a byte array as an image that shares ownership of its bytes, and hands out series numbers
 * starting at 1.
 */
#include "platform/PixelBuffer.h"

#include <atomic>

PixelBuffer PixelBuffer::fromBytes(const QByteArray& bgra, int width, int height, int bytesPerRow) {
    PixelBuffer image;
    // A 1920x1080 image needs rows of at least 7680 bytes; anything too small yields an invalid
    // image.
    if (width <= 0 || height <= 0 || bytesPerRow < width * 4 || qint64(bytesPerRow) * height > bgra.size()) return image;
    auto keep = std::make_shared<QByteArray>(bgra);
    image.data = reinterpret_cast<const uint8_t*>(keep->constData());
    image.width = width;
    image.height = height;
    image.bytesPerRow = bytesPerRow;
    image.owner = keep;
    return image;
}

quint64 PixelBuffer::newSeries() {
    static std::atomic<quint64> last{0};
    return ++last;
}
