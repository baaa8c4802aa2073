// The user's road with the real application: it starts under X in a network namespace of its
// own, joined by a veth pair to a second namespace where a fake receiver answers discovery and
// the control channel; a real pointer click on the listed receiver's Connect button must take
// the application to the connected page. A second road goes on from there to mirror the desktop,
// with a PulseAudio server of the test's own: start, sound and pictures at the receiver, pause,
// resume and stop, and a second cast that the receiver ends. A third road pauses, loses the link
// to the receiver for a while and checks that the rebuilt cast stays paused. A fourth receives a
// file the receiver offers, over a file of the user's that the user chose to replace. A fifth
// runs a window manager that minimises for real and clicks Start mirroring once more on the
// window that comes back after the receiver ended the cast; a sixth has the receiver end a cast
// that was just rebuilt. Another casts the extended display, is killed as a crash kills it, and
// starts again. One types the PIN of a receiver that asks for a password and goes on to its
// password. The last ones, under a window manager that gives the focus, check which window
// the keyboard goes to.
#include "airplay.h"
#include "cast/AudioOutputSwitching.h"
#include "core/HistoryStore.h"
#include "platform/Paths.h"
#include "platform/QVVirtualDisplayManager.h"
#include "platform/linux/PulseAudioDevices.h"
#include "platform/linux/XTestInputInjector.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "support/AppUnderTest.h"
#include "support/MinimalWindowManager.h"
#include "support/OtherApplication.h"
#include "support/PrivatePulseServer.h"
#include "support/ScreenLook.h"
#include "support/TestSupport.h"
#include "support/XScreenLayout.h"

namespace {

using appundertest::outputOf;
using appundertest::run;
using appundertest::sixDigitPin;
using appundertest::storedClientName;
using appundertest::writePreferences;

QString picturePath(const QString& name) {
    QDir dir(QCoreApplication::applicationDirPath());
    dir.mkpath(QStringLiteral("pictures"));
    return dir.filePath(QStringLiteral("pictures/") + name + QStringLiteral(".png"));
}

class UserRoadX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root; the user's road is not run";
        if (!run(QStringLiteral("ip"), {"netns", "list"})) GTEST_SKIP() << "`ip netns` is not available; the user's road is not run";
        ASSERT_TRUE(road.makeNetwork({"quorvi", "qv", 231})) << road.failure().toStdString();
        appNs = road.appNamespace();
        peerNs = road.peerNamespace();
        appAddress = road.appAddress();
        peerAddress = road.peerAddress();
        // Each road has an X server of its own.
        ASSERT_TRUE(road.startDisplay(QStringLiteral("1280x800x24"))) << road.failure().toStdString();
        display = road.display();
        peerIf = road.peerInterface();
    }

    void TearDown() override {
        if (streamer.state() == QProcess::NotRunning) return;
        streamer.terminate();
        if (!streamer.waitForFinished(10000)) {
            streamer.kill();
            streamer.waitForFinished(5000);
        }
    }

    void startPeer() { road.startReceiver(receiverName, peerOptions); }

    bool peerSaid(const QString& line) { return road.receiverSaid(line); }
    // The last count the runner reported for "video" or "audio" (0 before any).
    int peerCount(const QString& what) { return int(road.receiverCount(what)); }
    int peerSaidCount(const QString& line) { return road.receiverSaidCount(line); }
    QStringList peerFaults() {
        road.readReceiver();
        return peerLines.filter(QRegularExpression("^fault "));
    }

    // A real pointer click, through the X server's test extension, as a person would make it.
    void click(const QRect& where) { ASSERT_TRUE(road.click(where)) << "no XTest on " << display.toStdString(); }

    // The topmost shown window under a point of the screen; 0 for none.
    quint32 windowAt(QPoint point) const {
        quint32 top = 0;
        for (quint32 w : road.shownWindows())  // bottom to top
            if (road.windowRect(w).contains(point)) top = w;
        return top;
    }

    // A click before typing: done once the display gives the keyboard to the window clicked.
    // With no window manager the application moves the keyboard itself when it takes the click,
    // and keys typed before that reach the window that held it (on a first launch, the name prompt).
    void clickForTheKeyboard(const QRect& where) {
        click(where);
        if (HasFatalFailure()) return;
        quint32 window = 0;
        ASSERT_TRUE(waitUntil(
            [&] {
                window = windowAt(where.center());
                return window != 0 && inputFocus(display) == window;
            },
            30000))
            << "the window clicked (" << window << ") did not get the keyboard, which is on " << inputFocus(display)
            << "; shown: " << windowsShown().toStdString() << "; the application wrote:\n"
            << appLog().right(3000).toStdString();
    }

    // One click, then the wait for what it brings about.
    bool clickAndWait(const QRect& where, const std::function<bool()>& done, int timeoutMs = 30000) {
        click(where);
        if (HasFatalFailure()) return false;
        return waitUntil(done, timeoutMs);
    }

    // The casting page once settled: pause (a round accent button) and stop (a round red one).
    QImage settledCastingPage() {
        return settledScreen([](const QImage& img) {
            return roundButtons(img, accentFill).size() == 1 && roundButtons(img, redFill).size() == 1;
        });
    }
    // At least more heartbeats of the mirroring session beyond the first from.
    bool heartbeatsFrom(int from, int more) {
        return waitUntil([&] { return peerSaidCount("mirror OPTIONS") >= from + more; }, 30000);
    }

    // The X screen as it is now. One the server does not hand over in time fails the test, and
    // every later read gives a null image at once rather than wait on that server again.
    QImage screen() {
        if (!screenFault.isEmpty()) return QImage();
        QImage now = grabScreen(display, &screenFault);
        if (!screenFault.isEmpty()) ADD_FAILURE() << screenFault.toStdString();
        return now;
    }

    // The screen once two grabs in a row are alike and pred holds for it.
    QImage settledScreen(const std::function<bool(const QImage&)>& pred, int timeoutMs = 30000) {
        QImage now, previous;
        waitUntil(
            [&] {
                previous = now;
                now = screen();
                return now == previous && pred(now);
            },
            timeoutMs);
        return now == previous && pred(now) ? now : QImage();
    }

    // From launch to the list page with the receiver's row: its Connect button in *buttonsOut.
    void reachTheListPage(QImage* list, QList<QRect>* buttonsOut) {
        // A pointer left over a button (by an earlier run on this display) changes its look.
        {
            XTestInputInjector pointer(display);
            ASSERT_TRUE(pointer.isConnected());
            const QImage now = screen();
            ASSERT_FALSE(now.isNull());
            pointer.postMouseEvent(MouseEventType::Moved, QPointF(now.width() - 2, now.height() - 2), 0, 0);
        }
        startPeer();
        ASSERT_TRUE(waitUntil([&] { return peerSaid("ready"); }, 20000)) << "the fake receiver did not start";
        startApp();
        ASSERT_TRUE(app.waitForStarted(10000));

        // The application's broadcast probe crossed the veth pair and was answered.
        // A debug build with sanitizers starts slowly on a loaded machine.
        ASSERT_TRUE(waitUntil([&] { return peerSaid("probe"); }, 60000)) << "no discovery probe arrived";

        // The list page is shown with the receiver's row, and its Connect button is drawn.
        ASSERT_TRUE(waitUntil([&] { return appLog().contains("<judgeDeviceListIsEmpty> change view"); }, 30000))
            << "the list page was not shown; the application said:\n" << output().toStdString();
        QList<QRect> buttons;
        ASSERT_TRUE(waitUntil(
            [&] {
                *list = screen();
                buttons = accentTitledBoxes(*list);
                return !buttons.isEmpty();
            },
            30000))
            << "no Connect button was drawn (picture road-list-missing)"
            << (list->save(picturePath("road-list-missing"), "PNG") ? "" : " (no picture)");
        EXPECT_TRUE(list->save(picturePath("road-list"), "PNG"));
        ASSERT_EQ(buttons.size(), 1) << "one receiver, one Connect button";
        EXPECT_FALSE(peerSaid("request getServerInfo")) << "nothing connects before the click";
        *buttonsOut = buttons;
    }

    // From launch to the connected page, by a click on the listed receiver's Connect button.
    // The mirroring roads: a sound server of the test's own, then the connected page.
    void reachTheConnectedPageWithSound(PrivatePulseServer& pulse, QImage* list, QImage* connected) {
        if (!pulse.start())
            GTEST_SKIP() << "PulseAudio cannot run here (" << pulse.failure().toStdString() << "); the mirroring road is not run";
        reachTheConnectedPage(list, connected);
    }

    void reachTheConnectedPage(QImage* list, QImage* connected) {
        QList<QRect> buttons;
        reachTheListPage(list, &buttons);
        if (HasFatalFailure()) return;

        // The built-in stream receiver listens on both its ports (as `ss -ltn` shows them) ...
        QString listening;
        ASSERT_TRUE(waitUntil(
            [&] {
                listening = outputOf(QStringLiteral("ip"), {"netns", "exec", appNs, "ss", "-ltnH"});
                return listening.contains(QStringLiteral(":%1 ").arg(AIRPLAY_MIRROR_PORT)) &&
                       listening.contains(QStringLiteral(":%1 ").arg(AIRPLAY_RTSP_PORT));
            },
            30000))
            << "the stream receiver's ports are not listened on:\n" << listening.toStdString();
        // ... and closes the receiver's connection to the picture port while it is not connected.
        EXPECT_TRUE(run(QStringLiteral("ip"), {"netns", "exec", peerNs, "timeout", "20", "bash", "-c",
                                              "exec 3<>/dev/tcp/$0/$1 && cat <&3", appAddress,
                                              QString::number(AIRPLAY_MIRROR_PORT)}))
            << "a connection from a receiver not connected to was kept";

        clickAndWait(buttons.first(), [&] { return peerSaid("request auth"); });
        ASSERT_FALSE(HasFatalFailure());
        // The receiver saw the authentication and the server-information request ...
        ASSERT_TRUE(waitUntil([&] { return peerSaid("request auth") && peerSaid("request getServerInfo"); }, 30000))
            << "the receiver was not asked after a click at " << buttons.first().center().x() << ","
            << buttons.first().center().y() << " in " << buttons.first().x() << "," << buttons.first().y() << " "
            << buttons.first().width() << "x" << buttons.first().height()
            << " (picture road-after-click); it saw: " << peerLines.join(", ").toStdString()
            << (screen().save(picturePath("road-after-click"), "PNG") ? "" : " (no picture)")
            << "\nthe application wrote:\n" << appLog().right(3000).toStdString();
        // ... and the application changed to its connected page.
        ASSERT_TRUE(waitUntil([&] { return appLog().contains("<connectActionForConfirm> change view"); }, 30000))
            << "the connected page was not shown; the application said:\n" << output().toStdString();
        // The page is drawn when its one Start mirroring button is: a loaded machine may show the
        // same half-drawn page on two reads in a row.
        *connected = settledScreen([&](const QImage& now) { return now != *list && accentFilledButtons(now).size() == 1; });
        ASSERT_FALSE(connected->isNull())
            << "no connected page with one Start mirroring button settled (picture road-connected-missing)"
            << (screen().save(picturePath("road-connected-missing"), "PNG") ? "" : "");
        EXPECT_TRUE(connected->save(picturePath("road-connected"), "PNG"));
    }

    // Start mirroring on the connected page, clicked: the receiver decodes pictures. Its place.
    QRect castFromTheConnectedPage(const QImage& connected) {
        const QList<QRect> start = accentFilledButtons(connected);
        EXPECT_EQ(start.size(), 1) << "one Start mirroring button on the connected page (picture road-connected)";
        if (start.isEmpty()) return QRect();
        EXPECT_TRUE(clickAndWait(start.first(), [&] { return peerCount("video") >= 5; }))
            << "no video decoded at the receiver; it saw: " << peerLines.join(", ").toStdString();
        return start.first();
    }

    // The link drops until the session's heartbeat runs out; it is back while the first new
    // attempt still tries, and that attempt sets up a session beyond setups.
    void dropTheLinkUntilTheCastIsRebuilt(int setups) {
        ASSERT_TRUE(run(QStringLiteral("ip"), {"-n", peerNs, "link", "set", peerIf, "down"}));
        const bool lost = waitUntil([&] { return appLog().contains("enter MIRROR_SOCKET_CLOSE_BY_HEARTBEAT_TIMEOUT"); }, 30000);
        ASSERT_TRUE(run(QStringLiteral("ip"), {"-n", peerNs, "link", "set", peerIf, "up"}));
        ASSERT_TRUE(lost) << "the application did not notice the lost link; it wrote:\n" << appLog().right(3000).toStdString();
        ASSERT_TRUE(waitUntil([&] { return peerSaidCount("mirror SETUP") > setups; }, 60000))
            << "the cast was not rebuilt; the receiver saw: " << peerLines.filter("mirror").join(", ").toStdString()
            << "\nthe application wrote:\n" << appLog().right(3000).toStdString();
    }

    // The receiver closes the mirroring session, and the application says it with a word whose
    // key starts with notice.
    void receiverEndsTheCast(const QString& notice) {
        peer.write("close mirror\n");
        ASSERT_TRUE(waitUntil([&] { return peerSaid("closed mirror"); }, 10000)) << "the receiver did not close";
        ASSERT_TRUE(waitUntil([&] { return appLog().contains("notice: " + notice); }, 20000))
            << "no word that the receiver ended the cast; the application wrote:\n" << appLog().right(3000).toStdString();
    }

    // The connected page back on the screen (its picture saved), and one click on its Start
    // mirroring, which stands where start stood under the pointer that clicked there last,
    // sets up a session.
    void firstClickOnStartCastsAgain(const QRect& start, const QString& picture) {
        const QImage back = settledScreen([](const QImage& img) { return accentFilledButtons(img).size() == 1; });
        ASSERT_FALSE(back.isNull()) << "the connected page did not come back (picture " << picture.toStdString() << ")"
                                    << (screen().save(picturePath(picture), "PNG") ? "" : "");
        EXPECT_TRUE(back.save(picturePath(picture), "PNG"));
        const QRect startAgain = accentFilledButtons(back).first();
        ASSERT_EQ(startAgain.center(), start.center()) << "Start mirroring moved: the pointer would cross into it";
        const int setups = peerSaidCount("mirror SETUP");
        EXPECT_TRUE(clickAndWait(startAgain, [&] { return peerSaidCount("mirror SETUP") > setups; }, 15000))
            << "the first click on Start mirroring started nothing; the application wrote:\n"
            << appLog().right(3000).toStdString();
    }

    void startApp() { road.startApp(); }

    // The shown windows and where they are, for a failure's message.
    QString windowsShown() const {
        QStringList shown;
        for (quint32 w : road.shownWindows()) {
            const QRect r = road.windowRect(w);
            shown << QStringLiteral("%1 at %2,%3 %4x%5").arg(w).arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
        }
        return shown.join(QStringLiteral(", "));
    }

    // See its definition, with the keyboard tests.
    void unaskedWindowWaitsForTheUsersClick(const QString& picture, const std::function<void()>& bring,
                                            const std::function<bool(const QList<quint32>& known)>& answered);

    QString output() const { return road.appOutput(4000); }

    // Every line of the application's log files.
    QString appLog() const { return road.appLog(); }

    AppUnderTest road{QStringLiteral(QUORVI_APP_EXECUTABLE), QStringLiteral(QUORVI_FAKE_RECEIVER_RUNNER)};
    QString appNs, peerNs, peerAddress, appAddress, display;
    QString screenFault;
    const QString receiverName = QStringLiteral("Road Test Room");
    QProcess& app = road.app;
    QProcess& peer = road.receiver;
    QStringList& peerLines = road.receiverLines;
    QProcess streamer;
    QString peerIf;
    QStringList peerOptions;
};

TEST_F(UserRoadX11, ClickOnTheListedReceiversConnectReachesTheConnectedPage) {
    QImage list, connected;
    reachTheConnectedPage(&list, &connected);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(accentTitledBoxes(connected).isEmpty()) << "the list's Connect button is gone";
    EXPECT_EQ(app.state(), QProcess::Running) << "the application ended";

    // Once connected, the receiver may stream its screen back: a packet of parameter sets
    // reaches the receiver-screen decoder, which takes it from the connected receiver.
    streamer.start(QStringLiteral("ip"),
                   {"netns", "exec", peerNs, "bash", "-c",
                    "exec 3<>/dev/tcp/$0/$1 && { printf '\\x03\\x00\\x00\\x00\\x00\\x01'; head -c 122 /dev/zero; "
                    "printf abc; } >&3 && cat <&3",
                    appAddress, QString::number(AIRPLAY_MIRROR_PORT)});
    EXPECT_TRUE(waitUntil(
        [&] { return appLog().contains("<--preview here receiver a first frame len = 3-->"); }, 30000))
        << "the receiver's screen packet did not arrive; the application said:\n" << output().toStdString();

    // Quitting while connected ends the application cleanly: exit status 0, so no sanitizer
    // report either.
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(60000)) << "the application did not end";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << "the application said:\n" << output().toStdString();
}

// History, opened while the receiver is online, lists it with a Connect button of its own.
TEST_F(UserRoadX11, HistoryOpenedWithTheReceiverOnlineListsIt) {
    QImage list;
    QList<QRect> buttons;
    reachTheListPage(&list, &buttons);
    ASSERT_FALSE(HasFatalFailure());
    // The list's refresh icon, a ring too, stands above the rows; the history arrow below them.
    QList<QRect> arrows;
    for (const QRect& ring : historyArrows(list))
        if (ring.top() > buttons.first().bottom()) arrows << ring;
    ASSERT_EQ(arrows.size(), 1) << "no history arrow found (picture road-list)";
    const int probesBefore = peerSaidCount("probe");
    clickAndWait(QRect(arrows.first().left() - 24, arrows.first().top(), 16, arrows.first().height()),
                 [&] { return appLog().contains("<showDevice_historyListAboveButtonClickAction> change view"); });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(appLog().contains("<showDevice_historyListAboveButtonClickAction> change view"))
        << "the history page was not opened by a click left of the arrow";
    // The history page searches as well: probes go on, and the receiver's row is drawn.
    EXPECT_TRUE(waitUntil([&] { return peerSaidCount("probe") > probesBefore + 1; }, 30000))
        << "no probe went out while the history page was shown";
    QImage history;
    QList<QRect> rows;
    EXPECT_TRUE(waitUntil(
        [&] {
            history = screen();
            rows = accentTitledBoxes(history);
            return rows.size() == 1;
        },
        30000))
        << "the online receiver is not listed on the history page (picture road-history)";
    EXPECT_TRUE(history.save(picturePath("road-history"), "PNG"));
    EXPECT_EQ(app.state(), QProcess::Running) << "the application ended";
}

// Interleaved 16-bit stereo of a loud 440 Hz tone.
QByteArray tone(double seconds) {
    const int frames = int(44100 * seconds);
    QByteArray out(frames * 4, Qt::Uninitialized);
    auto* s = reinterpret_cast<qint16*>(out.data());
    for (int i = 0; i < frames; ++i) s[2 * i] = s[2 * i + 1] = qint16(16000 * std::sin(2 * M_PI * 440.0 * i / 44100.0));
    return out;
}

QString defaultSink() {
    QString name;
    PulseAudioDevices().defaultOutput(name);
    return name;
}

// A patch of colour the test puts on the screen, so the screen changes while the cast is paused.
class ScreenPatch {
public:
    ScreenPatch(const QString& display, QRect where, quint32 colour) {
        c_ = xcb_connect(display.toLocal8Bit().constData(), nullptr);
        if (xcb_connection_has_error(c_)) return;
        const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const quint32 values[] = {colour, 1};  // background, override-redirect
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, s->root, qint16(where.x()), qint16(where.y()),
                          quint16(where.width()), quint16(where.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, window_);
        xcb_flush(c_);
    }
    ~ScreenPatch() { xcb_disconnect(c_); }  // the window goes with its connection

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
};

TEST_F(UserRoadX11, MirroringFromTheConnectedPagePlaysAtTheReceiverPausesAndStops) {
    PrivatePulseServer pulse;
    QImage list, connected;
    reachTheConnectedPageWithSound(pulse, &list, &connected);
    if (IsSkipped() || HasFatalFailure()) return;
    // The application set up its virtual output device at start, and left the default alone.
    ASSERT_TRUE(waitUntil([&] { return AudioDeviceExistsWithName(kDoraZivuvDeviceName) == 1; }, 20000))
        << "no virtual output device; the application said:\n" << output().toStdString();
    EXPECT_EQ(defaultSink(), PrivatePulseServer::kSpeakers);

    // "Start mirroring", found and clicked as a person would.
    const QList<QRect> start = accentFilledButtons(connected);
    ASSERT_EQ(start.size(), 1) << "one Start mirroring button on the connected page (picture road-connected)";
    EXPECT_EQ(peerSaidCount("mirror SETUP"), 0) << "nothing is cast before the click";
    ASSERT_TRUE(clickAndWait(start.first(), [&] { return peerSaidCount("mirror SETUP") > 0; }))
        << "the click on Start mirroring set up no session; the receiver saw: " << peerLines.join(", ").toStdString()
        << "\nthe application wrote:\n" << appLog().right(3000).toStdString();

    // The receiver's own decoder makes pictures of the stream ...
    ASSERT_TRUE(waitUntil([&] { return peerCount("video") >= 5; }, 30000))
        << "no video decoded at the receiver; it saw: " << peerLines.join(", ").toStdString()
        << "\nthe application said:\n" << output().toStdString();
    // ... the sound goes to the virtual device, and a tone played there is heard at the receiver.
    ASSERT_TRUE(waitUntil([&] { return defaultSink() == kDoraZivuvDeviceName; }, 10000))
        << "the default output is still " << defaultSink().toStdString();
    ASSERT_TRUE(pulse.play("@DEFAULT_SINK@", tone(1.5)));
    EXPECT_TRUE(waitUntil([&] { return peerCount("loud") > 44100 / 2; }, 20000))
        << "the tone did not reach the receiver: " << peerCount("audio") << " audio frames, "
        << peerCount("loud") << " loud samples";

    // The casting page: pause (accent) and stop (red), round.
    QImage casting = settledCastingPage();
    ASSERT_FALSE(casting.isNull()) << "no casting page with pause and stop (picture road-casting-unsettled)"
                                   << (screen().save(picturePath("road-casting-unsettled"), "PNG") ? "" : "");
    EXPECT_TRUE(casting.save(picturePath("road-casting"), "PNG"));
    const QRect pause = roundButtons(casting, accentFill).first();
    const QRect stop = roundButtons(casting, redFill).first();

    // Pause. Xvfb has no window manager to report the minimised window: the page pauses anyway.
    ASSERT_TRUE(clickAndWait(pause, [&] { return appLog().contains("pausing anyway"); }))
        << "the pause did not reach the cast; the application said:\n" << output().toStdString();
    // Two heartbeats later the pause (0.2 s after that line) holds for sure.
    ASSERT_TRUE(heartbeatsFrom(peerSaidCount("mirror OPTIONS"), 2)) << "the session's heartbeat stopped";
    const QImage paused = screen();
    EXPECT_TRUE(paused.save(picturePath("road-casting-paused"), "PNG"));
    const int framesAtPause = peerCount("video");
    {
        // The screen changes while paused, and two more heartbeats pass: no picture reaches the receiver.
        ScreenPatch patch(display, QRect(paused.width() - 260, paused.height() - 180, 240, 160), 0xE07020);
        ASSERT_TRUE(heartbeatsFrom(peerSaidCount("mirror OPTIONS"), 2)) << "the session's heartbeat stopped";
        EXPECT_EQ(peerCount("video"), framesAtPause) << "pictures went on while paused";
    }

    // Resume: pictures come again.
    const QList<QRect> resume = roundButtons(paused, accentFill);
    ASSERT_EQ(resume.size(), 1) << "a resume button on the paused page (picture road-casting-paused)";
    EXPECT_TRUE(clickAndWait(resume.first(), [&] { return peerCount("video") > framesAtPause; }))
        << "no pictures after resume; the application wrote:\n" << appLog().right(3000).toStdString();

    // Stop: the session is torn down, the sound goes back, and the connected page returns.
    ASSERT_TRUE(clickAndWait(stop, [&] { return peerSaid("mirror TEARDOWN"); }))
        << "no TEARDOWN (picture road-stop-missed); the receiver saw: " << peerLines.filter("mirror").join(", ").toStdString()
        << (screen().save(picturePath("road-stop-missed"), "PNG") ? "" : " (no picture)")
        << "\nthe application wrote:\n" << appLog().right(3000).toStdString();
    // The end of a cast: the sound goes back and the connected page returns (its picture saved).
    const auto castEnded = [&](const QString& picture) {
        EXPECT_TRUE(waitUntil([&] { return defaultSink() == PrivatePulseServer::kSpeakers; }, 10000))
            << "the default output stayed " << defaultSink().toStdString();
        const QImage page = settledScreen([](const QImage& img) { return accentFilledButtons(img).size() == 1; });
        EXPECT_FALSE(page.isNull()) << "the connected page did not come back (picture " << picture.toStdString() << ")";
        EXPECT_TRUE(screen().save(picturePath(picture), "PNG"));
        return page;
    };
    const QImage after = castEnded("road-after-stop");

    // Mirroring again, until the receiver ends the cast itself: the connected page returns, the
    // sound goes back, and the page says who ended it.
    ASSERT_FALSE(after.isNull());
    const int setups = peerSaidCount("mirror SETUP");
    ASSERT_TRUE(clickAndWait(accentFilledButtons(after).first(), [&] { return peerSaidCount("mirror SETUP") > setups; }))
        << "the second Start mirroring set up no session";
    ASSERT_TRUE(waitUntil([&] { return defaultSink() == kDoraZivuvDeviceName; }, 10000));
    receiverEndsTheCast("Cast_ReceiverEnded");
    ASSERT_FALSE(HasFatalFailure());
    castEnded("road-receiver-ended");

    EXPECT_EQ(peerFaults(), QStringList()) << "the streams were broken";
    EXPECT_EQ(app.state(), QProcess::Running) << "the application ended";
}

// With a window manager that minimises for real: Start mirroring takes the window away, the
// receiver ends the cast, the window stays away and the page says who ended it. The user brings
// the window back under the pointer, which has not moved since it pressed Start there: the first
// click on Start mirroring starts the next cast.
TEST_F(UserRoadX11, AWindowThatComesBackAfterTheReceiverEndedTheCastAnswersItsFirstClick) {
    PrivatePulseServer pulse;
    QImage list, connected;
    reachTheConnectedPageWithSound(pulse, &list, &connected);
    if (IsSkipped() || HasFatalFailure()) return;
    // The first run's device-name window waits below the main window: nothing of the
    // application stays under the pointer once the main window is away. It may come up only
    // after the page did, so every window but the largest is closed until none is left.
    const auto onlyTheMainWindowLeft = [&] {
        QList<quint32> windows = road.shownWindows();
        std::sort(windows.begin(), windows.end(), [&](quint32 a, quint32 b) {
            const QRect ra = road.windowRect(a), rb = road.windowRect(b);
            return ra.width() * ra.height() > rb.width() * rb.height();
        });
        for (quint32 w : windows.mid(1)) road.closeWindow(w);
        return windows.size() == 1;
    };
    ASSERT_TRUE(waitUntil(onlyTheMainWindowLeft, 10000)) << "a window of the first run stayed";
    MinimalWindowManager wm;
    ASSERT_TRUE(wm.start(display)) << wm.failure().toStdString();
    const QRect start = castFromTheConnectedPage(connected);
    ASSERT_FALSE(HasFatalFailure() || HasNonfatalFailure());
    ASSERT_TRUE(waitUntil([&] { return !wm.iconified().empty(); }, 10000)) << "the window was not minimised";

    receiverEndsTheCast("Cast_ReceiverEnded");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(wm.iconified().empty()) << "the receiver's end brought the window up";

    wm.restore();
    firstClickOnStartCastsAgain(start, "road-window-back");
    EXPECT_EQ(app.state(), QProcess::Running) << "the application ended";
}

// The link drops during a cast and the cast is rebuilt, with the attempts window over the main
// window; the receiver ends the rebuilt cast as soon as it stands. The cast ends with a word and
// is not cast again, and Start mirroring, under the pointer that pressed it and has not moved
// since, takes the first click.
TEST_F(UserRoadX11, TheReceiverEndsARebuiltCastAndStartTakesTheFirstClick) {
    PrivatePulseServer pulse;
    QImage list, connected;
    reachTheConnectedPageWithSound(pulse, &list, &connected);
    if (IsSkipped() || HasFatalFailure()) return;
    const QRect start = castFromTheConnectedPage(connected);
    ASSERT_FALSE(HasFatalFailure() || HasNonfatalFailure());
    const int setups = peerSaidCount("mirror SETUP");
    dropTheLinkUntilTheCastIsRebuilt(setups);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(screen().save(picturePath("road-rebuilding"), "PNG"));
    // Whichever word comes, the rebuilt cast ended: the receiver is not cast to again.
    const int starts = int(appLog().count("<startMirror> change view"));
    receiverEndsTheCast("Cast_Receiver");
    ASSERT_FALSE(HasFatalFailure());
    firstClickOnStartCastsAgain(start, "road-rebuilt-ended");
    // The click's cast, and none before it.
    EXPECT_EQ(appLog().count("<startMirror> change view"), starts + 1) << "the receiver that ended the cast was cast to again";
    EXPECT_TRUE(appLog().contains("notice: Cast_ReceiverEnded")) << "the receiver had the picture: it ended the cast";
    EXPECT_EQ(app.state(), QProcess::Running) << "the application ended";
}

// Paused, the link to the receiver drops until the cast is being rebuilt: the rebuilt cast is
// paused as the page shows it, so nothing of the changing screen reaches the receiver until the
// user resumes.
TEST_F(UserRoadX11, APauseHoldsThroughTheRebuildAfterTheLinkDrops) {
    PrivatePulseServer pulse;
    QImage list, connected;
    reachTheConnectedPageWithSound(pulse, &list, &connected);
    if (IsSkipped() || HasFatalFailure()) return;
    castFromTheConnectedPage(connected);
    ASSERT_FALSE(HasFatalFailure() || HasNonfatalFailure());
    const QImage casting = settledCastingPage();
    ASSERT_FALSE(casting.isNull()) << "no casting page with pause and stop";
    const QRect pause = roundButtons(casting, accentFill).first();
    ASSERT_TRUE(clickAndWait(pause, [&] { return appLog().contains("pausing anyway"); }))
        << "the pause did not reach the cast; the application said:\n" << output().toStdString();
    ASSERT_TRUE(heartbeatsFrom(peerSaidCount("mirror OPTIONS"), 2)) << "the session's heartbeat stopped";
    const int framesAtPause = peerCount("video");
    const int setups = peerSaidCount("mirror SETUP");

    // The link drops: the session's heartbeat runs out and the cast is rebuilt.
    dropTheLinkUntilTheCastIsRebuilt(setups);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(screen().save(picturePath("road-paused-after-rebuild"), "PNG"));
    {
        // A moving desktop for eight heartbeats of the rebuilt session: nothing of it is shown.
        ScreenPatch patch(display, QRect(casting.width() - 260, casting.height() - 180, 240, 160), 0x2080E0);
        for (int beat = 0; beat < 8; ++beat) {
            ScreenPatch moving(display, QRect(40 + 60 * beat, casting.height() - 120, 50, 50), 0x30C040);
            ASSERT_TRUE(heartbeatsFrom(peerSaidCount("mirror OPTIONS"), 1)) << "the rebuilt session's heartbeat stopped";
        }
        EXPECT_EQ(peerCount("video"), framesAtPause) << "the screen reached the receiver while the page says paused";
    }
    EXPECT_FALSE(appLog().contains("enter cast_stopCastOperator")) << "the cast ended instead of being rebuilt";

    // The rebuilt cast stands (the attempts window has gone); resume, where the page shows it:
    // pictures come again.
    ASSERT_TRUE(waitUntil([&] { return appLog().count("the cast stands") >= 2; }, 30000))
        << "the rebuilt cast did not settle; the application wrote:\n" << appLog().right(3000).toStdString();
    EXPECT_TRUE(clickAndWait(pause, [&] { return peerCount("video") > framesAtPause; }))
        << "no pictures after resume; the application wrote:\n" << appLog().right(3000).toStdString();
    EXPECT_EQ(peerFaults(), QStringList()) << "the streams were broken";
    EXPECT_EQ(app.state(), QProcess::Running) << "the application ended";
}

// The "Y" key as the injector takes it (a virtual key code of a Mac keyboard).
constexpr quint16 kKeyY = 0x10;

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Two different files of the same length, as the receiver serves them at the same URL one
// after the other.
QByteArray servedFile(char seed, int length) {
    QByteArray out(length, Qt::Uninitialized);
    quint32 x = quint32(seed);
    for (int i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char('a' + (x >> 16) % 26);
    }
    return out;
}

// The receiver offers a file; the user saves it over a file of theirs of that name and chooses
// to replace it. The receiver cuts the transfer, once without a length and once with one: the
// user's file stays as it was and the receiver hears that the download failed. The receiver
// then serves another file at the same URL and ignores the condition on the range: the next
// download saves that file whole, byte for byte, over the user's file.
TEST_F(UserRoadX11, AReceivedFileReplacesTheUsersFileOnlyWhenWhole) {
    peerOptions = {"files"};
    QImage list, connected;
    reachTheConnectedPage(&list, &connected);
    ASSERT_FALSE(HasFatalFailure());
    const QString folder = road.homePath() + "/home";  // where the save dialog opens
    const QString users = folder + "/report.txt";
    const QByteArray mine = servedFile('u', 560000);
    const QByteArray first = servedFile('a', 1000000), second = servedFile('b', 1000000);
    ASSERT_TRUE(writeBytes(road.homePath() + "/first.bin", first));
    ASSERT_TRUE(writeBytes(road.homePath() + "/second.bin", second));
    QStringList statuses;
    const auto statusCount = [&] {
        road.readReceiver();
        return int(peerLines.filter(QRegularExpression("^moderator .*shareFileStatus")).size());
    };
    // Until the receiver has heard the end of the n-th download.
    const auto downloadEnded = [&](int n) {
        const bool ended = waitUntil([&] { return statusCount() == n; }, 60000);
        EXPECT_TRUE(ended) << "the download did not end; the receiver saw: " << peerLines.join(", ").toStdString()
                           << "\nthe application wrote:\n" << appLog().right(3000).toStdString();
        return ended;
    };

    // One offer, saved over the user's file: Save in the offer window, the user's file chosen in
    // the save dialog, Replace confirmed.
    const auto receiveOver = [&](const QString& picture) {
        const QImage before = screen();
        peer.write("offer files/report.txt report.txt\n");
        QList<QRect> save;
        QImage offered;
        ASSERT_TRUE(waitUntil(
            [&] {
                save.clear();
                offered = screen();
                // The offer window may cover part of the page's own accent button.
                const QList<QRect> earlier = accentFilledButtons(before);
                for (const QRect& b : accentFilledButtons(offered))
                    if (std::none_of(earlier.begin(), earlier.end(), [&](const QRect& e) { return e.intersects(b); })) save << b;
                return save.size() == 1;
            },
            8000))
            << "no offer window with a Save button (picture " << picture.toStdString() << "-offer); the receiver saw: "
            << (road.readReceiver(), peerLines.join(", ").toStdString())
            << (offered.save(picturePath(picture + "-offer"), "PNG") ? "" : "");
        EXPECT_TRUE(offered.save(picturePath(picture + "-offer"), "PNG"));
        // The save dialog and the question about replacing are windows of their own; the page
        // below them changes meanwhile (a notice goes, a countdown runs), so each is found as a
        // window that comes up, and read only where it is.
        QList<quint32> known = road.shownWindows();
        const auto newWindow = [&](quint32* window, QRect* where) {
            return waitUntil(
                [&] {
                    for (quint32 w : road.shownWindows())
                        if (!known.contains(w)) {
                            *window = w;
                            *where = road.windowRect(w);
                            known << w;
                            return !where->isEmpty();
                        }
                    return false;
                },
                30000);
        };
        click(save.first());
        quint32 dialogWindow = 0;
        QRect dialogRect;
        ASSERT_TRUE(newWindow(&dialogWindow, &dialogRect)) << "no save dialog";
        ASSERT_GT(dialogRect.width(), 300) << "the save dialog was not found";
        // The user's file is the one in the dialog's list: its row, once listed, holds dark text;
        // chosen, the selection's colour.
        const QRect row(dialogRect.topLeft() + QPoint(186, 61), QSize(490, 15));
        const auto pixelsIn = [](const QImage& img, const QRect& r, const std::function<bool(QRgb)>& match) {
            int n = 0;
            if (!img.rect().contains(r)) return n;
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x) n += match(img.pixel(x, y));
            return n;
        };
        const auto dark = [](QRgb p) { return qRed(p) < 100 && qGreen(p) < 100 && qBlue(p) < 100; };
        QImage dialog;
        ASSERT_TRUE(waitUntil([&] { return pixelsIn(dialog = screen(), row, dark) >= 20; }, 30000))
            << "the user's file is not listed in the save dialog (picture " << picture.toStdString() << "-dialog)"
            << (dialog.save(picturePath(picture + "-dialog"), "PNG") ? "" : "");
        EXPECT_TRUE(dialog.save(picturePath(picture + "-dialog"), "PNG"));
        QImage chosen;
        bool selected = false;
        for (int attempt = 0; attempt < 5 && !selected; ++attempt) {
            click(QRect(dialogRect.topLeft() + QPoint(238, 68), QSize(2, 2)));
            selected = waitUntil([&] { return pixelsIn(chosen = screen(), row, accentFill) > row.width() * row.height() / 2; }, 3000);
        }
        ASSERT_TRUE(selected) << "the user's file was not chosen (picture " << picture.toStdString() << "-chosen)"
                              << (chosen.save(picturePath(picture + "-chosen"), "PNG") ? "" : "");
        EXPECT_TRUE(chosen.save(picturePath(picture + "-chosen"), "PNG"));
        // Save asks whether to replace the user's file; the box takes the keys once clicked.
        click(QRect(dialogRect.topLeft() + QPoint(707, 404), QSize(2, 2)));
        quint32 boxWindow = 0;
        QRect box;
        ASSERT_TRUE(newWindow(&boxWindow, &box)) << "no replace question (picture " << picture.toStdString() << "-replace)"
                                                 << (screen().save(picturePath(picture + "-replace"), "PNG") ? "" : "");
        EXPECT_TRUE(settledScreen([](const QImage&) { return true; }).save(picturePath(picture + "-replace"), "PNG"));
        XTestInputInjector keys(display);
        ASSERT_TRUE(keys.isConnected());
        // On a loaded machine the box may not hold the focus yet when the key comes: the user
        // answers again until it goes.
        const auto boxGone = [&] { return !road.shownWindows().contains(boxWindow); };
        bool answered = false;
        for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
            click(QRect(box.left() + 4, box.top() + 4, 2, 2));
            keys.postKeyEvent(kKeyY, true, 0);
            keys.postKeyEvent(kKeyY, false, 0);
            answered = waitUntil(boxGone, 3000);
        }
        ASSERT_TRUE(answered) << "the replace question took no answer (picture " << picture.toStdString() << "-replace)";
    };

    // The user's own file, and the receiver's first file as a part without a length, cut after
    // 100,003 bytes: only the part's range says that it ended early.
    ASSERT_TRUE(writeBytes(users, mine));
    peer.write(("serve " + road.homePath() + "/first.bin \"a\"\ncut 100003\nlength none\n").toUtf8());
    receiveOver("road-file-cut-no-length");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(downloadEnded(1));
    EXPECT_EQ(peerSaidCount("moderator {\"shareFileStatus\":0}"), 1) << peerLines.join(", ").toStdString();
    EXPECT_TRUE(fileBytes(users) == mine) << "the user's file was changed by a download that did not complete: "
                                          << fileBytes(users).size() << " bytes";

    // The next try takes up the part and is cut again, with its length this time.
    peer.write("length true\n");
    receiveOver("road-file-cut");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(downloadEnded(2));
    EXPECT_EQ(peerSaidCount("moderator {\"shareFileStatus\":0}"), 2) << peerLines.join(", ").toStdString();
    EXPECT_TRUE(fileBytes(users) == mine) << "the user's file was changed by a download that did not complete: "
                                          << fileBytes(users).size() << " bytes";

    // Another file at the same URL now, and a receiver that ignores If-Range.
    peer.write(("serve " + road.homePath() + "/second.bin \"b\"\ncut -1\nif-range ignored\n").toUtf8());
    receiveOver("road-file-changed");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(downloadEnded(3));
    EXPECT_TRUE(peerSaid("moderator {\"shareFileStatus\":1}")) << peerLines.join(", ").toStdString();
    const QByteArray saved = fileBytes(users);
    EXPECT_EQ(saved.size(), second.size());
    EXPECT_TRUE(saved == second) << "the saved file is not the receiver's file; first difference at "
                                 << std::distance(saved.begin(), std::mismatch(saved.begin(), saved.end(), second.begin(),
                                                                               second.end()).first);
    // What the receiver saw of it, for the record.
    std::cout << peerLines.filter(QRegularExpression("^(http |moderator .*hareFile)")).join("\n").toStdString() << std::endl;
    EXPECT_EQ(app.state(), QProcess::Running) << "the application ended";
}

// The Return key as the injector takes it (a virtual key code of a Mac keyboard).
constexpr quint16 kKeyReturn = 0x24;

// The receiver offers a file and the user answers with the keyboard: Return on the offer window
// presses Save, the button drawn as the default (the receiver is told the offer is accepted only
// once a place is chosen), and Return in the save dialog takes the proposed name. The file arrives
// whole.
TEST_F(UserRoadX11, ReturnOnTheOfferWindowSavesTheFile) {
    peerOptions = {"files"};
    QImage list, connected;
    reachTheConnectedPage(&list, &connected);
    ASSERT_FALSE(HasFatalFailure());
    const QByteArray served = servedFile('r', 300000);
    ASSERT_TRUE(writeBytes(road.homePath() + "/minutes.bin", served));
    peer.write(("serve " + road.homePath() + "/minutes.bin \"r\"\n").toUtf8());
    const QString saved = road.homePath() + "/home/minutes.txt";  // where the save dialog opens
    XTestInputInjector keys(display);
    ASSERT_TRUE(keys.isConnected());
    QList<quint32> known = road.shownWindows();
    // The next window of a dialog's size to come up (not a tip or a popup), and where it is.
    const auto newWindow = [&](quint32* window, QRect* where, int timeoutMs) {
        return waitUntil(
            [&] {
                for (quint32 w : road.shownWindows()) {
                    if (known.contains(w)) continue;
                    const QRect r = road.windowRect(w);
                    if (r.width() < 300 || r.height() < 100) continue;
                    *window = w;
                    *where = r;
                    known << w;
                    return true;
                }
                return false;
            },
            timeoutMs);
    };
    // No window manager hands the keyboard to a new window: the user clicks the window's margin
    // (nothing there to press), then presses Return, until the window goes.
    const auto returnOn = [&](quint32 window, const QRect& where) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (!road.shownWindows().contains(window)) return true;
            click(QRect(where.left() + 5, where.top() + 5, 2, 2));
            keys.postKeyEvent(kKeyReturn, true, 0);
            keys.postKeyEvent(kKeyReturn, false, 0);
            if (waitUntil([&] { return !road.shownWindows().contains(window); }, 3000)) return true;
        }
        return false;
    };

    // The offer window is the one that holds the new Save button (the page's own accent button
    // may be partly under it).
    const QList<QRect> earlier = accentFilledButtons(screen());
    peer.write("offer files/minutes.txt minutes.txt\n");
    QRect save;
    const QImage offered = settledScreen([&](const QImage& now) {
        const QList<QRect> buttons = accentFilledButtons(now);
        for (const QRect& b : buttons)
            if (std::none_of(earlier.begin(), earlier.end(), [&](const QRect& e) { return e.intersects(b); })) save = b;
        return !save.isNull();
    });
    EXPECT_TRUE(offered.save(picturePath("road-offer-return"), "PNG"));
    ASSERT_FALSE(save.isNull()) << "no offer window with a Save button (picture road-offer-return); the receiver saw: "
                                << (road.readReceiver(), peerLines.join(", ").toStdString());
    quint32 offer = 0;
    QRect offerRect;
    for (quint32 w : road.shownWindows()) {
        const QRect r = road.windowRect(w);
        if (r.contains(save) && (offerRect.isNull() || r.width() * r.height() < offerRect.width() * offerRect.height())) {
            offer = w;
            offerRect = r;
        }
    }
    ASSERT_NE(offer, 0u) << "no window holds the Save button";
    known = road.shownWindows();
    ASSERT_TRUE(returnOn(offer, offerRect)) << "the offer window took no Return (picture road-offer-return)";
    // Return on the offer window answers nothing yet: the file is accepted once a place is chosen.
    EXPECT_FALSE(peerSaid("moderator {\"replyShareFile\":0}")) << "Return declined the file";

    quint32 dialog = 0;
    QRect dialogRect;
    ASSERT_TRUE(newWindow(&dialog, &dialogRect, 30000)) << "Return on the offer window asked for no place to save";
    // Once the dialog has drawn itself over what was there.
    EXPECT_TRUE(settledScreen([&](const QImage& now) { return now.copy(dialogRect) != offered.copy(dialogRect); })
                    .save(picturePath("road-offer-return-dialog"), "PNG"));
    ASSERT_TRUE(returnOn(dialog, dialogRect)) << "the save dialog took no Return";
    ASSERT_TRUE(waitUntil([&] { return peerSaid("moderator {\"replyShareFile\":1}"); }, 30000))
        << "the receiver was not told the file is accepted; it saw: " << peerLines.join(", ").toStdString();
    ASSERT_TRUE(waitUntil([&] { return peerSaid("moderator {\"shareFileStatus\":1}"); }, 60000))
        << "the download did not end well; the receiver saw: " << peerLines.join(", ").toStdString()
        << "\nthe application wrote:\n" << appLog().right(3000).toStdString();
    EXPECT_FALSE(peerSaid("moderator {\"replyShareFile\":0}"));
    EXPECT_TRUE(fileBytes(saved) == served) << "the saved file is not the receiver's: " << fileBytes(saved).size() << " bytes";
    EXPECT_EQ(app.state(), QProcess::Running) << "the application ended";
}

// A run killed while it casts the extended display leaves its monitor, the grown screen and the
// primary mark it set; the next start gives the desktop its screen back, and quitting that run
// leaves it so.
TEST_F(UserRoadX11, TheNextStartGivesBackTheScreenACrashDuringAnExtendedCastLeft) {
    // A desktop whose screen can grow: a 1600x900 output on a framebuffer of 3600x1200, none
    // marked primary.
    road.xvfb.kill();
    road.xvfb.waitForFinished(5000);
    ASSERT_TRUE(road.startDisplay(QStringLiteral("3600x1200x24"))) << road.failure().toStdString();
    display = road.display();
    ASSERT_TRUE(setScreenSize(display, 1600, 900) && showOutput(display, 1600, 900, false));
    const std::vector<ListedMonitor> desktop = listedMonitors(display);
    ASSERT_EQ(desktop.size(), 1u);
    ASSERT_FALSE(desktop.front().primary);
    const QSize screenBefore = screenSize(display);
    ASSERT_EQ(screenBefore, QSize(1600, 900));

    QImage list, connected;
    reachTheConnectedPage(&list, &connected);
    ASSERT_FALSE(HasFatalFailure());
    const QList<QRect> start = accentFilledButtons(connected);
    ASSERT_EQ(start.size(), 1) << "one Start mirroring button on the connected page (picture road-connected)";

    // "Mirror from:" and its source below Start: the source's name is the darkest text there.
    const QRect sourceRow(start.first().left() - 200, start.first().bottom() + 4, start.first().width() + 400, 40);
    const QRect source = inkIn(connected, sourceRow, [](QRgb p) { return qRed(p) < 70 && qGreen(p) < 70 && qBlue(p) < 70; });
    ASSERT_FALSE(source.isEmpty()) << "no cast source under Start mirroring (picture road-connected)";
    const QImage closed = screen();
    click(source);
    ASSERT_FALSE(HasFatalFailure());
    // The menu opens just below the source: what changed there.
    QRect menu;
    QImage opened;
    ASSERT_TRUE(waitUntil(
        [&] {
            opened = screen();
            if (opened.size() != closed.size()) return false;
            const QRect below(source.left() - 60, source.bottom() + 2, 400, 150);
            menu = QRect();
            for (int y = below.top(); y <= below.bottom(); ++y)
                for (int x = below.left(); x <= below.right(); ++x)
                    if (opened.rect().contains(x, y) && opened.pixel(x, y) != closed.pixel(x, y)) menu |= QRect(x, y, 1, 1);
            return menu.height() >= 30;
        },
        10000))
        << "no source menu opened (picture road-source-menu)" << (opened.save(picturePath("road-source-menu"), "PNG") ? "" : "");
    EXPECT_TRUE(opened.save(picturePath("road-source-menu"), "PNG"));
    // Its two items: the main display, then the extended display.
    ASSERT_TRUE(clickAndWait(QRect(menu.left() + 20, menu.top() + menu.height() * 3 / 4 - 1, 2, 2),
                             [&] { return appLog().contains("setCastSourceType 1"); }))
        << "the extended display was not chosen (picture road-source-menu)";

    castFromTheConnectedPage(connected);
    ASSERT_FALSE(HasFatalFailure() || HasNonfatalFailure());
    ASSERT_TRUE(appLog().contains("virtual display create success")) << appLog().right(3000).toStdString();
    // The screen grew by the display, whose monitor stands right of the desktop's, now marked primary.
    const QSize grown(1600 + 1920, 1080);
    EXPECT_EQ(screenSize(display), grown);
    ListedMonitor marked = desktop.front();
    marked.primary = true;
    const std::vector<ListedMonitor> casting{marked, {QString::fromUtf8(kQVVirtualDisplayName), QRect(1600, 0, 1920, 1080), false}};
    EXPECT_EQ(listedMonitors(display), casting);
    EXPECT_TRUE(screen().save(picturePath("road-extended-casting"), "PNG"));

    // The crash: the X server keeps what the run changed.
    app.kill();
    ASSERT_TRUE(app.waitForFinished(10000));
    EXPECT_EQ(screenSize(display), grown);
    EXPECT_EQ(listedMonitors(display), casting);

    // The next start gives it back, and quitting leaves it so.
    startApp();
    ASSERT_TRUE(app.waitForStarted(10000));
    EXPECT_TRUE(waitUntil([&] { return screenSize(display) == screenBefore && listedMonitors(display) == desktop; }, 60000))
        << "the screen stays " << screenSize(display).width() << "x" << screenSize(display).height()
        << "; the application said:\n" << output().toStdString();
    EXPECT_TRUE(waitUntil([&] { return appLog().contains("it is given back"); }, 20000)) << "the log does not say so";
    ASSERT_TRUE(waitUntil([&] { return appLog().count("<judgeDeviceListIsEmpty> change view") >= 2; }, 60000))
        << "the second run did not come up; it said:\n" << output().toStdString();
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(60000)) << "the application did not end";
    EXPECT_EQ(app.exitCode(), 0) << "the application said:\n" << output().toStdString();
    EXPECT_EQ(screenSize(display), screenBefore);
    EXPECT_EQ(listedMonitors(display), desktop);
}
// --- A PIN typed for a receiver that asks for a password ---------------------------------------

// The receiver asks for a device password and the user types the PIN it shows: the PIN goes out
// as the password and is refused. The failure window's re-enter (Return, then a click) asks for
// this receiver's password (its window has a title line); with no window manager each window the
// user's key or click opened takes what is typed at once. A wrong password is refused and counted
// once more, and the right one, confirmed with OK, connects. History has the receiver from that moment: the run
// killed as a crash kills it leaves the row.
TEST_F(UserRoadX11, AReceiversPasswordAfterItsPinWasRefusedConnects) {
    QImage list;
    QList<QRect> buttons;
    reachTheListPage(&list, &buttons);
    ASSERT_FALSE(HasFatalFailure());
    const QString password = QStringLiteral("secret42");
    peer.write(("password " + password + "\n").toUtf8());
    ASSERT_TRUE(waitUntil([&] { return peerSaid("password set"); }, 10000)) << "the receiver took no password";

    const QRect field = addressFieldOn(list);
    ASSERT_FALSE(field.isNull()) << "no address field on the list page (picture road-list)";
    XTestInputInjector keys(display);
    ASSERT_TRUE(keys.isConnected());
    clickForTheKeyboard(field);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(typeText(keys, sixDigitPin(peerAddress))) << "the keyboard types no digits";
    keys.postKeyEvent(kKeyReturn, true, 0);
    keys.postKeyEvent(kKeyReturn, false, 0);

    // The window shown now of this width, told apart so: the connecting window comes and goes at
    // the same place, the failure window is 420 pixels wide and the password window 400 (each
    // showing may be a new X window). 0 for none.
    const auto shownIdOfWidth = [&](int width) {
        for (quint32 w : road.shownWindows()) {
            const QRect r = road.windowRect(w);
            if (r.width() == width && r.height() >= 100) return w;
        }
        return quint32(0);
    };
    const auto shownOfWidth = [&](int width) {
        const quint32 w = shownIdOfWidth(width);
        return w ? road.windowRect(w) : QRect();
    };
    constexpr int kFailureWidth = 420;
    constexpr int kPasswordWidth = 400;
    const auto failureShown = [&] { return !shownOfWidth(kFailureWidth).isNull(); };
    // The window the user's key or click opened takes what is typed next, with no window manager
    // to give it the keyboard.
    const auto takesTheKeyboard = [&](int width, const char* what) {
        quint32 window = 0;
        if (waitUntil([&] { return (window = shownIdOfWidth(width)) != 0 && inputFocus(display) == window; }, 20000)) return;
        const QString picture = picturePath(QStringLiteral("road-pin-keyboard-lost"));
        ADD_FAILURE() << "the " << what << " did not get the keyboard, which is on " << inputFocus(display) << "; shown: "
                      << windowsShown().toStdString() << " (picture " << picture.toStdString() << ")"
                      << (screen().save(picture, "PNG") ? "" : " (none)") << "; the application wrote:\n"
                      << appLog().right(3000).toStdString();
    };
    ASSERT_TRUE(waitUntil(failureShown, 30000))
        << "no failure window; the receiver saw: " << peerLines.join(", ").toStdString()
        << "\nthe application wrote:\n" << appLog().right(3000).toStdString();
    EXPECT_TRUE(waitUntil([&] { return peerSaidCount("request CHECKPASSWORD") == 1; }, 10000))
        << "the PIN did not go out as the password";
    EXPECT_TRUE(waitUntil([&] { return appLog().contains("pwd error, remain count: 4"); }, 10000))
        << "the refusal was not counted";
    takesTheKeyboard(kFailureWidth, "failure window that answers the PIN's Return");

    // Re-enter (its link, underlined in the accent colour, centred at the failure window's foot,
    // or Return), the password window, a password typed into its field at once. Its OK button in
    // *ok. The failure window opens where the password window was, whose OK button the server
    // shows until it paints.
    const auto reEnterAndType = [&](bool byReturn, const QString& typed, const QString& picture, QRect* ok) {
        QRect failure, reEnter;
        const QImage shown = settledScreen([&](const QImage& now) {
            failure = shownOfWidth(kFailureWidth);
            reEnter = reEnterLinkIn(now, failure);
            return !failure.isNull() && !reEnter.isEmpty();
        });
        EXPECT_TRUE(shown.save(picturePath(picture + "-failure"), "PNG"));
        ASSERT_FALSE(shown.isNull()) << "no re-enter link (picture " << picture.toStdString() << "-failure)";
        if (byReturn) {
            keys.postKeyEvent(kKeyReturn, true, 0);
            keys.postKeyEvent(kKeyReturn, false, 0);
        } else {
            click(reEnter);
            ASSERT_FALSE(HasFatalFailure());
        }
        QRect window;
        ASSERT_TRUE(waitUntil([&] { return !failureShown() && !(window = shownOfWidth(kPasswordWidth)).isNull(); }, 30000))
            << "re-enter opened no password window; the application wrote:\n" << appLog().right(3000).toStdString();
        takesTheKeyboard(kPasswordWidth, "password window");
        // Drawn once its OK button is, filled in the accent colour.
        const QImage asked = settledScreen([&](const QImage& now) {
            *ok = QRect();
            for (const QRect& b : accentFilledButtons(now))
                if (window.contains(b)) *ok = b;
            return !ok->isNull();
        });
        EXPECT_TRUE(asked.save(picturePath(picture), "PNG"));
        ASSERT_FALSE(asked.isNull()) << "no OK button in the password window (picture " << picture.toStdString() << ")";
        // Its prompt: dark text between the window's top and its field.
        const QRect promptArea(window.left() + 20, window.top() + 16, window.width() - 40, 40);
        EXPECT_FALSE(inkIn(asked, promptArea, [](QRgb p) { return qRed(p) < 90 && qGreen(p) < 90 && qBlue(p) < 90; })
                         .isEmpty())
            << "the password window has no title line (picture " << picture.toStdString() << ")";
        EXPECT_FALSE(fieldFrameIn(asked, window).isNull()) << "no field in the password window (picture " << picture.toStdString() << ")";
        ASSERT_TRUE(typeText(keys, typed)) << "the keyboard cannot type " << typed.toStdString();
    };

    // Return re-enters; a wrong password, confirmed with Return: refused, and counted once more.
    QRect ok;
    reEnterAndType(true, QStringLiteral("wrong9"), QStringLiteral("road-pin-password"), &ok);
    ASSERT_FALSE(HasFatalFailure());
    keys.postKeyEvent(kKeyReturn, true, 0);
    keys.postKeyEvent(kKeyReturn, false, 0);
    ASSERT_TRUE(waitUntil([&] { return peerSaidCount("request CHECKPASSWORD") == 2; }, 30000))
        << "the password typed at once did not reach the receiver; the application wrote:\n" << appLog().right(3000).toStdString();
    ASSERT_TRUE(waitUntil(failureShown, 30000)) << "a wrong password showed no failure window";
    EXPECT_TRUE(waitUntil([&] { return appLog().contains("pwd error, remain count: 3"); }, 10000))
        << "the refusal was not counted once more";
    EXPECT_FALSE(appLog().contains("<connectActionForConfirm> change view"));
    takesTheKeyboard(kFailureWidth, "failure window that answers the password's Return");

    // A click re-enters; the right password, confirmed with OK: connected.
    reEnterAndType(false, password, QStringLiteral("road-pin-password-again"), &ok);
    ASSERT_FALSE(HasFatalFailure());
    click(ok);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return appLog().contains("<connectActionForConfirm> change view"); }, 30000))
        << "the right password did not connect; the receiver saw: " << peerLines.join(", ").toStdString()
        << "\nthe application wrote:\n" << appLog().right(3000).toStdString();
    EXPECT_TRUE(waitUntil([&] { return peerSaidCount("request CHECKPASSWORD") == 3; }, 10000));
    const QImage connected = settledScreen([](const QImage& now) { return accentFilledButtons(now).size() == 1; });
    EXPECT_TRUE(connected.save(picturePath("road-pin-connected"), "PNG"));
    EXPECT_FALSE(connected.isNull()) << "no connected page with its Start mirroring button";

    // History as the application keeps it, read while it runs and again after a crash.
    const QString historyFile = road.homePath() + "/data/" + BundleInfo::bundleName() + "/history.sqlite";
    const auto rows = [&] {
        return QFileInfo::exists(historyFile) ? HistoryStore(historyFile).selectAll<HistoryDeviceList>()
                                              : QList<HistoryDeviceList>();
    };
    EXPECT_TRUE(waitUntil([&] { return rows().size() == 1; }, 10000)) << "the connected receiver is not in History";
    app.kill();
    ASSERT_TRUE(app.waitForFinished(10000));
    const QList<HistoryDeviceList> kept = rows();
    ASSERT_EQ(kept.size(), 1) << "the crash lost the History row";
    EXPECT_EQ(kept.first().deviceIp, peerAddress);
    EXPECT_EQ(kept.first().deviceName, receiverName);
}

// --- which window the keyboard goes to ----------------------------------------------------------------

// A window the receiver brings up while another application holds the keyboard: it shows without
// taking it, so a Return typed then reaches the other application and answers nothing; once the
// user clicks the window it has the keyboard, and Return presses its default button. bring makes
// the receiver bring it; answered tells that the window's default was pressed, given the windows
// known before the answer (the window among them).
void UserRoadX11::unaskedWindowWaitsForTheUsersClick(const QString& picture, const std::function<void()>& bring,
                                                     const std::function<bool(const QList<quint32>& known)>& answered) {
    OtherApplication other(display, QRect(8, 8, 240, 100));
    ASSERT_TRUE(waitUntil([&] { return inputFocus(display) == other.window(); }, 10000))
        << "the window manager did not give the keyboard to the newly shown application";
    const QList<quint32> before = road.shownWindows();
    bring();
    ASSERT_FALSE(HasFatalFailure());
    quint32 window = 0;
    QRect where;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (quint32 w : road.shownWindows()) {
                const QRect r = road.windowRect(w);
                if (before.contains(w) || r.width() < 300 || r.height() < 100) continue;
                window = w;
                where = r;
                return true;
            }
            return false;
        },
        30000))
        << "no window came up (picture " << picture.toStdString() << ")"
        << (screen().save(picturePath(picture), "PNG") ? "" : "");
    // The window answers by itself within seconds: no waiting for a still screen (its countdown ticks).
    EXPECT_EQ(inputFocus(display), other.window()) << "the window took the keyboard as it came up";
    EXPECT_TRUE(screen().save(picturePath(picture), "PNG"));

    XTestInputInjector keys(display);
    ASSERT_TRUE(keys.isConnected());
    typeKey(keys, kKeyReturn);
    ASSERT_TRUE(waitUntil([&] { return other.keyPresses() == 1; }, 10000))
        << "the Return typed in the other application did not reach it (the focus is on " << inputFocus(display) << ")";
    // A window may be made anew as it settles (a level set after its showing): the one there now.
    for (quint32 w : road.shownWindows())
        if (!before.contains(w) && road.windowRect(w) == where) window = w;
    const QList<quint32> known = before + QList<quint32>{window};
    EXPECT_FALSE(answered(known)) << "a Return meant for another application answered the window; shown: "
                                  << windowsShown().toStdString();

    // The user brings the window forward with a click on its margin (nothing there to press).
    click(QRect(where.left() + 5, where.top() + 5, 2, 2));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return inputFocus(display) == window; }, 10000))
        << "a click did not bring the window forward (the focus is on " << inputFocus(display) << ", not on " << window
        << "); the application wrote:\n" << appLog().right(3000).toStdString();
    typeKey(keys, kKeyReturn);
    EXPECT_TRUE(waitUntil([&] { return answered(known); }, 20000))
        << "Return on the clicked window answered nothing (the focus is on " << inputFocus(display) << "; shown: "
        << windowsShown().toStdString() << "); the receiver saw: " << (road.readReceiver(), peerLines.join(", ").toStdString())
        << "\nthe application wrote:\n" << appLog().right(3000).toStdString();
    EXPECT_EQ(other.keyPresses(), 1);
}

// The moderator invites the user to cast while another application has the keyboard.
TEST_F(UserRoadX11, AnInvitationTakesNoReturnMeantForAnotherApplicationAndAnswersOnceClicked) {
    peerOptions = {"files"};  // a receiver with a moderator
    writePreferences(road.homePath(), {{QStringLiteral("QuorviMacClientName"), QStringLiteral("Road Laptop")},
                                       {QStringLiteral("QuorviMacClientAutoAccept"), QStringLiteral("false")}});
    MinimalWindowManager wm;
    ASSERT_TRUE(wm.start(display)) << wm.failure().toStdString();
    QImage list, connected;
    reachTheConnectedPage(&list, &connected);
    ASSERT_FALSE(HasFatalFailure());
    const auto accepted = [&] { return peerSaid("moderator {\"replyCastInvite\":1}"); };
    unaskedWindowWaitsForTheUsersClick(
        "road-invitation-unasked", [&] { peer.write("invite Room 2\n"); },
        [&](const QList<quint32>&) { return accepted() || peerSaidCount("mirror SETUP") > 0; });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(waitUntil([&] { return peerSaidCount("mirror SETUP") > 0; }, 30000)) << "the accepted invitation cast nothing";
    EXPECT_EQ(app.state(), QProcess::Running) << "the application ended";
}

// The receiver offers a file while another application has the keyboard: the Return typed there
// does not open the save dialog; after a click on the offer it does.
TEST_F(UserRoadX11, AnOfferedFileTakesNoReturnMeantForAnotherApplicationAndSavesOnceClicked) {
    peerOptions = {"files"};
    writePreferences(road.homePath(), {{QStringLiteral("QuorviMacClientName"), QStringLiteral("Road Laptop")}});
    MinimalWindowManager wm;
    ASSERT_TRUE(wm.start(display)) << wm.failure().toStdString();
    QImage list, connected;
    reachTheConnectedPage(&list, &connected);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(writeBytes(road.homePath() + "/minutes.bin", servedFile('o', 1000)));
    peer.write(("serve " + road.homePath() + "/minutes.bin \"o\"\n").toUtf8());
    // The save dialog: a window none of those known before.
    const auto saveDialogShown = [&](const QList<quint32>& known) {
        const QList<quint32> shown = road.shownWindows();
        return std::any_of(shown.begin(), shown.end(), [&](quint32 w) { return !known.contains(w); });
    };
    unaskedWindowWaitsForTheUsersClick(
        "road-offer-unasked", [&] { peer.write("offer files/minutes.txt minutes.txt\n"); }, saveDialogShown);
    EXPECT_EQ(app.state(), QProcess::Running) << "the application ended";
}


// Keys as the injector takes them (virtual key codes of a Mac keyboard).
constexpr quint16 kKeyQ = 0x0C, kKeyV = 0x09, kKeyZ = 0x06, kKeyDown = 0x7D;

// The Device name window takes the keyboard as it opens, at the first launch over the main window
// and from the gear's menu: what the user types at once, without a click, lands in its field.
TEST_F(UserRoadX11, TheDeviceNameWindowTakesTheNameTypedAtOnce) {
    MinimalWindowManager wm;
    ASSERT_TRUE(wm.start(display)) << wm.failure().toStdString();
    QImage list;
    QList<QRect> buttons;
    reachTheListPage(&list, &buttons);
    ASSERT_FALSE(HasFatalFailure());
    // The first run's prompt, over the main window: the smaller of the two.
    quint32 main = 0, prompt = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            const QList<quint32> shown = road.shownWindows();
            if (shown.size() != 2) return false;
            const auto area = [&](quint32 w) { return road.windowRect(w).width() * road.windowRect(w).height(); };
            main = area(shown[0]) > area(shown[1]) ? shown[0] : shown[1];
            prompt = main == shown[0] ? shown[1] : shown[0];
            return true;
        },
        30000))
        << "no first-launch prompt beside the main window";
    EXPECT_TRUE(waitUntil([&] { return inputFocus(display) == prompt; }, 10000))
        << "the first-launch prompt did not get the keyboard (the focus is on " << inputFocus(display) << ")";
    EXPECT_TRUE(screen().save(picturePath("road-name-first-launch"), "PNG"));
    XTestInputInjector keys(display);
    ASSERT_TRUE(keys.isConnected());
    // The field proposes the login name, selected: what is typed replaces it.
    for (quint16 key : {kKeyQ, kKeyV, kKeyReturn}) typeKey(keys, key);
    ASSERT_TRUE(waitUntil([&] { return !storedClientName(road.homePath()).isEmpty(); }, 20000))
        << "no name was stored; the application wrote:\n" << appLog().right(3000).toStdString();
    EXPECT_EQ(storedClientName(road.homePath()), "qv");
    ASSERT_TRUE(waitUntil([&] { return !road.shownWindows().contains(prompt); }, 10000)) << "the prompt stayed";

    // The gear at the top right of the page opens its menu; its second item opens the window.
    const QRect frame = road.windowRect(main);
    const QImage page = settledScreen([](const QImage&) { return true; });
    const QRect gear = inkIn(page, QRect(frame.right() - 80, frame.top(), 80, 80),
                             [](QRgb p) { return qGray(p) < 200; });
    ASSERT_FALSE(gear.isEmpty()) << "no gear at the page's top right (picture road-name-gear)"
                                 << (page.save(picturePath("road-name-gear"), "PNG") ? "" : "");
    click(gear);
    ASSERT_FALSE(HasFatalFailure());
    // The menu holds the keyboard while it is open: down to its second item, and Return.
    const QImage closed = page;
    ASSERT_TRUE(waitUntil([&] { return screen() != closed; }, 10000)) << "the gear's menu did not open";
    for (quint16 key : {kKeyDown, kKeyDown, kKeyReturn}) typeKey(keys, key);
    quint32 window = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (quint32 w : road.shownWindows())
                if (w != main) window = w;
            return window != 0;
        },
        20000))
        << "the menu opened no Device name window (picture road-name-menu)"
        << (screen().save(picturePath("road-name-menu"), "PNG") ? "" : "");
    EXPECT_TRUE(waitUntil([&] { return inputFocus(display) == window; }, 10000))
        << "the Device name window did not get the keyboard (the focus is on " << inputFocus(display) << ")";
    EXPECT_TRUE(screen().save(picturePath("road-name-from-gear"), "PNG"));
    // From the gear the stored name is shown selected: what is typed replaces it.
    for (quint16 key : {kKeyZ, kKeyReturn}) typeKey(keys, key);
    EXPECT_TRUE(waitUntil([&] { return storedClientName(road.homePath()) == "z"; }, 20000))
        << "the name typed at once was not stored: " << storedClientName(road.homePath()).toStdString();
    EXPECT_EQ(app.state(), QProcess::Running) << "the application ended";
}

}  // namespace
