/*
 * Paints a label's wrapped text itself: titleRectForBounds measures the text and centres its
 * rectangle, and paintEvent clips to that and draws from its top.
 */
#include "ui/VerticalTextFieldCell.h"

#include <QFontMetricsF>
#include <QPainter>
#include <limits>

VerticalTextFieldCell::VerticalTextFieldCell(QWidget* parent) : QLabel(parent) {
    setWordWrap(true);
    // The painting draws markup literally, so QLabel must also size it as plain text.
    setTextFormat(Qt::PlainText);
}

QRectF VerticalTextFieldCell::titleRectForBounds(const QRectF& bounds) const {
    if (text().isEmpty()) return bounds;
    const QFontMetricsF fm(font());
    const double h =
        fm.boundingRect(QRectF(0, 0, bounds.width(), std::numeric_limits<int>::max()), Qt::TextWordWrap, text()).height();
    // Rows are laid out from the top: text taller than the bounds starts at the top.
    const double y = h < bounds.height() ? bounds.y() + (bounds.height() - h) / 2 : bounds.y();
    // In bounds 60 high at y 0, text 20 high gives y 20, height 20; text 80 high gives y 0, height
    // 60.
    return QRectF(bounds.x(), y, bounds.width(), std::min(h, bounds.height()));
}

void VerticalTextFieldCell::setHighlighted(bool highlighted) {
    if (highlighted_ == highlighted) return;
    highlighted_ = highlighted;
    update();
}

void VerticalTextFieldCell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF bounds = contentsRect();
    const QRectF where = titleRectForBounds(bounds);
    p.setClipRect(where);
    p.setFont(font());
    p.setPen(highlighted_ ? QColor(Qt::white) : palette().color(QPalette::WindowText));
    // Width and wrapping match the measurement, so lines break alike; the clip, not this height,
    // cuts tall text.
    p.drawText(QRectF(where.x(), where.y(), where.width(), std::numeric_limits<int>::max()),
               int(alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignTop | Qt::TextWordWrap, text());
}
