#include "ScreenLook.h"

#include <cmath>
#include <cstdlib>
#include <vector>
#include <xcb/xcb.h>

// The whole screen of an X display, or a null image.
QImage grabScreen(const QString& display) {
    xcb_connection_t* c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    QImage out;
    if (!xcb_connection_has_error(c)) {
        const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        xcb_get_image_reply_t* r = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, s->width_in_pixels, s->height_in_pixels, ~0u),
            nullptr);
        // A 24-bit screen hands out 32-bit pixels, as QImage's RGB32 keeps them.
        if (r && r->depth == 24 && xcb_get_image_data_length(r) == s->width_in_pixels * s->height_in_pixels * 4) {
            out = QImage(xcb_get_image_data(r), s->width_in_pixels, s->height_in_pixels, QImage::Format_RGB32).copy();
        }
        free(r);
    }
    xcb_disconnect(c);
    return out;
}

// The application cannot be asked where its widgets are, so the test finds the Connect button
// the way a person does, by its look: a box drawn with a light grey border (straight top and
// bottom edges of one width) around a title in the accent colour. The list page has no other
// such box: the refresh icon, links and the round arrow button have no border, and the search
// page's picture is neither wide nor white inside.
QList<QRect> accentTitledBoxes(const QImage& image) {
    const auto grey = [](QRgb p) {
        return std::abs(qRed(p) - qGreen(p)) < 8 && std::abs(qGreen(p) - qBlue(p)) < 8 && qRed(p) >= 150 &&
               qRed(p) <= 225;
    };
    const auto accent = [](QRgb p) { return qBlue(p) - qRed(p) > 80 && qBlue(p) > 150; };
    struct Run {
        int y, x0, x1;
    };
    std::vector<Run> runs;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width();) {
            int end = x;
            while (end < image.width() && grey(line[end])) ++end;
            // Edges of a button, not separators across the whole page.
            if (end - x >= 40 && end - x <= 200) runs.push_back({y, x, end - 1});
            x = end + 1;
        }
    }
    QList<QRect> boxes;
    for (const Run& top : runs) {
        for (const Run& bottom : runs) {
            const int height = bottom.y - top.y;
            if (height < 16 || height > 60 || std::abs(top.x0 - bottom.x0) > 3 || std::abs(top.x1 - bottom.x1) > 3)
                continue;
            const QRect box(QPoint(top.x0, top.y), QPoint(top.x1, bottom.y));
            // A button is wide and white inside; the search picture's screen is neither.
            if (box.width() < 2 * box.height()) continue;
            int accentPixels = 0, whitePixels = 0, inside = 0;
            for (int y = box.top() + 2; y < box.bottom() - 1; ++y)
                for (int x = box.left() + 2; x < box.right() - 1; ++x) {
                    const QRgb p = image.pixel(x, y);
                    accentPixels += accent(p);
                    whitePixels += qRed(p) >= 250 && qGreen(p) >= 250 && qBlue(p) >= 250;
                    ++inside;
                }
            if (accentPixels < 20 || whitePixels * 10 < inside * 7) continue;
            // The edges are a few pixels thick when drawn smoothly: one box, however many pairs.
            bool merged = false;
            for (QRect& b : boxes)
                if (b.intersects(box)) {
                    b |= box;
                    merged = true;
                }
            if (!merged) boxes << box;
        }
    }
    return boxes;
}

QList<Blob> blobs(const QImage& image, const std::function<bool(QRgb)>& match, int minPixels) {
    const int w = image.width(), h = image.height();
    std::vector<uint8_t> seen(size_t(w) * h, 0);
    QList<Blob> out;
    std::vector<QPoint> stack;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (seen[size_t(y) * w + x] || !match(image.pixel(x, y))) continue;
            Blob b;
            b.box = QRect(x, y, 1, 1);
            stack.assign(1, QPoint(x, y));
            seen[size_t(y) * w + x] = 1;
            while (!stack.empty()) {
                const QPoint p = stack.back();
                stack.pop_back();
                ++b.pixels;
                b.box |= QRect(p, QSize(1, 1));
                for (const QPoint& n : {p + QPoint(1, 0), p - QPoint(1, 0), p + QPoint(0, 1), p - QPoint(0, 1)}) {
                    if (n.x() < 0 || n.y() < 0 || n.x() >= w || n.y() >= h) continue;
                    uint8_t& s = seen[size_t(n.y()) * w + n.x()];
                    if (s || !match(image.pixel(n))) continue;
                    s = 1;
                    stack.push_back(n);
                }
            }
            if (b.pixels >= minPixels) out << b;
        }
    }
    return out;
}

bool accentFill(QRgb p) { return qBlue(p) - qRed(p) > 80 && qBlue(p) > 150; }
bool redFill(QRgb p) { return qRed(p) > 180 && qRed(p) - qBlue(p) > 80 && qGreen(p) < 120; }

// The connected page's "Start mirroring": the one wide button filled with the accent colour.
QList<QRect> accentFilledButtons(const QImage& image) {
    QList<QRect> out;
    for (const Blob& b : blobs(image, accentFill))
        if (b.box.width() >= 2 * b.box.height() && b.box.height() >= 24 && b.box.height() <= 70 && b.fill() > 0.6)
            out << b.box;
    return out;
}

QList<QRect> historyArrows(const QImage& image) {
    QList<QRect> out;
    for (const Blob& b : blobs(image, accentFill, 40))
        if (b.box.width() >= 16 && b.box.width() <= 32 && qAbs(b.box.width() - b.box.height()) <= 2 && b.fill() < 0.5)
            out << b.box;
    return out;
}

// The casting page's round buttons (pause or resume in the accent colour, stop in red): filled
// circles with a light symbol inside.
QList<QRect> roundButtons(const QImage& image, const std::function<bool(QRgb)>& colour) {
    QList<QRect> out;
    for (const Blob& b : blobs(image, colour))
        if (std::abs(b.box.width() - b.box.height()) <= 3 && b.box.width() >= 28 && b.box.width() <= 80 &&
            b.fill() > 0.45 && b.fill() < 0.8)
            out << b.box;
    return out;
}

