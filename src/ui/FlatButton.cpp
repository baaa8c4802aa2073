/*
 * Paints a two-state button by hand: rounded background, tinted image, title and border, each with
 * its own fading colour. Setters store a value and then recompute the image and title frames or
 * restart the fades; paintEvent draws from those frames and from presentColor. Pointer and key
 * handlers change the state through flipState, which leads to setState and animateColorWithState,
 * and clicked is emitted once the state has settled. A timer asks for repaints while a fade runs.
 * One flag, shared by all the buttons, holds the last pointer crossing.
 */
#include "ui/FlatButton.h"

#include "platform/Clock.h"
#include "platform/FreshStart.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSvgRenderer>
#include <cmath>

namespace {

bool gPointerInsideFlatButton = false;

// About 60 repaints a second while a fade runs.
constexpr qint64 kFrameIntervalMs = 16;
const char* const kConnectButtonIdentifier = "connectButton";

// Blends each channel, alpha included, with t from 0 (from) to 1 (to). An invalid from and opaque
// white at t = 0.5 give white at half alpha, so a colour fades in without passing through a darker
// one.
QColor mix(const QColor& from, const QColor& to, double t) {
    // "None" fades from or to the other colour's transparent self.
    const QColor a = from.isValid() ? from : QColor(to.red(), to.green(), to.blue(), 0);
    const QColor b = to.isValid() ? to : QColor(from.red(), from.green(), from.blue(), 0);
    auto lerp = [t](double x, double y) { return x + (y - x) * t; };
    return QColor::fromRgbF(float(lerp(a.redF(), b.redF())), float(lerp(a.greenF(), b.greenF())),
                            float(lerp(a.blueF(), b.blueF())), float(lerp(a.alphaF(), b.alphaF())));
}

}  // namespace

FlatButton::FlatButton(QWidget* parent) : QAbstractButton(parent) {
    // Tab reaches the button but a mouse click does not move the focus to it.
    setFocusPolicy(Qt::TabFocus);
    // Until the first colour change the button shows red, so a button left unstyled is seen.
    shown_[ColorKey::Background] = QColor(Qt::red);
    setupImageLayer();
    setupTitleLayer();
}

FlatButton::~FlatButton() = default;

bool FlatButton::pointerInsideFlatButton() { return gPointerInsideFlatButton; }
void FlatButton::setPointerInsideFlatButton(bool inside) { gPointerInsideFlatButton = inside; }

// Computes the top-left corners of image and title from sizes alone: W and H for the button, iw
// and ih for the image, tw and th for the title, s for the spacing. With hug the two are centred
// as a group; without it each goes to its own edge, s away from it.
FlatButton::Layout FlatButton::layoutFor(int position, bool hug, double W, double H, double iw, double ih,
                                         double tw, double th, double s) {
    Layout l;
    const QPointF centredImage((W - iw) / 2, (H - ih) / 2);
    const QPointF centredTitle((W - tw) / 2, (H - th) / 2);
    switch (position) {
    case int(ImagePosition::NoImage):
        l.hasTitle = true;
        l.titleOrigin = centredTitle;
        break;
    case int(ImagePosition::ImageOnly):
        l.hasImage = true;
        l.imageOrigin = centredImage;
        break;
    case int(ImagePosition::ImageOverlaps):
        l.hasImage = l.hasTitle = true;
        l.imageOrigin = centredImage;
        l.titleOrigin = centredTitle;
        break;
    case int(ImagePosition::ImageLeft):
    // Leading is handled as left and trailing as right, whatever the layout direction.
    case int(ImagePosition::ImageLeading):
        l.hasImage = l.hasTitle = true;
        // With W = 100, iw = 20, tw = 40 and s = 4, hugging puts the image at 16 and the title at
        // 44. That leaves a gap of 8, twice the spacing, and 16 free on both sides. Without
        // hugging they stand at 4 and 56.
        l.imageOrigin = {hug ? (W - iw - tw) / 2 - s : s, (H - ih) / 2};
        l.titleOrigin = {hug ? (W + iw - tw) / 2 + s : W - tw - s, (H - th) / 2};
        break;
    case int(ImagePosition::ImageRight):
    case int(ImagePosition::ImageTrailing):
        l.hasImage = l.hasTitle = true;
        // The mirror of the left case: the same numbers put the title at 16 and the image at 64.
        l.imageOrigin = {hug ? (W - iw + tw) / 2 + s : W - iw - s, (H - ih) / 2};
        l.titleOrigin = {hug ? (W - iw - tw) / 2 - s : s, (H - th) / 2};
        break;
    case int(ImagePosition::ImageBelow):
        l.hasImage = l.hasTitle = true;
        // The same arithmetic on heights: H = 60, ih = 20, th = 16 and s = 2 put the title at 10
        // and the image at 30, again with twice the spacing between them.
        l.imageOrigin = {(W - iw) / 2, hug ? (H - ih + th) / 2 + s : H - ih - s};
        l.titleOrigin = {(W - tw) / 2, hug ? (H - ih - th) / 2 - s : s};
        break;
    case int(ImagePosition::ImageAbove):
        l.hasImage = l.hasTitle = true;
        l.imageOrigin = {(W - iw) / 2, hug ? (H - ih - th) / 2 - s : s};
        l.titleOrigin = {(W - tw) / 2, hug ? (H + ih - th) / 2 + s : H - th - s};
        break;
    default:
        // Unknown positions put both at the origin.
        l.hasImage = l.hasTitle = position > int(ImagePosition::ImageTrailing);
        break;
    }
    return l;
}

// --- state ------------------------------------------------------------------------------------

void FlatButton::setState(int state) {
    // Only 1 counts as on; any other value shows the normal colours, and flipState turns it into
    // 1.
    state_ = state;
    animateColorWithState(state_);
}

void FlatButton::setMomentary(bool momentary) {
    momentary_ = momentary;
    // The state itself is kept; running fades jump to their targets.
    animateColorWithState(state_);
}

void FlatButton::flipState() { setState(state_ == 1 ? 0 : 1); }

// --- look -------------------------------------------------------------------------------------

void FlatButton::setCornerRadius(double radius) {
    cornerRadius_ = radius;
    update();
}

void FlatButton::setBorderWidth(double width) {
    borderWidth_ = width;
    update();
}

void FlatButton::setSpacing(double spacing) {
    spacing_ = spacing;
    // Both origins depend on the spacing, so both frames are computed again.
    setupImageLayer();
    setupTitleLayer();
}

// Each setter goes through all four colours for the current state. A highlight colour set while
// the button is off therefore changes nothing on screen until the next flip, and any fade in
// progress ends at once.
#define QV_FLAT_COLOR_SETTER(Name, member)        \
    void FlatButton::set##Name(const QColor& c) { \
        member = c;                               \
        animateColorWithState(state_);            \
    }
QV_FLAT_COLOR_SETTER(BorderNormalColor, borderNormalColor_)
QV_FLAT_COLOR_SETTER(BorderHighlightColor, borderHighlightColor_)
QV_FLAT_COLOR_SETTER(BackgroundNormalColor, backgroundNormalColor_)
QV_FLAT_COLOR_SETTER(BackgroundHighlightColor, backgroundHighlightColor_)
QV_FLAT_COLOR_SETTER(ImageNormalColor, imageNormalColor_)
QV_FLAT_COLOR_SETTER(ImageHighlightColor, imageHighlightColor_)
QV_FLAT_COLOR_SETTER(TitleNormalColor, titleNormalColor_)
QV_FLAT_COLOR_SETTER(TitleHighlightColor, titleHighlightColor_)
#undef QV_FLAT_COLOR_SETTER

// --- content and layout -----------------------------------------------------------------------

void FlatButton::setTitle(const QString& title) {
    setText(title);
    setupTitleLayer();
}

void FlatButton::setFont(const QFont& font) {
    QWidget::setFont(font);
    setupTitleLayer();
}

void FlatButton::setImage(const QImage& image) {
    image_ = image;
    setupImageLayer();
}

void FlatButton::setImage(const QString& resourcePath) {
    QSvgRenderer svg(resourcePath);
    // A path that holds no valid SVG is tried as a bitmap. If that cannot be read either, the
    // image is null and setupImageLayer empties its frame.
    if (!svg.isValid()) {
        setImage(QImage(resourcePath));
        return;
    }
    // Drawn at twice the size so the shape stays sharp on dense screens.
    const QSize size = svg.defaultSize();
    QImage img(size * 2, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    svg.render(&p);
    p.end();
    // Set after painting, so the SVG covers all the pixels. A default size of 24 is drawn at 48
    // and still counts as 24 in the layout.
    img.setDevicePixelRatio(2.0);
    setImage(img);
}

void FlatButton::setImagePosition(int position) {
    imagePosition_ = position;
    setupImageLayer();
    setupTitleLayer();
}

void FlatButton::setImageHugsTitle(bool hug) {
    hug_ = hug;
    setupImageLayer();
    setupTitleLayer();
}

void FlatButton::setFrame(const QRect& frame) {
    // The flag is up while setGeometry may deliver the resize event, which tells resizeEvent to
    // leave the image frame alone.
    inSetFrame_ = true;
    setGeometry(frame);
    inSetFrame_ = false;
    // Needed even so, because setGeometry need not send a resize event at once, for instance when
    // the size is unchanged or the button is hidden.
    setupTitleLayer();
}

FlatButton::Layout FlatButton::currentLayout(QSizeF* imageSize, QSizeF* titleSize) const {
    // Sizes are in logical pixels, so an image of double density counts at half its pixel size,
    // and a missing image counts as zero. Either output pointer may be null.
    const QSizeF is = image_.isNull() ? QSizeF() : image_.deviceIndependentSize();
    const QFontMetricsF fm(font());
    const QSizeF ts(fm.horizontalAdvance(text()), fm.height());
    if (imageSize) *imageSize = is;
    if (titleSize) *titleSize = ts;
    return layoutFor(imagePosition_, hug_, width(), height(), is.width(), is.height(), ts.width(), ts.height(), spacing_);
}

void FlatButton::setupImageLayer() {
    // An empty frame is how paintEvent knows that there is no image to draw.
    if (image_.isNull() || imagePosition_ == int(ImagePosition::NoImage)) {
        imageFrame_ = QRectF();
        update();
        return;
    }
    QSizeF is;
    const Layout l = currentLayout(&is, nullptr);
    // Whole-pixel origins keep the edges of the image sharp.
    imageFrame_ = QRectF(std::round(l.imageOrigin.x()), std::round(l.imageOrigin.y()), is.width(), is.height());
    update();
}

void FlatButton::setupTitleLayer() {
    // Remembered before the early return, so that paintEvent's comparison also settles for an
    // empty title and does not lay it out again at every repaint.
    layoutText_ = text();
    layoutFont_ = font();
    if (text().isEmpty() || imagePosition_ == int(ImagePosition::ImageOnly)) {
        titleFrame_ = QRectF();
        update();
        return;
    }
    QSizeF ts;
    const Layout l = currentLayout(nullptr, &ts);
    // The size is rounded up so the text is not cut: a width of 40.3 becomes 41.
    titleFrame_ = QRectF(std::round(l.titleOrigin.x()), std::round(l.titleOrigin.y()), std::ceil(ts.width()),
                         std::ceil(ts.height()));
    update();
}

// --- colours ------------------------------------------------------------------------------------

QColor FlatButton::presentColor(ColorKey key) const {
    // shown_ holds the target of the last change and a running animation overrides it until its
    // time is up. A colour without an entry is invalid, which the painting takes as none.
    const auto shown = shown_.find(key);
    const QColor target = shown == shown_.end() ? QColor() : shown->second;
    const auto a = animations_.find(key);
    if (a == animations_.end()) return target;
    const qint64 elapsed = Clock::current().monotonicMs() - a->second.startMs;
    if (a->second.durationMs <= 0 || elapsed >= a->second.durationMs) return target;
    // 60 ms into a fade of 150 ms gives t = 0.4. A start time later than now counts as no
    // progress.
    return mix(a->second.from, a->second.to, double(std::max<qint64>(elapsed, 0)) / double(a->second.durationMs));
}

bool FlatButton::isAnimating(ColorKey key) const {
    const auto a = animations_.find(key);
    if (a == animations_.end()) return false;
    return Clock::current().monotonicMs() - a->second.startMs < a->second.durationMs;
}

void FlatButton::removeAllAnimations() {
    // What shows afterwards is each colour's last target.
    animations_.clear();
    // The timer is created by the first fade, so it may not exist yet.
    if (frameTimer_) frameTimer_->stop();
}

void FlatButton::animateColorWithState(int state) {
    // Must come first: with the fades gone, animateLayer starts from the last target and not from
    // a colour halfway. A release 40 ms into an 80 ms press fade thus fades back from the full
    // highlight.
    removeAllAnimations();
    const bool on = state == 1;
    const double duration = on ? onAnimateDuration_ : offAnimateDuration_;
    animateLayer(ColorKey::Border, on ? borderHighlightColor_ : borderNormalColor_, duration);
    animateLayer(ColorKey::Background, on ? backgroundHighlightColor_ : backgroundNormalColor_, duration);
    animateLayer(ColorKey::Image, on ? imageHighlightColor_ : imageNormalColor_, duration);
    animateLayer(ColorKey::Title, on ? titleHighlightColor_ : titleNormalColor_, duration);
    update();
}

void FlatButton::animateLayer(ColorKey key, const QColor& color, double duration) {
    const QColor present = presentColor(key);
    // Already showing this colour, so no fade and no timer are needed.
    if (present == color) return;
    // Seconds to whole milliseconds, rounded so that 0.08 becomes 80 and cannot be cut to 79.
    const qint64 durationMs = qint64(std::llround(duration * 1000.0));
    if (durationMs > 0) {
        animations_[key] = Animation{present, color, Clock::current().monotonicMs(), durationMs};
        if (!frameTimer_) frameTimer_ = Clock::current().createTimer();
        // One timer serves all four colours; the first that needs a fade starts it and the others
        // find it active.
        if (!frameTimer_->isActive()) frameTimer_->start(kFrameIntervalMs, true, [this] { tick(); });
    }
    // Stored after the present colour was read. With a duration of zero this alone changes the
    // colour, at once.
    shown_[key] = color;
}

void FlatButton::tick() {
    // Asked for before the check, so the tick that finds the fades finished still brings a last
    // repaint with the exact target colours.
    update();
    bool running = false;
    for (const auto& [key, animation] : animations_) running = running || isAnimating(key);
    if (!running) {
        animations_.clear();
        frameTimer_->stop();
    }
}

// --- painting -------------------------------------------------------------------------------

void FlatButton::paintEvent(QPaintEvent*) {
    // Text or font changed through the plain setters: follow them.
    if (layoutText_ != text() || layoutFont_ != font()) setupTitleLayer();

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(alpha_);
    const QRectF bounds = rect();
    QPainterPath outline;
    outline.addRoundedRect(bounds, cornerRadius_, cornerRadius_);
    // Clips the background, image and title to the rounded corners.
    p.setClipPath(outline);

    const QColor background = presentColor(ColorKey::Background);
    if (background.isValid()) p.fillPath(outline, background);

    if (!imageFrame_.isEmpty()) {
        const QColor tint = presentColor(ColorKey::Image);
        // Without a valid image colour the image is not drawn, even though its frame is set.
        if (tint.isValid()) {
            // The image's shape, filled with the image colour.
            QImage shape(image_.size(), QImage::Format_ARGB32_Premultiplied);
            shape.setDevicePixelRatio(image_.devicePixelRatio());
            shape.fill(tint);
            QPainter sp(&shape);
            // DestinationIn keeps the fill only where the image is opaque, in proportion to its
            // alpha; the image's own colours do not matter.
            sp.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            sp.drawImage(0, 0, image_);
            sp.end();
            p.drawImage(imageFrame_.topLeft(), shape);
        }
    }

    if (!titleFrame_.isEmpty()) {
        const QColor titleColor = presentColor(ColorKey::Title);
        // With no title colour set the palette's button text is used, so the title stays visible.
        p.setPen(titleColor.isValid() ? titleColor : palette().color(QPalette::ButtonText));
        p.setFont(font());
        p.drawText(titleFrame_, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
    }

    const QColor border = presentColor(ColorKey::Border);
    if (borderWidth_ > 0 && border.isValid()) {
        // A pen straddles its path, so the path moves in by half the width to keep the whole line
        // inside the clip. A width of 2 with a radius of 6 draws at an inset of 1 with a radius of
        // 5.
        const double half = borderWidth_ / 2;
        QPen pen(border, borderWidth_);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        const double r = std::max(0.0, cornerRadius_ - half);
        p.drawRoundedRect(bounds.adjusted(half, half, -half, -half), r, r);
    }

    if (hasFocus() && keyboardFocus_) {
        // The ring is drawn free of the rounded clip so that its corners are not trimmed.
        p.setClipping(false);
        QPen ring(palette().color(QPalette::Highlight), 2);
        p.setPen(ring);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(bounds.adjusted(1, 1, -1, -1), cornerRadius_, cornerRadius_);
    }
}

void FlatButton::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    // setFrame lays out only the title (the image keeps its place); a layout's resize both.
    if (!inSetFrame_) setupImageLayer();
    setupTitleLayer();
}

void FlatButton::showEvent(QShowEvent* event) {
    QAbstractButton::showEvent(event);
    // Taken once, when the button first appears as its window laid it out.
    if (!alphaTaken_) {
        alphaTaken_ = true;
        alpha_ = isEnabled() ? 1.0 : 0.5;
    }
}

void FlatButton::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    // Also catches a font inherited from a parent or the application, which does not pass through
    // setFont.
    if (event->type() == QEvent::FontChange) setupTitleLayer();
}

void FlatButton::focusInEvent(QFocusEvent* event) {
    QAbstractButton::focusInEvent(event);
    // The ring marks a button reached from the keyboard, not one that got the focus on opening.
    keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    update();
}

void FlatButton::focusOutEvent(QFocusEvent* event) {
    QAbstractButton::focusOutEvent(event);
    keyboardFocus_ = false;
    update();
}

QSize FlatButton::sizeHint() const {
    constexpr double kMargin = 16;
    const QFontMetricsF fm(font());
    const QSizeF title = text().isEmpty() ? QSizeF() : QSizeF(fm.horizontalAdvance(text()), fm.height());
    const QSizeF img = image_.isNull() ? QSizeF() : image_.deviceIndependentSize();
    double w = 0, h = 0;
    switch (imagePosition_) {
    case int(ImagePosition::NoImage): w = title.width(); h = title.height(); break;
    case int(ImagePosition::ImageOnly): w = img.width(); h = img.height(); break;
    case int(ImagePosition::ImageOverlaps): w = std::max(img.width(), title.width()); h = std::max(img.height(), title.height()); break;
    case int(ImagePosition::ImageBelow):
    case int(ImagePosition::ImageAbove):
        w = std::max(img.width(), title.width());
        h = img.height() + title.height() + spacing_;
        break;
    default:
        // Image and title side by side: widths add up, and the higher of the two decides the
        // height.
        w = img.width() + title.width() + spacing_;
        h = std::max(img.height(), title.height());
        break;
    }
    // A title of 60 by 17 gives 60 + 32 = 92 wide; 17 + 12 = 29 is below the minimum, so the
    // height is 30.
    return QSize(int(std::ceil(w + 2 * kMargin)), int(std::ceil(std::max(h + 12, 30.0))));
}

bool FlatButton::hitButton(const QPoint& pos) const { return isEnabled() && rect().contains(pos); }

// --- pointer --------------------------------------------------------------------------------

void FlatButton::mousePressEvent(QMouseEvent* event) {
    // Accepted even when nothing follows, so a press on a disabled button or with another mouse
    // button does not go on to the parent.
    event->accept();
    if (event->button() != Qt::LeftButton || !isEnabled()) return;
    // A press on the button is itself word that the pointer is over it. The crossings alone may
    // not say so: a window that comes back under a pointer that has not moved need not get one
    // the toolkit passes on, and the last one the buttons saw may be another button's leave.
    if (!rect().contains(event->position().toPoint())) return;
    // Has to run before mouseDown_ is set: pointerEntered flips the state of a pressed button, and
    // together with the flip below the press would cancel itself out.
    if (!pointerOver_ || !gPointerInsideFlatButton) pointerEntered();
    mouseDown_ = true;
    flipState();
}

void FlatButton::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    // While pressed the window may report no crossing, so the position decides too.
    const bool inside = rect().contains(event->position().toPoint());
    if (inside && !pointerOver_) pointerEntered();
    // Leaving cancels the press, so dragging out and back in does not arm the button again.
    if (!inside && pointerOver_) pointerExited();
}

void FlatButton::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // mouseDown_ is false after a press that was dragged out, and then no click follows.
    if (event->button() != Qt::LeftButton || !mouseDown_) return;
    mouseDown_ = false;
    // A momentary button goes 0, 1 on the press and back to 0 here, so clicked carries false. Any
    // other button keeps the 1 from the press and reports true, then false at the next click.
    if (momentary_) flipState();
    emit clicked(state_ == 1);
}

void FlatButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    pointerEntered();
}

void FlatButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    pointerExited();
}

void FlatButton::pointerEntered() {
    pointerOver_ = true;
    gPointerInsideFlatButton = true;
    if (mouseDown_) flipState();
    if (objectName() == QLatin1String(kConnectButtonIdentifier)) {
        // Replaces the border colours given by the styling. Both states get the same colour, so a
        // press does not change the border.
        setBorderNormalColor(QColor(40, 127, 208, 217));
        setBorderHighlightColor(QColor(40, 127, 208, 217));
    }
}

void FlatButton::pointerExited() {
    pointerOver_ = false;
    gPointerInsideFlatButton = false;
    if (mouseDown_) {
        // A press dragged out is cancelled.
        mouseDown_ = false;
        // Undoes the flip made by the press; clicked is not emitted.
        flipState();
    }
    if (objectName() == QLatin1String(kConnectButtonIdentifier)) {
        setBorderNormalColor(QColor(40, 127, 208, 217));
        setBorderHighlightColor(QColor(40, 127, 208, 217));
    }
}

// --- keyboard -------------------------------------------------------------------------------

void FlatButton::performClick() {
    if (!isEnabled()) return;
    flipState();
    // The second flip drops the first fade at its target and fades back from there, so a momentary
    // button flashes its highlight when used from the keyboard.
    if (momentary_) flipState();
    emit clicked(state_ == 1);
}

void FlatButton::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Without the ring on it, Return may be the window's, for the button drawn as the default.
        if (!keyboardFocus_ && !takesUnringedReturn_) {
            // An ignored key event goes on to the parent widget, which can give it to the window.
            event->ignore();
            return;
        }
        [[fallthrough]];
    case Qt::Key_Space:
        // Holding the key down clicks once; the repeats are accepted without effect.
        if (!event->isAutoRepeat()) performClick();
        event->accept();
        return;
    default:
        // Calls QWidget and not QAbstractButton, whose own handling would move the focus with the
        // arrow keys.
        QWidget::keyPressEvent(event);
    }
}

void FlatButton::keyReleaseEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // The click was already made on the key press, so the release is only swallowed.
        event->accept();
        return;
    default:
        QWidget::keyReleaseEvent(event);
    }
}

namespace {
// Where the pointer was, as the buttons saw it.
[[maybe_unused]] const bool kFlatButtonFreshStart = FreshStart::registerReset([] { FlatButton::setPointerInsideFlatButton(false); });
}  // namespace
