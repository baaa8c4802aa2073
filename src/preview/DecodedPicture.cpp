#include "preview/DecodedPicture.h"

#include <libyuv.h>

QImage DecodedPicture::toImage() const {
    if (!isValid()) return {};
    if (format == Format::BGRA) {
        // Shares the planes: the image keeps a copy of the owner until it goes.
        auto* keep = new std::shared_ptr<const void>(owner);
        return QImage(planes[0], width, height, strides[0], QImage::Format_RGB32,
                      [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); }, keep);
    }
    QImage image(width, height, QImage::Format_RGB32);
    if (image.isNull()) return {};
    // libyuv's ARGB is B, G, R, A in memory, which is RGB32 on a little-endian CPU.
    const auto convert = fullRange ? libyuv::J420ToARGB : libyuv::I420ToARGB;
    convert(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2], image.bits(),
                       int(image.bytesPerLine()), width, height);
    return image;
}
