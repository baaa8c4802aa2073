// The user's road with the real application under the window managers people run (icewm with
// its default preferences, openbox and xfwm4 as Debian packs them, each with its own defaults in
// a home of the test's own) and under the tests' own manager, while another application holds
// the keyboard: the windows that come by the receiver's or a timer's doing (the PIN failure
// window, the moderator's invitation, the re-cast notice, the offered file, the main window
// brought back from an icon by the receiver's disconnect, the moderator's preview) leave its keys
// alone, so a Return typed then reaches the other application and the receiver gets no answer and
// no key the user did not give. The windows the user opens (the Device name window at the first
// launch, the password window) take what is typed at once, and so does the failure window that
// answers a password typed in the application. The About window's update check whose answer
// comes after the user turned to another application leaves its keys there too. One start of the
// application per window manager goes each road.
#include "cast/RemoteController.h"
#include "platform/linux/XTestInputInjector.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <algorithm>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>
#include <xcb/xcb.h>

#include "support/AppUnderTest.h"
#include "support/DesktopWindowManager.h"
#include "support/MinimalWindowManager.h"
#include "support/OtherApplication.h"
#include "support/ScreenLook.h"
#include "support/TestSupport.h"

namespace {

using appundertest::run;

// Keys as the injector takes them (virtual key codes of a Mac keyboard).
constexpr quint16 kReturn = 0x24, kEscape = 0x35, kDown = 0x7D;
// The failure window and the password window, told apart by their widths.
constexpr int kFailureWidth = 420;
constexpr int kPasswordWidth = 400;
const char* const kTestsOwnManager = "MinimalWindowManager";

class UserRoadWindowManagersX11 : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root; the user's road is not run";
        if (!run(QStringLiteral("ip"), {"netns", "list"})) GTEST_SKIP() << "`ip netns` is not available; the user's road is not run";
        ASSERT_TRUE(road.makeNetwork({"quorvi-wm", "qw", 232})) << road.failure().toStdString();
        ASSERT_TRUE(road.startDisplay(QStringLiteral("1280x800x24"))) << road.failure().toStdString();
        display = road.display();
        if (QString::fromLatin1(GetParam()) == QLatin1String(kTestsOwnManager)) {
            ASSERT_TRUE(minimal.start(display)) << minimal.failure().toStdString();
        } else {
            desktopManager = std::make_unique<DesktopWindowManager>(QString::fromLatin1(GetParam()));
            ASSERT_TRUE(desktopManager->start(display)) << desktopManager->failure().toStdString();
        }
        probe = std::make_unique<desktop::ManagerProbe>(display);
        // The other application, at the screen's lower left, left of where the application's
        // windows come (clicks on it must land on it).
        other = std::make_unique<OtherApplication>(display, QRect(8, 600, 180, 100));
        ASSERT_TRUE(waitUntil([&] { return desktop::shownClients(display).contains(other->window()); }, 20000))
            << "the window manager did not show the other application; " << windowsShown().toStdString()
            << (desktopManager ? "; it wrote: " + desktopManager->output().toStdString() : std::string());
        keys = std::make_unique<XTestInputInjector>(display);
        ASSERT_TRUE(keys->isConnected());
    }

    void TearDown() override {
        // A receiver stopped by a failed test goes on, so that it can end.
        if (road.receiver.state() != QProcess::NotRunning) ::kill(pid_t(road.receiver.processId()), SIGCONT);
    }

    // The screen once drawn (the application's windows painted, and alike in two grabs in a row
    // where the time allows), as pictures/wm-<manager>-<name>.png.
    void savePicture(const QString& name) {
        QDir dir(QCoreApplication::applicationDirPath());
        dir.mkpath(QStringLiteral("pictures"));
        const QString path = dir.filePath(QStringLiteral("pictures/wm-%1-%2.png").arg(GetParam(), name));
        QImage now, previous;
        const QList<quint32> windows = applicationWindows();
        const auto painted = [&] {
            return std::all_of(windows.begin(), windows.end(), [&](quint32 w) {
                const QPoint centre = desktop::clientRect(display, w).center();
                return !now.rect().contains(centre) || now.pixel(centre) != qRgb(0, 0, 0);
            });
        };
        // Only the application's windows count: a manager's clock or load graph (icewm's taskbar)
        // changes between two grabs of a busy machine, each of which takes a while.
        const auto settled = [&] {
            return !previous.isNull() && std::all_of(windows.begin(), windows.end(), [&](quint32 w) {
                const QRect r = desktop::clientRect(display, w) & now.rect();
                return now.copy(r) == previous.copy(r);
            });
        };
        const auto grab = [&] {
            previous = now;
            now = grabScreen(display);
            return !now.isNull() && painted();
        };
        const bool drawn = waitUntil(grab, 20000);
        // A window may change on its own (a count-down, a blinking caret): then the last painted
        // grab is the picture.
        if (drawn && !settled()) waitUntil([&] { return grab() && settled(); }, 5000);
        EXPECT_TRUE(now.save(path, "PNG")) << "no picture " << path.toStdString();
        EXPECT_TRUE(drawn) << "a window of the application stayed unpainted (picture " << path.toStdString() << ")";
    }

    QString log() const { return road.appLog().right(3000); }

    // What the window manager did or wrote, for a failure's message.
    QString managerSays() const {
        return desktopManager ? QStringLiteral("the window manager wrote:\n") + desktopManager->output()
                              : QStringLiteral("the window manager did:\n") + minimal.journal();
    }

    // The application's windows shown now.
    QList<quint32> applicationWindows() const { return desktop::shownClients(display, "quorvi"); }

    // The client windows shown and where they are, for a failure's message.
    QString windowsShown() const {
        QStringList shown;
        for (quint32 w : desktop::shownClients(display)) {
            const QRect r = desktop::clientRect(display, w);
            shown << QStringLiteral("%1 at %2,%3 %4x%5").arg(w).arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
        }
        return QStringLiteral("shown: ") + shown.join(QStringLiteral(", ")) +
               QStringLiteral("; the focus on %1").arg(desktop::focusedClient(display));
    }

    // The user clicks the other application, which then holds the keyboard.
    void userTurnsToTheOtherApplication() {
        ASSERT_TRUE(road.click(desktop::clientRect(display, other->window()).adjusted(20, 20, -20, -20)));
        ASSERT_TRUE(waitUntil([&] { return desktop::focusedClient(display) == other->window(); }, 20000))
            << "a click did not give the other application the keyboard (the focus is on "
            << desktop::focusedClient(display) << "); " << managerSays().toStdString();
    }

    // A client window shown now that is none of known and at least this wide (exactly, when
    // exact); 0 until one is.
    quint32 shownBeside(const QList<quint32>& known, int minWidth = 300, bool exact = false) const {
        for (quint32 w : applicationWindows()) {
            const int width = desktop::clientRect(display, w).width();
            if (!known.contains(w) && (exact ? width == minWidth : width >= minWidth)) return w;
        }
        return 0;
    }
    quint32 waitForWindowBeside(const QList<quint32>& known, const char* what, int minWidth = 300, bool exact = false) {
        quint32 w = 0;
        EXPECT_TRUE(waitUntil([&] { return (w = shownBeside(known, minWidth, exact)) != 0; }, 60000))
            << "no " << what << " came up; " << windowsShown().toStdString() << "; the application wrote:\n"
            << log().toStdString();
        return w;
    }

    // The window manager has handled all that came before.
    void managerCaughtUp() {
        EXPECT_TRUE(probe->caughtUp(20000)) << "the window manager did not show a window of the test's";
    }

    // A window that came by the receiver's or a timer's doing while the other application held
    // the keyboard: the keyboard stayed there, and a Return typed now reaches it.
    void returnReachesTheOtherApplication(const QString& picture) {
        managerCaughtUp();
        savePicture(picture);
        EXPECT_EQ(desktop::focusedClient(display), other->window())
            << "the window took the keyboard from the other application (picture " << picture.toStdString() << "); "
            << managerSays().toStdString();
        const int before = other->keyPresses();
        typeKey(*keys, kReturn);
        EXPECT_TRUE(waitUntil([&] { return other->keyPresses() == before + 1; }, 10000))
            << "the Return typed in the other application did not reach it (picture " << picture.toStdString() << ")";
        managerCaughtUp();
    }

    // The user brings a window forward with a click on its margin (nothing there to press).
    void userClicksTheWindow(quint32 window) {
        const QRect r = desktop::clientRect(display, window);
        ASSERT_TRUE(road.click(QRect(r.left() + 5, r.top() + 5, 2, 2)));
        ASSERT_TRUE(waitUntil([&] { return desktop::focusedClient(display) == window; }, 20000))
            << "a click did not bring the window forward (the focus is on " << desktop::focusedClient(display) << ")";
        // The manager has passed the click on to the window before anything is typed there.
        managerCaughtUp();
    }

    // The application started against a receiver with a moderator, invitations accepted as they
    // come, and connected by a click on the listed receiver's Connect. Its main window.
    quint32 connectToAReceiverWithAModerator() {
        road.startReceiver(QStringLiteral("Road Test Room"), {"files"});
        EXPECT_TRUE(waitUntil([&] { return road.receiverSaid("ready"); }, 20000)) << "the fake receiver did not start";
        appundertest::writePreferences(road.homePath(), {{QStringLiteral("QuorviMacClientName"), QStringLiteral("Road Laptop")},
                                                         {QStringLiteral("QuorviMacClientAutoAccept"), QStringLiteral("true")}});
        road.startApp();
        EXPECT_TRUE(road.app.waitForStarted(10000));
        QList<QRect> connect;
        EXPECT_TRUE(waitUntil([&] { return (connect = accentTitledBoxes(grabScreen(display))).size() == 1; }, 60000))
            << "no list page with the receiver's Connect button; the application wrote:\n" << log().toStdString();
        const QList<quint32> shown = applicationWindows();
        if (connect.size() != 1 || shown.size() != 1) {
            ADD_FAILURE() << "not one main window with one Connect button; " << windowsShown().toStdString();
            return 0;
        }
        EXPECT_TRUE(road.click(connect.first()));
        EXPECT_TRUE(waitUntil([&] { return road.appLog().contains("<connectActionForConfirm> change view"); }, 30000))
            << "the Connect button did not connect; the application wrote:\n" << log().toStdString();
        return shown.first();
    }

    // The user turns to the other application, and the moderator turns host preview on: the
    // preview opens beside known and leaves the keyboard with the other application, whose
    // letters and Return reach it while the receiver gets no key; a click on the preview, and
    // a letter typed then reaches the receiver. The preview window.
    quint32 previewOrderedWhileTheUserWorksElsewhere(const QString& picture, const QList<quint32>& known) {
        userTurnsToTheOtherApplication();
        if (HasFatalFailure()) return 0;
        const auto keysSent = [&] {
            return road.receiverSaidCount("request CONTENT") + road.receiverSaidCount("request KEYEVENT");
        };
        const int sentBefore = keysSent();
        road.receiver.write("mirrorControl 1\n");
        // At least as wide as the preview's picture is (960 pixels, less where the screen is small).
        const quint32 preview = waitForWindowBeside(known, "preview window", 800);
        if (!preview) return 0;
        returnReachesTheOtherApplication(picture);
        const int typed = other->keyPresses();
        EXPECT_TRUE(typeText(*keys, QStringLiteral("abc")));
        EXPECT_TRUE(waitUntil([&] { return other->keyPresses() == typed + 3; }, 10000))
            << "letters typed for the other application went elsewhere (picture " << picture.toStdString() << ")";
        EXPECT_EQ(keysSent(), sentBefore) << "keys meant for another application reached the receiver; the application wrote:\n"
                                          << log().toStdString();
        // Clicked, the preview takes what is typed to the receiver.
        userClicksTheWindow(preview);
        if (HasFatalFailure()) return preview;
        EXPECT_TRUE(typeText(*keys, QStringLiteral("q")));
        EXPECT_TRUE(waitUntil([&] { return road.receiverSaidCount("request CONTENT") > 0 && keysSent() > sentBefore; }, 20000))
            << "a letter typed in the clicked preview did not reach the receiver; " << windowsShown().toStdString()
            << "; the application wrote:\n" << log().toStdString();
        return preview;
    }

    AppUnderTest road{QStringLiteral(QUORVI_APP_EXECUTABLE), QStringLiteral(QUORVI_FAKE_RECEIVER_RUNNER)};
    QString display;
    MinimalWindowManager minimal;
    std::unique_ptr<DesktopWindowManager> desktopManager;
    std::unique_ptr<desktop::ManagerProbe> probe;
    std::unique_ptr<OtherApplication> other;
    std::unique_ptr<XTestInputInjector> keys;
};

TEST_P(UserRoadWindowManagersX11, KeysMeantForAnotherApplicationStayThere) {
    // A receiver with a moderator; the user answers invitations.
    road.startReceiver(QStringLiteral("Road Test Room"), {"files"});
    ASSERT_TRUE(waitUntil([&] { return road.receiverSaid("ready"); }, 20000)) << "the fake receiver did not start";
    appundertest::writePreferences(road.homePath(), {{QStringLiteral("QuorviMacClientAutoAccept"), QStringLiteral("false")}});
    road.startApp();
    ASSERT_TRUE(road.app.waitForStarted(10000));

    // The first launch asks for the Device name over the main window: the prompt, the smaller of
    // the two, takes the name typed at once.
    quint32 main = 0, prompt = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            const QList<quint32> shown = applicationWindows();
            if (shown.size() != 2) return false;
            const auto area = [&](quint32 w) {
                const QRect r = desktop::clientRect(display, w);
                return r.width() * r.height();
            };
            main = area(shown[0]) > area(shown[1]) ? shown[0] : shown[1];
            prompt = main == shown[0] ? shown[1] : shown[0];
            return true;
        },
        60000))
        << "no first-launch prompt beside the main window; " << windowsShown().toStdString();
    EXPECT_TRUE(waitUntil([&] { return desktop::focusedClient(display) == prompt; }, 20000))
        << "the first-launch prompt did not get the keyboard (the focus is on " << desktop::focusedClient(display) << ")";
    savePicture("name-first-launch");
    ASSERT_TRUE(typeText(*keys, QStringLiteral("qz")));
    typeKey(*keys, kReturn);
    // The proposed login name is selected: the typed name replaces it.
    EXPECT_TRUE(waitUntil([&] { return appundertest::storedClientName(road.homePath()) == "qz"; }, 20000))
        << "the name typed at once was not stored: " << appundertest::storedClientName(road.homePath()).toStdString()
        << "; the settings hold:\n"
        << appundertest::readFile(road.homePath() + QStringLiteral("/config/Quorvi/Quorvi.conf")).toStdString()
        << "\nthe application wrote:\n" << log().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !desktop::shownClients(display).contains(prompt); }, 20000)) << "the prompt stayed";

    // The list page with the receiver, which now asks for a password.
    ASSERT_TRUE(waitUntil([&] { return accentTitledBoxes(grabScreen(display)).size() == 1; }, 60000))
        << "no list page with the receiver's Connect button; the application wrote:\n" << log().toStdString();
    const QString password = QStringLiteral("secret42");
    road.receiver.write(("password " + password + "\n").toUtf8());
    ASSERT_TRUE(waitUntil([&] { return road.receiverSaid("password set"); }, 10000)) << "the receiver took no password";

    // The user types the receiver's PIN and goes on in the other application before the
    // receiver answers (it is held still meanwhile): the failure window leaves the keys there.
    const QRect field = addressFieldOn(grabScreen(display));
    ASSERT_FALSE(field.isNull()) << "no address field on the list page";
    ASSERT_TRUE(road.click(field));
    ASSERT_TRUE(waitUntil([&] { return desktop::focusedClient(display) == main; }, 20000))
        << "a click in the address field did not give the main window the keyboard; " << windowsShown().toStdString();
    managerCaughtUp();
    ASSERT_TRUE(typeText(*keys, appundertest::sixDigitPin(road.peerAddress())));
    ASSERT_EQ(::kill(pid_t(road.receiver.processId()), SIGSTOP), 0);
    typeKey(*keys, kReturn);
    // The connecting window is up (it stays while the receiver is held) when the user turns away.
    EXPECT_NE(waitForWindowBeside({main}, "connecting window", 1), 0u);
    userTurnsToTheOtherApplication();
    ::kill(pid_t(road.receiver.processId()), SIGCONT);
    ASSERT_FALSE(HasFatalFailure());
    const QList<quint32> onTheList{main};
    const quint32 failure = waitForWindowBeside(onTheList, "failure window", kFailureWidth, true);
    ASSERT_NE(failure, 0u);
    ASSERT_TRUE(waitUntil([&] { return road.appLog().contains("pwd error, remain count: 4"); }, 10000));
    returnReachesTheOtherApplication("pin-failure");
    EXPECT_TRUE(desktop::shownClients(display).contains(failure)) << "a Return meant for another application closed the failure window";
    // The receiver may tell of the request after the application heard its answer.
    EXPECT_TRUE(waitUntil([&] { return road.receiverSaidCount("request CHECKPASSWORD") > 0; }, 10000))
        << "the receiver told of no password request";
    EXPECT_EQ(road.receiverSaidCount("request CHECKPASSWORD"), 1);
    EXPECT_FALSE(road.appLog().contains("pwd error, remain count: 3"));

    // Re-enter (the accent link at the failure window's foot): the password window takes the
    // password typed at once, and it connects.
    const QRect at = desktop::clientRect(display, failure);
    QRect reEnter;
    ASSERT_TRUE(waitUntil([&] { return !(reEnter = reEnterLinkIn(grabScreen(display), at)).isEmpty(); }, 20000))
        << "no re-enter link on the failure window";
    userClicksTheWindow(failure);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(road.click(reEnter));
    const quint32 asking = waitForWindowBeside(onTheList, "password window", kPasswordWidth, true);
    ASSERT_NE(asking, 0u);
    EXPECT_TRUE(waitUntil([&] { return desktop::focusedClient(display) == asking; }, 20000))
        << "the password window did not get the keyboard (the focus is on " << desktop::focusedClient(display) << ")";
    savePicture("password");
    // A wrong password first: the refusal's failure window comes while this application holds the
    // keyboard, and takes it, so a Return re-enters.
    ASSERT_TRUE(typeText(*keys, QStringLiteral("wrong")));
    typeKey(*keys, kReturn);
    ASSERT_TRUE(waitUntil([&] { return road.appLog().contains("pwd error, remain count: 3"); }, 30000))
        << "the wrong password was not refused; the application wrote:\n" << log().toStdString();
    const quint32 refused = waitForWindowBeside(onTheList, "failure window after a refused password", kFailureWidth, true);
    ASSERT_NE(refused, 0u);
    EXPECT_TRUE(waitUntil([&] { return desktop::focusedClient(display) == refused; }, 20000))
        << "the failure window after a refused password did not take the keyboard; " << windowsShown().toStdString()
        << "; " << managerSays().toStdString();
    savePicture("password-refused");
    typeKey(*keys, kReturn);
    const quint32 askingAgain = waitForWindowBeside(onTheList, "password window after a Return", kPasswordWidth, true);
    ASSERT_NE(askingAgain, 0u) << "Return in the failure window did not re-enter";
    EXPECT_TRUE(waitUntil([&] { return desktop::focusedClient(display) == askingAgain; }, 20000))
        << "the password window did not get the keyboard again (the focus is on " << desktop::focusedClient(display) << ")";
    ASSERT_TRUE(typeText(*keys, password));
    typeKey(*keys, kReturn);
    ASSERT_TRUE(waitUntil([&] { return road.appLog().contains("<connectActionForConfirm> change view"); }, 30000))
        << "the password typed at once did not connect; the receiver saw: " << road.receiverLines.join(", ").toStdString()
        << "\nthe application wrote:\n" << log().toStdString();
    // The connected page comes with the main window made key.
    EXPECT_TRUE(waitUntil([&] { return desktop::focusedClient(display) == main; }, 20000))
        << "the connected page did not take the keyboard; " << windowsShown().toStdString();

    // The moderator invites the user to cast: no answer until the user clicks the invitation.
    userTurnsToTheOtherApplication();
    ASSERT_FALSE(HasFatalFailure());
    const auto accepted = [&] { return road.receiverSaid("moderator {\"replyCastInvite\":1}"); };
    road.receiver.write("invite Room 2\n");
    const quint32 invitation = waitForWindowBeside({main}, "invitation");
    ASSERT_NE(invitation, 0u);
    returnReachesTheOtherApplication("invitation");
    EXPECT_FALSE(accepted()) << "a Return meant for another application accepted the invitation";
    EXPECT_EQ(road.receiverSaidCount("mirror SETUP"), 0) << "a Return meant for another application cast the screen";
    userClicksTheWindow(invitation);
    ASSERT_FALSE(HasFatalFailure());
    typeKey(*keys, kReturn);
    ASSERT_TRUE(waitUntil(accepted, 20000))
        << "Return on the clicked invitation answered nothing; " << windowsShown().toStdString() << "; "
        << managerSays().toStdString() << "; the application wrote:\n" << log().toStdString();
    ASSERT_TRUE(waitUntil([&] { return road.receiverCount("video") >= 5; }, 60000))
        << "the accepted invitation cast nothing; the application wrote:\n" << log().toStdString();

    // The link drops while the user works in the other application: the main window comes back
    // from its icon and the re-cast notice comes up, and both leave the keys alone (Cancel on
    // the notice would end the cast).
    ASSERT_TRUE(waitUntil([&] { return desktop::iconified(display, main); }, 20000)) << "the cast did not minimise the main window";
    userTurnsToTheOtherApplication();
    ASSERT_FALSE(HasFatalFailure());
    const int setups = road.receiverSaidCount("mirror SETUP");
    const qint64 moderatorConnections = road.receiverCount("moderator-connections");
    ASSERT_TRUE(run(QStringLiteral("ip"), {"-n", road.peerNamespace(), "link", "set", road.peerInterface(), "down"}));
    const bool lost = waitUntil([&] { return road.appLog().contains("enter MIRROR_SOCKET_CLOSE_BY_HEARTBEAT_TIMEOUT"); }, 30000);
    const quint32 notice = lost ? waitForWindowBeside({main}, "re-cast notice") : 0;
    const bool mainBack = waitUntil([&] { return desktop::shownClients(display).contains(main); }, 20000);
    if (notice) returnReachesTheOtherApplication("recast");
    ASSERT_TRUE(run(QStringLiteral("ip"), {"-n", road.peerNamespace(), "link", "set", road.peerInterface(), "up"}));
    ASSERT_TRUE(lost) << "the application did not notice the lost link; it wrote:\n" << log().toStdString();
    ASSERT_NE(notice, 0u);
    EXPECT_TRUE(mainBack) << "the lost link did not bring the main window back";
    EXPECT_TRUE(waitUntil([&] { return road.receiverSaidCount("mirror SETUP") > setups; }, 60000))
        << "the cast was not rebuilt; the application wrote:\n" << log().toStdString();
    // The moderator's channel, silent as long as the cast's, is made anew too: a message the
    // receiver sends before then goes to the connection the link took.
    EXPECT_TRUE(waitUntil([&] { return road.receiverCount("moderator-connections") > moderatorConnections; }, 60000))
        << "the moderator's channel did not come back; the application wrote:\n" << log().toStdString();

    // The receiver offers a file: the Return typed in the other application opens no save
    // dialog and declines nothing; once clicked, Escape declines.
    userTurnsToTheOtherApplication();
    ASSERT_FALSE(HasFatalFailure());
    const QList<quint32> beforeOffer = desktop::shownClients(display);
    road.receiver.write("offer files/minutes.txt minutes.txt\n");
    const quint32 offer = waitForWindowBeside(beforeOffer, "offered file");
    ASSERT_NE(offer, 0u);
    returnReachesTheOtherApplication("offer");
    EXPECT_EQ(shownBeside(beforeOffer + QList<quint32>{offer}, 1), 0u) << "a Return meant for another application opened a window";
    EXPECT_FALSE(road.receiverSaid("moderator {\"replyShareFile\":0}"));
    userClicksTheWindow(offer);
    ASSERT_FALSE(HasFatalFailure());
    typeKey(*keys, kEscape);
    EXPECT_TRUE(waitUntil([&] { return road.receiverSaid("moderator {\"replyShareFile\":0}"); }, 20000))
        << "Escape on the clicked offer declined nothing";

    // The user minimises the main window and goes on in the other application; the receiver
    // disconnects, and the main window comes back without the keys: what is typed for the other
    // application does not go into the address field.
    desktop::iconify(display, main);
    ASSERT_TRUE(waitUntil([&] { return desktop::iconified(display, main); }, 20000)) << "the main window was not minimised";
    userTurnsToTheOtherApplication();
    ASSERT_FALSE(HasFatalFailure());
    road.receiver.write("disconnect\n");
    ASSERT_TRUE(waitUntil([&] { return desktop::shownClients(display).contains(main); }, 30000))
        << "the receiver's disconnect did not bring the main window back; " << managerSays().toStdString()
        << "; the application wrote:\n" << log().toStdString();
    // The re-cast notice, if it still stood, goes with the connection.
    EXPECT_TRUE(waitUntil([&] { return !desktop::shownClients(display).contains(notice); }, 20000))
        << "the re-cast notice outlived the connection";
    returnReachesTheOtherApplication("disconnect");
    const int typed = other->keyPresses();
    ASSERT_TRUE(typeText(*keys, QStringLiteral("7")));
    EXPECT_TRUE(waitUntil([&] { return other->keyPresses() == typed + 1; }, 10000)) << "a digit typed for the other application went elsewhere";
    EXPECT_EQ(road.app.state(), QProcess::Running) << "the application ended";
}

// The receiver's moderator turns host preview on for this computer while the user works in another
// application: the preview opens without the keyboard, so the letters and the Return typed for the
// other application reach it and none goes to the receiver's screen; once the user clicks the
// preview, what is typed there does.
TEST_P(UserRoadWindowManagersX11, TheModeratorsPreviewWhileNoCastRunsTakesNoKeysMeantForAnotherApplication) {
    const quint32 main = connectToAReceiverWithAModerator();
    ASSERT_FALSE(HasFatalFailure());
    previewOrderedWhileTheUserWorksElsewhere("preview-idle", {main});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(road.app.state(), QProcess::Running) << "the application ended";
}

// The same during a cast, which stops for the preview and brings the main window back from its
// icon: neither takes the other application's keys.
TEST_P(UserRoadWindowManagersX11, TheModeratorsPreviewDuringACastTakesNoKeysMeantForAnotherApplication) {
    const quint32 main = connectToAReceiverWithAModerator();
    ASSERT_FALSE(HasFatalFailure());
    // The moderator's invitation starts the cast (invitations are accepted as they come).
    road.receiver.write("invite Room 2\n");
    ASSERT_TRUE(waitUntil([&] { return road.receiverCount("video") >= 5; }, 60000))
        << "the accepted invitation cast nothing; the application wrote:\n" << log().toStdString();
    ASSERT_TRUE(waitUntil([&] { return desktop::iconified(display, main); }, 20000)) << "the cast did not minimise the main window";
    previewOrderedWhileTheUserWorksElsewhere("preview-cast", {main});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(road.appLog().contains(QStringLiteral("enter cast_stopCastOperator to stop mirror")))
        << "the cast did not stop for the preview";
    EXPECT_TRUE(desktop::shownClients(display).contains(main)) << "the main window did not come back from its icon";
    EXPECT_EQ(road.app.state(), QProcess::Running) << "the application ended";
}

// The user asks the About window to check for updates and turns to another application; the
// update server takes the connection and says nothing, so the answer ("could not be reached")
// comes half a minute later: it leaves the other application its keys, a Return typed there
// reaches it, and nothing is installed.
TEST_P(UserRoadWindowManagersX11, TheAboutWindowsLateUpdateAnswerTakesNoKeysMeantForAnotherApplication) {
    // The receiver's remote-control port takes connections and answers nothing: the update server.
    road.startReceiver(QStringLiteral("Road Test Room"));
    ASSERT_TRUE(waitUntil([&] { return road.receiverSaid("ready"); }, 20000)) << "the fake receiver did not start";
    appundertest::writePreferences(
        road.homePath(), {{QStringLiteral("QuorviMacClientName"), QStringLiteral("Road Laptop")},
                          {QStringLiteral("UpdateServerAddress"),
                           QStringLiteral("https://%1:%2").arg(road.peerAddress()).arg(kRemoteControlPort)}});
    road.startApp();
    ASSERT_TRUE(road.app.waitForStarted(10000));
    const auto failures = [&] { return road.appLog().count(QStringLiteral("update request fail")); };
    // The launch's own check fails first, without a word.
    ASSERT_TRUE(waitUntil([&] { return failures() == 1; }, 90000)) << "the launch's check did not fail; the application wrote:\n"
                                                                    << log().toStdString();
    QList<quint32> shown = applicationWindows();
    ASSERT_EQ(shown.size(), 1) << windowsShown().toStdString();
    const quint32 main = shown.first();

    // About, from the main menu's first item.
    const QRect client = desktop::clientRect(display, main);
    ASSERT_TRUE(road.click(QRect(client.left() + 12, client.top() + 6, 4, 4)));
    ASSERT_TRUE(waitUntil([&] { return desktop::focusedClient(display) == main; }, 20000)) << windowsShown().toStdString();
    managerCaughtUp();
    typeKey(*keys, kDown);
    typeKey(*keys, kReturn);
    const quint32 about = waitForWindowBeside({main}, "About window", 1);
    ASSERT_NE(about, 0u);
    // Its one wide button filled with the accent colour: "Check for Updates".
    const QRect at = desktop::clientRect(display, about);
    QRect check;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const Blob& b : blobs(grabScreen(display).copy(at), accentFill))
                if (b.box.width() > 2 * b.box.height()) check = b.box.translated(at.topLeft());
            return !check.isNull();
        },
        20000))
        << "no Check for Updates button on the About window";
    savePicture("about");
    ASSERT_TRUE(road.click(check.adjusted(10, 8, -10, -8)));
    const quint32 checking = waitForWindowBeside({main, about}, "checking window", 1);
    ASSERT_NE(checking, 0u);

    // The user turns to the other application before the server's silence ends the check.
    userTurnsToTheOtherApplication();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return failures() == 2; }, 90000)) << "the About window's check did not fail; the application wrote:\n"
                                                                    << log().toStdString();
    const quint32 answer = waitForWindowBeside({main, about, checking}, "answer of the check", 1);
    ASSERT_NE(answer, 0u);
    returnReachesTheOtherApplication("about-update-unreachable");
    EXPECT_TRUE(desktop::shownClients(display).contains(answer)) << "a Return meant for another application closed the answer";
    const int typed = other->keyPresses();
    ASSERT_TRUE(typeText(*keys, QStringLiteral("xy")));
    EXPECT_TRUE(waitUntil([&] { return other->keyPresses() == typed + 2; }, 10000)) << "letters typed for the other application went elsewhere";
    EXPECT_FALSE(road.appLog().contains(QStringLiteral("need update immediately")));
    EXPECT_FALSE(road.appLog().contains(QStringLiteral("update install failed")));
    EXPECT_EQ(road.app.state(), QProcess::Running) << "the application ended";
}

std::string managerName(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

INSTANTIATE_TEST_SUITE_P(Managers, UserRoadWindowManagersX11,
                         ::testing::Values("icewm", "openbox", "xfwm4", kTestsOwnManager), managerName);

}  // namespace
