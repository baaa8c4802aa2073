/*
 * Gives widgets owned by the caller a common look by writing colours, fonts and sizes through
 * their setters. The two button styles start from styleCommon and then set their own colours.
 * Labels get plain text, wrapping and a top margin measured from their font, and their alignment
 * can follow the layout direction through an event filter that lives as long as the label. Icons
 * are rendered from SVG into a pixmap of double density.
 */
#include "ui/AppStyle.h"

#include "ui/FlatButton.h"
#include "ui/KRCustomBtn.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>

namespace AppStyle {

QColor accentColor() { return QColor(40, 127, 208); }
QColor textColor() { return QColor(0x26, 0x26, 0x26); }
QColor secondaryTextColor() { return QColor(100, 100, 100, 216); }

QFont font(int pixelSize, bool bold) {
    QFont f;
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    return f;
}

namespace {

void styleCommon(FlatButton* b) {
    b->setFont(font(14));
    b->setCornerRadius(6);
    b->setBorderWidth(1);
    b->setMomentary(true);
    // Durations are in seconds; FlatButton turns them into 80 ms and 150 ms.
    b->setOnAnimateDuration(0.08);
    b->setOffAnimateDuration(0.15);
    b->setMinimumSize(96, 32);
}

}  // namespace

void stylePrimaryButton(FlatButton* b) {
    styleCommon(b);
    const QColor accent = accentColor();
    b->setBackgroundNormalColor(accent);
    // darker(125) divides the brightness by 1.25, so the strongest channel goes from 208 to about
    // 166.
    b->setBackgroundHighlightColor(accent.darker(125));
    b->setBorderNormalColor(accent);
    b->setBorderHighlightColor(accent.darker(125));
    b->setTitleNormalColor(Qt::white);
    b->setTitleHighlightColor(Qt::white);
    b->setImageNormalColor(Qt::white);
    b->setImageHighlightColor(Qt::white);
}

void styleSecondaryButton(FlatButton* b) {
    styleCommon(b);
    b->setBackgroundNormalColor(Qt::white);
    b->setBackgroundHighlightColor(QColor(236, 236, 236));
    b->setBorderNormalColor(QColor(200, 200, 200));
    b->setBorderHighlightColor(QColor(170, 170, 170));
    b->setTitleNormalColor(textColor());
    b->setTitleHighlightColor(textColor());
    b->setImageNormalColor(textColor());
    b->setImageHighlightColor(textColor());
}

void styleLinkButton(KRCustomBtn* b, int pixelSize) {
    b->setDefaultFont(font(pixelSize));
    b->setDefaultTitleColor(accentColor());
    b->setSelectedTitleColor(accentColor().darker(130));
    b->setTextAlignment(1);
    b->setTextUnderLineStyle(KRCustomBtn::SingleUnderline);
    b->setIsHandCursor(true);
}

void styleTextLabel(QLabel* label, int pixelSize, bool bold) {
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font(pixelSize, bold));
    // Must come after setFont, because the margin is measured in the font the label has at that
    // moment.
    roomForRaisedMarks(label);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, textColor());
    label->setPalette(pal);
}

void roomForRaisedMarks(QLabel* label) {
    const QFontMetrics metrics(label->font());
    // The rectangle's top is negative above the baseline. With a top of -17 and an ascent of 14
    // the marks need 3 more pixels; a font whose ascent already covers them gives zero or less,
    // and the margin becomes 0.
    const int above = -metrics.tightBoundingRect(QStringLiteral("\u00C9\u00DC\u1EA4\u1ED6")).top() - metrics.ascent();
    QMargins margins = label->contentsMargins();
    // The top margin is replaced, not added to, so repeated calls do not pile up; the other three
    // sides keep their values.
    margins.setTop(std::max(0, above));
    label->setContentsMargins(margins);
}

namespace {

class DirectionFollower : public QObject {
public:
    // The widget is the parent, so it deletes the follower with itself and apply_ is not called
    // for a destroyed widget.
    DirectionFollower(QWidget* widget, std::function<void()> apply) : QObject(widget), apply_(std::move(apply)) {
        widget->installEventFilter(this);
        apply_();
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::LayoutDirectionChange) apply_();
        // The event is only observed: the base returns false, so the widget still receives it.
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> apply_;
};

}  // namespace

void followLayoutDirection(QWidget* widget, std::function<void()> apply) { new DirectionFollower(widget, std::move(apply)); }

// Qt aligns a plain-text label by its text's own direction; this follows the layout's.
void alignWithLayout(QLabel* label) {
    followLayoutDirection(label, [label] {
        // The vertical part is kept, since setAlignment replaces both directions at once.
        const Qt::Alignment vertical = label->alignment() & Qt::AlignVertical_Mask;
        const Qt::Alignment leading = label->layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
        // Without AlignAbsolute, Qt would swap left and right again for right-to-left text.
        label->setAlignment(Qt::AlignAbsolute | leading | vertical);
    });
}

void setIcon(QLabel* imageView, const QString& resourcePath, int size) {
    QSvgRenderer svg(resourcePath);
    const qreal dpr = 2.0;
    // A size of 20 gives a pixmap of 40 by 40 pixels. It starts uninitialised, so it is cleared
    // before the SVG is drawn over it.
    QPixmap pm(QSize(size, size) * dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    svg.render(&p);
    p.end();
    // Set after painting, so the SVG is drawn in raw pixels over the full pixmap and then shown at
    // half that size.
    pm.setDevicePixelRatio(dpr);
    imageView->setPixmap(pm);
    imageView->setFixedSize(size, size);
}

}  // namespace AppStyle
