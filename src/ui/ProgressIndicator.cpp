/*
 * Draws a ring of fading spokes and turns it while a timer runs. The timer's callback moves phase_
 * on by one spoke and asks for a repaint, and painting reads phase_ to choose how strong each
 * spoke is.
 */
#include "ui/ProgressIndicator.h"

#include "platform/Clock.h"

#include <QPainter>

namespace {

constexpr int kSpokes = 12;
constexpr qint64 kStepMs = 80;

}  // namespace

ProgressIndicator::ProgressIndicator(QWidget* parent) : QWidget(parent) {
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TranslucentBackground);
}

ProgressIndicator::~ProgressIndicator() = default;

void ProgressIndicator::startAnimation(QObject*) {
    if (!timer_) timer_ = Clock::current().createTimer();
    // A second start leaves the running timer alone, so the turn keeps its rhythm.
    if (timer_->isActive()) return;
    timer_->start(kStepMs, true, [this] {
        phase_ = (phase_ + 1) % kSpokes;
        update();
    });
    update();
}

void ProgressIndicator::stopAnimation(QObject*) {
    // phase_ is kept, so a later start goes on from the same spoke.
    if (timer_) timer_->stop();
    update();
}

bool ProgressIndicator::isAnimating() const { return timer_ && timer_->isActive(); }

void ProgressIndicator::paintEvent(QPaintEvent*) {
    // Hidden while stopped, as a stopped spinner shows nothing.
    if (!isAnimating()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width(), height());
    p.translate(width() / 2.0, height() / 2.0);
    const double outer = side / 2 - 1;
    const double inner = outer * 0.5;
    const double thickness = std::max(2.0, side / 12);
    for (int i = 0; i < kSpokes; ++i) {
        // The newest spoke darkest, the others fading behind it.
        const int age = (phase_ - i + kSpokes) % kSpokes;
        QColor c(90, 90, 90);
        // Age 0 gives opacity 1.0 and age 11 gives 0.2. With phase_ at 3, spoke 3 has age 0, spoke
        // 2 age 1 and spoke 4 age 11.
        c.setAlphaF(float(1.0 - 0.8 * age / double(kSpokes - 1)));
        QPen pen(c, thickness, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.save();
        p.rotate(i * 360.0 / kSpokes);
        // The round cap adds half the thickness beyond the end point, so the line stops that much
        // short of outer.
        p.drawLine(QPointF(0, -inner), QPointF(0, -outer + thickness / 2));
        p.restore();
    }
}
