// The older single-receiver senders against the fake receiver: video sessions that own their
// connection, and the pointer-position sender.

#include "CastTestSupport.h"
#include "cast/ARMVideoStream.h"
#include "cast/CursorSession.h"
#include "cast/LegacyVideoSession.h"
#include "cast/MediaPacketHeader.h"
#include "core/CastSource.h"
#include "core/QuorviGlobal.h"
#include "peers/FakeVideoSink.h"
#include "platform/fake/FakeCaptureSystemVersion.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeInputInjector.h"
#include "platform/fake/FakeScreenCapture.h"
#include "support/TestSupport.h"

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtEndian>
#include <gtest/gtest.h>

using namespace casttest;

namespace {

// Selects the concrete class VideoRig builds. Both are driven through the LegacyVideoSession base,
// so one test body covers either.
enum class Legacy { ScreenInput, DisplayStream };

// Joins a session to the fake receiver, the fake screen and the fake clock, and collects the
// monitor codes. The callback captures this, so the rig has to stay where it was built.
struct VideoRig {
    explicit VideoRig(Legacy kind) {
        // Both fakes go in before the session is constructed, so time and system version read
        // during construction already come from them.
        clock.install();
        version.install();
        capture->displayList = {FakeScreenCapture::display(301, 320, 240, true)};
        if (kind == Legacy::ScreenInput) {
            session = std::make_unique<VideoSession>(receiver("127.0.0.2"), sink.port(), capture);
        } else {
            session = std::make_unique<VideoDisplaySession>(receiver("127.0.0.2"), sink.port(), capture);
        }
        session->setMonitorCallback([this](qint32 code) { codes << code; });
    }
    // codes is declared after session and would therefore be destroyed first. Resetting the
    // session here ends it while the list its callback appends to still exists.
    ~VideoRig() {
        session.reset();
    }

    // Hands one image to the capture once the connection has nothing waiting (so it is let
    // through), and waits until its packet reached the receiver.
    void deliver(int index) {
        // A failed ASSERT leaves only deliver(), not the test that called it, so callers bound
        // their loops rather than wait for frames without end.
        ASSERT_TRUE(waitUntil([&] { return session->socketWriteQueueCount() == 0; }));
        // Counted before the image goes in, so any growth is due to this image.
        const qsizetype before = sink.packets.size();
        clock.advance(50);
        capture->deliver(makeFrame(320, 240, index));
        ASSERT_TRUE(waitUntil([&] { return sink.packets.size() > before; }));
    }

    FakeClock clock;
    FakeCaptureSystemVersion version;
    std::shared_ptr<FakeScreenCapture> capture = std::make_shared<FakeScreenCapture>();
    FakeVideoSink sink{QHostAddress("127.0.0.2")};
    std::unique_ptr<LegacyVideoSession> session;
    QList<qint32> codes;
};

}  // namespace

TEST(LegacyVideoSession, EachKindStreamsDecodableVideoFromConnectToClose) {
    for (Legacy kind : {Legacy::ScreenInput, Legacy::DisplayStream}) {
        SCOPED_TRACE(kind == Legacy::ScreenInput ? "screen input" : "display stream");
        VideoRig rig(kind);
        rig.session->startMrror();
        // Capture starts once the connection is up, not before.
        EXPECT_EQ(rig.capture->runningCount(), 0);
        ASSERT_TRUE(waitUntil([&] { return rig.capture->runningCount() == 1; }));
        EXPECT_TRUE(rig.session->isBusy());

        // Counts decoded frames, not images: packets need not be frames, and the first one holds
        // parameter sets. Forty images are the limit for getting four frames.
        for (int i = 0; i < 40 && rig.sink.frames.size() < 4; ++i) rig.deliver(i);
        ASSERT_GE(rig.sink.frames.size(), 4);
        EXPECT_EQ(rig.sink.decodeErrors, 0);
        EXPECT_TRUE(rig.sink.protocolErrors.isEmpty()) << rig.sink.protocolErrors.join("; ").toStdString();
        // An H.264 decoder cannot decode a picture before it has the parameter sets, so they have
        // to lead the stream.
        EXPECT_EQ(rig.sink.packets.first().header.streamType, MediaPacketHeader::kParameterSets);
        EXPECT_EQ(rig.sink.frames.last().width, 320);
        EXPECT_EQ(rig.sink.frames.last().height, 240);

        // The receiver ends it: one -1, capture stopped, the connection gone.
        rig.sink.closeConnection();
        // isBusy() turning false marks the end of closing; the checks below rely on that and do
        // not wait again.
        ASSERT_TRUE(waitUntil([&] { return !rig.session->isBusy(); }));
        EXPECT_EQ(rig.codes, QList<qint32>{-1});
        EXPECT_EQ(rig.capture->runningCount(), 0);
        EXPECT_EQ(rig.session->source()->encoder(), nullptr);
    }
}

TEST(LegacyVideoSession, AStopAskedForReportsNothing) {
    for (Legacy kind : {Legacy::ScreenInput, Legacy::DisplayStream}) {
        VideoRig rig(kind);
        rig.session->startMrror();
        ASSERT_TRUE(waitUntil([&] { return rig.capture->runningCount() == 1; }));
        rig.session->stopMirror();
        ASSERT_TRUE(waitUntil([&] { return !rig.session->isBusy(); }));
        // The receiver sees the close through its own socket, so it is waited for separately. The
        // codes are checked after that, when a late report would already be in the list.
        ASSERT_TRUE(waitUntil([&] { return rig.sink.peerClosed(); }));
        EXPECT_TRUE(rig.codes.isEmpty());
        EXPECT_EQ(rig.capture->runningCount(), 0);
    }
}

TEST(LegacyVideoSession, ScreenInputSessionTakesTheExtendedDisplayAtItsMadeSize) {
    FakeClock clock;
    clock.install();
    FakeCaptureSystemVersion version;
    version.install();
    // The display is chosen through global settings, not constructor arguments, so they are set
    // before either source is built. ID 302 is the second entry of the list; a source that ignored
    // the choice and took the first would show 320x240.
    QuorviGlobal::setCastSourceType(kCastSourceExtendedDisplay);
    QuorviGlobal::setVirtualDisplayID(302);
    auto capture = std::make_shared<FakeScreenCapture>();
    capture->displayList = {FakeScreenCapture::display(301, 320, 240, true),
                            FakeScreenCapture::display(302, 1024, 768, false)};
    // The live screen-input source takes the display's own size...
    auto live = std::make_shared<ARMVideoStream>(true, false, capture);
    EXPECT_EQ(live->screenWidth.load(), 1024);
    // ...the older session the size the display is made with.
    VideoSession session(receiver("127.0.0.2"), 9, capture);
    // Neither number occurs in the display list, which shows that this size was not taken from the
    // capture.
    EXPECT_EQ(session.source()->screenWidth.load(), 1728);
    EXPECT_EQ(session.source()->screenHeight.load(), 1080);
}

// The packet is 32 bytes: 0x29 twice, two zeros, the visible flag at 4, three zeros, then x at 8
// and y at 12 as little-endian 32-bit integers, and 16 zeros. Positions are scaled to a 1920x1080
// area whatever the screen size.
TEST(CursorSession, PacketLayoutTable) {
    struct Case {
        QPointF point;
        bool visible;
        qint64 w, h;
        qint32 x, y;
    };
    // Third case: 1279.4 * 1920 / 2560 = 959.55, plus 0.5 is 960.05, cut to 960; 719.6 * 1080 /
    // 1440 = 539.7 becomes 540. In the last case -10 + 0.5 = -9.5 is cut toward zero, giving -9
    // and not -10.
    const Case cases[] = {
        {{480, 810}, true, 1920, 1080, 480, 810},
        {{0, 0}, false, 1920, 1080, 0, 0},
        {{1279.4, 719.6}, true, 2560, 1440, 960, 540},  // scaled, then half added and cut off
        {{100, 100}, true, 0, 0, 0, 0},                 // no screen size: nothing to scale by
        {{-10, -10}, true, 1920, 1080, -9, -9},         // left of and below the screen
    };
    for (const Case& c : cases) {
        const QByteArray p = CursorSession::cursorPositionPacket(c.point, c.visible, c.w, c.h);
        ASSERT_EQ(p.size(), CursorSession::kPacketSize);
        EXPECT_EQ(uint8_t(p[0]), 0x29);
        EXPECT_EQ(uint8_t(p[1]), 0x29);
        EXPECT_EQ(p[4], c.visible ? 1 : 0);
        EXPECT_EQ(qFromLittleEndian<qint32>(p.constData() + 8), c.x) << c.point.x();
        EXPECT_EQ(qFromLittleEndian<qint32>(p.constData() + 12), c.y) << c.point.y();
        EXPECT_EQ(p.mid(2, 2), QByteArray(2, '\0'));
        EXPECT_EQ(p.mid(5, 3), QByteArray(3, '\0'));
        EXPECT_EQ(p.mid(16), QByteArray(16, '\0'));
    }
}

TEST(CursorSession, SendsThePointerEverySixteenMillisecondsUntilStopped) {
    FakeClock clock;
    clock.install();
    QUdpSocket receiverSocket;
    ASSERT_TRUE(receiverSocket.bind(QHostAddress("127.0.0.2"), 0));
    QList<QByteArray> got;
    // One readyRead can stand for several datagrams, and Qt does not signal again while one is
    // left unread, so the handler drains the socket.
    QObject::connect(&receiverSocket, &QUdpSocket::readyRead, [&] {
        while (receiverSocket.hasPendingDatagrams()) got << receiverSocket.receiveDatagram().data();
    });
    FakeInputInjector injector;
    injector.mainBounds = QRectF(0, 0, 1920, 1080);
    injector.pointer = QPointF(480, 270);
    // Only the low 16 bits of the port count.
    CursorSession cursor("127.0.0.2", 0x50000 | receiverSocket.localPort(), &injector);
    EXPECT_EQ(cursor.screenWidth, 1920);
    EXPECT_EQ(cursor.screenHeight, 1080);

    cursor.start();
    clock.advance(16);
    ASSERT_TRUE(waitUntil([&] { return got.size() == 1; }));
    EXPECT_EQ(qFromLittleEndian<qint32>(got[0].constData() + 8), 480);
    EXPECT_EQ(qFromLittleEndian<qint32>(got[0].constData() + 12), 810);  // from the bottom

    // The top right corner: y becomes 1080 - 0 = 1080 and x stays 1920, so the far edges are sent
    // as they are and not held to 1079 and 1919.
    injector.pointer = QPointF(1920, 0);
    clock.advance(16);
    ASSERT_TRUE(waitUntil([&] { return got.size() == 2; }));
    EXPECT_EQ(qFromLittleEndian<qint32>(got[1].constData() + 8), 1920);
    EXPECT_EQ(qFromLittleEndian<qint32>(got[1].constData() + 12), 1080);

    cursor.stop();
    clock.advance(1000);
    // A datagram of the test's own marks the end: anything the session sent comes before it.
    QUdpSocket marker;
    marker.writeDatagram(QByteArray("end"), QHostAddress("127.0.0.2"), receiverSocket.localPort());
    ASSERT_TRUE(waitUntil([&] { return !got.isEmpty() && got.last() == "end"; }));
    // Two positions and the marker: neither start() itself nor the 1000 ms after stop() added a
    // datagram.
    EXPECT_EQ(got.size(), 3);
}
