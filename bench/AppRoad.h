#pragma once
// The road of the whole application for the benchmarks that run the real quorvi: its own Xvfb,
// a private session bus and PulseAudio server, quorvi in a network namespace of its own joined
// by a veth pair to a second one where the fake receiver runs (as the user's road test does),
// and the clicks that take it to the list page, the connected page and a cast. Needs root.
#include "platform/linux/XTestInputInjector.h"
#include "support/PrivateBus.h"
#include "support/PrivatePulseServer.h"
#include "support/PrivateAppHome.h"
#include "support/ScreenLook.h"
#include "support/TestSupport.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <unistd.h>

namespace approad {

inline bool run(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

inline QString outputOf(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(20000) || p.exitCode() != 0) return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

inline QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class AppRoad {
public:
    virtual ~AppRoad() {
        for (QProcess* p : {&app_, &peer_, &xvfb_}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->terminate();
            if (!p->waitForFinished(10000)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
        if (!appNs_.isEmpty()) run("ip", {"netns", "delete", appNs_});
        if (!peerNs_.isEmpty()) run("ip", {"netns", "delete", peerNs_});
    }

    bool setUp() {
        const QString tag = QString::number(::getpid());
        const QString subnet = QStringLiteral("10.233.%1.").arg(::getpid() % 250);
        peerAddress_ = subnet + "2";
        appAddress_ = subnet + "1";
        appIf_ = "qba" + tag;
        peerIf_ = "qbp" + tag;
        const QString& peerIf = peerIf_;
        if (!run("ip", {"netns", "add", "quorvi-bench-app-" + tag})) return fail("cannot make a network namespace");
        appNs_ = "quorvi-bench-app-" + tag;
        if (!run("ip", {"netns", "add", "quorvi-bench-peer-" + tag})) return fail("cannot make a network namespace");
        peerNs_ = "quorvi-bench-peer-" + tag;
        if (!run("ip", {"link", "add", appIf_, "type", "veth", "peer", "name", peerIf}) ||
            !run("ip", {"link", "set", appIf_, "netns", appNs_}) || !run("ip", {"link", "set", peerIf, "netns", peerNs_}))
            return fail("cannot make the veth pair");
        for (const auto& [ns, dev, address] : {std::tuple{appNs_, appIf_, subnet + "1"}, std::tuple{peerNs_, peerIf, peerAddress_}}) {
            if (!run("ip", {"-n", ns, "link", "set", "lo", "up"}) ||
                !run("ip", {"-n", ns, "addr", "add", address + "/24", "broadcast", "+", "dev", dev}) ||
                !run("ip", {"-n", ns, "link", "set", dev, "up"}))
                return fail("cannot set up the namespaces");
        }
        if (!run("ip", {"-n", appNs_, "route", "add", "default", "via", peerAddress_})) return fail("no default route");

        xvfb_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
        if (!xvfb_.waitForStarted(10000) || !waitUntil([&] { return xvfb_.canReadLine(); }, 20000))
            return fail("Xvfb did not start");
        display_ = ":" + QString::fromLatin1(xvfb_.readLine()).trimmed();
        if (!pulse_.start()) return fail("PulseAudio did not start: " + pulse_.failure());
        // As a desktop's sound server does (Debian's default.pa; PipeWire alike): devices that
        // nothing plays into sleep after 5 s.
        if (!run("pactl", {"load-module", "module-suspend-on-idle"})) return fail("no module-suspend-on-idle");
        if (bus_.address().isEmpty()) return fail("dbus-daemon did not start");

        peer_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peer_.start("ip", {"netns", "exec", peerNs_, QStringLiteral(QUORVI_FAKE_RECEIVER_RUNNER), peerAddress_, "Bench Room"});
        if (!waitUntil([&] { return peerSaid("ready"); }, 20000)) return fail("the fake receiver did not start");
        startApp();
        if (!app_.waitForStarted(10000)) return fail("quorvi did not start");
        return true;
    }

    // The list page with the receiver's Connect button drawn.
    bool reachList() {
        const bool ok = waitUntil(
            [&] {
                buttons_ = accentTitledBoxes(grabScreen(display_));
                return buttons_.size() == 1;
            },
            60000);
        return ok || fail("no list page with one Connect button");
    }
    bool connect() {
        click(buttons_.first());
        if (!waitUntil([&] { return appLog().contains("<connectActionForConfirm> change view"); }, 30000))
            return fail("the connected page was not shown");
        const bool ok = waitUntil(
            [&] {
                buttons_ = accentFilledButtons(grabScreen(display_));
                return buttons_.size() == 1;
            },
            30000);
        return ok || fail("no Start mirroring button");
    }
    bool startCast() {
        const int setups = peerSaidCount("mirror SETUP");
        const qint64 frames = peerCount("video");
        click(buttons_.first());
        return waitUntil([&] { return peerSaidCount("mirror SETUP") > setups && peerCount("video") >= frames + 5; }, 30000) ||
               fail("no video reached the receiver");
    }
    // The casting page's red stop button, then the connected page's Start mirroring again.
    bool stopCast() {
        QList<QRect> stop;
        if (!waitUntil([&] { return (stop = roundButtons(grabScreen(display_), redFill)).size() == 1; }, 30000))
            return fail("no stop button on the casting page");
        const int teardowns = peerSaidCount("mirror TEARDOWN");
        click(stop.first());
        if (!waitUntil([&] { return peerSaidCount("mirror TEARDOWN") > teardowns; }, 30000))
            return fail("the stop click tore nothing down");
        // The casting page's own buttons must be gone and the page settled before the next click.
        QImage previous;
        const bool ok = waitUntil(
            [&] {
                const QImage now = grabScreen(display_);
                const bool settled = now == previous;
                previous = now;
                if (!settled || !roundButtons(now, redFill).isEmpty()) return false;
                buttons_ = accentFilledButtons(now);
                return buttons_.size() == 1;
            },
            30000);
        return ok || fail("the connected page did not come back after the stop");
    }

    // Quits as a person's session end does, then tells whether the virtual output device is gone.
    QString quit() {
        app_.terminate();
        if (!app_.waitForFinished(20000)) return "quorvi did not end";
        if (!outputOf("pactl", {"list", "short", "sinks"}).contains("DoraZivuv")) return "removed";
        return "still there; the application said at the end:\n" + appOutput().right(1500);
    }

    QString display() const { return display_; }
    QString appNamespace() const { return appNs_; }
    QString peerNamespace() const { return peerNs_; }
    QString peerInterface() const { return peerIf_; }
    QString appAddress() const { return appAddress_; }
    QString peerAddress() const { return peerAddress_; }
    QString appOutputPath() const { return home_.path() + "/app-output.txt"; }
    QString failure() const { return failure_; }
    QString appOutput() const { return QString::fromUtf8(readFile(home_.path() + "/app-output.txt").right(3000)); }

protected:
    bool fail(const QString& why) {
        failure_ = why;
        return false;
    }

    void startApp() {
        const QString base = home_.path();
        QProcessEnvironment env = privateAppEnvironment(base, display_);
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus_.address());
        env.insert("PULSE_SERVER", pulse_.serverString());
        app_.setProcessEnvironment(env);
        app_.setProcessChannelMode(QProcess::MergedChannels);
        app_.setStandardOutputFile(QDir(base).filePath("app-output.txt"));
        // `ip netns exec` runs the program in its own place: the process is the application.
        // QUORVI_BENCH_APP names another build of it to measure.
        const QString executable = qEnvironmentVariable("QUORVI_BENCH_APP", QStringLiteral(QUORVI_APP_EXECUTABLE));
        app_.start("ip", {"netns", "exec", appNs_, executable});
    }

    void click(const QRect& where) {
        XTestInputInjector pointer(display_);
        const QPointF centre = QRectF(where).center();
        pointer.postMouseEvent(MouseEventType::Moved, centre, 0, 0);
        pointer.postMouseEvent(MouseEventType::LeftDown, centre, 0, 1);
        pointer.postMouseEvent(MouseEventType::LeftUp, centre, 0, 1);
    }

    bool peerSaid(const QString& line) {
        readPeer();
        return peerLines_.contains(line);
    }
    qint64 peerCount(const QString& what) {
        readPeer();
        for (qsizetype i = peerLines_.size() - 1; i >= 0; --i)
            if (peerLines_[i].startsWith(what + ' ')) return peerLines_[i].section(' ', 1).toLongLong();
        return 0;
    }
    int peerSaidCount(const QString& line) {
        readPeer();
        return int(peerLines_.count(line));
    }
    void readPeer() {
        while (peer_.canReadLine()) peerLines_ << QString::fromUtf8(peer_.readLine()).trimmed();
    }
    QString appLog() const {
        QString all;
        QDirIterator it(home_.path() + "/state", {"*.log"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) all += QString::fromUtf8(readFile(it.next()));
        return all;
    }

    QTemporaryDir home_;
    PrivatePulseServer pulse_;
    PrivateBus bus_;
    QProcess xvfb_, peer_, app_;
    QString appNs_, peerNs_, appIf_, peerIf_, appAddress_, peerAddress_, display_, failure_;
    QStringList peerLines_;
    QList<QRect> buttons_;
};

}  // namespace approad
