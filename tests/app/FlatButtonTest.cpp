/*
 * Checks FlatButton's layout arithmetic through a table of layoutFor() calls, then its behaviour
 * by sending events to a widget and reading back state, clicks and colours. ButtonFixture supplies
 * a button whose background tells its state, white for normal and blue for highlighted, and a fake
 * clock on which colour animations advance only when a test moves it. The flag for the pointer
 * being inside is shared by all flat buttons, so the fixture clears it before the test sends its
 * events.
 */
#include "ui/FlatButton.h"

#include "platform/fake/FakeClock.h"
#include "support/WidgetEvents.h"

#include <gtest/gtest.h>

namespace {

using WidgetEvents::drag;
using WidgetEvents::enter;
using WidgetEvents::leave;
using WidgetEvents::press;
using WidgetEvents::release;

// The worked example's sizes: a 200 x 40 button, a 16 x 16 image, a 60 x 18 title, spacing 10.
struct LayoutCase {
    // A plain int, as layoutFor() takes it, so the table can also hold values such as 42, for
    // which both origins stay at (0, 0).
    int position;
    // Moves image and title next to each other around the centre instead of out to opposite edges;
    // it has no effect on the rows for 7 and 8 without it set.
    bool hug;
    bool hasImage;
    // Compared only when hasImage is true; the {} in a row without an image is filler. The title's
    // origin works the same way.
    QPointF image;
    bool hasTitle;
    QPointF title;
};

class FlatButtonLayoutTable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FlatButtonLayoutTable, OriginsFollowTheImagePosition) {
    const LayoutCase& c = GetParam();
    // The arguments after hug are the button's size, the image's size, the title's size and the
    // spacing, matching the sizes given above.
    const FlatButton::Layout l = FlatButton::layoutFor(c.position, c.hug, 200, 40, 16, 16, 60, 18, 10);
    EXPECT_EQ(l.hasImage, c.hasImage);
    EXPECT_EQ(l.hasTitle, c.hasTitle);
    if (c.hasImage) {
        EXPECT_EQ(l.imageOrigin, c.image);
    }
    if (c.hasTitle) {
        EXPECT_EQ(l.titleOrigin, c.title);
    }
}

// Without hug, position 2 puts the image at x = 10 and the title at 200 - 60 - 10 = 130. With hug
// both start centred, image at 92 and title at 70, and move apart by half the other's width plus
// the spacing: 92 - (30 + 10) = 52 and 70 + (8 + 10) = 88. Positions 4 and 5 do the same
// vertically, where nothing is clamped: 11 - (8 + 10) = -7.
INSTANTIATE_TEST_SUITE_P(
    AllPositions, FlatButtonLayoutTable,
    ::testing::Values(
        LayoutCase{0, false, false, {}, true, {70, 11}},
        LayoutCase{1, false, true, {92, 12}, false, {}},
        LayoutCase{6, true, true, {92, 12}, true, {70, 11}},
        // Left / leading: the worked example without hug, then hugging the title.
        LayoutCase{2, false, true, {10, 12}, true, {130, 11}},
        LayoutCase{7, false, true, {10, 12}, true, {130, 11}},
        LayoutCase{2, true, true, {52, 12}, true, {88, 11}},
        LayoutCase{7, true, true, {52, 12}, true, {88, 11}},
        LayoutCase{3, false, true, {174, 12}, true, {10, 11}},
        LayoutCase{8, false, true, {174, 12}, true, {10, 11}},
        LayoutCase{3, true, true, {132, 12}, true, {52, 11}},
        LayoutCase{4, false, true, {92, 14}, true, {70, 10}},
        LayoutCase{4, true, true, {92, 31}, true, {70, -7}},
        LayoutCase{5, false, true, {92, 10}, true, {70, 12}},
        LayoutCase{5, true, true, {92, -7}, true, {70, 29}},
        LayoutCase{9, false, true, {0, 0}, true, {0, 0}},
        LayoutCase{42, true, true, {0, 0}, true, {0, 0}}));

QImage square16() {
    QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, so it must be filled before use.
    img.fill(Qt::black);
    return img;
}

// A 200 x 40 button with its image on the left (spacing 10), coloured so states can be told.
struct ButtonFixture {
    // Declared before the button and therefore destroyed after it, so the clock is still there
    // while the button is torn down.
    FakeClock clock;
    FlatButton button;
    ButtonFixture() {
        // Comes before the setters, so that whatever they start runs on the fake clock.
        clock.install();
        button.resize(200, 40);
        button.setSpacing(10);
        button.setImage(square16());
        button.setImagePosition(int(ImagePosition::ImageLeft));
        button.setTitle(QStringLiteral("Connect"));
        button.setBackgroundNormalColor(Qt::white);
        button.setBackgroundHighlightColor(Qt::blue);
        // Static state that an earlier test may have left true.
        FlatButton::setPointerInsideFlatButton(false);
    }
    // The colour shown at this moment, which during an animation lies between the old and the new
    // one.
    QColor background() const { return button.presentColor(FlatButton::ColorKey::Background); }
};

TEST(FlatButton, WorkedExampleOnTheWidget) {
    ButtonFixture f;
    // The image is one spacing from the left and centred vertically: (40 - 16) / 2 = 12.
    EXPECT_EQ(f.button.imageFrame(), QRectF(10, 12, 16, 16));
    // The title ends one spacing before the right edge and is centred vertically.
    EXPECT_NEAR(f.button.titleFrame().right(), 190, 1.0);
    EXPECT_NEAR(f.button.titleFrame().center().y(), 20, 1.0);
}

TEST(FlatButton, ChangingOnlyTheFrameMovesTheTitleNotTheImage) {
    ButtonFixture f;
    const QRectF imageBefore = f.button.imageFrame();
    // Only the width changes. The left image does not depend on it, while the title still ends 10
    // before the right edge, now at 290.
    f.button.setFrame(QRect(0, 0, 300, 40));
    EXPECT_EQ(f.button.imageFrame(), imageBefore);
    EXPECT_NEAR(f.button.titleFrame().right(), 290, 1.0);
}

TEST(FlatButton, ImageBelowStandsUnderTheTitle) {
    ButtonFixture f;
    // At a height of 40 the two would overlap, as the table's position 4 shows (image 14 to 30,
    // title 10 to 28); 80 leaves room for both.
    f.button.resize(100, 80);
    f.button.setImagePosition(int(ImagePosition::ImageBelow));
    EXPECT_GT(f.button.imageFrame().top(), f.button.titleFrame().bottom());
}

TEST(FlatButton, ClickTogglesAButtonThatIsNotMomentary) {
    ButtonFixture f;
    int clicked = 0;
    QObject::connect(&f.button, &FlatButton::clicked, [&clicked] { ++clicked; });
    const QPoint c(100, 20);
    enter(&f.button, c);
    press(&f.button, c);
    // The state already flips on the press; the release keeps it, and the next full click flips it
    // back.
    EXPECT_EQ(f.button.state(), 1);
    release(&f.button, c);
    EXPECT_EQ(f.button.state(), 1);
    EXPECT_EQ(f.background(), QColor(Qt::blue));
    EXPECT_EQ(clicked, 1);

    press(&f.button, c);
    release(&f.button, c);
    EXPECT_EQ(f.button.state(), 0);
    EXPECT_EQ(f.background(), QColor(Qt::white));
    EXPECT_EQ(clicked, 2);
}

TEST(FlatButton, MomentaryButtonHighlightsWhilePressedAndActsOnRelease) {
    ButtonFixture f;
    f.button.setMomentary(true);
    int clicked = 0;
    QObject::connect(&f.button, &FlatButton::clicked, [&clicked] { ++clicked; });
    const QPoint c(100, 20);
    enter(&f.button, c);
    press(&f.button, c);
    EXPECT_EQ(f.background(), QColor(Qt::blue));
    // The highlight comes with the press, the click only with the release, after which the state
    // is back at 0.
    EXPECT_EQ(clicked, 0);
    release(&f.button, c);
    EXPECT_EQ(f.button.state(), 0);
    EXPECT_EQ(f.background(), QColor(Qt::white));
    EXPECT_EQ(clicked, 1);
}

TEST(FlatButton, PressDraggedOutIsCancelled) {
    for (bool momentary : {false, true}) {
        ButtonFixture f;
        f.button.setMomentary(momentary);
        int clicked = 0;
    QObject::connect(&f.button, &FlatButton::clicked, [&clicked] { ++clicked; });
        enter(&f.button, {100, 20});
        press(&f.button, {100, 20});
        // x = 260 is past the width of 200. Leaving with the button held undoes the press at once,
        // so the later release finds nothing to complete.
        drag(&f.button, {260, 20});
        EXPECT_EQ(f.button.state(), 0) << momentary;
        EXPECT_FALSE(f.button.isMouseDown());
        release(&f.button, {260, 20});
        EXPECT_EQ(clicked, 0) << momentary;
        EXPECT_EQ(f.button.state(), 0) << momentary;
        EXPECT_EQ(f.background(), QColor(Qt::white));
    }
}

// The crossings the buttons saw may say the pointer is elsewhere: none came since the window
// came back, or another button's leave came last. A press that lands on the button is taken.
TEST(FlatButton, APressOnTheButtonIsTakenWhateverTheCrossingsSaid) {
    for (const bool otherButtonLeftLast : {false, true}) {
        SCOPED_TRACE(otherButtonLeftLast);
        ButtonFixture f;
        FlatButton other;
        other.resize(100, 30);
        if (otherButtonLeftLast) {
            // The last event seen is the other button's leave, which turns the shared flag off
            // although this button had been entered and not left.
            enter(&f.button, {100, 20});
            enter(&other, {5, 5});
            leave(&other);
        }
        // The test only means something if the flag denies the pointer before the press, so it
        // stops here otherwise.
        ASSERT_FALSE(FlatButton::pointerInsideFlatButton());
        int clicked = 0;
        QObject::connect(&f.button, &FlatButton::clicked, [&clicked] { ++clicked; });
        press(&f.button, {100, 20});
        EXPECT_EQ(f.background(), QColor(Qt::blue)) << "no highlight while pressed";
        // The press itself corrects the flag.
        EXPECT_TRUE(FlatButton::pointerInsideFlatButton());
        release(&f.button, {100, 20});
        EXPECT_EQ(clicked, 1);
        EXPECT_EQ(f.button.state(), 1);
    }
}

// A press reported outside the button (a grab sends it there) is no press on it.
TEST(FlatButton, APressOutsideTheButtonIsNotTaken) {
    ButtonFixture f;
    int clicked = 0;
    QObject::connect(&f.button, &FlatButton::clicked, [&clicked] { ++clicked; });
    // Sets the shared flag, so the press can be refused only because of its position.
    enter(&f.button, {100, 20});
    press(&f.button, {260, 20});
    release(&f.button, {260, 20});
    EXPECT_EQ(clicked, 0);
    EXPECT_EQ(f.button.state(), 0);
}

TEST(FlatButton, DisabledButtonTakesNoClicksAndIsDrawnHalfTransparent) {
    // Supplies the clock and, at the end, an enabled button to compare the alpha with.
    ButtonFixture f;
    FlatButton disabled;
    disabled.setEnabled(false);
    disabled.resize(100, 30);
    disabled.show();
    EXPECT_DOUBLE_EQ(disabled.alphaValue(), 0.5);
    int clicked = 0;
    QObject::connect(&disabled, &FlatButton::clicked, [&clicked] { ++clicked; });
    enter(&disabled, {50, 15});
    press(&disabled, {50, 15});
    release(&disabled, {50, 15});
    EXPECT_EQ(clicked, 0);
    EXPECT_EQ(disabled.state(), 0);

    f.button.show();
    EXPECT_DOUBLE_EQ(f.button.alphaValue(), 1.0);
}

TEST(FlatButton, ColourChangesAnimateOnTheClock) {
    ButtonFixture f;
    f.button.setOnAnimateDuration(0.2);
    f.button.setState(1);
    ASSERT_TRUE(f.button.isAnimating(FlatButton::ColorKey::Background));
    // The duration is in seconds and the clock in milliseconds, so 100 is half of 0.2 s.
    f.clock.advance(100);
    const QColor mid = f.background();
    EXPECT_GT(mid.blue(), 0);
    // From white to blue the red channel falls from 255 to 0, so a value strictly between proves a
    // mixed colour; blue is 255 at both ends.
    EXPECT_LT(mid.red(), 255);
    EXPECT_GT(mid.red(), 0);
    f.clock.advance(100);
    EXPECT_FALSE(f.button.isAnimating(FlatButton::ColorKey::Background));
    EXPECT_EQ(f.background(), QColor(Qt::blue));
}

TEST(FlatButton, SettingTheColourAlreadyShownStartsNoAnimation) {
    ButtonFixture f;
    // Both durations are set, so a missing animation cannot be put down to a duration of zero.
    f.button.setOnAnimateDuration(0.2);
    f.button.setOffAnimateDuration(0.2);
    // Lets whatever is still running finish, so that white is really the colour shown.
    f.clock.advance(1000);
    f.button.setBackgroundNormalColor(Qt::white);
    EXPECT_FALSE(f.button.isAnimating(FlatButton::ColorKey::Background));
    f.button.setBackgroundNormalColor(Qt::green);
    EXPECT_TRUE(f.button.isAnimating(FlatButton::ColorKey::Background));
}

TEST(FlatButton, ConnectButtonKeepsItsAccentBorderAfterThePointerLeaves) {
    ButtonFixture f;
    f.button.setObjectName(QStringLiteral("connectButton"));
    // This grey must not survive: for a button of this object name, both border colours are the
    // accent once the pointer has left.
    f.button.setBorderNormalColor(Qt::gray);
    enter(&f.button, {10, 10});
    WidgetEvents::leave(&f.button);
    const QColor accent(40, 127, 208, 217);
    EXPECT_EQ(f.button.borderNormalColor(), accent);
    EXPECT_EQ(f.button.borderHighlightColor(), accent);
}

TEST(FlatButton, KeyboardActivationClicksOnce) {
    ButtonFixture f;
    int clicked = 0;
    QObject::connect(&f.button, &FlatButton::clicked, [&clicked] { ++clicked; });
    // Press and release are both sent, and together they must give one click and one toggle, as
    // with the mouse.
    WidgetEvents::keyPress(&f.button, Qt::Key_Space, QStringLiteral(" "));
    WidgetEvents::keyRelease(&f.button, Qt::Key_Space, QStringLiteral(" "));
    EXPECT_EQ(clicked, 1);
    EXPECT_EQ(f.button.state(), 1);
}

}  // namespace
