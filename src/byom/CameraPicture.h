#pragma once

#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// One picture of the receiver's camera, decoded and scaled to the virtual camera's size, as the
// camera decoder hands it to the feeders (the v4l2loopback device and the socket frame server).
//
// Pixel format: I420 only (8-bit 4:2:0, three planes: Y full size, U and V of half width and half
// height, rounded up), BT.601 video levels unless fullRange. The planes need not be packed: rows
// are strides[i] bytes apart. They stay valid while any copy of the picture (its owner) lives, on
// any thread; a feeder that keeps the picture keeps a copy of the struct, nothing more.
//
// Timing: the presentation time is frameCounter / kTimescale seconds (the n-th picture handed to
// the feeders in this process shows at n/30 s; n counts from 1 and goes on across camera start
// and stop), each picture lasting 1 / kTimescale s.
struct CameraPicture {
    enum class Format {
        None,
        I420,
    };

    // The size the receiver is asked for and every picture is scaled to.
    static constexpr int kDefaultWidth = 1280;
    static constexpr int kDefaultHeight = 720;
    static constexpr int kTimescale = 30;

    Format format = Format::None;
    int width = 0;
    int height = 0;
    const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    bool fullRange = false;
    // n: the value of the process-wide frame counter taken for this picture (0 until handed on).
    quint64 frameCounter = 0;
    std::shared_ptr<const void> owner;

    bool isValid() const {
        return format == Format::I420 && width > 0 && height > 0 && planes[0] && planes[1] && planes[2] &&
               strides[0] >= width && strides[1] >= chromaWidth() && strides[2] >= chromaWidth();
    }

    int chromaWidth() const { return (width + 1) / 2; }
    int chromaHeight() const { return (height + 1) / 2; }

    // Presentation time as value / timescale.
    qint64 presentationValue() const { return qint64(frameCounter); }
    double presentationSeconds() const { return double(frameCounter) / kTimescale; }

    // Bytes of the picture packed tightly (Y, then U, then V; no row padding).
    size_t packedSize() const {
        return size_t(width) * size_t(height) + 2 * size_t(chromaWidth()) * size_t(chromaHeight());
    }

    // Writes the packed picture into dst (packedSize() bytes). False for an invalid picture.
    bool copyPacked(uint8_t* dst) const {
        if (!isValid() || !dst) return false;
        const int w[3] = {width, chromaWidth(), chromaWidth()};
        const int h[3] = {height, chromaHeight(), chromaHeight()};
        for (int p = 0; p < 3; ++p) {
            for (int y = 0; y < h[p]; ++y) {
                std::memcpy(dst, planes[p] + size_t(y) * size_t(strides[p]), size_t(w[p]));
                dst += w[p];
            }
        }
        return true;
    }
};
