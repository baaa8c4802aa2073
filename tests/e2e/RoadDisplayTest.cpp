// Each road has an X server of its own: the application, in a network namespace of its own,
// reaches it through its socket file, whatever servers other runs start; and the test finds the
// application's widgets on screen reads that a server not handing the screen over fails with the
// reason, never holds up for good.
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "support/PrivateXServer.h"
#include "support/ScreenLook.h"
#include "support/TestSupport.h"

namespace {

class RoadDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        QString why;
        display = startXServer(xvfb, "320x200x24", &why);
        ASSERT_FALSE(display.isEmpty()) << why.toStdString();
    }
    void TearDown() override {
        if (xvfb.state() == QProcess::NotRunning) return;
        ::kill(pid_t(xvfb.processId()), SIGCONT);
        xvfb.kill();
        xvfb.waitForFinished(10000);
    }
    QProcess xvfb;
    QString display;
};

TEST_F(RoadDisplay, AServerThatDoesNotAnswerFailsTheScreenReadWithItsReasonInTime) {
    struct Case {
        const char* name;
        std::function<void(QProcess& server, xcb_connection_t* other)> hold;
        const char* reason;
    };
    const Case cases[] = {
        {"another client's server grab",
         [](QProcess&, xcb_connection_t* other) {
             xcb_grab_server(other);
             xcb_flush(other);
         },
         "a server grab"},
        {"a stopped server", [](QProcess& server, xcb_connection_t*) { ::kill(pid_t(server.processId()), SIGSTOP); },
         "is stopped"},
        {"a server gone",
         [](QProcess& server, xcb_connection_t*) {
             server.kill();
             server.waitForFinished(10000);
         },
         "is gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (xvfb.state() == QProcess::NotRunning) SetUp();
        ASSERT_FALSE(HasFatalFailure());
        QString why;
        // The usual bound: a server just started may be slow to answer on a busy machine. Only the
        // held read below is cut short.
        const QImage before = grabScreen(display, &why);
        ASSERT_EQ(before.size(), QSize(320, 200)) << why.toStdString();
        EXPECT_TRUE(why.isEmpty()) << why.toStdString();

        xcb_connection_t* other = xcb_connect(display.toLocal8Bit().constData(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(other));
        c.hold(xvfb, other);
        QElapsedTimer took;
        took.start();
        const QImage held = grabScreen(display, &why, 1500);
        EXPECT_LT(took.elapsed(), 6000) << "the read was not cut off";
        EXPECT_TRUE(held.isNull());
        EXPECT_TRUE(why.contains(QLatin1String(c.reason))) << why.toStdString();
        EXPECT_TRUE(why.contains(display)) << why.toStdString();
        xcb_disconnect(other);
        TearDown();
    }
}

// The process that takes connections on a display's socket file (as a program in another
// network namespace reaches the server), 0 if none.
qint64 socketFileServer(const QString& display) {
    const QByteArray path = ("/tmp/.X11-unix/X" + display.mid(1)).toLocal8Bit();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool found = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    ::close(fd);
    return found ? peer.pid : 0;
}

// A server that another run starts later on the same number, in a network namespace of its own,
// leaves this run's display to this run's server.
TEST_F(RoadDisplay, ItsSocketFileLeadsToItsOwnServerWhateverServerAnotherNamespaceStarts) {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    ASSERT_EQ(socketFileServer(display), xvfb.processId());
    QProcess other;
    other.setStandardOutputFile(QProcess::nullDevice());
    other.setStandardErrorFile(QProcess::nullDevice());
    other.start("unshare", {"-n", "Xvfb", display, "-screen", "0", "320x200x24", "-nolisten", "tcp"});
    ASSERT_TRUE(other.waitForStarted(10000));
    // It gives the number up at once, or takes connections on it.
    waitUntil([&] { return other.state() == QProcess::NotRunning || socketFileServer(display) != xvfb.processId(); }, 20000);
    EXPECT_EQ(socketFileServer(display), xvfb.processId()) << "another server took " << display.toStdString();
    other.kill();
    other.waitForFinished(10000);
}

// Another run's server that ends may take this display's socket file with it. Each time the last
// client leaves, every later client is still answered (an X server that resets then, as it does
// by default, makes its listener anew and may never read the next client's requests).
TEST_F(RoadDisplay, ItAnswersEveryClientAfterItsSocketFileWentAndItsLastClientLeft) {
    ASSERT_TRUE(QFile::remove("/tmp/.X11-unix/X" + display.mid(1)));
    // Each read is a client that comes and leaves as the last one.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        QString why;
        EXPECT_FALSE(grabScreen(display, &why, 5000).isNull()) << why.toStdString();
    }
}

}  // namespace
