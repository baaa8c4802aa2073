/*
 * Sends synthetic mouse, key and focus events to small controls and checks what reaches their
 * owners, or asks a control directly for the look and geometry it would draw. Recording owners and
 * targets note callbacks as strings or counters, so a test can compare receiver, number and order.
 * Gear buttons share pointer flags, so their tests call resetSharedFlags() first, or the result
 * would depend on what ran before. Where delays matter, a FakeClock is installed before the
 * control is made and advanced by hand. The .moc include at the end is needed because a Q_OBJECT
 * class is declared in a source file.
 */
#include "ui/ButtonExpand.h"
#include "ui/KRCustomBtn.h"
#include "ui/ProgressIndicator.h"
#include "ui/TableRowView.h"
#include "ui/TextFieldExpand.h"
#include "ui/VerticalTextFieldCell.h"
#include "ui/WindowController.h"

#include "platform/fake/FakeClock.h"
#include "support/LogCapture.h"
#include "support/WidgetEvents.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QStringList>
#include <gtest/gtest.h>

namespace {

using namespace WidgetEvents;

// --- gear button ------------------------------------------------------------------------------

struct RecordingExpandOwner : ButtonExpandOperator {
    // Short names in order of arrival, so one list comparison checks which operation ran, how
    // often and in what order.
    QStringList calls;
    // Taken from the latest event, in the button's own coordinates; stays (0, 0) until an
    // operation is called.
    QPointF lastPos;
    void record(const QString& name, const QMouseEvent& e) {
        calls << name;
        lastPos = e.position();
    }
    void searchView_buttonExpand_mouseDownOperator(const QMouseEvent& e) override { record("searchView", e); }
    void showView_buttonExpand_mouseDownOperator(const QMouseEvent& e) override { record("showView", e); }
    void connectView_buttonExpand_mouseDownOperator(const QMouseEvent& e) override { record("connectView", e); }
    void castView_buttonExpand_mouseDownOperator(const QMouseEvent& e) override { record("castView", e); }
};

TEST(ButtonExpand, ClickCallsTheOperationChosenByIdentifier) {
    // nullptr marks an identifier that selects no operation: the click must then pass without a
    // call.
    const std::pair<const char*, const char*> table[] = {{"searchViewSetButton", "searchView"},
                                                         {"showViewSetButton", "showView"},
                                                         {"connectViewSetButton", "connectView"},
                                                         {"castViewSetButton", "castView"},
                                                         {"otherButton", nullptr}};
    for (const auto& [id, expected] : table) {
        // The flags outlive each button, so every row has to start as if no gear button had seen
        // the pointer yet.
        ButtonExpand::resetSharedFlags();
        RecordingExpandOwner owner;
        ButtonExpand button;
        button.setObjectName(id);
        button.setButtonExpandDelegate(&owner);
        press(&button, {5, 6});
        // The owner hears of it only when the button's own tracking ends.
        EXPECT_TRUE(owner.calls.isEmpty()) << id;
        // Press and release use the same point, so the position check below holds whichever of the
        // two events is handed to the owner.
        release(&button, {5, 6});
        EXPECT_EQ(owner.calls, expected ? QStringList{expected} : QStringList{}) << id;
        if (expected) {
            EXPECT_EQ(owner.lastPos, QPointF(5, 6)) << id;
        }
    }
}

// Two buttons are used because the pointer state is common to them: what one sees decides whether
// the other takes a press.
TEST(ButtonExpand, FirstPressIsTakenLaterOnesOnlyWithThePointerInside) {
    ButtonExpand::resetSharedFlags();
    RecordingExpandOwner owner;
    ButtonExpand a, b;
    a.setObjectName("showViewSetButton");
    b.setObjectName("searchViewSetButton");
    a.setButtonExpandDelegate(&owner);
    b.setButtonExpandDelegate(&owner);

    click(&a);  // never seen entering, still taken
    EXPECT_EQ(owner.calls, QStringList{"showView"});

    // Leaving a is enough to block b, although b itself saw no crossing; the list must stay at one
    // entry.
    leave(&a);
    click(&b);  // the pointer was last reported outside every gear button
    EXPECT_EQ(owner.calls, QStringList{"showView"});

    // An enter on b lifts the block, so the next click adds the second entry.
    enter(&b, {3, 3});
    click(&b);
    EXPECT_EQ(owner.calls, (QStringList{"showView", "searchView"}));
}

TEST(ButtonExpand, DelegateGoneMeansAPlainButton) {
    ButtonExpand::resetSharedFlags();
    ButtonExpand button;
    // This identifier would select showView, but with no delegate set the click has to come out as
    // the ordinary QPushButton signal.
    button.setObjectName("showViewSetButton");
    int clicked = 0;
    QObject::connect(&button, &QPushButton::clicked, [&clicked] { ++clicked; });
    click(&button);
    EXPECT_EQ(clicked, 1);
}

// --- entry field --------------------------------------------------------------------------------

struct RecordingFieldOwner : TextFieldExpandOperator {
    // Entries begin with the method's prefix. Enter operations also append the key code they were
    // given, so "show_enter:36" checks both the method and its argument.
    QStringList calls;
    void show_becomeFirstResponderOperator() override { calls << "show_become"; }
    void show_TextFieldMouseDownOperator(const QMouseEvent&) override { calls << "show_mouseDown"; }
    void show_EnterKeyIsUpOperator(quint16 k) override { calls << QString("show_enter:%1").arg(k); }
    void show_resignFirstResponderOperator() override { calls << "show_resign"; }
    void search_becomeFirstResponderOperator() override { calls << "search_become"; }
    void search_TextFieldMouseDownOperator(const QMouseEvent&) override { calls << "search_mouseDown"; }
    void search_EnterKeyIsUpOperator(quint16 k) override { calls << QString("search_enter:%1").arg(k); }
    void search_resignFirstResponderOperator() override { calls << "search_resign"; }
    void modifyDeviceName_EnterKeyIsUpOperator(quint16 k) override { calls << QString("modify_enter:%1").arg(k); }
    void enterPin_EnterKeyIsUpOperator(quint16 k) override { calls << QString("enterPin_enter:%1").arg(k); }
};

TEST(TextFieldExpand, ReleasedReturnGoesToTheOperationOfTheField) {
    // 36 is the code an owner receives for a released Qt::Key_Return, the same for each of the
    // four known fields.
    const std::pair<const char*, const char*> table[] = {{"showDeviceIpOrPinEdit", "show_enter:36"},
                                                         {"searchDeviceIpOrPinEdit", "search_enter:36"},
                                                         {"modifyDeviceNameEdit", "modify_enter:36"},
                                                         {"enterIpNameEdit", "enterPin_enter:36"},
                                                         {"someOtherEdit", nullptr}};
    for (const auto& [id, expected] : table) {
        // Has to exist before the events are sent, so that the message for an unknown field is
        // caught.
        LogCapture log;
        RecordingFieldOwner owner;
        TextFieldExpand field;
        field.setObjectName(id);
        field.setTextFieldExpandDelegate(&owner);
        keyPress(&field, Qt::Key_Return);
        EXPECT_TRUE(owner.calls.isEmpty()) << id;  // only the release counts
        keyRelease(&field, Qt::Key_Return);
        // Releasing another key must add nothing: the list still has to hold the single Return
        // entry, or none for the unknown field.
        keyRelease(&field, Qt::Key_A, "a");
        EXPECT_EQ(owner.calls, expected ? QStringList{expected} : QStringList{}) << id;
        // An unknown identifier reaches no operation, but it does leave a line in the log.
        if (!expected) {
            EXPECT_TRUE(log.contains("-- NSTextField enterKeyUp with identifer error --"));
        }
    }
}

// A released Return is the field's only when its press came to the field: not one whose press
// another window took (and closed on), nor one whose press came before the field lost the keyboard.
TEST(TextFieldExpand, ReturnIsReportedOnlyWhenItsPressCameToTheField) {
    // The two Repeat steps are what a held key produces: releases and presses flagged as
    // auto-repeat, which are not the real end or start of the key stroke.
    enum Step { Press, Release, RepeatRelease, RepeatPress, FocusOut };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        // Exact number of Return reports the whole sequence must give.
        int reports;
    };
    // A press arms the field, and one real release uses that up. For the held key, the two repeat
    // releases neither report nor disarm, so the last release gives 1. For Press, Release, Release
    // the first release reports and the second finds nothing armed, again 1. A focus loss disarms,
    // so the release after it gives 0.
    const Case cases[] = {
        {"press and release", {Press, Release}, 1},
        {"a release alone", {Release}, 0},
        {"a held key: its repeats, then its release", {Press, RepeatRelease, RepeatPress, RepeatRelease, RepeatPress, Release}, 1},
        {"the keyboard went elsewhere in between", {Press, FocusOut, Release}, 0},
        {"a second release of one press", {Press, Release, Release}, 1},
        {"a repeat's release alone", {RepeatRelease, Release}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingFieldOwner owner;
        TextFieldExpand field;
        field.setObjectName(kShowDeviceIpOrPinEdit);
        field.setTextFieldExpandDelegate(&owner);
        for (Step step : c.steps) {
            if (step == FocusOut) {
                // Sent straight to the field, which is not shown here, so the test does not depend
                // on the window system moving the focus.
                QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
                QApplication::sendEvent(&field, &out);
                continue;
            }
            // The step is split into an event type and this flag: RepeatRelease, for example,
            // becomes a KeyRelease with auto-repeat set.
            const bool repeat = step == RepeatRelease || step == RepeatPress;
            QKeyEvent key(step == Press || step == RepeatPress ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key_Return,
                          Qt::NoModifier, QString(), repeat);
            QApplication::sendEvent(&field, &key);
        }
        // Counted instead of comparing the whole list, since a focus-out can put a resign entry
        // into the same list.
        EXPECT_EQ(owner.calls.count("show_enter:36"), c.reports);
    }
}

TEST(TextFieldExpand, ClickReachesTheOwnerATenthOfASecondLater) {
    FakeClock clock;
    // Must come before the click, so that the delay is measured on the fake clock.
    clock.install();
    RecordingFieldOwner owner;
    TextFieldExpand field;
    field.setObjectName("searchDeviceIpOrPinEdit");
    field.setTextFieldExpandDelegate(&owner);
    click(&field);
    // Stops one millisecond short of the limit; the single step further down completes the 100 and
    // triggers the call.
    clock.advance(99);
    EXPECT_TRUE(owner.calls.isEmpty());
    clock.advance(1);
    EXPECT_EQ(owner.calls, QStringList{"search_mouseDown"});
    // Focusing is the owner's work: the click alone did not focus the field.
    EXPECT_FALSE(field.hasFocus());
}

TEST(TextFieldExpand, ClickAfterTheFieldIsGoneIsDropped) {
    FakeClock clock;
    clock.install();
    RecordingFieldOwner owner;
    {
        // The inner scope destroys the field while its delayed call is still pending. Clock and
        // owner live on, so a late call would show up in the list.
        TextFieldExpand field;
        field.setObjectName("showDeviceIpOrPinEdit");
        field.setTextFieldExpandDelegate(&owner);
        click(&field);
    }
    // Twice the 100 ms delay, so a call that was still scheduled would have come by now.
    clock.advance(200);
    EXPECT_TRUE(owner.calls.isEmpty());
}

TEST(TextFieldExpand, FocusChangesReachTheConnectPages) {
    QWidget window;
    auto* show = new TextFieldExpand(&window);
    auto* search = new TextFieldExpand(&window);
    show->setObjectName("showDeviceIpOrPinEdit");
    search->setObjectName("searchDeviceIpOrPinEdit");
    RecordingFieldOwner owner;
    show->setTextFieldExpandDelegate(&owner);
    search->setTextFieldExpandDelegate(&owner);
    // Both fields get the same two event objects. Delivering them directly needs no visible
    // window, and the order of the four calls stays fixed.
    QFocusEvent in(QEvent::FocusIn, Qt::OtherFocusReason), out(QEvent::FocusOut, Qt::OtherFocusReason);
    QApplication::sendEvent(show, &in);
    QApplication::sendEvent(show, &out);
    QApplication::sendEvent(search, &in);
    QApplication::sendEvent(search, &out);
    EXPECT_EQ(owner.calls, (QStringList{"show_become", "show_resign", "search_become", "search_resign"}));
}

// --- corner button -------------------------------------------------------------------------------

class ActionTarget : public QObject {
    Q_OBJECT
public:
    // Counts calls, so that a double delivery is noticed as well as a missing one.
    int withSender = 0;
    KRCustomBtn* sender = nullptr;
    // Q_INVOKABLE makes the method known to Qt's meta-object system under the name "tapped", the
    // string the fixture passes to setAction().
    Q_INVOKABLE void tapped(KRCustomBtn* b) {
        ++withSender;
        sender = b;
    }
};

// A button wired to a target, ready to be clicked. At 120 x 30, points such as (20, 12) lie inside
// and x = 200 lies outside.
struct KRFixture {
    QWidget parent;
    // Owned by parent, so it is not deleted here. The parent also matters for displayRequests(),
    // which stays at 0 for a button on its own.
    KRCustomBtn* button = new KRCustomBtn(&parent);
    ActionTarget target;
    KRFixture() {
        button->resize(120, 30);
        button->setDefaultTitle("Again");
        button->setTarget(&target);
        button->setAction("tapped");
    }
};

TEST(KRCustomBtn, DefaultsFillInTitleFontColourAndBackground) {
    KRCustomBtn button;
    // Taken before a title is set, to see the built-in fallback title.
    const KRCustomBtn::Look bare = button.currentLook();
    EXPECT_EQ(bare.title, QStringLiteral("按钮"));
    button.setDefaultTitle("Link");
    const KRCustomBtn::Look look = button.currentLook();
    EXPECT_EQ(look.title, "Link");
    EXPECT_EQ(look.font.pixelSize(), 17);
    EXPECT_EQ(look.titleColor, QColor(Qt::black));
    // Alpha 0 means that without a background colour nothing is painted behind the title.
    EXPECT_EQ(look.background.alpha(), 0);
    // No selected value has been set, so the pressed look has to fall back to the normal title,
    // colour and font.
    button.setMouseDown(true);
    const KRCustomBtn::Look pressed = button.currentLook();
    EXPECT_EQ(pressed.title, look.title);
    EXPECT_EQ(pressed.titleColor, look.titleColor);
    EXPECT_EQ(pressed.font, look.font);
}

TEST(KRCustomBtn, PressedStateUsesTheSelectedValuesThatAreSet) {
    KRCustomBtn button;
    button.setDefaultTitle("Link");
    button.setDefaultTitleColor(Qt::blue);
    button.setDefaultBackgroundColor(Qt::white);
    // Of the selected values only the title colour is set. Each value falls back by itself, so
    // title and background keep their defaults while pressed.
    button.setSelectedTitleColor(Qt::red);
    button.setMouseDown(true);
    const KRCustomBtn::Look look = button.currentLook();
    EXPECT_EQ(look.titleColor, QColor(Qt::red));
    EXPECT_EQ(look.title, "Link");
    EXPECT_EQ(look.background, QColor(Qt::white));
}

TEST(KRCustomBtn, ReleaseInsideSendsTheActionWithTheButton) {
    KRFixture f;
    press(f.button, {10, 10});
    EXPECT_TRUE(f.button->mouseDown());
    // A different point from the press but still inside the button, so small movements do not lose
    // the click.
    release(f.button, {20, 12});
    EXPECT_FALSE(f.button->mouseDown());
    EXPECT_EQ(f.target.withSender, 1);
    EXPECT_EQ(f.target.sender, f.button);
}

TEST(KRCustomBtn, DragOutAndReleaseSendsNothing) {
    KRFixture f;
    press(f.button, {10, 10});
    // x = 200 is past the width of 120. The release out there must clear the pressed state without
    // calling the target.
    drag(f.button, {200, 10});
    release(f.button, {200, 10});
    EXPECT_FALSE(f.button->mouseDown());
    EXPECT_EQ(f.target.withSender, 0);
}

TEST(KRCustomBtn, TargetWithoutTheActionReceivesNothing) {
    KRFixture f;
    // The target has no method of this name: the click is dropped, yet the button must still
    // return to its unpressed state.
    f.button->setAction("noSuchMethod");
    click(f.button);
    EXPECT_EQ(f.target.withSender, 0);
    EXPECT_FALSE(f.button->mouseDown());
}

TEST(KRCustomBtn, EqualValuesAskForNoRedraw) {
    KRFixture f;
    // The fixture's own setters may already have asked for redraws, so only the difference from
    // here on is checked.
    const int before = f.button->displayRequests();
    f.button->setDefaultTitle("Again");
    // The fixture set neither alignment nor title colour, so 0 and an invalid QColor equal what
    // the button already holds.
    f.button->setTextAlignment(0);
    f.button->setDefaultTitleColor(QColor());
    EXPECT_EQ(f.button->displayRequests(), before);
    f.button->setDefaultTitle("Other");
    EXPECT_EQ(f.button->displayRequests(), before + 1);
    // Outside a view nothing is marked.
    KRCustomBtn alone;
    alone.setDefaultTitle("x");
    EXPECT_EQ(alone.displayRequests(), 0);
}

TEST(KRCustomBtn, CornersFollowTheMask) {
    KRCustomBtn button;
    button.setRadius(8);
    const QRectF r(0, 0, 100, 40);
    // A corner counts as rounded when a point half a pixel inside it is not covered by the path.
    // With radius 8 the point (0.5, 0.5) is about 10.6 away from the arc's centre (8, 8), so the
    // curve cuts it off.
    auto rounded = [&](QPointF corner) { return !button.backgroundPath(r).contains(corner); };
    const QPointF tl(0.5, 0.5), tr(99.5, 0.5), bl(0.5, 39.5), br(99.5, 39.5);

    // The mask is a set of bits: 5 is 1 + 4, one bit for each of the two left corners.
    button.setRectCorners(5);  // top-left and bottom-left
    EXPECT_TRUE(rounded(tl));
    EXPECT_TRUE(rounded(bl));
    EXPECT_FALSE(rounded(tr));
    EXPECT_FALSE(rounded(br));

    // -1 has all bits set, so it rounds the four corners at once.
    button.setRectCorners(-1);
    for (QPointF c : {tl, tr, bl, br}) EXPECT_TRUE(rounded(c));

    button.setRectCorners(0);
    for (QPointF c : {tl, tr, bl, br}) EXPECT_FALSE(rounded(c));
}

TEST(KRCustomBtn, TitleIsPlacedByAlignment) {
    KRCustomBtn button;
    button.resize(200, 40);
    button.setDefaultTitle("Link");
    button.setTextAlignment(0);
    EXPECT_EQ(button.titleRect().left(), 0);
    button.setTextAlignment(1);
    EXPECT_NEAR(button.titleRect().center().x(), 100, 0.5);
    // 7 is neither 0 nor 1, and the title then ends at the right edge.
    button.setTextAlignment(7);
    EXPECT_NEAR(button.titleRect().right(), 200, 0.5);
    EXPECT_NEAR(button.titleRect().center().y(), 20, 0.5);
}

// --- text cell and rows -----------------------------------------------------------------------------

TEST(VerticalTextFieldCell, ShortTextIsCentredTallTextStartsAtTheTop) {
    VerticalTextFieldCell cell;
    cell.setText("One line");
    const QRectF bounds(0, 0, 200, 40);
    const QRectF r = cell.titleRectForBounds(bounds);
    // Measured from the cell's own font, because the height differs between machines.
    const double lineHeight = QFontMetricsF(cell.font()).height();
    EXPECT_NEAR(r.height(), lineHeight, 1.0);
    EXPECT_NEAR(r.center().y(), 20, 0.5);
    // Centring is vertical only: the rectangle keeps the left edge and full width of the bounds.
    EXPECT_EQ(r.left(), 0);
    EXPECT_EQ(r.width(), 200);

    // 300 characters wrap to far more than 40 pixels in a width of 200. Centring would give a
    // negative top, so the rectangle is held to the bounds instead.
    cell.setText(QString("word ").repeated(60));
    const QRectF tall = cell.titleRectForBounds(bounds);
    EXPECT_EQ(tall.top(), 0);
    EXPECT_EQ(tall.height(), 40);

    // With no text there is nothing to centre, and the bounds come back unchanged.
    cell.setText(QString());
    EXPECT_EQ(cell.titleRectForBounds(bounds), bounds);
}

TEST(TableRowView, FirstRowHasLinesAtTopAndBottomLaterRowsAtTheBottom) {
    const QSizeF size(300, 50);
    TableRowView first(0), second(1);
    // Also row 0, but this type draws no top line for it.
    SelectTableRowView select(0);
    // Lines are 1.5 thick, so the bottom one starts at 50 - 1.5 = 48.5.
    const QRectF bottom(0, 48.5, 300, 1.5), top(0, 0, 300, 1.5);
    // Vectors compare in order, so the bottom line has to come before the top one.
    EXPECT_EQ(first.separatorRects(size), (std::vector<QRectF>{bottom, top}));
    EXPECT_EQ(second.separatorRects(size), (std::vector<QRectF>{bottom}));
    EXPECT_EQ(select.separatorRects(size), (std::vector<QRectF>{bottom}));
}

// --- spinner -------------------------------------------------------------------------------------

TEST(ProgressIndicator, TurnsOnTheClockOnlyWhileAnimating) {
    FakeClock clock;
    clock.install();
    {
        ProgressIndicator spinner;
        EXPECT_FALSE(spinner.isAnimating());
        spinner.startAnimation();
        EXPECT_TRUE(spinner.isAnimating());
        // One step takes 80 ms, so 240 ms bring the phase to 3.
        clock.advance(80 * 3);
        EXPECT_EQ(spinner.phase(), 3);
        spinner.stopAnimation();
        EXPECT_FALSE(spinner.isAnimating());
        // Long enough for 12 more steps, had the spinner kept running.
        clock.advance(1000);
        EXPECT_EQ(spinner.phase(), 3);
    }
    // Checked after the spinner is destroyed: it must leave nothing scheduled on the clock.
    EXPECT_EQ(clock.pendingCount(), 0);
}

// --- centring ------------------------------------------------------------------------------------

TEST(WindowController, ShowRelativeToWindowCentresOverTheParent) {
    QWidget parent;
    parent.setGeometry(100, 50, 1000, 600);
    WindowController dialog("Dialog");
    dialog.setFixedSize(400, 200);
    // Without a parent there is nothing to centre over, and the dialog stays hidden.
    dialog.showRelativeToWindow(nullptr);
    EXPECT_FALSE(dialog.isVisible());
    dialog.showRelativeToWindow(&parent);
    EXPECT_TRUE(dialog.isVisible());
    // Half of the spare room is added to the parent's origin: 100 + (1000 - 400) / 2 = 400 and 50
    // + (600 - 200) / 2 = 250.
    EXPECT_EQ(dialog.frameGeometry().topLeft(), QPoint(400, 250));
    EXPECT_EQ(dialog.level(), 0);
    dialog.close();
}

}  // namespace

#include "ControlsTest.moc"
