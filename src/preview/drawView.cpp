/*
 * Collects mouse strokes in lines, paints them, and reports the same points to the delegate in the
 * receiver's coordinates. Ink and reports are independent: a timer may wipe the ink during a
 * stroke while its points are still sent. nowLine ties the handlers together, as it tells whether
 * a new point still has a stroke to join.
 */
#include "preview/drawView.h"

#include "platform/Clock.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

drawView::drawView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("annotationView"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    setCursor(Qt::CrossCursor);
}

// On a 640 by 360 canvas the point (320, 90) has y 270 from the bottom and gives (640, 720 - 540),
// that is (640, 180). Points dragged outside the canvas are not clamped.
bool drawView::reportedPoint(QPointF local, QPointF& reported) const {
    const double w = width();
    const double h = height();
    if (w <= 0 || h <= 0) return false;
    // The canvas measures y from the bottom.
    const double y = h - local.y();
    reported = QPointF(local.x() * kInputWidth / w, kInputHeight - y * kInputHeight / h);
    return true;
}

// With the default size of 3 this gives 2.6 in full screen and 1.6 in a window.
double drawView::lineWidth() const {
    const bool fullScreen = window() && window()->isFullScreen();
    return receiveLineSize + (fullScreen ? -0.4 : -1.4);
}

void drawView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPointF local = event->position();
    lines.append(QList<QPointF>{local});
    nowLine = int(lines.size()) - 1;
    QPointF p;
    if (mDelegate && reportedPoint(local, p)) mDelegate->mouseDidTouchDown(this, p, receiveColor, receiveLineSize);
}

void drawView::appendToStroke(QPointF local) {
    // An index of -1 opens a new stroke here, while one past the end marks a wiped stroke and
    // drops the point.
    if (nowLine < 0 || nowLine >= lines.size()) {
        // The stroke was wiped by a timer: the rest of it is sent but no longer inked.
        if (nowLine < 0) {
            lines.append(QList<QPointF>{});
            nowLine = int(lines.size()) - 1;
        } else {
            return;
        }
    }
    lines[nowLine].append(local);
}

void drawView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    const QPointF local = event->position();
    appendToStroke(local);
    update();
    QPointF p;
    if (mDelegate && reportedPoint(local, p)) mDelegate->mouseDidMoved(this, p);
}

void drawView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPointF local = event->position();
    appendToStroke(local);
    // Each release starts a timer of its own, and each timer wipes all strokes. One begun 2 s
    // after a release loses its ink 1 s later.
    Clock::current().singleShot(kLocalClearMs, this, [this] { removeLocalAnnotation(); });
    QPointF p;
    if (mDelegate && reportedPoint(local, p)) mDelegate->mouseDidTouchUp(this, p);
}

// After the clear nowLine becomes 0, equal to the list's size. Setting it to -1 instead would make
// appendToStroke ink the rest of the stroke again.
void drawView::removeLocalAnnotation() {
    lines.clear();
    // The current stroke left the list: its later points are not inked.
    if (nowLine >= 0) nowLine = int(lines.size());
    update();
}

void drawView::paintEvent(QPaintEvent*) {
    color = localPenColor;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, lineWidth(), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    for (const QList<QPointF>& stroke : std::as_const(lines)) {
        if (stroke.isEmpty()) continue;
        QPainterPath path(stroke.first());
        for (qsizetype i = 1; i < stroke.size(); ++i) path.lineTo(stroke[i]);
        painter.drawPath(path);
    }
}
