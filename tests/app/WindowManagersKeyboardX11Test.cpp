// Where the keyboard goes under the window managers people run (icewm, openbox, xfwm4 as Debian
// packs them), with another application's window above the main window: a window that comes
// unasked comes in front of that application and leaves it the keyboard, whether it was up
// already, an icon, an icon the program has not heard of yet, or an icon the program minimised
// itself a moment after the user did; a window of the application's that holds the keyboard and
// closes leaves it with the main window; a window the user opened does not take the keyboard back
// once the user turned elsewhere, even when the manager learns of that late. A window shown over
// the main window (the password window) comes up above it as its showing says, and one kept above
// it, or above another window of the application's, has no taskbar button of its own at any of
// its showings; one whose kind says nothing of it takes no keys from another
// application; the main window made an icon before the program heard of it comes back, with the
// keyboard where asked.

#include "app/EnterPinWindowController.h"
#include "core/QuorviGlobal.h"
#include "platform/Window.h"
#include "platform/linux/XTestInputInjector.h"
#include "support/DesktopWindowManager.h"
#include "support/OtherApplication.h"
#include "support/PrivateXServer.h"
#include "support/TestSupport.h"
#include "ui/WindowController.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWindow>
#include <functional>
#include <memory>
#include <gtest/gtest.h>

namespace {

constexpr const char* kChildMark = "QUORVI_WINDOW_MANAGERS_KEYBOARD_CHILD";

struct OverMainRow {
    const char* name;
    Showing how;
    bool mainHoldsKeys;  // the user works in the main window, not in another application
    bool password;  // the password window, else a plain dialog
    // Shown as its kind usually comes, saying nothing of how (a kind added later); how is what
    // it must then do.
    bool usual = false;
};

const OverMainRow kOverMainRows[] = {
    {"the password window", Showing::AtUsersAsking, true, true},
    {"opened by the user", Showing::AtUsersAsking, true, false},
    {"made key while the application holds the keyboard", Showing::KeyWhileActive, true, false},
    {"unasked while the application holds the keyboard", Showing::Unasked, true, false},
    {"made key while another application holds the keyboard", Showing::KeyWhileActive, false, false},
    {"unasked while another application holds the keyboard", Showing::Unasked, false, false},
    {"a kind that does not say how it comes, while the application holds the keyboard", Showing::KeyWhileActive, true, false, true},
    {"a kind that does not say how it comes, while another application holds the keyboard", Showing::KeyWhileActive, false, false, true},
};

struct BackFromIconRow {
    const char* name;
    Showing how;
    bool applicationHolds;  // another window of the application's holds the keyboard
};

const BackFromIconRow kBackFromIconRows[] = {
    {"at the user's asking", Showing::AtUsersAsking, false},
    {"made key while the application holds the keyboard", Showing::KeyWhileActive, true},
};

// The desk each child runs on: the manager, the main window, and another application's window
// over part of it.
class WindowManagersKeyboardX11Child : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!qEnvironmentVariableIsSet(kChildMark)) GTEST_SKIP() << "runs inside WindowManagersKeyboardX11";
        wm_ = std::make_unique<DesktopWindowManager>(QString::fromLatin1(GetParam()));
        ASSERT_TRUE(wm_->start(display)) << wm_->failure().toStdString();
        probe_ = std::make_unique<desktop::ManagerProbe>(display);
        main_ = std::make_unique<Window>();
        main_->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
        main_->move(300, 200);
        main_->resize(500, 400);
        main_->showAs(Showing::AtUsersAsking);
        ASSERT_TRUE(waitUntil([&] { return main_->windowHandle() && main_->windowHandle()->isExposed(); }, 20000));
        id = quint32(main_->winId());
        // It overlaps the main window; the user clicks it where the main window is not. The
        // support's, whatever else a unity batch names so.
        other_ = std::make_unique<::OtherApplication>(display, QRect(600, 400, 400, 400));
    }

    void TearDown() override { QuorviGlobal::setOnlyWindow(nullptr); }

    bool userTurnsToTheOther() {
        clickOnScreen(display, onTheOther);
        return waitWithoutEvents([&] { return inputFocus(display) == other_->window(); }, 20000);
    }
    bool mainInFront() const {
        const QList<quint32> stack = desktop::shownClients(display);
        return stack.indexOf(id) > stack.indexOf(other_->window());
    }
    // The manager has handled all the showing asked for, and the application all it heard back.
    bool settled() {
        if (!probe_->caughtUp(20000)) return false;
        QCoreApplication::processEvents();
        return probe_->caughtUp(20000);
    }

    const QString display = qEnvironmentVariable("DISPLAY");
    // Right of the main window, and above the bottom of the 768-line screen, where a taskbar is.
    const QPoint onTheOther{900, 500};
    quint32 id = 0;
    std::unique_ptr<DesktopWindowManager> wm_;
    std::unique_ptr<desktop::ManagerProbe> probe_;
    std::unique_ptr<Window> main_;
    std::unique_ptr<::OtherApplication> other_;
};

// A window that comes unasked, whether up already or an icon, comes in front of the other
// application and leaves it the keyboard.
TEST_P(WindowManagersKeyboardX11Child, Unasked) {
    Window& main = *main_;
    ::OtherApplication& other = *other_;
    const auto expectShownWithoutTheKeys = [&](const char* what) {
        ASSERT_TRUE(waitUntil([&] { return desktop::shownClients(display).contains(id); }, 20000)) << what << ": not shown";
        ASSERT_TRUE(settled()) << "the window manager did not show a window of the test's";
        EXPECT_EQ(desktop::focusedClient(display), other.window()) << what << ": the main window took the keyboard";
        EXPECT_TRUE(mainInFront()) << what << ": the main window stayed behind the other application";
    };

    // Up already, behind the other application.
    ASSERT_TRUE(settled());
    ASSERT_TRUE(userTurnsToTheOther());
    ASSERT_TRUE(settled());
    ASSERT_FALSE(mainInFront()) << "the click did not bring the other application forward";
    main.showAs(Showing::Unasked);
    expectShownWithoutTheKeys("up already");

    // An icon the user made.
    desktop::iconify(display, id);
    ASSERT_TRUE(waitUntil([&] { return desktop::iconified(display, id) && main.isMinimized(); }, 20000));
    ASSERT_TRUE(userTurnsToTheOther());
    ASSERT_TRUE(settled());
    main.showAs(Showing::Unasked);
    expectShownWithoutTheKeys("an icon");

    // The user minimises the window, and the program brings it back before it heard of that (a
    // receiver's disconnect on a busy machine).
    desktop::iconify(display, id);
    ASSERT_TRUE(waitWithoutEvents([&] { return desktop::iconified(display, id); }, 20000));
    ASSERT_TRUE(userTurnsToTheOther());
    ASSERT_FALSE(main.isMinimized()) << "the application heard of the icon before it brought the window back";
    main.showAs(Showing::Unasked);
    expectShownWithoutTheKeys("an icon the application has not heard of");

    // The user minimises the window, and the program, not having heard of it yet, minimises it
    // too (a cast that stands by then) and brings it back at once (the receiver ends the
    // connection).
    desktop::iconify(display, id);
    ASSERT_TRUE(waitWithoutEvents([&] { return desktop::iconified(display, id); }, 20000));
    ASSERT_TRUE(userTurnsToTheOther());
    ASSERT_FALSE(main.isMinimized()) << "the application heard of the icon before its own minimising";
    main.showMinimized();
    main.showAs(Showing::Unasked);
    expectShownWithoutTheKeys("an icon minimised twice");
}

// A window the user opened that closes leaves the keyboard with the main window; one the user
// opened does not take it back once the user turned elsewhere.
TEST_P(WindowManagersKeyboardX11Child, OpenedByTheUser) {
    DesktopWindowManager& wm = *wm_;
    Window& main = *main_;
    ::OtherApplication& other = *other_;
    // A window the user opened (one that says it is connecting) closes by the program's doing:
    // the keyboard stays with the application, in the main window. The user was in the main
    // window, then picked the other application on the taskbar. The manager has shown the other
    // application first and the toolkit heard of it, so the main window's asking is not older.
    ASSERT_TRUE(settled()) << "the window manager did not show a window of the test's";
    QuorviGlobal::setOnlyWindow(&main);
    main.showAs(Showing::AtUsersAsking);
    ASSERT_TRUE(waitUntil([&] { return desktop::focusedClient(display) == id; }, 20000)) << "the main window did not get the keyboard";
    ASSERT_TRUE(settled());
    desktop::activate(display, other.window());
    ASSERT_TRUE(waitWithoutEvents([&] { return inputFocus(display) == other.window(); }, 20000)) << "the taskbar's choice did not focus the other application";
    ASSERT_TRUE(settled());
    ASSERT_FALSE(mainInFront()) << "the click did not bring the other application forward";
    WindowController connecting(QStringLiteral("Connecting"));
    connecting.resize(300, 120);
    connecting.showAs(Showing::AtUsersAsking);
    ASSERT_TRUE(waitUntil([&] { return desktop::focusedClient(display) == quint32(connecting.winId()) && connecting.isActiveWindow(); }, 20000))
        << "the window opened at the user's asking did not get the keyboard";
    connecting.close();
    ASSERT_TRUE(settled());
    EXPECT_EQ(desktop::focusedClient(display), id) << "the keyboard left the application as its window closed";
    EXPECT_TRUE(mainInFront()) << "the main window with the keyboard stayed behind the other application";
    QuorviGlobal::setOnlyWindow(nullptr);

    // A window the user opened from the main window, which the application hears is mapped only
    // after the user turned to the other application (a busy machine): the keyboard stays there.
    // The user works in the main window and opens a window from it.
    const auto userOpensFromTheMainWindow = [&](WindowController& window) {
        main.showAs(Showing::AtUsersAsking);
        ASSERT_TRUE(waitUntil([&] { return desktop::focusedClient(display) == id; }, 20000)) << "the main window did not get the keyboard";
        ASSERT_TRUE(settled());
        window.resize(300, 120);
        window.showAs(Showing::AtUsersAsking);
    };
    WindowController opened(QStringLiteral("Opened"));
    userOpensFromTheMainWindow(opened);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitWithoutEvents([&] { return desktop::shownClients(display).contains(quint32(opened.winId())); }, 20000))
        << "the window opened at the user's asking was not shown";
    ASSERT_TRUE(userTurnsToTheOther());
    ASSERT_TRUE(settled());
    EXPECT_EQ(desktop::focusedClient(display), other.window())
        << "the window opened at the user's asking took the keyboard back after the user turned to another application";

    // The manager gives a window the user opened the keyboard as it maps it; before the
    // application heard of the mapping, the user clicks the other application while the manager
    // is busy. The application then finds the keyboard its own, having heard of something later
    // than the click, and the manager learns of the click afterwards: the click still wins.
    WindowController late(QStringLiteral("Late"));
    userOpensFromTheMainWindow(late);
    ASSERT_FALSE(HasFatalFailure());
    const quint32 lateId = quint32(late.winId());
    ASSERT_TRUE(waitWithoutEvents([&] { return inputFocus(display) == lateId; }, 20000))
        << "the manager did not give the window opened at the user's asking the keyboard as it mapped it";
    wm.hold(true);
    clickOnScreen(display, onTheOther);
    touchWindow(display, lateId);
    ASSERT_TRUE(waitUntil([&] { return late.windowHandle()->isExposed(); }, 20000));
    QCoreApplication::processEvents();
    wm.hold(false);
    ASSERT_TRUE(waitWithoutEvents([&] { return inputFocus(display) == other.window(); }, 20000))
        << "the click on the other application did not give it the keyboard";
    ASSERT_TRUE(settled());
    EXPECT_EQ(desktop::focusedClient(display), other.window())
        << "the window opened at the user's asking kept the keyboard after the user's click elsewhere";
}

TEST_P(WindowManagersKeyboardX11Child, Stacking) {
    Window& main = *main_;
    // Windows shown over the main window come up above it, each taking the keyboard or leaving
    // it as its showing says.
    QuorviGlobal::setOnlyWindow(&main);
    const quint32 otherId = other_->window();
    const QPoint onTheMain = main.geometry().topLeft() + QPoint(10, 10);
    const auto userClicksTheMain = [&] {
        clickOnScreen(display, onTheMain);
        return waitWithoutEvents([&] { return inputFocus(display) == id; }, 20000);
    };
    const auto aboveTheMain = [&](quint32 window) {
        const QList<quint32> stack = desktop::shownClients(display);
        return stack.contains(window) && stack.indexOf(window) > stack.indexOf(id);
    };
    for (const OverMainRow& row : kOverMainRows) {
        SCOPED_TRACE(row.name);
        main.showAs(Showing::Unasked);
        ASSERT_TRUE(settled());
        ASSERT_TRUE(row.mainHoldsKeys ? userClicksTheMain() : userTurnsToTheOther());
        ASSERT_TRUE(settled());
        const quint32 holder = row.mainHoldsKeys ? id : otherId;
        EnterPinWindowController password;
        WindowController question(QStringLiteral("Question"));
        question.resize(300, 120);
        WindowController& shown = row.password ? static_cast<WindowController&>(password) : question;
        if (row.usual) shown.showRelativeToWindow(&main);
        else shown.showAs(row.how, &main);
        const quint32 shownId = quint32(shown.winId());
        ASSERT_TRUE(waitUntil([&] { return desktop::shownClients(display).contains(shownId); }, 20000)) << "the window was not shown";
        ASSERT_TRUE(settled());
        const bool takesKeys = row.how == Showing::AtUsersAsking || (row.how == Showing::KeyWhileActive && row.mainHoldsKeys);
        if (takesKeys) {
            EXPECT_TRUE(waitUntil([&] { return desktop::focusedClient(display) == shownId; }, 20000)) << "the window did not get the keyboard";
        } else {
            EXPECT_EQ(desktop::focusedClient(display), holder) << "the window took the keyboard";
        }
        EXPECT_TRUE(aboveTheMain(shownId)) << "the window came up behind the main window";
        // One that took the keyboard from the main window belongs to it: it has no taskbar button
        // of its own, and a click there, on the gear say, leaves it above.
        const bool belongs = takesKeys && row.mainHoldsKeys;
        EXPECT_EQ(desktop::skipsTaskbar(display, shownId), belongs)
            << (belongs ? "the window kept above the main window has a taskbar button of its own"
                        : "the window on its own has no taskbar button");
        EXPECT_FALSE(desktop::skipsTaskbar(display, id)) << "the main window has no taskbar button";
        if (belongs) {
            // The user turns to the other application while the window waits for an answer, and
            // comes back through the main window's taskbar button: the keyboard goes to the window.
            ASSERT_TRUE(userTurnsToTheOther());
            ASSERT_TRUE(settled());
            // The application heard that it lost the keyboard (it waits a moment for it to come back).
            ASSERT_TRUE(waitUntil([] { return QGuiApplication::focusWindow() == nullptr; }, 20000));
            desktop::activate(display, id);
            EXPECT_TRUE(waitUntil([&] { return desktop::focusedClient(display) == shownId; }, 20000))
                << "back through the taskbar, the keyboard went to " << desktop::focusedClient(display)
                << ", not to the window waiting above the main window";
            ASSERT_TRUE(settled());
            EXPECT_EQ(desktop::focusedClient(display), shownId) << "the window waiting above the main window lost the keyboard";
            ASSERT_TRUE(userClicksTheMain());
            ASSERT_TRUE(settled());
            EXPECT_TRUE(aboveTheMain(shownId)) << "a click on the main window put the window behind it";
        }
        shown.close();
        ASSERT_TRUE(settled());
        if (!belongs) continue;
        // Shown again the same way, it still has no button of its own: the manager forgot what
        // the window asked as it withdrew it.
        ASSERT_TRUE(userClicksTheMain());
        ASSERT_TRUE(settled());
        if (row.usual) shown.showRelativeToWindow(&main);
        else shown.showAs(row.how, &main);
        const quint32 secondId = quint32(shown.winId());
        ASSERT_TRUE(waitUntil([&] { return desktop::shownClients(display).contains(secondId); }, 20000))
            << "the window was not shown a second time";
        ASSERT_TRUE(settled());
        EXPECT_TRUE(desktop::skipsTaskbar(display, secondId))
            << "the window kept above the main window has a taskbar button of its own at its second showing";
        shown.close();
        ASSERT_TRUE(settled());
        // The same window shown again on its own (unasked, the user elsewhere) has its button.
        ASSERT_TRUE(userTurnsToTheOther());
        ASSERT_TRUE(settled());
        shown.showAs(Showing::Unasked, &main);
        // The toolkit may give it a native window anew.
        const quint32 againId = quint32(shown.winId());
        ASSERT_TRUE(waitUntil([&] { return desktop::shownClients(display).contains(againId); }, 20000)) << "the window was not shown again";
        ASSERT_TRUE(settled());
        EXPECT_FALSE(desktop::skipsTaskbar(display, againId)) << "the window shown again on its own has no taskbar button";
        shown.close();
        ASSERT_TRUE(settled());
    }

    // A window the user opens over another window of the application's (About), and a tip over
    // that one: each is kept above the window it came over, and the main window's taskbar button
    // is the application's only one.
    {
        main.showAs(Showing::Unasked);
        ASSERT_TRUE(settled());
        ASSERT_TRUE(userClicksTheMain());
        ASSERT_TRUE(settled());
        // Shown over over, it takes the keyboard; its window, 0 when it does not.
        const auto opens = [&](WindowController& window, Showing how, QWidget* over) {
            window.resize(300, 160);
            window.showAs(how, over);
            const quint32 shownId = quint32(window.winId());
            const bool keyed = waitUntil([&] { return desktop::focusedClient(display) == shownId; }, 20000) && settled();
            return keyed ? shownId : 0u;
        };
        WindowController about(QStringLiteral("About"));
        const quint32 aboutId = opens(about, Showing::AtUsersAsking, &main);
        ASSERT_NE(aboutId, 0u) << "About did not get the keyboard";
        WindowController tip(QStringLiteral("Tip"));
        const quint32 tipId = opens(tip, Showing::KeyWhileActive, &about);
        ASSERT_NE(tipId, 0u) << "the tip did not get the keyboard";
        EXPECT_FALSE(desktop::skipsTaskbar(display, id)) << "the main window has no taskbar button";
        EXPECT_TRUE(desktop::skipsTaskbar(display, aboutId)) << "About has a taskbar button of its own";
        EXPECT_TRUE(desktop::skipsTaskbar(display, tipId)) << "the tip over About has a taskbar button of its own";
        const QList<quint32> stack = desktop::shownClients(display);
        EXPECT_GT(stack.indexOf(tipId), stack.indexOf(aboutId)) << "the tip came up behind About";
        tip.close();
        about.close();
        ASSERT_TRUE(settled());
    }

    // The user minimises the main window, and before the application heard of it the program
    // brings it back at the user's asking, or as the window to answer while a window of the
    // application's holds the keyboard (a re-cast): it comes back, with the keyboard.
    for (const BackFromIconRow& row : kBackFromIconRows) {
        SCOPED_TRACE(row.name);
        main.showAs(Showing::Unasked);
        ASSERT_TRUE(settled());
        ASSERT_TRUE(userClicksTheMain());
        ASSERT_TRUE(settled());
        QWidget holder;
        holder.setWindowTitle(QStringLiteral("Holder"));
        holder.setGeometry(100, 100, 200, 100);
        if (row.applicationHolds) {
            presentWindow(&holder, Showing::AtUsersAsking, [&] { holder.show(); });
            ASSERT_TRUE(waitUntil([&] { return desktop::focusedClient(display) == quint32(holder.winId()); }, 20000))
                << "the application's other window did not get the keyboard";
            ASSERT_TRUE(settled());
        }
        desktop::iconify(display, id);
        ASSERT_TRUE(waitWithoutEvents([&] { return desktop::iconified(display, id); }, 20000));
        ASSERT_FALSE(main.isMinimized()) << "the application heard of the icon before it brought the window back";
        main.showAs(row.how);
        EXPECT_TRUE(waitUntil([&] { return desktop::shownClients(display).contains(id); }, 20000)) << "the window stayed an icon";
        ASSERT_TRUE(settled());
        EXPECT_EQ(desktop::focusedClient(display), id) << "the window came back without the keyboard";
        EXPECT_FALSE(main.isMinimized()) << "the application takes the window for an icon";
    }
}

const char* const kManagers[] = {"icewm", "openbox", "xfwm4"};

std::string managerName(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

INSTANTIATE_TEST_SUITE_P(Managers, WindowManagersKeyboardX11Child, ::testing::ValuesIn(kManagers), managerName);

class WindowManagersKeyboardX11 : public ::testing::TestWithParam<const char*> {};

TEST_P(WindowManagersKeyboardX11, UnaskedWindowsComeInFrontAndLeaveIt) {
    expectChildPassesOnItsOwnXServer(QStringLiteral("Managers/WindowManagersKeyboardX11Child.Unasked/%1").arg(GetParam()), kChildMark);
}

INSTANTIATE_TEST_SUITE_P(Managers, WindowManagersKeyboardX11, ::testing::ValuesIn(kManagers), managerName);

// Its own suite too, so that CTest runs it beside the others.
class WindowManagersUserOpenedX11 : public ::testing::TestWithParam<const char*> {};

TEST_P(WindowManagersUserOpenedX11, AClosingOneLeavesTheKeyboardWithTheMainWindowAndNoneTakesItBackFromWhereTheUserTurned) {
    expectChildPassesOnItsOwnXServer(QStringLiteral("Managers/WindowManagersKeyboardX11Child.OpenedByTheUser/%1").arg(GetParam()),
                                     kChildMark);
}

INSTANTIATE_TEST_SUITE_P(Managers, WindowManagersUserOpenedX11, ::testing::ValuesIn(kManagers), managerName);

// A suite of its own: a case of its own, with a child's time of its own.
class WindowManagersStackingX11 : public ::testing::TestWithParam<const char*> {};

TEST_P(WindowManagersStackingX11, WindowsOverTheMainWindowKeepTheKeyboardRuleAndItComesBackFromAnIconUnheardOf) {
    expectChildPassesOnItsOwnXServer(QStringLiteral("Managers/WindowManagersKeyboardX11Child.Stacking/%1").arg(GetParam()), kChildMark);
}

INSTANTIATE_TEST_SUITE_P(Managers, WindowManagersStackingX11, ::testing::ValuesIn(kManagers), managerName);

}  // namespace
