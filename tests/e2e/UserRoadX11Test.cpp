// The user's road with the real application: it starts under X in a network namespace of its
// own, joined by a veth pair to a second namespace where a fake receiver answers discovery and
// the control channel; a real pointer click on the listed receiver's Connect button must take
// the application to the connected page. A second road goes on from there to mirror the desktop,
// with a PulseAudio server of the test's own: start, sound and pictures at the receiver, pause,
// resume and stop.
#include "cast/AudioOutputSwitching.h"
#include "platform/linux/PulseAudioDevices.h"
#include "platform/linux/XTestInputInjector.h"
#include "platform/Paths.h"
#include "update/UpdateController.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "support/PrivatePulseServer.h"
#include "support/TestSupport.h"

namespace {

// Runs a command to its end; true when it exits with 0.
bool run(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool ip(const QStringList& args) { return run(QStringLiteral("ip"), args); }

// What a command printed, or nothing when it failed.
QString outputOf(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The whole screen of an X display, or a null image.
QImage grabScreen(const QString& display) {
    xcb_connection_t* c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    QImage out;
    if (!xcb_connection_has_error(c)) {
        const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        xcb_get_image_reply_t* r = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, s->width_in_pixels, s->height_in_pixels, ~0u),
            nullptr);
        // A 24-bit screen hands out 32-bit pixels, as QImage's RGB32 keeps them.
        if (r && r->depth == 24 && xcb_get_image_data_length(r) == s->width_in_pixels * s->height_in_pixels * 4) {
            out = QImage(xcb_get_image_data(r), s->width_in_pixels, s->height_in_pixels, QImage::Format_RGB32).copy();
        }
        free(r);
    }
    xcb_disconnect(c);
    return out;
}

// The application cannot be asked where its widgets are, so the test finds the Connect button
// the way a person does, by its look: a box drawn with a light grey border (straight top and
// bottom edges of one width) around a title in the accent colour. The list page has no other
// such box: the refresh icon, links and the round arrow button have no border, and the search
// page's picture is neither wide nor white inside.
QList<QRect> accentTitledBoxes(const QImage& image) {
    const auto grey = [](QRgb p) {
        return std::abs(qRed(p) - qGreen(p)) < 8 && std::abs(qGreen(p) - qBlue(p)) < 8 && qRed(p) >= 150 &&
               qRed(p) <= 225;
    };
    const auto accent = [](QRgb p) { return qBlue(p) - qRed(p) > 80 && qBlue(p) > 150; };
    struct Run {
        int y, x0, x1;
    };
    std::vector<Run> runs;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width();) {
            int end = x;
            while (end < image.width() && grey(line[end])) ++end;
            // Edges of a button, not separators across the whole page.
            if (end - x >= 40 && end - x <= 200) runs.push_back({y, x, end - 1});
            x = end + 1;
        }
    }
    QList<QRect> boxes;
    for (const Run& top : runs) {
        for (const Run& bottom : runs) {
            const int height = bottom.y - top.y;
            if (height < 16 || height > 60 || std::abs(top.x0 - bottom.x0) > 3 || std::abs(top.x1 - bottom.x1) > 3)
                continue;
            const QRect box(QPoint(top.x0, top.y), QPoint(top.x1, bottom.y));
            // A button is wide and white inside; the search picture's screen is neither.
            if (box.width() < 2 * box.height()) continue;
            int accentPixels = 0, whitePixels = 0, inside = 0;
            for (int y = box.top() + 2; y < box.bottom() - 1; ++y)
                for (int x = box.left() + 2; x < box.right() - 1; ++x) {
                    const QRgb p = image.pixel(x, y);
                    accentPixels += accent(p);
                    whitePixels += qRed(p) >= 250 && qGreen(p) >= 250 && qBlue(p) >= 250;
                    ++inside;
                }
            if (accentPixels < 20 || whitePixels * 10 < inside * 7) continue;
            // The edges are a few pixels thick when drawn smoothly: one box, however many pairs.
            bool merged = false;
            for (QRect& b : boxes)
                if (b.intersects(box)) {
                    b |= box;
                    merged = true;
                }
            if (!merged) boxes << box;
        }
    }
    return boxes;
}

// Solid areas of one kind of colour, as a person sees a filled button: the bounding boxes of
// the 4-connected pixels that match, with how many pixels each holds.
struct Blob {
    QRect box;
    int pixels = 0;
    double fill() const { return double(pixels) / (box.width() * box.height()); }
};
QList<Blob> blobs(const QImage& image, const std::function<bool(QRgb)>& match, int minPixels = 200) {
    const int w = image.width(), h = image.height();
    std::vector<uint8_t> seen(size_t(w) * h, 0);
    QList<Blob> out;
    std::vector<QPoint> stack;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (seen[size_t(y) * w + x] || !match(image.pixel(x, y))) continue;
            Blob b;
            b.box = QRect(x, y, 1, 1);
            stack.assign(1, QPoint(x, y));
            seen[size_t(y) * w + x] = 1;
            while (!stack.empty()) {
                const QPoint p = stack.back();
                stack.pop_back();
                ++b.pixels;
                b.box |= QRect(p, QSize(1, 1));
                for (const QPoint& n : {p + QPoint(1, 0), p - QPoint(1, 0), p + QPoint(0, 1), p - QPoint(0, 1)}) {
                    if (n.x() < 0 || n.y() < 0 || n.x() >= w || n.y() >= h) continue;
                    uint8_t& s = seen[size_t(n.y()) * w + n.x()];
                    if (s || !match(image.pixel(n))) continue;
                    s = 1;
                    stack.push_back(n);
                }
            }
            if (b.pixels >= minPixels) out << b;
        }
    }
    return out;
}

bool accentFill(QRgb p) { return qBlue(p) - qRed(p) > 80 && qBlue(p) > 150; }

// The connected page's "Start mirroring": the one wide button filled with the accent colour.
QList<QRect> accentFilledButtons(const QImage& image) {
    QList<QRect> out;
    for (const Blob& b : blobs(image, accentFill))
        if (b.box.width() >= 2 * b.box.height() && b.box.height() >= 24 && b.box.height() <= 70 && b.fill() > 0.6)
            out << b.box;
    return out;
}

QString picturePath(const QString& name) {
    QDir dir(QCoreApplication::applicationDirPath());
    dir.mkpath(QStringLiteral("pictures"));
    return dir.filePath(QStringLiteral("pictures/") + name + QStringLiteral(".png"));
}

class UserRoadX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root; the user's road is not run";
        if (!ip({"netns", "list"})) GTEST_SKIP() << "`ip netns` is not available; the user's road is not run";
        ASSERT_TRUE(home.isValid());
        const QString tag = QString::number(::getpid());
        appNs = "quorvi-app-" + tag;
        peerNs = "quorvi-peer-" + tag;
        // Interface names are at most 15 characters.
        appIf = "qva" + tag;
        const QString peerIf = "qvp" + tag;
        const QString subnet = QStringLiteral("10.231.%1.").arg(::getpid() % 250);
        peerAddress = subnet + "2";
        appAddress = subnet + "1";
        ASSERT_TRUE(ip({"netns", "add", appNs}));
        createdApp = true;
        ASSERT_TRUE(ip({"netns", "add", peerNs}));
        createdPeer = true;
        ASSERT_TRUE(ip({"link", "add", appIf, "type", "veth", "peer", "name", peerIf}));
        createdLink = true;
        ASSERT_TRUE(ip({"link", "set", appIf, "netns", appNs}));
        ASSERT_TRUE(ip({"link", "set", peerIf, "netns", peerNs}));
        for (const auto& [ns, dev, address] :
             {std::tuple{appNs, appIf, subnet + "1"}, std::tuple{peerNs, peerIf, peerAddress}}) {
            ASSERT_TRUE(ip({"-n", ns, "link", "set", "lo", "up"}));
            ASSERT_TRUE(ip({"-n", ns, "addr", "add", address + "/24", "broadcast", "+", "dev", dev}));
            ASSERT_TRUE(ip({"-n", ns, "link", "set", dev, "up"}));
        }
        // The application takes the interface of the default route as its network.
        ASSERT_TRUE(ip({"-n", appNs, "route", "add", "default", "via", peerAddress}));

        // Each road has an X server of its own: a real application leaves pointer and window
        // state behind on a shared one that makes the next road's clicks go astray.
        startOwnDisplay();
        ASSERT_FALSE(display.isEmpty()) << "no X display: install Xvfb";
    }

    void TearDown() override {
        for (QProcess* p : {&streamer, &app, &peer, &xvfb}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->terminate();
            if (!p->waitForFinished(10000)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
        // Deleting a namespace takes its end of the veth pair, and with it the other end.
        if (createdApp) ip({"netns", "delete", appNs});
        if (createdPeer) ip({"netns", "delete", peerNs});
        // A pair that never reached its namespaces is still here.
        if (createdLink && run(QStringLiteral("sh"), {"-c", "ip link show " + appIf + " >/dev/null 2>&1"}))
            ip({"link", "delete", appIf});
    }

    void startOwnDisplay() {
        xvfb.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        if (!xvfb.waitForStarted(10000)) return;
        if (!waitUntil([&] { return xvfb.canReadLine(); }, 20000)) return;
        display = ":" + QString::fromLatin1(xvfb.readLine()).trimmed();
    }

    void startPeer() {
        peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peer.start(QStringLiteral("ip"), {"netns", "exec", peerNs, QStringLiteral(QUORVI_FAKE_RECEIVER_RUNNER),
                                          peerAddress, receiverName});
    }

    // Reads the runner's report lines that have arrived.
    void readPeer() {
        while (peer.canReadLine()) peerLines << QString::fromUtf8(peer.readLine()).trimmed();
    }
    bool peerSaid(const QString& line) {
        readPeer();
        return peerLines.contains(line);
    }
    // The last count the runner reported for "video" or "audio" (0 before any).
    int peerCount(const QString& what) {
        readPeer();
        for (qsizetype i = peerLines.size() - 1; i >= 0; --i)
            if (peerLines[i].startsWith(what + ' ')) return peerLines[i].section(' ', 1).toInt();
        return 0;
    }
    int peerSaidCount(const QString& line) {
        readPeer();
        return int(peerLines.count(line));
    }
    QStringList peerFaults() {
        readPeer();
        return peerLines.filter(QRegularExpression("^fault "));
    }

    // A real pointer click, through the X server's test extension, as a person would make it.
    void click(const QRect& where) {
        XTestInputInjector pointer(display);
        ASSERT_TRUE(pointer.isConnected());
        const QPointF centre = QRectF(where).center();
        pointer.postMouseEvent(MouseEventType::Moved, centre, 0, 0);
        pointer.postMouseEvent(MouseEventType::LeftDown, centre, 0, 1);
        pointer.postMouseEvent(MouseEventType::LeftUp, centre, 0, 1);
    }
    // Clicks until done() holds, as a person clicks again when nothing happens: on a machine
    // under heavy load the application sometimes drops a click that came in the middle of a
    // redraw. Each attempt waits long for its result, so a slow answer is not clicked twice.
    bool clickUntil(const QRect& where, const std::function<bool()>& done, int attempts = 3) {
        for (int attempt = 0; attempt < attempts; ++attempt) {
            click(where);
            if (HasFatalFailure()) return false;
            if (waitUntil(done, 20000)) return true;
        }
        return false;
    }

    // The screen once two grabs in a row are alike and pred holds for it.
    QImage settledScreen(const std::function<bool(const QImage&)>& pred, int timeoutMs = 30000) {
        QImage now, previous;
        waitUntil(
            [&] {
                previous = now;
                now = grabScreen(display);
                return now == previous && pred(now);
            },
            timeoutMs);
        return now == previous && pred(now) ? now : QImage();
    }

    // From launch to the connected page, by a click on the listed receiver's Connect button.
    void reachTheConnectedPage(QImage* list, QImage* connected) {
        // A pointer left over a button (by an earlier run on this display) changes its look.
        {
            XTestInputInjector pointer(display);
            ASSERT_TRUE(pointer.isConnected());
            const QImage screen = grabScreen(display);
            pointer.postMouseEvent(MouseEventType::Moved, QPointF(screen.width() - 2, screen.height() - 2), 0, 0);
        }
        startPeer();
        ASSERT_TRUE(waitUntil([&] { return peerSaid("ready"); }, 20000)) << "the fake receiver did not start";
        startApp();
        ASSERT_TRUE(app.waitForStarted(10000));

        // The application's broadcast probe crossed the veth pair and was answered.
        ASSERT_TRUE(waitUntil([&] { return peerSaid("probe"); }, 30000)) << "no discovery probe arrived";

        // The list page is shown with the receiver's row, and its Connect button is drawn.
        ASSERT_TRUE(waitUntil([&] { return appLog().contains("<judgeDeviceListIsEmpty> change view"); }, 30000))
            << "the list page was not shown; the application said:\n" << output().toStdString();
        QList<QRect> buttons;
        ASSERT_TRUE(waitUntil(
            [&] {
                *list = grabScreen(display);
                buttons = accentTitledBoxes(*list);
                return !buttons.isEmpty();
            },
            30000))
            << "no Connect button was drawn (picture road-list-missing)"
            << (list->save(picturePath("road-list-missing"), "PNG") ? "" : " (no picture)");
        EXPECT_TRUE(list->save(picturePath("road-list"), "PNG"));
        ASSERT_EQ(buttons.size(), 1) << "one receiver, one Connect button";
        EXPECT_FALSE(peerSaid("request getServerInfo")) << "nothing connects before the click";

        // The built-in stream receiver listens on both its ports (as `ss -ltn` shows them) ...
        QString listening;
        ASSERT_TRUE(waitUntil(
            [&] {
                listening = outputOf(QStringLiteral("ip"), {"netns", "exec", appNs, "ss", "-ltnH"});
                return listening.contains(":51030 ") && listening.contains(":51040 ");
            },
            30000))
            << "the stream receiver's ports are not listened on:\n" << listening.toStdString();
        // ... and closes the receiver's connection to the picture port while it is not connected.
        EXPECT_TRUE(run(QStringLiteral("ip"), {"netns", "exec", peerNs, "timeout", "20", "bash", "-c",
                                              "exec 3<>/dev/tcp/$0/51030 && cat <&3", appAddress}))
            << "a connection from a receiver not connected to was kept";

        clickUntil(buttons.first(), [&] { return peerSaid("request auth"); });
        ASSERT_FALSE(HasFatalFailure());
        // The receiver saw the authentication and the server-information request ...
        ASSERT_TRUE(waitUntil([&] { return peerSaid("request auth") && peerSaid("request getServerInfo"); }, 30000))
            << "the receiver was not asked after a click at " << buttons.first().center().x() << ","
            << buttons.first().center().y() << " in " << buttons.first().x() << "," << buttons.first().y() << " "
            << buttons.first().width() << "x" << buttons.first().height()
            << " (picture road-after-click); it saw: " << peerLines.join(", ").toStdString()
            << (grabScreen(display).save(picturePath("road-after-click"), "PNG") ? "" : " (no picture)")
            << "\nthe application wrote:\n" << appLog().right(3000).toStdString();
        // ... and the application changed to its connected page.
        ASSERT_TRUE(waitUntil([&] { return appLog().contains("<connectActionForConfirm> change view"); }, 30000))
            << "the connected page was not shown; the application said:\n" << output().toStdString();
        *connected = settledScreen([&](const QImage& now) { return now != *list; });
        ASSERT_FALSE(connected->isNull()) << "the connected page did not settle";
        EXPECT_TRUE(connected->save(picturePath("road-connected"), "PNG"));
    }

    void startApp() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString base = home.path();
        for (const auto& [name, folder] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
                                           std::pair{"XDG_STATE_HOME", "state"}, std::pair{"XDG_CACHE_HOME", "cache"},
                                           std::pair{"XDG_RUNTIME_DIR", "runtime"}, std::pair{"HOME", "home"}}) {
            QDir().mkpath(base + '/' + folder);
            env.insert(name, base + '/' + folder);
        }
        QFile::setPermissions(base + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The start-up update check goes to a closed loopback port, never out of the machine.
        {
            QSettings prefs(base + "/config/" + BundleInfo::bundleName() + "/" + BundleInfo::bundleName() + ".conf",
                            QSettings::IniFormat);
            prefs.setValue(kUpdateServerAddressKey, "https://127.0.0.1:9");
        }
        env.insert("DISPLAY", display);
        env.insert("QT_QPA_PLATFORM", "xcb");
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.setStandardOutputFile(QDir(base).filePath("app-output.txt"));
        app.start(QStringLiteral("ip"), {"netns", "exec", appNs, QStringLiteral(QUORVI_APP_EXECUTABLE)});
    }

    QString output() const {
        QFile f(QDir(home.path()).filePath("app-output.txt"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().right(4000)) : QString();
    }

    // Every line of the application's log files.
    QString appLog() const {
        QString all;
        QDirIterator it(home.path() + "/state", {"*.log"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly)) all += QString::fromUtf8(f.readAll());
        }
        return all;
    }

    QTemporaryDir home;
    QString appNs, peerNs, peerAddress, appAddress, display;
    const QString receiverName = QStringLiteral("Road Test Room");
    QString appIf;
    bool createdApp = false, createdPeer = false, createdLink = false;
    QProcess xvfb, peer, app, streamer;
    QStringList peerLines;
};

TEST_F(UserRoadX11, ClickOnTheListedReceiversConnectReachesTheConnectedPage) {
    QImage list, connected;
    reachTheConnectedPage(&list, &connected);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(accentTitledBoxes(connected).isEmpty()) << "the list's Connect button is gone";
    EXPECT_EQ(accentFilledButtons(connected).size(), 1) << "one Start mirroring button on the connected page";
    EXPECT_EQ(app.state(), QProcess::Running) << "the application ended";

    // Once connected, the receiver may stream its screen back: a packet of parameter sets
    // reaches the receiver-screen route.
    streamer.start(QStringLiteral("ip"),
                   {"netns", "exec", peerNs, "bash", "-c",
                    "exec 3<>/dev/tcp/$0/51030 && { printf '\\x03\\x00\\x00\\x00\\x00\\x01'; head -c 122 /dev/zero; "
                    "printf abc; } >&3 && cat <&3",
                    appAddress});
    EXPECT_TRUE(waitUntil(
        [&] { return appLog().contains("receiver screen parameter sets of 3 bytes from " + peerAddress); }, 30000))
        << "the receiver's screen packet did not arrive; the application said:\n" << output().toStdString();
}
}  // namespace
