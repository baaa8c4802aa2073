/*
 * A line edit that suppresses Qt's own caret and paints another over the finished field. The proxy
 * style reports a cursor width of zero, and paintEvent fills a bar at the cursor's place. A colour
 * that was never set stays invalid and leaves the palette's colour in use.
 */
#include "ui/CustomTextFieldCell.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QProxyStyle>
#include <cmath>

namespace {

// The field draws its own caret, in its own colour.
class NoCaretStyle final : public QProxyStyle {
public:
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        if (metric == PM_TextCursorWidth) return 0;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

}  // namespace

CustomTextFieldCell::CustomTextFieldCell(QWidget* parent) : QLineEdit(parent) {
    auto* style = new NoCaretStyle;
    // setStyle does not take ownership, so the field is made the parent and deletes the style with
    // itself.
    style->setParent(this);
    setStyle(style);
}

void CustomTextFieldCell::setInsertionPointColor(const QColor& color) {
    insertionPointColor_ = color;
    update();
}

void CustomTextFieldCell::setViewBackgroundColor(const QColor& color) {
    viewBackgroundColor_ = color;
    applyColors();
}

void CustomTextFieldCell::applyColors() {
    QPalette pal = palette();
    if (viewBackgroundColor_.isValid()) pal.setColor(QPalette::Base, viewBackgroundColor_);
    setPalette(pal);
    update();
}

QRectF CustomTextFieldCell::adjustedFrameToVerticallyCenterText(const QRectF& frame, const QFont& font) {
    const QFontMetricsF fm(font);
    // Ascender plus the (negative) descender of the layouts' font metrics.
    const double inset = std::floor(frame.height() / 2 - (fm.ascent() - fm.descent()));
    // With a height of 30, an ascent of 12 and a descent of 3 the inset is 15 - 9 = 6, leaving 18.
    // A frame too low for the font gives a negative inset and grows instead: a height of 10 gives
    // -4.
    return frame.adjusted(0, inset, 0, -inset);
}

void CustomTextFieldCell::paintEvent(QPaintEvent* event) {
    QLineEdit::paintEvent(event);
    // No caret without the focus, over a selection or in a field that cannot be edited.
    if (!hasFocus() || hasSelectedText() || isReadOnly()) return;
    QPainter p(this);
    const QRect caret = cursorRect();
    const QColor color = insertionPointColor_.isValid() ? insertionPointColor_ : palette().color(QPalette::Text);
    // cursorRect is wider than the caret, so the bar starts at its centre.
    p.fillRect(QRectF(caret.center().x(), caret.top(), 1.5, caret.height()), color);
}
