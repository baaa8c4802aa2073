#pragma once

// How a person finds the application's widgets on an X screen, by their look: shared by the
// user's road and the whole-application benchmark, which cannot ask the application where its
// widgets are.

#include <QImage>
#include <QList>
#include <QRect>
#include <QString>
#include <functional>

// The whole screen of a local X display, or a null image. A server that does not hand it over
// within timeoutMs (well under a second is usual; twenty seconds allow for a loaded machine)
// does not hold the caller up: *failure (when given) then says so, and what the server was doing.
QImage grabScreen(const QString& display, QString* failure = nullptr, int timeoutMs = 20000);

// The list page's Connect buttons: a box drawn with a light grey border around a title in the
// accent colour.
QList<QRect> accentTitledBoxes(const QImage& image);

// Solid areas of one kind of colour, as a person sees a filled button: the bounding boxes of
// the 4-connected pixels that match, with how many pixels each holds.
struct Blob {
    QRect box;
    int pixels = 0;
    double fill() const { return double(pixels) / (box.width() * box.height()); }
};
QList<Blob> blobs(const QImage& image, const std::function<bool(QRgb)>& match, int minPixels = 200);

bool accentFill(QRgb p);
bool redFill(QRgb p);

// The connected page's "Start mirroring": the one wide button filled with the accent colour.
QList<QRect> accentFilledButtons(const QImage& image);

// The list page's history arrow: a ring in the link colour around a chevron, square and hollow
// (the address field's round button is filled). The "History" link ends where it begins.
QList<QRect> historyArrows(const QImage& image);

// The casting page's round buttons (pause or resume in the accent colour, stop in red).
QList<QRect> roundButtons(const QImage& image, const std::function<bool(QRgb)>& colour);

// The bounding box of the pixels that match within an area of an image; empty when none does.
QRect inkIn(const QImage& image, const QRect& area, const std::function<bool(QRgb)>& match);

// The failure window's re-enter link: accent ink centred in the window's bottom 70 pixels; empty
// while none stands there. Until a window paints, the server shows what was beneath it, maybe a
// button of the window it replaced, accent too but off the centre.
QRect reEnterLinkIn(const QImage& image, const QRect& window);

// The address/PIN field of a connect page, found by the grey line 300 pixels long drawn under it.
QRect addressFieldOn(const QImage& image);

// The top edge of a text field's grey frame (a run of 200 pixels at least) within an area.
QRect fieldFrameIn(const QImage& image, const QRect& area);
