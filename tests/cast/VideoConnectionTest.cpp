/*
 * Runs video connections against fake receivers on loopback addresses and checks what each
 * receiver gets and what the session is told. Images pass from the test source through its encoder
 * and forwarder to the connected sockets, and the fake sinks record and decode the packets. The
 * main receiver's queue decides whether the next image is encoded at all, while a further receiver
 * that lags loses packets instead. Sockets need the event loop, so tests wait on conditions before
 * they assert, and a fake clock drives image times and the connect timeout.
 */
#include "CastTestSupport.h"
#include "cast/CastMoreListManager.h"
#include "cast/MediaPacketHeader.h"
#include "cast/VideoConnection.h"
#include "cast/VideoSockListManager.h"
#include "core/DataManage.h"
#include "peers/FakeVideoSink.h"
#include "platform/fake/FakeClock.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace casttest;

namespace {

// The session's side: the states and status codes a video connection reports.
struct SessionRecorder : VideoConnectionOperator {
    // In the order reported: 1 once connected, 0 once closed. A connect that is refused yields 0
    // alone.
    QList<qint64> states;
    // Filled by the monitor callback that Cast::connect installs, not through the operator
    // interface, so a close can add a state here without a status.
    QList<qint32> statuses;
    void videoSockStateChange(const DevicePtr&, qint64 state) override { states << state; }
};

struct Cast {
    Cast() {
        clock.install();
        DataManage::sharedDataManage().curConnectDevice = receiver("127.0.0.2");
        source = std::make_shared<TestSource>(ScreenSourceKind::Sck, QSize(320, 240), &socks,
                                                                      &more);
        // In a cast the source's delegate is its own forwarder.
        source->setDelegate(source->multiDelegate().get());
    }
    // Connections were given the shared source and the address of the socket list, so they are
    // dropped first. The device is shared application state and is reset so that it does not leak
    // into the next test.
    ~Cast() {
        connections.clear();
        source.reset();
        DataManage::sharedDataManage().curConnectDevice.reset();
    }

    std::shared_ptr<VideoConnection> connect(FakeVideoSink& sink, SessionRecorder& session) {
        return connect(sink.address().toString(), sink.port(), session);
    }
    std::shared_ptr<VideoConnection> connect(const QString& address, quint16 port, SessionRecorder& session) {
        auto c = std::make_shared<VideoConnection>(receiver(address), source, port, &socks);
        // Set before the start, so that the first state change already has a receiver.
        c->delegate = &session;
        c->startMrror();
        c->setMonitorCallback([&session](qint32 status) { session.statuses << status; });
        // Keeping a reference here lets a test ignore the returned pointer and still have the
        // connection alive while it waits.
        connections << c;
        return c;
    }

    // One captured image; true when it reached the encoder.
    bool capture(int index) {
        // Time moves before each feed, so successive images lie 50 ms apart on the fake clock and
        // never share a time.
        clock.advance(50);
        return source->feed(index);
    }

    FakeClock clock;
    // The source holds pointers to both lists, so they are declared before it: members are built
    // in this order and destroyed in reverse.
    VideoSockListManager socks;
    CastMoreListManager more;
    std::shared_ptr<TestSource> source;
    QList<std::shared_ptr<VideoConnection>> connections;
};

// Counts screen frames only; parameter sets travel as packets of their own and would put the total
// one ahead of the images sent.
int framePackets(const FakeVideoSink& sink) {
    int n = 0;
    for (const auto& p : sink.packets) n += p.header.streamType == MediaPacketHeader::kScreenFrame;
    return n;
}

// A main receiver at 127.0.0.2 and a further one at 127.0.0.3, both connecting to the cast.
struct TwoReceivers {
    explicit TwoReceivers(Cast& cast)
        : main(cast.connect(mainSink, mainSession)), further(cast.connect(furtherSink, furtherSession)) {}
    // Waits for one report from each side but does not look at its value: a refused connect would
    // also count, with state 0.
    bool connected() {
        return waitUntil([&] { return mainSession.states.size() == 1 && furtherSession.states.size() == 1; });
    }

    // The sinks and recorders are declared before the connections because the constructor's
    // connect calls read the sinks' addresses and ports. Declaration order also makes the main
    // receiver connect first.
    FakeVideoSink mainSink{QHostAddress("127.0.0.2")};
    FakeVideoSink furtherSink{QHostAddress("127.0.0.3")};
    SessionRecorder mainSession, furtherSession;
    std::shared_ptr<VideoConnection> main, further;
};

}  // namespace

TEST(VideoConnection, TwoReceiversGetTheSamePacketsAndDecodeThem) {
    Cast cast;
    TwoReceivers two(cast);
    ASSERT_TRUE(two.mainSink.isListening());
    ASSERT_TRUE(two.furtherSink.isListening());
    ASSERT_TRUE(two.connected());
    EXPECT_EQ(two.mainSession.states, QList<qint64>{1});
    EXPECT_EQ(two.furtherSession.states, QList<qint64>{1});
    EXPECT_EQ(cast.socks.mainVideoSock(), two.main->videoSocket);
    EXPECT_EQ(cast.source->multiDelegate()->count(), 2u);

    cast.source->startScreenCapture();
    int sent = 0;
    for (int i = 0; i < 15; ++i) {
        // Only images that reached the encoder count, so the wait below never expects a packet for
        // a refused one.
        if (cast.capture(i)) ++sent;
        // The main receiver drains its queue before the next image, as a live receiver does.
        waitUntil([&] { return framePackets(two.mainSink) >= sent && cast.socks.getMainVideoSockQueueCount() == 0; });
    }
    // No image was refused, because the main queue was empty before each capture.
    ASSERT_EQ(sent, 15);
    ASSERT_TRUE(waitUntil([&] { return framePackets(two.furtherSink) >= 15; }));

    // One parameter-set packet plus 15 frames makes 16.
    ASSERT_EQ(two.mainSink.packets.size(), 16);
    ASSERT_EQ(two.furtherSink.packets.size(), two.mainSink.packets.size());
    for (int i = 0; i < two.mainSink.packets.size(); ++i) {
        EXPECT_EQ(two.mainSink.packets[i].raw, two.furtherSink.packets[i].raw) << "packet " << i;
    }
    EXPECT_EQ(two.mainSink.packets.first().header.streamType, MediaPacketHeader::kParameterSets);
    for (FakeVideoSink* sink : {&two.mainSink, &two.furtherSink}) {
        EXPECT_EQ(sink->frames.size(), 15);
        EXPECT_EQ(sink->decodeErrors, 0);
        EXPECT_TRUE(sink->protocolErrors.isEmpty());
        ASSERT_FALSE(sink->frames.isEmpty());
        EXPECT_TRUE(sink->frames.first().keyFrame);
    }
    EXPECT_TRUE(two.mainSession.statuses.isEmpty());
}

TEST(VideoConnection, MainReceiverThatStopsReadingStopsTheEncoder) {
    Cast cast;
    TwoReceivers two(cast);
    ASSERT_TRUE(two.connected());
    cast.source->startScreenCapture();
    ASSERT_TRUE(cast.capture(0));
    ASSERT_TRUE(waitUntil([&] { return framePackets(two.mainSink) == 1; }));

    // The main receiver stalls. Frame-sized packets fill the network buffers until its queue
    // holds one; the system may buffer only a few of them, or a stalled receiver would be shown
    // seconds-old frames once it reads again.
    two.mainSink.setReading(false);
    const QByteArray filler(24 * 1024, char(0x33));
    int pushed = 0;
    // The cap of 400 packets, about 9.4 MiB, ends the loop if the queue never holds anything; the
    // assertion after it then fails instead of the test hanging.
    while (cast.socks.getMainVideoSockQueueCount() == 0 && pushed < 400) {
        cast.source->sendBytes(MediaPacketHeader::kScreenFrame, filler);
        ++pushed;
        // Let the socket hand the kernel what it takes.
        waitUntil([&] { return cast.socks.getMainVideoSockQueueCount() > 0; }, 20);
    }
    ASSERT_GT(cast.socks.getMainVideoSockQueueCount(), 0) << "after " << pushed << " packets";
    // 512 KiB divided by 24 KiB is 21.3, so the queue must hold a packet by the 21st push at the
    // latest.
    EXPECT_LE(qint64(pushed) * filler.size(), 512 * 1024) << pushed << " packets went into the network buffers";

    // Each call returns false because the stalled queue still holds a packet; the fake clock moves
    // on all the same.
    for (int i = 1; i <= 5; ++i) EXPECT_FALSE(cast.capture(i)) << "the encoder is not fed";

    // Reading again drains the queue, and images reach the encoder again.
    two.mainSink.setReading(true);
    ASSERT_TRUE(waitUntil([&] { return cast.socks.getMainVideoSockQueueCount() == 0; }, 10000));
    EXPECT_TRUE(cast.capture(6));
}

TEST(VideoConnection, ReceiverCloseReportsClosedAndLeavesTheCast) {
    Cast cast;
    FakeVideoSink sink(QHostAddress("127.0.0.2"));
    SessionRecorder session;
    auto connection = cast.connect(sink, session);
    // The client can see its connect succeed before the sink has accepted it, so both are awaited;
    // otherwise there might be no connection to close yet.
    ASSERT_TRUE(waitUntil([&] { return session.states.size() == 1 && sink.hasConnection(); }));
    EXPECT_TRUE(connection->isBusy());

    sink.closeConnection();
    ASSERT_TRUE(waitUntil([&] { return session.states.size() == 2; }));
    EXPECT_EQ(session.states, QList<qint64>({1, 0}));
    EXPECT_EQ(session.statuses, QList<qint32>({VideoConnection::kStatusClosed}));
    EXPECT_FALSE(connection->isBusy());
    EXPECT_EQ(cast.source->multiDelegate()->count(), 0u) << "it left the source's forwarder";
    EXPECT_TRUE(cast.socks.getVideoSockList().isEmpty());
    EXPECT_EQ(cast.socks.getMainVideoSockQueueCount(), 0);

    // Later packets go nowhere and harm nothing.
    connection->sckSendData(MediaPacketHeader::frame(257, QByteArray(8, 'x'), 0), 1);
    // A packet handed to a closed connection is discarded, not queued for later.
    EXPECT_EQ(connection->socketWriteQueueCount(), 0u);
}

TEST(VideoConnection, StopMirrorClosesWithoutStatusAndDoesNothingBeforeConnecting) {
    Cast cast;
    FakeVideoSink sink(QHostAddress("127.0.0.2"));
    SessionRecorder session;
    auto idle = std::make_shared<VideoConnection>(receiver("127.0.0.2"), cast.source, sink.port(), &cast.socks);
    idle->delegate = &session;
    idle->stopMirror();
    // Gives a report that was merely posted the chance to arrive, so the empty list below means
    // something.
    QCoreApplication::processEvents();
    EXPECT_TRUE(session.states.isEmpty());
    // A connection that was never started is busy too, so true does not prove that it is
    // connected; it turns false after a close.
    EXPECT_TRUE(idle->isBusy());

    auto connection = cast.connect(sink, session);
    ASSERT_TRUE(waitUntil([&] { return session.states.size() == 1 && sink.hasConnection(); }));
    connection->stopMirror();
    ASSERT_TRUE(waitUntil([&] { return session.states.size() == 2 && sink.peerClosed(); }));
    EXPECT_TRUE(session.statuses.isEmpty()) << "a requested close reports nothing";
}

TEST(VideoConnection, CaptureStreamEndingClosesEveryReceiverWithClosedStatus) {
    Cast cast;
    TwoReceivers two(cast);
    ASSERT_TRUE(two.connected());

    // The source's delegate is its forwarder, so this single call reaches both connections.
    cast.source->delegate()->sckStreamDidStop();
    ASSERT_TRUE(waitUntil([&] { return two.mainSession.states.size() == 2 && two.furtherSession.states.size() == 2; }));
    EXPECT_EQ(two.mainSession.statuses, QList<qint32>({-1}));
    EXPECT_EQ(two.furtherSession.statuses, QList<qint32>({-1}));
}

TEST(VideoConnection, RefusedConnectReportsClosed) {
    Cast cast;
    // A port nobody listens on: take a free one and let it go.
    quint16 port = 0;
    {
        QTcpServer probe;
        // Port 0 lets the system choose a free one.
        ASSERT_TRUE(probe.listen(QHostAddress("127.0.0.4"), 0));
        port = probe.serverPort();
    }
    SessionRecorder session;
    cast.connect("127.0.0.4", port, session);
    ASSERT_TRUE(waitUntil([&] { return !session.states.isEmpty(); }));
    // A single 0 with no 1 before it: the connection never counted as open.
    EXPECT_EQ(session.states, QList<qint64>({0}));
    EXPECT_EQ(session.statuses, QList<qint32>({-1}));
}

TEST(VideoConnection, FurtherReceiverThatStopsReadingIsBoundedAndRecovers) {
    Cast cast;
    TwoReceivers two(cast);
    ASSERT_TRUE(two.connected());
    cast.source->startScreenCapture();

    two.furtherSink.setReading(false);
    // Frames keep coming (the main receiver reads), far more than the bound.
    const QByteArray filler(256 * 1024, char(0x33));
    // 120 packets of 256 KiB are 30 MiB. Waiting for the main queue each round keeps the main
    // receiver up to date, so only the further one falls behind.
    for (int i = 0; i < 120; ++i) {
        cast.source->sendBytes(MediaPacketHeader::kScreenFrame, filler);
        waitUntil([&] { return cast.socks.getMainVideoSockQueueCount() == 0; });
    }
    EXPECT_LE(two.further->videoSocket->queuedBytes(), VideoSocket::kMaxQueuedBytes);
    EXPECT_LE(qint64(two.further->socketWriteQueueCount()), VideoSocket::kMaxQueuedPackets);
    // Proves that the bounds were reached and held by dropping, not that all 30 MiB fitted into
    // the buffers.
    EXPECT_GT(two.further->videoSocket->droppedPackets(), 0u);

    // Once it reads again, it gets going from the next key frame with its parameter sets.
    two.furtherSink.setReading(true);
    ASSERT_TRUE(waitUntil([&] { return two.further->socketWriteQueueCount() == 0; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return cast.socks.getMainVideoSockQueueCount() == 0; }));
    cast.source->idr_req = 1;  // the next frame is forced: parameter sets, then the key frame
    ASSERT_TRUE(cast.capture(1));
    // Searches from the end for the newest parameter sets, and gives -1 when none have arrived.
    auto lastParameterSets = [&] {
        for (int i = int(two.furtherSink.packets.size()) - 1; i >= 0; --i) {
            if (two.furtherSink.packets[i].header.streamType == MediaPacketHeader::kParameterSets) return i;
        }
        return -1;
    };
    // Parameter sets alone are not enough: the checks below read the packet after them, at index
    // at + 1.
    ASSERT_TRUE(waitUntil([&] {
        const int i = lastParameterSets();
        return i >= 0 && two.furtherSink.packets.size() > i + 1;
    }, 10000));
    const int at = lastParameterSets();
    EXPECT_EQ(two.furtherSink.packets[at + 1].header.streamType, MediaPacketHeader::kScreenFrame);
    EXPECT_TRUE(VideoSocket::isResumePoint(two.furtherSink.packets[at + 1].raw)) << "a key frame";
    ASSERT_FALSE(two.furtherSink.frames.isEmpty());
    EXPECT_TRUE(two.furtherSink.frames.last().keyFrame);
    // Ties the last decoded frame to that very packet, so an earlier frame cannot satisfy the
    // check.
    EXPECT_EQ(two.furtherSink.frames.last().packetIndex, at + 1);
}

TEST(VideoConnection, ConnectTimeoutReportsClosedAfterSixSeconds) {
    Cast cast;
    // A listener that never accepts, with its one-entry backlog taken: further connects hang.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Zeroed, so the port is 0 and the system picks one at bind; getsockname then reads it back.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(QHostAddress("127.0.0.5").toIPv4Address());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    const quint16 port = ntohs(sa.sin_port);
    QTcpSocket filler;
    filler.connectToHost(QHostAddress("127.0.0.5"), port);
    // The kernel completes this handshake without an accept, which is what fills the backlog.
    ASSERT_TRUE(filler.waitForConnected(2000));

    SessionRecorder session;
    cast.connect("127.0.0.5", port, session);
    // Real time passes here but the fake clock stands still, so a state that arrives now comes
    // from the network and not from the timeout.
    waitUntil([&] { return !session.states.isEmpty(); }, 300);
    if (!session.states.isEmpty()) {
        ::close(fd);
        GTEST_SKIP() << "this kernel completed the connect despite the full backlog";
    }
    // One millisecond short of the 6000 ms limit: nothing may be reported yet, and the next single
    // step must trigger it.
    cast.clock.advance(5999);
    QCoreApplication::processEvents();
    EXPECT_TRUE(session.states.isEmpty());
    cast.clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return !session.states.isEmpty(); }));
    EXPECT_EQ(session.states, QList<qint64>({0}));
    EXPECT_EQ(session.statuses, QList<qint32>({-1}));
    ::close(fd);
}
