/*
 * Fills the separator lines of a list row. Painting asks the virtual separatorRects for the lines
 * at the current size, so a subclass changes which lines are drawn by overriding that alone.
 */
#include "ui/TableRowView.h"

#include <QPainter>

TableRowView::TableRowView(qint64 rowIndex, QWidget* parent) : QWidget(parent), rowIndex_(rowIndex) {}

QColor TableRowView::separatorColor() { return QColor(235, 235, 235); }

std::vector<QRectF> TableRowView::separatorRects(const QSizeF& size) const {
    // In a row 50 high the bottom line runs from y 48.5 to 50.
    std::vector<QRectF> lines{QRectF(0, size.height() - kSeparatorHeight, size.width(), kSeparatorHeight)};
    if (rowIndex_ == 0) lines.emplace_back(0, 0, size.width(), kSeparatorHeight);
    return lines;
}

void TableRowView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    for (const QRectF& line : separatorRects(size())) p.fillRect(line, separatorColor());
}

SelectTableRowView::SelectTableRowView(qint64 rowIndex, QWidget* parent) : TableRowView(rowIndex, parent) {}

std::vector<QRectF> SelectTableRowView::separatorRects(const QSizeF& size) const {
    return {QRectF(0, size.height() - kSeparatorHeight, size.width(), kSeparatorHeight)};
}
