#pragma once

#include <QByteArray>
#include <QPoint>
#include <cstdint>

struct spa_meta_cursor;

// Copies w x h pixels of a PipeWire video format into tightly packed BGRA at dst (rows of
// dstStride bytes). False for a format that is not a 32-bit RGB layout.
bool spaPixelsToBgra(uint32_t spaFormat, const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width, int height);

// The pointer of a screen cast whose compositor sends it beside the frames (the portal's
// metadata cursor mode) instead of drawing it in: kept from buffer to buffer and drawn onto each
// frame handed on.
class PortalCursorOverlay {
public:
    // Takes the cursor metadata of one buffer (null when the buffer has none, which changes
    // nothing). Its size bounds what is read. True when the drawn cursor changed.
    bool update(const spa_meta_cursor* meta, uint32_t metaSize);
    bool visible() const { return visible_ && !bitmap_.isEmpty(); }
    // Blends the cursor (straight alpha) onto a BGRA frame, clipped to it.
    void draw(uint8_t* bgra, int width, int height, int bytesPerRow) const;

private:
    bool visible_ = false;
    QPoint position_;
    QPoint hotspot_;
    QByteArray bitmap_;  // BGRA, tightly packed
    int bitmapWidth_ = 0;
    int bitmapHeight_ = 0;
};
