// Touch gestures, writing-mode strokes and scroll inertia of RemoteController.

#include "cast/RemoteController.h"

#include "core/QuorviGlobal.h"
#include "core/settings.h"
#include "platform/Clock.h"
#include "platform/InputInjector.h"
#include "platform/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// A stroke is ended when no move arrives for this long, since plain absolute moves carry no sign
// that the pen was lifted.
constexpr qint64 kWritingModeTimeoutMs = 400;
constexpr qint64 kLongPressMs = 400;
constexpr qint64 kInertiaIntervalMs = 16;
constexpr double kInertiaMinimumSpeed = 2.0;
// A speed of 10 on one axis becomes 9.5, then about 9.0, and first rounds to 0 on the 59th tick,
// roughly 0.94 s after the start.
constexpr double kInertiaDecay = 0.95;
constexpr qint64 kStrokeJumpSquared = 40000;
constexpr qint64 kStrokeJumpDistance = 200;  // its square root

// Nearest integer, halves away from zero, held inside the 32-bit range.
qint32 roundToInt32(double v) {
    // Both limits are exact in a double, so clamping before the rounding keeps the cast in range:
    // 3e9 gives 2147483647.
    const double lo = std::numeric_limits<qint32>::min();
    const double hi = std::numeric_limits<qint32>::max();
    return qint32(std::llround(std::clamp(v, lo, hi)));
}

// Whether (x, y) lies more than 200 receiver units from (lastX, lastY). Receiver values span
// the whole 32-bit range, so the squares are only formed once both legs are small.
bool isStrokeJump(qint32 x, qint32 y, qint32 lastX, qint32 lastY) {
    // Widened before subtracting, as the difference of two 32-bit values can need 33 bits.
    const qint64 dx = std::llabs(qint64(x) - qint64(lastX));
    const qint64 dy = std::llabs(qint64(y) - qint64(lastY));
    if (dx > kStrokeJumpDistance || dy > kStrokeJumpDistance) return true;
    // Catches diagonals whose legs both pass: 150 and 150 give 45000, a jump, while 200 and 0 give
    // exactly 40000, which is not.
    return dx * dx + dy * dy > kStrokeJumpSquared;
}

}  // namespace

// While this application is active the mode counts as 0, so writing strokes are off. It is
// evaluated at each call, so the answer can change between two records of one gesture.
qint64 RemoteController::effectiveTouchBackMode() const {
    if (isApplicationActive_ && isApplicationActive_()) return 0;
    return settings::getTouchBackMode();
}

bool RemoteController::writingModeTimerActive() const { return writingModeTimer_ && writingModeTimer_->isActive(); }

bool RemoteController::inertiaActive() const { return inertiaTimer_ && inertiaTimer_->isActive(); }

void RemoteController::stopWritingModeTimer() {
    if (writingModeTimer_) writingModeTimer_->stop();
}

// Restarts the countdown on each call. The timer object is created once and reused, and the
// callback relies on the destructor stopping it.
void RemoteController::resetWritingModeTimer() {
    if (!writingModeTimer_) writingModeTimer_ = Clock::current().createTimer();
    writingModeTimer_->start(kWritingModeTimeoutMs, false, [this] { writingModeTimerFired(); });
}

void RemoteController::writingModeTimerFired() {
    // A long-press or three-finger drag may rest without moving; it ends with the touch, not with
    // this timer.
    if (v2ThreeFingerDragging_) return;
    QVLogInputRecord("RemoteController [WritingMode] Timer fired (400ms elapsed) — ending drag");
    endWritingModeDrag();
}

void RemoteController::endWritingModeDrag() {
    // Returning when no stroke is active lets the timer, touchEnd and a jump all call this without
    // posting a second release.
    if (!writingModeDragging_) return;
    writingModeDragging_ = false;
    const QPointF p = currentPosition();
    mouse1Clicked_ = false;
    postMouse(MouseEventType::LeftUp, p, 0, 1);
    QVLogInputRecord("RemoteController [WritingMode] END drag — mouseUp at ({:.1f}, {:.1f}), lastPercent=({}, {})", p.x(),
               p.y(), writingModeLastX_, writingModeLastY_);
}

// Posts no release and leaves mouse1Clicked_ as it is; the explicit button record that dispatch
// handles next posts its own event.
void RemoteController::dropWritingDragForExplicitButton(bool down) {
    if (!writingModeDragging_) return;
    if (down)
        QVConsole("[WritingMode] Explicit MOUSE_DOWN received — clearing writing drag state");
    else
        QVConsole("[WritingMode] Explicit MOUSE_UP received — clearing writing drag state");
    stopWritingModeTimer();
    writingModeDragging_ = false;
}

void RemoteController::absoluteMove(const RemoteInputRecord& x, const RemoteInputRecord& y) {
    if (effectiveTouchBackMode() != 1) {
        mouseMovePercentX(x, y);
        return;
    }
    const qint32 px = x.value;
    const qint32 py = y.value;
    // A jump means the pen was lifted and set down elsewhere. From (1000, 1000) to (1300, 1000)
    // the old stroke is released here, and the code below starts a new one instead of drawing a
    // line between them.
    if (writingModeDragging_ && isStrokeJump(px, py, writingModeLastX_, writingModeLastY_)) endWritingModeDrag();
    if (writingModeDragging_ || mouse1Clicked_) {
        mouseMovePercentX(x, y);
    } else {
        // The button is not down yet, so this moves the pointer without drawing before the press
        // starts the stroke.
        mouseMovePercentX(x, y);
        // mouseMovePercentX has just stored the mapped point in truePoint_, so the extended
        // display needs no second mapping.
        const QPointF p = isCastSourceExtendDisplay_ ? truePoint_ : getMousePointWithPercentX(px, py);
        mouse1Clicked_ = true;
        writingModeDragging_ = true;
        postMouse(MouseEventType::LeftDown, p, 0, 1);
    }
    writingModeLastX_ = px;
    writingModeLastY_ = py;
    resetWritingModeTimer();
}

void RemoteController::twoFingerScroll(const RemoteInputRecord& record) {
    if (effectiveTouchBackMode() == 1 || QuorviGlobal::getIsPPTSlideShow()) return;
    const qint32 dW = saturatingNegate(record.value);
    const qint32 dZ = saturatingNegate(record.tv_sec);
    isScrolling_ = true;
    // A smoothed speed that favours the newest step: from 0, two steps of 10 give 7 and then 9.1.
    // touchEnd uses it to decide on inertia.
    inertiaVelocityW_ = 0.3 * inertiaVelocityW_ + 0.7 * dW;
    inertiaVelocityZ_ = 0.3 * inertiaVelocityZ_ + 0.7 * dZ;
    postScroll(dZ, dW);
}

void RemoteController::beginTouchDrag(QPointF p, const char* what) {
    stopWritingModeTimer();
    v2TouchPending_ = false;
    // The old stroke has to be released before the flags below are set, because ending it clears
    // mouse1Clicked_.
    if (writingModeDragging_) endWritingModeDrag();
    v2MoveCursorTo(p);
    v2ThreeFingerDragging_ = true;
    mouse1Clicked_ = true;
    postMouse(MouseEventType::LeftDown, p, 0, 1);
    QVLogInputRecord("RemoteController [V2] {} drag BEGIN at ({:.1f},{:.1f})", what, p.x(), p.y());
}

void RemoteController::touchBegin(const RemoteInputRecord& record) {
    const qint32 x = record.value;
    const qint32 y = record.tv_sec;
    const qint32 fingers = record.tv_nsec;
    QVLogInputRecord("RemoteController [V2] TOUCH_BEGIN ({},{}) fingers={}", x, y, fingers);
    // A new touch halts a running glide and resets the speeds, so the last gesture does not feed
    // into this one.
    stopInertia();
    const QPointF p = mappedPoint(x, y);
    const qint64 now = Clock::current().monotonicMs();

    // A begin while the previous touch is still active, with no end in between. After 399 ms it
    // restarts the touch and continues below; from 400 ms on it becomes a long-press drag.
    if (v2TouchActive_ && fingers <= 2) {
        const qint64 dt = now - v2TouchBeginTimeMs_;
        if (dt < kLongPressMs) {
            QVLogInputRecord("RemoteController [V2] Quick re-touch ({:.0f}ms < 400ms), resetting touch state", double(dt));
            v2TouchActive_ = false;
            v2TouchPending_ = false;
            if (writingModeDragging_) endWritingModeDrag();
        } else {
            beginTouchDrag(p, "Long-press");
            return;
        }
    }

    v2TouchActive_ = true;
    v2TouchBeginTimeMs_ = now;

    if (fingers >= 3) {
        beginTouchDrag(p, "Three-finger");
    } else if (effectiveTouchBackMode() == 1) {
        // Nothing is pressed yet: a move turns this touch into a stroke, an end without a move
        // into a click.
        v2TouchPending_ = true;
        v2TouchBeginPoint_ = p;
        writingModeLastX_ = x;
        writingModeLastY_ = y;
        resetWritingModeTimer();
    } else {
        v2MoveCursorTo(p);
    }
}

void RemoteController::touchMove(const RemoteInputRecord& record) {
    const QPointF p = mappedPoint(record.value, record.tv_sec);
    // This flag covers long-press drags as well as three-finger ones, and takes priority over the
    // writing mode.
    if (v2ThreeFingerDragging_) {
        postMouse(MouseEventType::LeftDragged, p, 0, 0);
        return;
    }
    if (effectiveTouchBackMode() != 1) {
        v2MoveCursorTo(p);
        return;
    }
    if (v2TouchPending_ && !writingModeDragging_) {
        v2TouchPending_ = false;
        mouse1Clicked_ = true;
        writingModeDragging_ = true;
        // Pressed at the point of first contact, not at the current one, so the stroke includes
        // the way the finger has already gone.
        postMouse(MouseEventType::LeftDown, v2TouchBeginPoint_, 0, 1);
    }
    if (writingModeDragging_) postMouse(MouseEventType::LeftDragged, p, 0, 0);
    resetWritingModeTimer();
}

void RemoteController::touchEnd() {
    // Stopped first, so the timer cannot fire for a touch that is already over. At most one of the
    // three endings below applies.
    stopWritingModeTimer();
    if (v2ThreeFingerDragging_) {
        v2ThreeFingerDragging_ = false;
        mouse1Clicked_ = false;
        const QPointF p = currentPosition();
        postMouse(MouseEventType::LeftUp, p, 0, 1);
        QVLogInputRecord("RemoteController [V2] Three-finger drag END at ({:.1f},{:.1f})", p.x(), p.y());
    } else if (writingModeDragging_) {
        QVLogInputRecord("RemoteController [V2] TOUCH_END (stroke)");
        endWritingModeDrag();
    } else if (v2TouchPending_) {
        v2TouchPending_ = false;
        QVLogInputRecord("RemoteController [V2] TOUCH_END (tap) — clean click at ({:.1f},{:.1f})", v2TouchBeginPoint_.x(),
                   v2TouchBeginPoint_.y());
        postMouse(MouseEventType::LeftDown, v2TouchBeginPoint_, 0, 1);
        postMouse(MouseEventType::LeftUp, v2TouchBeginPoint_, 0, 1);
    }
    v2TouchPending_ = false;
    v2TouchActive_ = false;
    // Only a two-finger scroll sets isScrolling_, so taps and drags start no glide.
    if (isScrolling_ && effectiveTouchBackMode() != 1) {
        isScrolling_ = false;
        startInertiaIfNeeded();
    }
}

void RemoteController::startInertiaIfNeeded() {
    // Too slow on both axes means no glide; one axis at 2.0 or more is enough to start it.
    if (std::abs(inertiaVelocityW_) < kInertiaMinimumSpeed && std::abs(inertiaVelocityZ_) < kInertiaMinimumSpeed) return;
    if (!inertiaTimer_) inertiaTimer_ = Clock::current().createTimer();
    inertiaTimer_->start(kInertiaIntervalMs, true, [this] { inertiaTimerFired(); });
}

void RemoteController::inertiaTimerFired() {
    inertiaVelocityW_ *= kInertiaDecay;
    inertiaVelocityZ_ *= kInertiaDecay;
    const qint32 z = roundToInt32(inertiaVelocityZ_);
    const qint32 w = roundToInt32(inertiaVelocityW_);
    // Ends only when both axes round to 0, so a diagonal glide goes on while one of them still
    // moves.
    if (z == 0 && w == 0) {
        stopInertia();
        return;
    }
    postScroll(z, w);
}

void RemoteController::stopInertia() {
    // The timer object is kept: this may run inside its own callback.
    if (inertiaTimer_) inertiaTimer_->stop();
    isScrolling_ = false;
    inertiaVelocityW_ = 0;
    inertiaVelocityZ_ = 0;
}
