/*
 * Drives the touch gestures of RemoteController: two-finger scrolling with its glide, writing-mode
 * taps and strokes, long press and three-finger drag. A gesture opens with record 100, whose last
 * word is the number of fingers, goes on with 101 for moves or 110 for scrolling, and ends with
 * 102 or 103. Timers run on the fake clock, so clock.advance() decides whether a pause makes a
 * long press, ends a stroke or moves a glide on. The fake pointer stays at 100,200, which shows
 * whether an event used the pointer or a mapped point.
 */
#include "RemoteTestSupport.h"
#include "core/CastSource.h"

#include <limits>

namespace {

// The two ends of the signed 32-bit range lie 2^32 - 1 apart, so their difference does not fit in
// 32 bits, nor does the negated smallest value.
constexpr qint32 kMax = std::numeric_limits<qint32>::max();
constexpr qint32 kNoValue = std::numeric_limits<qint32>::min();

class RemoteGesture : public RemoteFixture {
protected:
    void writingMode(bool on) { settings::setTouchBackMode(on ? 1 : 0); }
    int scrollCount() const { return int(injector.scrolls().size()); }
};

}  // namespace

TEST_F(RemoteGesture, TwoFingerScrollGlidesOnAfterTheFingersLift) {
    make();
    // Both axes are posted with the sign changed, so 10 and -20 become s20,-10. Starting from
    // rest, the speeds are 0.7 of that: 14 and -7.
    feed({rec(100, 5500, 5500, 2), rec(110, 10, -20)});
    EXPECT_EQ(describe(injector.scrolls().at(0)), QString("s20,-10"));
    EXPECT_DOUBLE_EQ(controller->inertiaVelocityW(), -7.0);
    EXPECT_DOUBLE_EQ(controller->inertiaVelocityZ(), 14.0);
    injector.clear();
    feed({rec(102)});
    ASSERT_TRUE(controller->inertiaActive());
    // A glide step comes every 16 ms and multiplies the speeds by 0.95, so 14 gives 13.3 and -7
    // gives -6.65. After 64 steps 14 is down to about 0.525, which still rounds to 1; step 65
    // gives about 0.499, which rounds to 0 and ends the glide.
    clock.advance(16);
    EXPECT_EQ(describeAll(injector), QStringList({"s13,-7"}));  // 13.3 and -6.65
    clock.advance(16 * 63);
    EXPECT_EQ(scrollCount(), 64);
    EXPECT_TRUE(controller->inertiaActive());
    clock.advance(16);  // the 65th tick rounds both speeds to zero
    EXPECT_EQ(scrollCount(), 64);
    EXPECT_FALSE(controller->inertiaActive());
    clock.advance(1000);
    EXPECT_EQ(scrollCount(), 64);
    // Every glide step goes the scroll's way and slows down.
    const auto scrolls = injector.scrolls();
    for (size_t i = 1; i < scrolls.size(); ++i) {
        EXPECT_GE(scrolls[i].wheel1, 0);
        EXPECT_LE(scrolls[i].wheel1, scrolls[i - 1].wheel1);
    }
}

TEST_F(RemoteGesture, SlowScrollHasNoInertiaAndATouchStopsAGlide) {
    make();
    feed({rec(110, 1, 1), rec(102)});
    EXPECT_FALSE(controller->inertiaActive());

    feed({rec(100, 1, 1, 2), rec(110, 0, 100), rec(103)});
    ASSERT_TRUE(controller->inertiaActive());
    clock.advance(48);
    injector.clear();
    feed({rec(100, 5500, 5500, 1)});
    EXPECT_FALSE(controller->inertiaActive());
    EXPECT_EQ(controller->inertiaVelocityZ(), 0.0);
    clock.advance(500);
    EXPECT_EQ(scrollCount(), 0);
}

TEST_F(RemoteGesture, ScrollIsIgnoredInWritingModeAndDuringASlideShow) {
    make();
    writingMode(true);
    feed({rec(110, 0, 50), rec(10, 5)});
    writingMode(false);
    QuorviGlobal::setIsPPTSlideShow(true);
    feed({rec(110, 0, 50), rec(10, 5)});
    EXPECT_EQ(scrollCount(), 0);
    EXPECT_FALSE(controller->isScrolling());
}

TEST_F(RemoteGesture, HugeScrollSpeedsStayInRange) {
    make();
    feed({rec(110, kNoValue, kNoValue), rec(110, kNoValue, kNoValue), rec(102)});
    // One glide step follows two saturated scrolls. Its positive value shows that the stored speed
    // did not wrap round to the other direction.
    clock.advance(16);
    const auto scrolls = injector.scrolls();
    ASSERT_EQ(scrolls.size(), 3u);
    EXPECT_EQ(scrolls[0].wheel1, kMax);
    EXPECT_GT(scrolls[2].wheel1, 0);
}

TEST_F(RemoteGesture, TouchMovesThePointerOutsideWritingMode) {
    make();
    feed({rec(100, 5500, 5500, 1), rec(101, 1100, 1100), rec(102)});
    EXPECT_EQ(describeAll(injector), QStringList({"m5 960,540 b0 c0", "m5 192,108 b0 c0"}));
}

TEST_F(RemoteGesture, WritingModeTapIsOneClickAtTheBeginPoint) {
    writingMode(true);
    make();
    // Nothing is posted yet because the touch may still become a tap or a stroke. An end without a
    // move makes it a tap: down and up at the begin point, not at the pointer.
    feed({rec(100, 5500, 5500, 1)});
    EXPECT_TRUE(controller->v2TouchPending());
    EXPECT_TRUE(injector.events.empty());
    feed({rec(102)});
    EXPECT_EQ(describeAll(injector), QStringList({"m1 960,540 b0 c1", "m2 960,540 b0 c1"}));
    clock.advance(1000);
    EXPECT_EQ(injector.events.size(), 2u);
}

TEST_F(RemoteGesture, WritingModeStrokeEndsAfterFourHundredMillisecondsWithoutInput) {
    writingMode(true);
    make();
    feed({rec(100, 5500, 5500, 1), rec(101, 1100, 1100)});
    EXPECT_EQ(describeAll(injector), QStringList({"m1 960,540 b0 c1", "m6 192,108 b0 c0"}));
    clock.advance(300);
    feed({rec(101, 2200, 2200)});  // input restarts the wait
    // 399 ms after the last move the stroke still lives, and 1 ms later it ends. The four mouse
    // events are then the press, two drags and one release; the late end record adds none.
    clock.advance(399);
    EXPECT_TRUE(controller->writingModeDragging());
    clock.advance(1);
    EXPECT_FALSE(controller->writingModeDragging());
    EXPECT_FALSE(controller->mouse1Clicked());
    EXPECT_EQ(describeAll(injector).last(), QString("m2 100,200 b0 c1"));  // at the current position
    clock.advance(2000);
    feed({rec(102)});
    EXPECT_EQ(injector.mouse().size(), 4u);  // one up only
}

TEST_F(RemoteGesture, WritingModeAbsoluteMovesDrawStrokesAndAJumpStartsANewOne) {
    writingMode(true);
    make();
    // The second point is 100 away on both axes, a squared distance of 20000, and continues the
    // stroke. The later jump to 1300,1000 is 200 and 100 away: 40000 + 10000 is too far, so the
    // old stroke is released and a new one pressed.
    feed({rec(8, 1000), rec(9, 1000), rec(8, 1100), rec(9, 1100)});
    EXPECT_EQ(describeAll(injector),
              QStringList({"m5 174.545,98.1818 b0 c0", "m1 174.545,98.1818 b0 c1", "m6 192,108 b0 c0"}));
    injector.clear();
    feed({rec(8, 1300), rec(9, 1000)});  // squared distance 50000
    EXPECT_EQ(describeAll(injector),
              QStringList({"m2 100,200 b0 c1", "m5 226.909,98.1818 b0 c0", "m1 226.909,98.1818 b0 c1"}));
    EXPECT_TRUE(controller->writingModeDragging());
}

TEST_F(RemoteGesture, StrokeJumpsAcrossTheWholeValueRangeAreDetected) {
    writingMode(true);
    make();
    feed({rec(8, kNoValue), rec(9, kNoValue)});
    injector.clear();
    // The square of one such leg is already beyond the signed 64-bit range. Type 2, the release,
    // coming first shows that the distance still counts as a jump.
    feed({rec(8, kMax), rec(9, kMax)});  // each leg 2^32 - 1
    EXPECT_EQ(int(injector.mouse().front().mouseType), 2);
    injector.clear();
    feed({rec(8, kMax), rec(9, kMax - 141), rec(8, kMax - 141), rec(9, kMax - 141)});  // 141² + 141² < 40000
    EXPECT_EQ(injector.mouse().size(), 2u);
    for (const auto& e : injector.mouse()) EXPECT_EQ(int(e.mouseType), 6);
}

TEST_F(RemoteGesture, ExplicitButtonDropsTheStrokeWithoutAnEvent) {
    writingMode(true);
    make();
    feed({rec(8, 1000), rec(9, 1000)});
    injector.clear();
    // The record posts its own release, with click state 0. If the stroke added another, the
    // button would go up twice, and a timer left running could release it once more.
    feed({rec(4, 0)});
    EXPECT_FALSE(controller->writingModeDragging());
    EXPECT_FALSE(controller->writingModeTimerActive());
    EXPECT_EQ(describeAll(injector), QStringList({"m2 100,200 b0 c0"}));  // only the record's own up
    clock.advance(1000);
    EXPECT_EQ(injector.events.size(), 1u);
}

TEST_F(RemoteGesture, SecondTouchBeginTellsALongPressFromAQuickReTouch) {
    make();
    feed({rec(100, 5500, 5500, 1)});
    clock.advance(200);
    injector.clear();
    feed({rec(100, 1100, 1100, 1)});  // quick: a new touch
    EXPECT_EQ(describeAll(injector), QStringList({"m5 192,108 b0 c0"}));
    EXPECT_FALSE(controller->v2ThreeFingerDragging());

    clock.advance(500);
    injector.clear();
    feed({rec(100, 5500, 5500, 2)});  // long press: a drag with the left button
    EXPECT_EQ(describeAll(injector), QStringList({"m5 960,540 b0 c0", "m1 960,540 b0 c1"}));
    EXPECT_TRUE(controller->v2ThreeFingerDragging());
    EXPECT_TRUE(controller->mouse1Clicked());
    feed({rec(101, 1100, 1100)});
    clock.advance(1000);  // the writing-mode timer does not end this drag
    feed({rec(102)});
    EXPECT_EQ(describeAll(injector).mid(2), QStringList({"m6 192,108 b0 c0", "m2 100,200 b0 c1"}));
    EXPECT_FALSE(controller->mouse1Clicked());
}

TEST_F(RemoteGesture, LongPressIsMeasuredFromTheFirstTouch) {
    make();
    feed({rec(100, 5500, 5500, 1)});
    clock.advance(399);
    injector.clear();
    // This begin restarts the measurement, so at 400 ms just 1 ms has passed and no drag starts.
    feed({rec(100, 5500, 5500, 1)});
    clock.advance(1);
    feed({rec(100, 5500, 5500, 1)});  // 1 ms after the restarted touch
    EXPECT_FALSE(controller->v2ThreeFingerDragging());
    clock.advance(400);
    feed({rec(100, 5500, 5500, 3)});  // three fingers never become a long press
    EXPECT_TRUE(controller->v2ThreeFingerDragging());
    EXPECT_EQ(injector.mouse().back().mouseType, MouseEventType::LeftDown);
}

TEST_F(RemoteGesture, ThreeFingerDragPressesAtOnceAndReleasesAtTheEnd) {
    writingMode(true);
    make();
    feed({rec(100, 5500, 5500, 3), rec(101, 1100, 1100), rec(101, 2200, 2200), rec(103)});
    EXPECT_EQ(describeAll(injector), QStringList({"m5 960,540 b0 c0", "m1 960,540 b0 c1", "m6 192,108 b0 c0",
                                                  "m6 384,216 b0 c0", "m2 100,200 b0 c1"}));
    EXPECT_FALSE(controller->v2TouchActive());
}

TEST_F(RemoteGesture, ActiveApplicationTurnsWritingModeOff) {
    writingMode(true);
    appActive = true;
    make();
    // The stored mode stays 1 throughout; it counts as 0 while the application is active and
    // applies again as soon as it is not.
    EXPECT_EQ(controller->effectiveTouchBackMode(), 0);
    feed({rec(100, 5500, 5500, 1)});
    EXPECT_FALSE(controller->v2TouchPending());
    EXPECT_EQ(describeAll(injector), QStringList({"m5 960,540 b0 c0"}));
    appActive = false;
    EXPECT_EQ(controller->effectiveTouchBackMode(), 1);
}

TEST_F(RemoteGesture, StopReleasesAHeldDragAndEndsEveryGesture) {
    writingMode(true);
    make();
    feed({rec(100, 5500, 5500, 1), rec(101, 1100, 1100)});
    injector.clear();
    controller->stopController();
    EXPECT_EQ(describeAll(injector), QStringList({"m2 100,200 b0 c1"}));
    EXPECT_FALSE(controller->writingModeDragging());
    EXPECT_FALSE(controller->writingModeTimerActive());
    EXPECT_FALSE(controller->v2TouchActive());
    clock.advance(1000);
    EXPECT_EQ(injector.events.size(), 1u);
}

TEST_F(RemoteGesture, TouchesOnTheVirtualDisplayUseItsTruePoint) {
    QuorviGlobal::setCastSourceType(kCastSourceExtendedDisplay);
    QuorviGlobal::setVirtualDisplayID(9);
    injector.displays.insert(9, QRectF(-1280, -720, 1280, 720));
    make();
    // 11000 maps to the far corner: -1280 + 1280 = 0 and -720 + 720 = 0. The 0,0 of record 101
    // stands for the last mapped point; taken as a position it would give -1280,-720. The release
    // uses the true point too, not the pointer.
    feed({rec(100, 11000, 11000, 3), rec(101, 0, 0), rec(102)});
    EXPECT_EQ(describeAll(injector), QStringList({"m5 0,0 b0 c0", "m1 0,0 b0 c1", "m6 0,0 b0 c0", "m2 0,0 b0 c1"}));
    EXPECT_EQ(controller->truePoint(), QPointF(0, 0));
}
