/*
 * Draws a synthetic screen recording, frame by frame, as raw 32-bit pixels. The constructor does
 * the slow work once: it paints a page three times the frame's height, then a picture with noise
 * added. After that, render only reads this state, so a given index yields the same pixels
 * whatever order frames are asked for in. The caller owns the destination buffer, and rows are
 * packed with no padding.
 */
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// Screen-like BGRA frames: a page of text that scrolls up a few pixels per frame, a title bar,
// and a photo-like picture moving across it. Frames are composed from two pre-rendered layers,
// so making one costs a few copies, not a redraw.
class ScreenContent {
public:
    ScreenContent(int width, int height) : width_(width), height_(height) {
        page_ = QImage(width, height * 3, QImage::Format_ARGB32);
        page_.fill(QColor(250, 250, 248));
        {
            // The block ends the painter before the image is read. Drawing text on a QImage needs
            // a QGuiApplication to exist already.
            QPainter p(&page_);
            p.setRenderHint(QPainter::TextAntialiasing);
            QFont font("DejaVu Sans", 15);
            p.setFont(font);
            const int lineHeight = 24;
            int n = 0;
            for (int y = lineHeight; y < page_.height(); y += lineHeight, ++n) {
                // Every 17th line is a heading: n = 0 gives Section 1 at y = 24, n = 17 gives
                // Section 2 at y = 432.
                if (n % 17 == 0) {
                    p.setPen(QColor(20, 60, 160));
                    QFont bold = font;
                    bold.setBold(true);
                    p.setFont(bold);
                    p.drawText(60, y, QString("Section %1: measurements of the mirrored screen").arg(n / 17 + 1));
                    p.setFont(font);
                    continue;
                }
                p.setPen(QColor(30, 30, 30));
                p.drawText(60, y,
                           QString("%1  The quick brown fox jumps over the lazy dog; frames at 30 fps, "
                                   "1920 x 1080, key frames on request (%2 ms).")
                               .arg(n, 4)
                               .arg((n * 37) % 1000));
            }
        }
        picture_ = QImage(480, 320, QImage::Format_ARGB32);
        {
            QPainter p(&picture_);
            QLinearGradient sky(0, 0, 0, 320);
            sky.setColorAt(0, QColor(90, 150, 230));
            sky.setColorAt(1, QColor(230, 200, 150));
            // A new QImage holds uninitialised pixels; this opaque fill sets them all before the
            // translucent shapes blend on top.
            p.fillRect(picture_.rect(), sky);
            QRadialGradient sun(360, 80, 60);
            sun.setColorAt(0, QColor(255, 250, 200));
            sun.setColorAt(1, QColor(255, 180, 60, 0));
            p.fillRect(picture_.rect(), sun);
            for (int i = 0; i < 40; ++i) {
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(40 + i * 3, 90 + (i * 7) % 80, 40, 200));
                p.drawEllipse(QPointF((i * 53) % 480, 220 + (i * 29) % 90), 40 + (i % 5) * 9, 25 + (i % 3) * 8);
            }
        }
        // Grain, as a photo has.
        uint32_t seed = 12345;
        for (int y = 0; y < picture_.height(); ++y) {
            auto* row = reinterpret_cast<uint8_t*>(picture_.scanLine(y));
            for (int x = 0; x < picture_.width() * 4; ++x) {
                if (x % 4 == 3) continue;
                // The top three bits give 0 to 7, so each colour byte shifts by -4 to 3. The fixed
                // starting seed makes the grain identical on each run.
                seed = seed * 1664525u + 1013904223u;
                row[x] = uint8_t(std::clamp(int(row[x]) + int(seed >> 29) - 4, 0, 255));
            }
        }
    }

    int width() const { return width_; }
    int height() const { return height_; }
    int bytesPerRow() const { return width_ * 4; }

    // Frame number index into dst (width * height * 4 bytes).
    void render(int index, uint8_t* dst) const {
        // Wraps at twice the frame height, so scroll + y stays inside the page. With height 1080
        // the offset returns to 0 at index 720. The index must not be negative.
        const int scroll = (index * 3) % (page_.height() - height_);
        const int rowBytes = width_ * 4;
        for (int y = 0; y < height_; ++y) {
            std::memcpy(dst + size_t(y) * rowBytes, page_.constScanLine(scroll + y), size_t(rowBytes));
        }
        // Title bar, still.
        for (int y = 0; y < 36 && y < height_; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(dst + size_t(y) * rowBytes);
            for (int x = 0; x < width_; ++x) row[x] = 0xff2b2f36u;
        }
        // The picture moves along a slow ellipse.
        const double t = index / 30.0;
        // Ranges over 5 to 95 % of the free width, 72 to 1368 for a width of 1920. Only rows are
        // clipped below, so the frame must be at least 480 wide.
        const int px = int((width_ - picture_.width()) * (0.5 + 0.45 * std::sin(t * 0.9)));
        const int py = int(40 + (height_ - picture_.height() - 40) * (0.5 + 0.45 * std::cos(t * 0.7)));
        for (int y = 0; y < picture_.height(); ++y) {
            const int dy = py + y;
            if (dy < 0 || dy >= height_) continue;
            // Copied last, so it covers the page text without blending.
            std::memcpy(dst + size_t(dy) * rowBytes + size_t(px) * 4, picture_.constScanLine(y),
                        size_t(picture_.width()) * 4);
        }
    }

private:
    int width_;
    int height_;
    QImage page_;
    QImage picture_;
};
