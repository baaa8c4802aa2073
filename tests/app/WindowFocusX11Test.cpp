// Which window gets the keyboard, on an X server of the test's own under a window manager that
// gives the focus as an EWMH desktop's does, while another application holds it: a window the
// user opens takes it at once; one that appears unasked leaves it where it is, and its Return
// acts once the user clicked it; one the program makes key takes it only from the application's
// own window, also from one that closes as it comes; a level set on a shown window keeps that
// window; a window the user opened leaves it to a click made elsewhere while the manager was busy;
// the main window brought back from an icon by the program's own doing leaves it too, also when
// the program has not heard of the icon yet.
// The manager itself gives the keyboard to the window clicked, also when it focused another one
// between the press and its handling.

#include "platform/Window.h"
#include "platform/linux/XTestInputInjector.h"
#include "support/DesktopWindowManager.h"
#include "support/MinimalWindowManager.h"
#include "support/OtherApplication.h"
#include "support/PrivateXServer.h"
#include "support/TestSupport.h"
#include "ui/FlatButton.h"
#include "ui/WindowController.h"

#include <QApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QVBoxLayout>
#include <QWindow>
#include <functional>
#include <utility>
#include <gtest/gtest.h>

namespace {

using WmState = MinimalWindowManager::State;

// The Return key as the injector takes it (a virtual key code of a Mac keyboard).
constexpr quint16 kKeyReturn = 0x24;

// Where the other application's window stands.
const QRect kOtherApplicationWindow(0, 0, 120, 120);

// A dialog with one default button, as the application's are.
class Question : public WindowController {
public:
    Question() : WindowController(QStringLiteral("Question")), answer(new FlatButton(this)) {
        answer->setTitle(QStringLiteral("Answer"));
        answer->setFixedSize(120, 32);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(40, 40, 40, 40);
        layout->addWidget(answer);
        setKeyButtons(answer, nullptr);
    }
    FlatButton* answer;
};

bool exposedNow(QWidget& w) { return w.windowHandle() && w.windowHandle()->isExposed(); }

// Runs open once when the user's Return (its release, as the application's fields act on) reaches
// window, as the window's own handling would.
class OnReturn : public QObject {
public:
    OnReturn(QWidget& window, std::function<void()> open) : open_(std::move(open)) {
        window.windowHandle()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (open_ && event->type() == QEvent::KeyRelease && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return)
            std::exchange(open_, nullptr)();
        return false;
    }

private:
    std::function<void()> open_;
};

struct ShowingRow {
    const char* name;
    Showing how;
    bool overMain;  // centred over the main window rather than shown where it stands
    bool mainHoldsKeys;  // the user works in the main window, not in another application
    // Another window of the application's holds the keyboard, and closes before the window is
    // mapped (the failure window and the password window after it): the keyboard is nobody's then.
    bool holderCloses = false;
};

const ShowingRow kShowings[] = {
    {"opened by the user", Showing::AtUsersAsking, false, false},
    {"opened by the user over the main window", Showing::AtUsersAsking, true, false},
    {"unasked", Showing::Unasked, false, false},
    {"unasked over the main window", Showing::Unasked, true, false},
    {"made key while another application holds the keyboard", Showing::KeyWhileActive, true, false},
    {"made key while the application holds the keyboard", Showing::KeyWhileActive, true, true},
    {"made key while the application holds the keyboard, shown where it stands", Showing::KeyWhileActive, false, true},
    {"made key while a window of the application's that holds the keyboard closes", Showing::KeyWhileActive, true, true, true},
};

// Runs in a child on the test's own X server, with the xcb platform (see the last test).
TEST(WindowFocusX11, Child) {
    if (!qEnvironmentVariableIsSet("QUORVI_WINDOW_FOCUS_CHILD")) GTEST_SKIP() << "runs inside the last test";
    const QString display = qEnvironmentVariable("DISPLAY");
    MinimalWindowManager wm;
    ASSERT_TRUE(wm.start(display)) << wm.failure().toStdString();
    desktop::ManagerProbe probe(display);
    XTestInputInjector keys(display);
    Window main;
    main.setHasStatusItem(true);
    main.move(300, 200);
    main.resize(500, 400);
    main.showAs(Showing::AtUsersAsking);
    ASSERT_TRUE(waitUntil([&] { return exposedNow(main); }, 10000));
    OtherApplication other(display, kOtherApplicationWindow);
    // The user works in the other application: a click on it gives it the keyboard.
    const auto userTurnsToTheOther = [&] {
        clickOnScreen(display, kOtherApplicationWindow.center());
        return waitUntil([&] { return inputFocus(display) == other.window(); }, 10000);
    };

    for (const ShowingRow& row : kShowings) {
        SCOPED_TRACE(row.name);
        if (row.mainHoldsKeys) {
            clickOnScreen(display, main.geometry().topLeft() + QPoint(10, 10));
            ASSERT_TRUE(waitUntil([&] { return inputFocus(display) == quint32(main.winId()) && main.isActiveWindow(); }, 10000));
        } else {
            ASSERT_TRUE(userTurnsToTheOther());
        }
        QWidget holder;
        if (row.holderCloses) {
            holder.setWindowTitle(QStringLiteral("Holder"));
            holder.setGeometry(900, 100, 200, 100);
            presentWindow(&holder, Showing::AtUsersAsking, [&] { holder.show(); });
            ASSERT_TRUE(waitUntil([&] { return inputFocus(display) == quint32(holder.winId()) && holder.isActiveWindow(); }, 10000));
            ASSERT_TRUE(probe.caughtUp(10000));
        }
        Question q;
        int answers = 0;
        QObject::connect(q.answer, &FlatButton::clicked, [&] { ++answers; });
        q.showAs(row.how, row.overMain ? &main : nullptr);
        // The manager maps the dialog without the keyboard (its owner has none); the server
        // gives the keyboard to no window as the holder goes.
        if (row.holderCloses) holder.close();
        ASSERT_TRUE(waitUntil([&] { return exposedNow(q); }, 10000));
        const quint32 id = quint32(q.winId());
        // A level set once shown (as some callers do) keeps the window that is shown.
        q.setLevel(kFloatingWindowLevel);
        EXPECT_EQ(quint32(q.winId()), id) << "the level made the window anew";
        const bool takesKeys =
            row.how == Showing::AtUsersAsking || (row.how == Showing::KeyWhileActive && row.mainHoldsKeys);
        if (takesKeys) {
            EXPECT_TRUE(waitUntil([&] { return inputFocus(display) == id; }, 10000)) << "the window did not get the keyboard";
            ASSERT_TRUE(probe.caughtUp(10000));
            EXPECT_EQ(inputFocus(display), id) << "the window lost the keyboard as it settled";
        } else {
            ASSERT_TRUE(probe.caughtUp(10000));
            EXPECT_EQ(inputFocus(display), other.window()) << "the window took the keyboard from the other application";
            typeKey(keys, kKeyReturn);
            ASSERT_TRUE(probe.caughtUp(10000));
            QCoreApplication::processEvents();
            EXPECT_EQ(answers, 0) << "a Return meant for the other application answered";
            // The user clicks the window's margin: now it has the keyboard, and Return answers.
            clickOnScreen(display, q.geometry().topLeft() + QPoint(4, 4));
            ASSERT_TRUE(waitUntil([&] { return inputFocus(display) == id && q.isActiveWindow(); }, 10000))
                << "a click did not bring the window forward";
        }
        typeKey(keys, kKeyReturn);
        EXPECT_TRUE(waitUntil([&] { return answers == 1; }, 10000)) << "Return did not press the default button";
        q.close();
    }

    // The user's Return in the main window opens a window, which the manager maps without the
    // keyboard (a dialog whose owner it does not see focused); the application hears of the
    // mapping late. Meanwhile, while the manager is busy, the user may click the other
    // application, and the application hears of something later than that click: the click still
    // wins. Without the click the window gets the keyboard.
    struct LateRow {
        const char* name;
        bool userTurnsAway;
    };
    const LateRow lateRows[] = {{"the user clicks elsewhere meanwhile", true}, {"the user waits", false}};
    for (const LateRow& row : lateRows) {
        SCOPED_TRACE(row.name);
        const quint32 mainId = quint32(main.winId());
        clickOnScreen(display, main.geometry().topLeft() + QPoint(10, 10));
        ASSERT_TRUE(waitUntil([&] { return inputFocus(display) == mainId && main.isActiveWindow(); }, 10000));
        ASSERT_TRUE(probe.caughtUp(10000));
        Question q;
        quint32 id = 0;
        bool mappedWithoutKeys = false;
        // Inside the Return's handling: the application hears nothing more until it returns.
        const auto open = [&] {
            q.showAs(Showing::AtUsersAsking);
            id = quint32(q.winId());
            if (!waitWithoutEvents([&] { return wm.state(id) == WmState::Normal; }, 10000)) return;
            if (!probe.caughtUp(10000, false)) return;
            mappedWithoutKeys = inputFocus(display) == mainId;
            if (!row.userTurnsAway) return;
            wm.hold(true);
            clickOnScreen(display, kOtherApplicationWindow.center());
            touchWindow(display, id);
        };
        OnReturn onReturn(main, open);
        typeKey(keys, kKeyReturn);
        ASSERT_TRUE(waitUntil([&] { return exposedNow(q); }, 10000)) << "the Return opened no window";
        wm.hold(false);
        ASSERT_TRUE(mappedWithoutKeys)
            << "the window was not mapped, or the manager gave it the keyboard as it mapped it (nothing to ask then)";
        const quint32 expected = row.userTurnsAway ? other.window() : id;
        EXPECT_TRUE(waitUntil([&] { return inputFocus(display) == expected; }, 10000))
            << "the keyboard is with " << inputFocus(display) << ", not with " << expected;
        ASSERT_TRUE(probe.caughtUp(10000));
        QCoreApplication::processEvents();
        ASSERT_TRUE(probe.caughtUp(10000));
        EXPECT_EQ(inputFocus(display), expected)
            << (row.userTurnsAway ? "the window took the keyboard after the user's click elsewhere"
                                  : "the window opened by the user's Return did not get the keyboard");
        q.close();
    }

    // The manager gives a window the keyboard (one it maps, an activation it grants) after the
    // user's press elsewhere but before it handles that press: the press, handled next, still
    // gives the pressed window the keyboard, whose time is older than the manager's last focus.
    {
        const quint32 mainId = quint32(main.winId());
        clickOnScreen(display, main.geometry().topLeft() + QPoint(10, 10));
        ASSERT_TRUE(waitUntil([&] { return inputFocus(display) == mainId && main.isActiveWindow(); }, 10000));
        ASSERT_TRUE(probe.caughtUp(10000));
        wm.hold(true);
        desktop::activate(display, mainId);
        clickOnScreen(display, kOtherApplicationWindow.center());
        // The manager's focus comes at a later server time than the press.
        const quint32 pressedBy = serverTime(display);
        waitWithoutEvents([&] { return qint32(serverTime(display) - pressedBy) > 0; }, 10000);
        wm.hold(false);
        EXPECT_TRUE(waitUntil([&] { return inputFocus(display) == other.window(); }, 10000))
            << "the press did not give the other application the keyboard; the manager did:\n"
            << wm.journal().toStdString();
    }

    // The user minimises the main window, and the program brings it back before it heard of that
    // (a receiver's disconnect on a busy machine): it comes back.
    const quint32 mainId = quint32(main.winId());
    desktop::iconify(display, mainId);
    ASSERT_TRUE(waitWithoutEvents([&] { return desktop::iconified(display, mainId); }, 10000));
    ASSERT_FALSE(main.isMinimized()) << "the application heard of the icon before it brought the window back";
    main.showAs(Showing::Unasked);
    EXPECT_TRUE(waitUntil([&] { return wm.state(mainId) == WmState::Normal && exposedNow(main); }, 10000))
        << "the window stayed an icon";

    // A cast minimised the main window, and the user went on in an application that opened a
    // window since; the program brings the main window back by its own doing (a lost link): it
    // shows, and the keyboard stays with the other application.
    main.showMinimized();
    ASSERT_TRUE(waitUntil([&] { return wm.state(quint32(main.winId())) == WmState::Iconic; }, 10000));
    OtherApplication later(display, kOtherApplicationWindow);
    ASSERT_TRUE(waitUntil([&] { return inputFocus(display) == later.window(); }, 10000));
    main.showAs(Showing::Unasked);
    ASSERT_TRUE(waitUntil([&] { return wm.state(quint32(main.winId())) == WmState::Normal && exposedNow(main); }, 10000));
    ASSERT_TRUE(probe.caughtUp(10000));
    EXPECT_EQ(inputFocus(display), later.window()) << "the main window took the keyboard";
    // The user's own "Show" takes it.
    main.showAs(Showing::AtUsersAsking);
    EXPECT_TRUE(waitUntil([&] { return inputFocus(display) == quint32(main.winId()); }, 10000))
        << wm.journal().toStdString();
}

TEST(WindowFocusX11, AskedWindowsTakeTheKeyboardAndUnaskedOnesWaitForAClick) {
    expectChildPassesOnItsOwnXServer("WindowFocusX11.Child", "QUORVI_WINDOW_FOCUS_CHILD");
}

}  // namespace
