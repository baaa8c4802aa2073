#include "PrivateXServer.h"

#include "ScreenLook.h"
#include "TestSupport.h"

#include <QProcessEnvironment>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// A server that picks its own number (-displayfd) takes no lock file: servers in several
// namespaces take the same number, the last one's socket file stands for them all, and the one
// that ends takes the file with it. A number taken with its lock file is this server's alone.
QString startXServer(QProcess& xvfb, const QString& screen, QString* failure) {
    // Above the fixed numbers that test runs give their shared servers.
    constexpr int kFirst = 400, kNumbers = 600;
    // A busy machine may take long to start a server; this bound, within a test's time limit,
    // only turns a server that never gets going into a failure that says so.
    constexpr int kStartMs = 60000;
    const auto fail = [&](const QString& why) {
        if (failure) *failure = why;
        xvfb.kill();
        xvfb.waitForFinished(5000);
        return QString();
    };
    // Nothing reads what it prints: it must never wait on a full pipe.
    xvfb.setStandardOutputFile(QProcess::nullDevice());
    xvfb.setStandardErrorFile(QProcess::nullDevice());
    for (int attempt = 0; attempt < 40; ++attempt) {
        const QString display = QStringLiteral(":%1").arg(kFirst + (::getpid() + attempt * 61) % kNumbers);
        // -noreset: a server that resets when its last client leaves makes its listener anew,
        // and may then never read the next client's requests.
        xvfb.start("Xvfb", {display, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
        if (!xvfb.waitForStarted(10000)) break;
        // A server holding the number has this one end at once; else its socket file leads to it.
        if (!waitUntil([&] { return xvfb.state() == QProcess::NotRunning || displayServerPid(display) == xvfb.processId(); },
                       kStartMs))
            return fail(QStringLiteral("Xvfb on %1 took no connections on its socket file within %2 s")
                            .arg(display)
                            .arg(kStartMs / 1000));
        if (xvfb.state() != QProcess::Running) continue;
        // It makes its socket file before its screen and keyboard: ready once it answers a client.
        QString why;
        if (grabScreen(display, &why, kStartMs).isNull())
            return fail(QStringLiteral("Xvfb on %1 did not answer a client once started: %2").arg(display, why));
        return display;
    }
    return fail(QStringLiteral("Xvfb did not start on a display of its own"));
}

void expectChildPassesOnItsOwnXServer(const QString& filter, const QString& childMark) {
    QProcess xvfb;
    QString failure;
    const QString display = startXServer(xvfb, QStringLiteral("1024x768x24"), &failure);
    if (display.isEmpty()) GTEST_SKIP() << "no X server of the test's own: " << failure.toStdString();
    QProcessEnvironment env;
    env.insert(childMark, "1");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", display);
    const ChildTestRun child = runTestInChild(filter, env);
    xvfb.terminate();
    xvfb.waitForFinished(5000);
    ASSERT_TRUE(child.ended) << "the child hung:\n" << child.output.toStdString();
    EXPECT_EQ(child.exitCode, 0) << child.output.toStdString();
    EXPECT_TRUE(child.output.contains("[  PASSED  ] 1 test")) << child.output.toStdString();
}

int connectToDisplay(const QString& display, bool socketFileOnly) {
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^:(\\d+)")).match(display);
    if (!m.hasMatch()) return -1;
    const QByteArray path = QStringLiteral("/tmp/.X11-unix/X%1").arg(m.captured(1)).toLocal8Bit();
    for (const bool abstract : {true, false}) {
        if (abstract && socketFileOnly) continue;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + (abstract ? 1 : 0), path.constData(), size_t(path.size()));
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0) return fd;
        ::close(fd);
    }
    return -1;
}

qint64 displayServerPid(const QString& display) {
    const int fd = connectToDisplay(display, true);
    if (fd < 0) return 0;
    ucred peer{};
    socklen_t size = sizeof peer;
    const qint64 pid = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.pid : 0;
    ::close(fd);
    return pid;
}
