/*
 * Builds cursor metadata by hand in a byte buffer, feeds it to a PortalCursorOverlay and checks
 * what the overlay then draws on a small plain grey frame. The usual path is pointerAt to make the
 * metadata, update to take it in, and drawn to paint a fresh frame whose pixels are compared with
 * the grey. The overlay keeps state between updates, so tests that send a move or a hide first
 * send a bitmap. The last test checks the pixel conversion by itself.
 */
#include "platform/linux/PortalCursor.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

namespace {

// The cursor metadata of one buffer as a compositor writes it: the cursor, then (when the shape
// changed) the bitmap header and its pixels.
struct CursorMeta {
    std::vector<uint8_t> bytes;
    // Points into bytes, so it holds only while the vector is neither resized nor destroyed.
    spa_meta_cursor* cursor() { return reinterpret_cast<spa_meta_cursor*>(bytes.data()); }
    uint32_t size() const { return uint32_t(bytes.size()); }
};

// A 2x2 pointer in R, G, B, A order: opaque red, half-transparent white, transparent, opaque blue.
CursorMeta pointerAt(int x, int y, bool withBitmap = true, uint32_t id = 1) {
    CursorMeta m;
    const size_t bitmapAt = sizeof(spa_meta_cursor);
    const size_t pixelsAt = sizeof(spa_meta_bitmap);
    // Three parts back to back: cursor header, bitmap header, then 2 x 2 pixels of 4 bytes, 16 in
    // all. The zero fill gives every field not set below a known value.
    m.bytes.assign(bitmapAt + pixelsAt + 2 * 2 * 4, 0);
    spa_meta_cursor* c = m.cursor();
    c->id = id;
    c->position = {x, y};
    c->hotspot = {1, 1};
    // Zero tells the overlay that no new shape comes with this buffer, although the bitmap bytes
    // are still written behind the header.
    c->bitmap_offset = withBitmap ? uint32_t(bitmapAt) : 0;
    auto* b = reinterpret_cast<spa_meta_bitmap*>(m.bytes.data() + bitmapAt);
    b->format = SPA_VIDEO_FORMAT_RGBA;
    b->size = {2, 2};
    b->stride = 8;
    // Counted from the bitmap header, not from the start of the buffer, unlike bitmap_offset,
    // which counts from the cursor header.
    b->offset = uint32_t(pixelsAt);
    // The transparent pixel has colour 9, not grey, so drawing it by mistake would show as a
    // change.
    const uint8_t pixels[16] = {255, 0, 0, 255, 255, 255, 255, 128, 9, 9, 9, 0, 0, 0, 255, 255};
    std::memcpy(m.bytes.data() + bitmapAt + pixelsAt, pixels, sizeof(pixels));
    return m;
}

constexpr int kW = 8;
constexpr int kH = 6;
constexpr uint8_t kGrey = 100;

struct Frame {
    std::vector<uint8_t> px = std::vector<uint8_t>(kW * kH * 4, kGrey);
    const uint8_t* at(int x, int y) const { return px.data() + (y * kW + x) * 4; }
    // Alpha is not compared, and a pixel painted exactly grey 100 would pass as untouched, so test
    // colours must differ from kGrey.
    bool untouched(int x, int y) const { return at(x, y)[0] == kGrey && at(x, y)[1] == kGrey && at(x, y)[2] == kGrey; }
    int changed() const {
        int n = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) n += !untouched(x, y);
        return n;
    }
};

Frame drawn(const PortalCursorOverlay& overlay) {
    Frame f;
    overlay.draw(f.px.data(), kW, kH, kW * 4);
    return f;
}

// Arguments follow the frame's byte order, so pure red is 0, 0, 255. Alpha is left to the caller.
void expectBgr(const uint8_t* p, int b, int g, int r) {
    EXPECT_EQ(p[0], b);
    EXPECT_EQ(p[1], g);
    EXPECT_EQ(p[2], r);
}

TEST(PortalCursor, BitmapIsDrawnAtThePointerLessTheHotspotWithItsAlpha) {
    PortalCursorOverlay overlay;
    CursorMeta m = pointerAt(5, 3);
    EXPECT_TRUE(overlay.update(m.cursor(), m.size()));
    ASSERT_TRUE(overlay.visible());
    const Frame f = drawn(overlay);
    // Top-left of the bitmap at (5-1, 3-1); RGBA turned into the frame's BGRA.
    expectBgr(f.at(4, 2), 0, 0, 255);
    // 255 * 128/255 + 100 * 127/255 is about 177.8, rounded to 178.
    expectBgr(f.at(5, 2), 178, 178, 178);  // white at half alpha over grey 100
    EXPECT_TRUE(f.untouched(4, 3));        // transparent
    expectBgr(f.at(5, 3), 255, 0, 0);
    EXPECT_EQ(f.changed(), 3);
}

TEST(PortalCursor, ShapeIsKeptWhileOnlyThePointerMoves) {
    PortalCursorOverlay overlay;
    CursorMeta first = pointerAt(5, 3);
    overlay.update(first.cursor(), first.size());
    CursorMeta moved = pointerAt(2, 2, false);
    EXPECT_TRUE(overlay.update(moved.cursor(), moved.size()));
    const Frame f = drawn(overlay);
    expectBgr(f.at(1, 1), 0, 0, 255);
    expectBgr(f.at(2, 2), 255, 0, 0);
    // Red was here when the pointer stood at (5, 3); the shape now starts at (2-1, 2-1).
    EXPECT_TRUE(f.untouched(4, 2));
    // The same place again changes nothing; a buffer without metadata neither.
    EXPECT_FALSE(overlay.update(moved.cursor(), moved.size()));
    EXPECT_FALSE(overlay.update(nullptr, 0));
}

TEST(PortalCursor, PointerOffTheScreenIsNotDrawnUntilItComesBack) {
    PortalCursorOverlay overlay;
    CursorMeta shown = pointerAt(5, 3);
    overlay.update(shown.cursor(), shown.size());
    // Id 0 marks the pointer as gone. The position stays the same, so only the loss of visibility
    // can make update report a change.
    CursorMeta gone = pointerAt(5, 3, false, 0);
    EXPECT_TRUE(overlay.update(gone.cursor(), gone.size()));
    EXPECT_FALSE(overlay.visible());
    EXPECT_EQ(drawn(overlay).changed(), 0);
    EXPECT_FALSE(overlay.update(gone.cursor(), gone.size()));
    // No bitmap is sent, so the three pixels drawn below prove that the shape outlived the hiding.
    CursorMeta back = pointerAt(5, 3, false);
    EXPECT_TRUE(overlay.update(back.cursor(), back.size()));
    EXPECT_EQ(drawn(overlay).changed(), 3);
}

TEST(PortalCursor, PointerAtTheEdgesIsClipped) {
    struct Case {
        int x, y;
        int changed;
    };
    // Bitmap corners: red (0,0), white (1,0), blue (1,1).
    const Case cases[] = {{0, 0, 1}, {kW, kH, 1}, {kW + 1, kH + 1, 0}, {-1, 3, 0}, {0, kH, 1}};
    for (const Case& c : cases) {
        PortalCursorOverlay overlay;
        CursorMeta m = pointerAt(c.x, c.y);
        overlay.update(m.cursor(), m.size());
        EXPECT_EQ(drawn(overlay).changed(), c.changed) << c.x << "," << c.y;
    }
}

TEST(PortalCursor, BitmapThatDoesNotFitItsMetadataIsIgnored) {
    struct Case {
        const char* what;
        void (*spoil)(CursorMeta&);
    };
    // Each case breaks one field of otherwise valid metadata. For instance, 40 rows of 8 bytes
    // need 320 bytes where 16 exist, and a stride of 4 cannot hold two 4-byte pixels.
    const Case cases[] = {
        {"bitmap header past the end", [](CursorMeta& m) { m.cursor()->bitmap_offset = m.size() - 4; }},
        {"pixels past the end", [](CursorMeta& m) { reinterpret_cast<spa_meta_bitmap*>(m.bytes.data() + sizeof(spa_meta_cursor))->size = {2, 40}; }},
        {"stride shorter than a row", [](CursorMeta& m) { reinterpret_cast<spa_meta_bitmap*>(m.bytes.data() + sizeof(spa_meta_cursor))->stride = 4; }},
        {"unknown format", [](CursorMeta& m) { reinterpret_cast<spa_meta_bitmap*>(m.bytes.data() + sizeof(spa_meta_cursor))->format = SPA_VIDEO_FORMAT_I420; }},
        {"pixels inside the header", [](CursorMeta& m) { reinterpret_cast<spa_meta_bitmap*>(m.bytes.data() + sizeof(spa_meta_cursor))->offset = 0; }},
    };
    for (const Case& c : cases) {
        PortalCursorOverlay overlay;
        CursorMeta m = pointerAt(5, 3);
        c.spoil(m);
        overlay.update(m.cursor(), m.size());
        // No shape yet: nothing drawn, nothing read out of bounds (the sanitizers watch).
        EXPECT_FALSE(overlay.visible()) << c.what;
        EXPECT_EQ(drawn(overlay).changed(), 0) << c.what;
    }
    PortalCursorOverlay overlay;
    CursorMeta m = pointerAt(5, 3);
    // One byte short of the cursor header: the size passed in decides, even though the buffer
    // behind it is longer.
    EXPECT_FALSE(overlay.update(m.cursor(), sizeof(spa_meta_cursor) - 1));
}

TEST(PortalCursor, ByteOrdersOfTheStreamBecomeBgra) {
    struct Case {
        uint32_t format;
        uint8_t in[4];
    };
    // One pixel of B=0x33, G=0x22, R=0x11, A=0xFF in each order.
    const Case cases[] = {
        {SPA_VIDEO_FORMAT_BGRA, {0x33, 0x22, 0x11, 0xFF}}, {SPA_VIDEO_FORMAT_RGBA, {0x11, 0x22, 0x33, 0xFF}},
        {SPA_VIDEO_FORMAT_ARGB, {0xFF, 0x11, 0x22, 0x33}}, {SPA_VIDEO_FORMAT_ABGR, {0xFF, 0x33, 0x22, 0x11}},
    };
    for (const Case& c : cases) {
        uint8_t out[4] = {};
        ASSERT_TRUE(spaPixelsToBgra(c.format, c.in, 4, out, 4, 1, 1)) << c.format;
        expectBgr(out, 0x33, 0x22, 0x11);
        EXPECT_EQ(out[3], 0xFF) << c.format;
    }
    uint8_t out[4] = {};
    const uint8_t in[4] = {};
    // A format outside the handled byte orders is refused by the return value.
    EXPECT_FALSE(spaPixelsToBgra(SPA_VIDEO_FORMAT_NV12, in, 4, out, 4, 1, 1));
}

}  // namespace
