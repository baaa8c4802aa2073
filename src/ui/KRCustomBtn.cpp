/*
 * Paints a button from default and selected values and, on a release inside it, calls a method of
 * the target by name. A press sets the mouse-down flag through its setter, which also asks for a
 * repaint. Painting and title placement both resolve their values through currentLook() and break
 * lines with the same helper, so they agree on the text's size.
 */
#include "ui/KRCustomBtn.h"

#include "ui/LayoutGeometry.h"

#include <QFontMetricsF>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>
#include <cmath>

namespace {

const QString kFallbackTitle = QStringLiteral("按钮");
constexpr int kFallbackFontPixels = 17;

// Lays title out in lines no wider than width; returns the height used.
double layoutLines(QTextLayout& layout, double width) {
    QTextOption option;
    // Breaks between words, and inside a word only where it would not fit on a line of its own.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return y;
}

}  // namespace

KRCustomBtn::KRCustomBtn(QWidget* parent) : QWidget(parent) {}

KRCustomBtn::~KRCustomBtn() = default;

// Setting an equal value returns early and requests no repaint. The pressed look relies on this
// path too, because the mouse-down flag is set through the same macro.
#define QV_KR_SETTER(Name, Type, member)    \
    void KRCustomBtn::set##Name(Type value) { \
        if (member == value) return;          \
        member = value;                       \
        setNeedsDisplay();                    \
    }
QV_KR_SETTER(DefaultTitle, const QString&, defaultTitle_)
QV_KR_SETTER(SelectedTitle, const QString&, selectedTitle_)
QV_KR_SETTER(DefaultFont, const std::optional<QFont>&, defaultFont_)
QV_KR_SETTER(SelectedFont, const std::optional<QFont>&, selectedFont_)
QV_KR_SETTER(DefaultTitleColor, const QColor&, defaultTitleColor_)
QV_KR_SETTER(SelectedTitleColor, const QColor&, selectedTitleColor_)
QV_KR_SETTER(DefaultBackgroundColor, const QColor&, defaultBackgroundColor_)
QV_KR_SETTER(SelectedBackgroundColor, const QColor&, selectedBackgroundColor_)
QV_KR_SETTER(DefaultBackgroundImage, const QImage&, defaultBackgroundImage_)
QV_KR_SETTER(SelectedBackgroundImage, const QImage&, selectedBackgroundImage_)
QV_KR_SETTER(TextAlignment, qint64, textAlignment_)
QV_KR_SETTER(TextUnderLineStyle, qint64, textUnderLineStyle_)
QV_KR_SETTER(Radius, double, radius_)
QV_KR_SETTER(RectCorners, qint64, rectCorners_)
QV_KR_SETTER(MouseDown, bool, mouseDown_)
#undef QV_KR_SETTER

void KRCustomBtn::setNeedsDisplay() {
    // Without a parent the value is still stored, but no repaint is requested or counted.
    if (!parentWidget()) return;
    ++displayRequests_;
    update();
}

QFont KRCustomBtn::titleFont() const {
    // A press without a selected font keeps the default one.
    const std::optional<QFont> chosen = mouseDown_ && selectedFont_ ? selectedFont_ : defaultFont_;
    QFont title;
    if (chosen) {
        title = *chosen;
    } else {
        // Only the size is set here, so resolve() below keeps these pixels and takes the family
        // and other attributes from the widget's font.
        title.setPixelSize(kFallbackFontPixels);
    }
    // A font made before a language switch still holds the interface font of then: drawn as it
    // is, the letters the old font lacks come from another one and joined words fall apart.
    return title.resolve(font());
}

KRCustomBtn::Look KRCustomBtn::currentLook() const {
    // Pressed: every selected value, each falling back to its default one.
    const bool pressed = mouseDown_;
    Look look;
    // Tests for null, not empty: a selected title that is empty but not null shows as blank while
    // pressed.
    look.title = pressed && !selectedTitle_.isNull() ? selectedTitle_ : defaultTitle_;
    const QColor titleColor = pressed && selectedTitleColor_.isValid() ? selectedTitleColor_ : defaultTitleColor_;
    const QColor background =
        pressed && selectedBackgroundColor_.isValid() ? selectedBackgroundColor_ : defaultBackgroundColor_;
    // paintEvent() prefers an image to a colour, so a selected background colour does not show
    // while a default image is still the fallback.
    look.backgroundImage =
        pressed && !selectedBackgroundImage_.isNull() ? selectedBackgroundImage_ : defaultBackgroundImage_;

    if (look.title.isNull()) look.title = kFallbackTitle;
    look.font = titleFont();
    look.titleColor = titleColor.isValid() ? titleColor : QColor(Qt::black);
    look.background = background.isValid() ? background : QColor(Qt::transparent);
    return look;
}

QRectF KRCustomBtn::titleRect() const {
    const Look look = currentLook();
    QTextLayout layout(look.title, look.font);
    const double h = layoutLines(layout, width());
    double w = 0;
    // Uses the text's own width, since the line width was set to the whole widget and would leave
    // nothing to align.
    for (int i = 0; i < layout.lineCount(); ++i) w = std::max(w, layout.lineAt(i).naturalTextWidth());
    double x = 0;
    // Moves the block of lines as a whole: a title 60 wide in a widget 100 wide starts at 20 for
    // alignment 1, at 0 for alignment 0 and at 40 for other values.
    if (textAlignment_ == 1) x = (width() - w) / 2;
    else if (textAlignment_ != 0) x = width() - w;
    const double y = (height() - h) / 2;
    return LayoutGeometry::fromBottomLeft(QRectF(x, y, w, h), height());
}

QPainterPath KRCustomBtn::backgroundPath(const QRectF& r) const {
    QPainterPath path;
    // With no corner chosen the radius has no effect.
    if (rectCorners_ == 0) {
        path.addRect(r);
        return path;
    }
    if (rectCorners_ == AllCorners) {
        path.addRoundedRect(r, radius_, radius_);
        return path;
    }
    auto radiusOf = [this](qint64 bit) { return (rectCorners_ & bit) ? radius_ : 0.0; };
    const double tr = radiusOf(TopRight), tl = radiusOf(TopLeft), bl = radiusOf(BottomLeft), br = radiusOf(BottomRight);
    // Clockwise on screen from the top-right corner; a zero radius is a sharp corner.
    path.moveTo(r.right(), r.top() + tr);
    // arcTo() counts angles counter-clockwise from three o'clock, so this quarter runs from the
    // right edge to the top one. For a 100 x 40 rectangle with radius 8 it goes from (100, 8) to
    // (92, 0). At a sharp corner the arc's box has no size and adds nothing, leaving the path at
    // the corner itself.
    path.arcTo(QRectF(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr), 0, 90);
    path.lineTo(r.left() + tl, r.top());
    path.arcTo(QRectF(r.left(), r.top(), 2 * tl, 2 * tl), 90, 90);
    path.lineTo(r.left(), r.bottom() - bl);
    path.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 180, 90);
    path.lineTo(r.right() - br, r.bottom());
    path.arcTo(QRectF(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br), 270, 90);
    // Adds the right edge, back up to the starting point.
    path.closeSubpath();
    return path;
}

void KRCustomBtn::paintEvent(QPaintEvent*) {
    const Look look = currentLook();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();

    const QPainterPath outline = backgroundPath(bounds);
    // An image brush is not scaled to the button: a smaller image repeats and a larger one is cut
    // off by the outline.
    if (!look.backgroundImage.isNull()) p.fillPath(outline, QBrush(look.backgroundImage));
    else p.fillPath(outline, look.background);

    QTextLayout layout(look.title, look.font);
    // Uses the same width as titleRect(), so the lines drawn break where the measured ones did.
    layoutLines(layout, bounds.width());
    const QRectF where = titleRect();
    p.setPen(look.titleColor);
    layout.draw(&p, where.topLeft());

    // Lines over or under the text, in the title colour.
    const QFontMetricsF fm(look.font);
    // At least one unit thick, so that thin fonts still get a visible line.
    const double lw = std::max(1.0, fm.lineWidth());
    QList<double> offsets;  // from each line's baseline, downwards
    switch (textUnderLineStyle_) {
    case SingleUnderline: offsets = {fm.underlinePos()}; break;
    case DoubleUnderline: offsets = {fm.underlinePos() - lw, fm.underlinePos() + lw * 1.5}; break;
    case SingleStrike: offsets = {-fm.strikeOutPos()}; break;
    // strikeOutPos() is measured upwards from the baseline, hence the minus signs. With a position
    // of 5 and a thickness of 1 the two lines start at -6 and -3.5.
    case DoubleStrike: offsets = {-fm.strikeOutPos() - lw, -fm.strikeOutPos() + lw * 1.5}; break;
    default: break;
    }
    if (offsets.isEmpty()) return;
    // Smoothing is off and positions are rounded to keep the lines crisp: a baseline at 24 with an
    // offset of 3.5 gives 28.
    p.setRenderHint(QPainter::Antialiasing, false);
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        // The line's own position is relative to the layout, so the title's origin is added to
        // reach widget coordinates.
        const double baseline = where.top() + line.y() + line.ascent();
        const double x0 = where.left() + line.x();
        for (double off : offsets) p.fillRect(QRectF(x0, std::round(baseline + off), line.naturalTextWidth(), lw), look.titleColor);
    }
}

void KRCustomBtn::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (rect().contains(event->position().toPoint())) setMouseDown(true);
}

void KRCustomBtn::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // A release with no press recorded here does nothing.
    if (!mouseDown_) return;
    // Comes before the bounds check, so a press dragged out also loses its pressed look, and
    // before the call, so the target finds the button already released.
    setMouseDown(false);
    if (!rect().contains(event->position().toPoint())) return;
    if (!target_ || action_.isEmpty()) return;
    // The method of that name taking the button, else one taking nothing.
    const QMetaObject* meta = target_->metaObject();
    QMetaMethod withSender, plain;
    // The count includes inherited methods, which come first. A later match replaces an earlier
    // one, so a subclass's method wins over its base's.
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod m = meta->method(i);
        if (m.name() != action_) continue;
        // The parameter has to be exactly KRCustomBtn*; a method taking a QWidget* is not matched.
        if (m.parameterCount() == 1 && m.parameterMetaType(0) == QMetaType::fromType<KRCustomBtn*>()) withSender = m;
        else if (m.parameterCount() == 0) plain = m;
    }
    // A direct call runs the method before this handler returns, and no member is read after it.
    if (withSender.isValid()) withSender.invoke(target_, Qt::DirectConnection, Q_ARG(KRCustomBtn*, this));
    else if (plain.isValid()) plain.invoke(target_, Qt::DirectConnection);
}

void KRCustomBtn::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (isHandCursor_) setCursor(Qt::PointingHandCursor);
}

void KRCustomBtn::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    // Sets an arrow explicitly instead of unsetting the cursor, so the widget does not go back to
    // its parent's cursor.
    if (isHandCursor_) setCursor(Qt::ArrowCursor);
}
