/*
 * Converts 32-bit pixels to BGRA and keeps the pointer that a screen cast sends as metadata, to be
 * drawn onto frames. update() takes in each piece of metadata and tells whether anything visible
 * changed; draw() blends the last known shape at the last known position. Both frames and pointer
 * shapes go through the same conversion, so blending deals with one byte order only.
 */
#include "platform/linux/PortalCursor.h"

#include <algorithm>
#include <cstring>

#include <libyuv/convert_argb.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

bool spaPixelsToBgra(uint32_t spaFormat, const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width, int height) {
    // libyuv's names are the little-endian word: its ARGB is the bytes B, G, R, A.
    int (*convert)(const uint8_t*, int, uint8_t*, int, int, int) = nullptr;
    switch (spaFormat) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
        for (int y = 0; y < height; ++y) std::memcpy(dst + qsizetype(y) * dstStride, src + qsizetype(y) * srcStride, size_t(width) * 4);
        return true;
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
        convert = libyuv::ABGRToARGB;
        break;
    case SPA_VIDEO_FORMAT_xRGB:
    case SPA_VIDEO_FORMAT_ARGB:
        convert = libyuv::BGRAToARGB;
        break;
    case SPA_VIDEO_FORMAT_xBGR:
    case SPA_VIDEO_FORMAT_ABGR:
        convert = libyuv::RGBAToARGB;
        break;
    default:
        // dst is left untouched for an unknown format, and callers must then not use it.
        return false;
    }
    convert(src, srcStride, dst, dstStride, width, height);
    return true;
}

bool PortalCursorOverlay::update(const spa_meta_cursor* meta, uint32_t metaSize) {
    if (!meta || metaSize < sizeof(spa_meta_cursor)) return false;
    // Id 0: the pointer is not over the cast screen.
    if (meta->id == 0) {
        // Only the step from visible to hidden is a change; repeated hidden notices cause no new
        // frame.
        const bool changed = visible_;
        visible_ = false;
        return changed;
    }
    bool changed = !visible_;
    visible_ = true;
    const QPoint position(meta->position.x, meta->position.y);
    changed |= position != position_;
    position_ = position;
    // A bitmap comes only when the pointer's shape changed; the last one stays until then.
    const uint64_t at = meta->bitmap_offset;
    // An offset of 0 means that no bitmap came along. The header must fit inside the metadata
    // before it is read.
    if (at == 0 || at + sizeof(spa_meta_bitmap) > metaSize) return changed;
    const auto* bitmap = reinterpret_cast<const spa_meta_bitmap*>(reinterpret_cast<const uint8_t*>(meta) + at);
    const int w = int(bitmap->size.width);
    const int h = int(bitmap->size.height);
    const int stride = bitmap->stride;
    if (bitmap->format == SPA_VIDEO_FORMAT_UNKNOWN || w <= 0 || h <= 0 || w > 1024 || h > 1024 || stride < w * 4) return changed;
    const uint64_t pixelsAt = at + bitmap->offset;
    // The last row needs only its pixels, not a full stride: 24 by 24 with a stride of 128 takes
    // 128 * 23 + 96 = 3040 bytes.
    if (bitmap->offset < sizeof(spa_meta_bitmap) || pixelsAt + uint64_t(stride) * uint64_t(h - 1) + uint64_t(w) * 4 > metaSize) {
        return changed;
    }
    // Converted into a separate array first, so a failure leaves the previous shape, its size and
    // its hotspot together as they were.
    QByteArray pixels(qsizetype(w) * 4 * h, Qt::Uninitialized);
    if (!spaPixelsToBgra(bitmap->format, reinterpret_cast<const uint8_t*>(meta) + pixelsAt, stride,
                         reinterpret_cast<uint8_t*>(pixels.data()), w * 4, w, h)) {
        return changed;
    }
    bitmap_ = std::move(pixels);
    bitmapWidth_ = w;
    bitmapHeight_ = h;
    hotspot_ = QPoint(meta->hotspot.x, meta->hotspot.y);
    return true;
}

void PortalCursorOverlay::draw(uint8_t* bgra, int width, int height, int bytesPerRow) const {
    if (!visible()) return;
    // The hotspot is the point inside the bitmap that sits on the position: x 5 with hotspot 8
    // puts the left edge at -3.
    const int left = position_.x() - hotspot_.x();
    const int top = position_.y() - hotspot_.y();
    const int x0 = std::max(0, left);
    const int y0 = std::max(0, top);
    // Clipped to the frame; a pointer wholly outside gives an empty range, and the loops do
    // nothing.
    const int x1 = std::min(width, left + bitmapWidth_);
    const int y1 = std::min(height, top + bitmapHeight_);
    const auto* src = reinterpret_cast<const uint8_t*>(bitmap_.constData());
    for (int y = y0; y < y1; ++y) {
        uint8_t* out = bgra + qsizetype(y) * bytesPerRow + qsizetype(x0) * 4;
        // Skips the clipped part: with left at -3 and x0 at 0, reading starts at the bitmap's
        // fourth column.
        const uint8_t* in = src + (qsizetype(y - top) * bitmapWidth_ + (x0 - left)) * 4;
        for (int x = x0; x < x1; ++x, out += 4, in += 4) {
            const int a = in[3];
            if (a == 0) continue;
            // Adding 127 rounds to the nearest value: 200 over 100 at alpha 128 gives (25600 +
            // 12700 + 127) / 255 = 150. The frame's own fourth byte is left alone.
            for (int c = 0; c < 3; ++c) out[c] = uint8_t((in[c] * a + out[c] * (255 - a) + 127) / 255);
        }
    }
}
