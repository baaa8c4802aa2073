#include "CastTestSupport.h"
#include "cast/AudioConnection.h"
#include "cast/AudioStream.h"
#include "cast/CastMoreListManager.h"
#include "cast/RTSP2.h"
#include "cast/SetupStreamsPlist.h"
#include "cast/VideoSockListManager.h"
#include "core/CastSource.h"
#include "core/DataManage.h"
#include "core/QuorviGlobal.h"
#include "peers/FakeAudioSink.h"
#include "peers/FakeMirrorReceiver.h"
#include "peers/FakeVideoSink.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeInputInjector.h"
#include "support/TestSupport.h"

#include <QTcpServer>
#include <gtest/gtest.h>

using namespace casttest;

namespace {

// Stands between a socket and its delegate and counts the bytes read.
struct ReadCounter : AsyncSocketDelegate {
    explicit ReadCounter(AsyncSocketDelegate* target) : target(target) {}
    void socketDidConnectToHost(AsyncSocket* sock, const QString& host, quint16 port) override {
        target->socketDidConnectToHost(sock, host, port);
    }
    void socketDidReadData(AsyncSocket* sock, const QByteArray& data, qint64 tag) override {
        // Counting and forwarding happen in one call, so a wait that sees the new total also sees
        // a session that has already handled those bytes.
        bytes += data.size();
        target->socketDidReadData(sock, data, tag);
    }
    void socketDidWriteData(AsyncSocket* sock, qint64 tag) override { target->socketDidWriteData(sock, tag); }
    void socketDidDisconnect(AsyncSocket* sock, const OptionalError& error) override {
        target->socketDidDisconnect(sock, error);
    }
    AsyncSocketDelegate* target;
    qsizetype bytes = 0;
};

// Keeps the order and number of video state changes, so a repeated report shows up as an extra
// entry.
struct Recorder : RTSP2Operator {
    QList<qint64> states;
    void videoConnectiongChanged(const DevicePtr&, qint64 state) override { states << state; }
};

class RTSP2Test : public ::testing::Test {
protected:
    void SetUp() override {
        clock.install();
        DataManage::sharedDataManage().curConnectDevice = receiver("127.0.0.2");
        source = std::make_shared<TestSource>(ScreenSourceKind::Sck, QSize(320, 240), &socks,
                                                                      &more);
        source->setDelegate(source->multiDelegate().get());
        audio = std::make_shared<AudioStream>(0);
        audio->setDelegate(audio->multiDelegate());
        // The fake receiver names this port in its audio SETUP reply, which is where the session
        // learns where to send audio.
        mirror.setAudioDataPort(audioSink.port());
    }
    // The session shares ownership of the source and holds plain references into the fixture, so
    // it goes first. The current device is global and would otherwise carry over into the next
    // test.
    void TearDown() override {
        session.reset();
        source.reset();
        DataManage::sharedDataManage().curConnectDevice.reset();
    }

    // Replaces the fixture's session but does not start it. The recorder and the code callback
    // belong to the fixture, so a session must not outlive it.
    std::shared_ptr<RTSP2> make(quint16 port) {
        RTSP2Options o;
        o.port = port;
        o.videoPort = videoSink.port();
        o.videoSockListManager = &socks;
        o.remoteController.port = remotePort();
        o.remoteController.injector = &injector;
        o.remoteController.isApplicationActive = [] { return true; };
        o.remoteController.permissionPresenter = [](const QString&, const QString&, const QString&) {};
        session = std::make_shared<RTSP2>(receiver("127.0.0.2"), source, audio, o);
        session->delegate = &recorder;
        session->setMonitorCallback([this](qint32 code) { codes << code; });
        return session;
    }
    // Listens on a port picked by the system at the first call; later sessions in the same test
    // get that same port.
    quint16 remotePort() {
        if (!remote.isListening()) remote.listen(QHostAddress("127.0.0.2"), 0);
        return remote.serverPort();
    }
    // SET_PARAMETER is the last request of the start sequence, so its arrival means the earlier
    // replies were handled. The wait is for exactly one, so a test that starts several sessions
    // this way has to clear mirror.requests before each start.
    std::shared_ptr<RTSP2> startFull() {
        make(mirror.port())->startMrror();
        EXPECT_TRUE(waitUntil([&] { return mirror.count("SET_PARAMETER") == 1; }));
        return session;
    }

    TempHome home;
    FakeClock clock;
    VideoSockListManager socks;
    CastMoreListManager more;
    FakeInputInjector injector;
    FakeMirrorReceiver mirror{QHostAddress("127.0.0.2")};
    FakeVideoSink videoSink{QHostAddress("127.0.0.2")};
    FakeAudioSink audioSink{QHostAddress("127.0.0.2")};
    QTcpServer remote;
    std::shared_ptr<TestSource> source;
    std::shared_ptr<AudioStream> audio;
    std::shared_ptr<RTSP2> session;
    Recorder recorder;
    QList<qint32> codes;
};

TEST_F(RTSP2Test, RequestsGoInOrderWithTheirBodies) {
    UserDefaults::standard().setString("QuorviMacClientName", "Desk Ünit");
    startFull();
    ASSERT_TRUE(mirror.protocolErrors.isEmpty()) << mirror.protocolErrors.join("; ").toStdString();
    // Guards the indexing below. The clock stands still here, so no heartbeat can slip in among
    // the first four requests.
    ASSERT_GE(mirror.requests.size(), 4);
    EXPECT_EQ(mirror.methods().mid(0, 4), (QStringList{"OPTIONS", "SETUP", "SETUP", "SET_PARAMETER"}));
    for (int i = 0; i < 4; ++i) {
        const auto& r = mirror.requests[i];
        EXPECT_EQ(r.cseq, i + 1);
        EXPECT_EQ(r.url, "rtsp://127.0.0.2");
        EXPECT_EQ(r.headers.value("User-Agent"), "Quorvi (Quorvi 1.0)");
        EXPECT_TRUE(r.headers.contains("AspectRatio"));
    }
    EXPECT_TRUE(mirror.requests[0].body.isEmpty());
    EXPECT_FALSE(mirror.requests[0].headers.contains("Content-Length"));

    const QVariantMap video = mirror.requests[1].plist.toMap().value("streams").toList().value(0).toMap();
    EXPECT_EQ(mirror.requests[1].plist.toMap().value("streams").toList().size(), 1);
    EXPECT_EQ(video.value("type").toLongLong(), 110);
    EXPECT_EQ(video.value("macTouchbackVersion").toLongLong(), 1);
    EXPECT_EQ(video.value("MacOSXStream"), QVariant(true));
    EXPECT_EQ(video.value("showKeyboardMenu"), QVariant(true));
    // The Ü takes two bytes in UTF-8, so the nine characters must arrive as ten bytes; a Latin-1
    // encoding would give nine.
    EXPECT_EQ(video.value("machine_name").toByteArray(), QString("Desk Ünit").toUtf8());
    EXPECT_FALSE(video.contains("extend_screen"));
    EXPECT_EQ(mirror.requests[1].headers.value("Content-Length").toInt(), mirror.requests[1].body.size());

    const QVariantMap audioStream = mirror.requests[2].plist.toMap().value("streams").toList().value(0).toMap();
    EXPECT_EQ(audioStream.value("type").toLongLong(), 96);
    EXPECT_EQ(audioStream.value("audioFormat").toLongLong(), 16777216);

    EXPECT_EQ(codes, QList<qint32>{0});
    // Video SETUP reply opened the video connection; audio SETUP reply the audio one.
    EXPECT_TRUE(waitUntil([&] { return videoSink.hasConnection(); }));
    EXPECT_TRUE(waitUntil([&] { return recorder.states == QList<qint64>{1}; }));
    ASSERT_TRUE(session->mAudioConnection);
    EXPECT_EQ(session->mAudioConnection->destinationPort(), audioSink.port());
    EXPECT_TRUE(waitUntil([&] { return remote.hasPendingConnections(); }));
}

// The source type is set before the start because the video SETUP body is built during it. The
// previous test checks that the key is absent otherwise.
TEST_F(RTSP2Test, ExtendedDesktopAddsExtendScreen) {
    QuorviGlobal::setCastSourceType(kCastSourceExtendedDisplay);
    startFull();
    const QVariantMap video = mirror.requests[1].plist.toMap().value("streams").toList().value(0).toMap();
    EXPECT_EQ(video.value("extend_screen").toLongLong(), 1);
}

TEST_F(RTSP2Test, HeartbeatEverySecondAndSilenceEndsWithMinus8) {
    mirror.setSilent(true);
    make(mirror.port())->startMrror();
    ASSERT_TRUE(waitUntil([&] { return mirror.count("SETUP") == 1; }));
    // Code 0 comes although the receiver has answered nothing, so it reports the connection and
    // not a reply.
    EXPECT_EQ(codes, QList<qint32>{0});
    for (int tick = 1; tick <= 5; ++tick) {
        clock.advance(1000);
        // The start already sent one OPTIONS, so tick 1 brings the count to 2 and tick 5 to 6.
        // Waiting at each tick confirms that the heartbeat went out before time moves on.
        ASSERT_TRUE(waitUntil([&] { return mirror.count("OPTIONS") == tick + 1; })) << tick;
        EXPECT_TRUE(codes == QList<qint32>{0});
    }
    // The seventh tick after the last reply ends the session.
    clock.advance(1000);
    // There is no wait here: the sixth silent second ends the session and reports -8 inside the
    // clock's advance.
    EXPECT_EQ(codes, (QList<qint32>{0, -8}));
    EXPECT_FALSE(session->isBusy());
    EXPECT_TRUE(waitUntil([&] { return mirror.peerClosed(); }));
    // Further time adds no code, which shows that the heartbeat stopped with the session.
    clock.advance(5000);
    EXPECT_EQ(codes.size(), 2);
}

// Ten seconds is well past the six that end a silent session, so surviving them depends on replies
// clearing the counter. Each round waits for timeout to return to 0; otherwise the next tick could
// run before the reply was read.
TEST_F(RTSP2Test, RepliesResetTheHeartbeat) {
    startFull();
    for (int i = 0; i < 10; ++i) {
        const int before = mirror.count("OPTIONS");
        clock.advance(1000);
        ASSERT_TRUE(waitUntil([&] { return mirror.count("OPTIONS") == before + 1; }));
        ASSERT_TRUE(waitUntil([&] { return session->timeout == 0; }));
    }
    EXPECT_EQ(codes, QList<qint32>{0});
    EXPECT_TRUE(session->isBusy());
}

TEST_F(RTSP2Test, RefusedConnectionGivesMinus1) {
    // Listening and then closing yields a port number on which nothing answers, so the connection
    // is refused at once. The -1 comes without a 0 before it, and ten more seconds bring neither a
    // retry nor a second report.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress("127.0.0.2"), 0));
    const quint16 port = closed.serverPort();
    closed.close();
    make(port)->startMrror();
    ASSERT_TRUE(waitUntil([&] { return !codes.isEmpty(); }));
    EXPECT_EQ(codes, QList<qint32>{-1});
    EXPECT_FALSE(session->isBusy());
    clock.advance(10000);
    EXPECT_EQ(codes, QList<qint32>{-1});
}

TEST_F(RTSP2Test, ReceiverCloseGivesMinus1AndStopsVideo) {
    startFull();
    // The video connection has to exist before the receiver closes, or the check that it ends with
    // the session would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return videoSink.hasConnection(); }));
    mirror.closeConnection();
    ASSERT_TRUE(waitUntil([&] { return codes.size() >= 2; }));
    EXPECT_EQ(codes.mid(0, 2), (QList<qint32>{0, -1}));
    EXPECT_FALSE(session->isBusy());
    EXPECT_TRUE(waitUntil([&] { return videoSink.peerClosed(); }));
}

TEST_F(RTSP2Test, StopSendsTeardownAndDropsSocketLater) {
    startFull();
    session->stopMirror();
    // The request is awaited before the clock moves, because the socket is dropped 400 ms after
    // the stop. The steps of 399 and 1 pin that limit from both sides.
    ASSERT_TRUE(waitUntil([&] { return mirror.count("TEARDOWN") == 1; }));
    const auto& t = mirror.requests.last();
    EXPECT_EQ(t.method, "TEARDOWN");
    const QVariantMap stream = t.plist.toMap().value("streams").toList().value(0).toMap();
    EXPECT_EQ(stream, (QVariantMap{{"type", qint64(110)}}));
    EXPECT_TRUE(session->isBusy());
    clock.advance(399);
    EXPECT_TRUE(session->isBusy());
    clock.advance(1);
    EXPECT_FALSE(session->isBusy());
    EXPECT_TRUE(waitUntil([&] { return mirror.peerClosed(); }));
    clock.advance(10000);
    // A stop that was asked for adds no code; the list still holds the 0 from the start.
    EXPECT_EQ(codes, QList<qint32>{0});
    // A second stop does nothing.
    session->stopMirror();
    EXPECT_FALSE(session->isBusy());
}

TEST_F(RTSP2Test, MergedAndSplitRepliesAreMatchedToTheirRequests) {
    mirror.setHoldReplies(true);
    make(mirror.port())->startMrror();
    // OPTIONS and video SETUP are written before any reply.
    ASSERT_TRUE(waitUntil([&] { return mirror.count("SETUP") == 1; }));
    // Both replies in one write.
    mirror.releaseHeld();
    // The audio SETUP follows from the video reply, so its arrival shows that two replies in one
    // read were taken apart and both handled.
    ASSERT_TRUE(waitUntil([&] { return mirror.count("SETUP") == 2; }));
    // The audio reply in three pieces.
    ASSERT_TRUE(waitUntil([&] { return mirror.heldBytes() > 0; }));
    // The pieces are 10 bytes, n / 2 and the rest: a reply of 200 bytes would arrive as 10, 100
    // and 90. The length is read before anything is released, since releasing shrinks what is
    // held.
    const qsizetype n = mirror.heldBytes();
    // Counts what the session's socket hands it, so each piece is known to have arrived.
    ReadCounter counter(session.get());
    session->rtspSocket->setDelegate(&counter);
    mirror.releaseHeld(10);
    const bool first = waitUntil([&] { return counter.bytes == 10; });
    // The counter lives on this function's stack and a failed ASSERT returns at once, so the
    // session is put back as delegate before the check. The same order is kept for the second
    // piece.
    if (!first) session->rtspSocket->setDelegate(session.get());
    ASSERT_TRUE(first);
    mirror.releaseHeld(n / 2);
    const bool arrived = waitUntil([&] { return counter.bytes == 10 + n / 2; });
    session->rtspSocket->setDelegate(session.get());
    ASSERT_TRUE(arrived);
    // Part of a reply must have no effect: the audio connection appears once the last piece
    // completes it.
    EXPECT_FALSE(session->mAudioConnection);
    mirror.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return mirror.count("SET_PARAMETER") == 1; }));
    ASSERT_TRUE(session->mAudioConnection);
    EXPECT_EQ(session->mAudioConnection->destinationPort(), audioSink.port());
    EXPECT_TRUE(session->timeout == 0);
}

TEST_F(RTSP2Test, ScreenChangeSendsSetParameterAndCSeqWraps) {
    startFull();
    // The sequence number is 16 bits wide, so from 65534 the next three requests carry 65535, 0
    // and 1. The start sent one SET_PARAMETER already, hence the count of 4 and the mid(1) that
    // skips it.
    session->mSeq = 65534;
    session->sendScreenChange();
    session->sendScreenChange();
    session->sendScreenChange();
    ASSERT_TRUE(waitUntil([&] { return mirror.count("SET_PARAMETER") == 4; }));
    QList<int> seqs;
    for (const auto& r : mirror.requests)
        if (r.method == "SET_PARAMETER") seqs << r.cseq;
    EXPECT_EQ(seqs.mid(1), (QList<int>{65535, 0, 1}));
}

TEST_F(RTSP2Test, ReplyFramingTable) {
    // The length is that of the first whole reply in the buffer, 0 when more bytes are needed and
    // -1 when the data cannot be accepted. In the fifth case the header block takes 38 bytes and
    // the body 4, giving 42, and the trailing RTSP is left for the next reply. A header beyond the
    // limit is refused even without an end mark, so a buffer cannot grow while waiting for one.
    struct Case {
        QByteArray bytes;
        qint64 length;
    };
    const QList<Case> cases = {
        {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0},
        {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", 28},
        {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\nRTSP", 28},
        {"RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nab", 0},
        {"RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nabcdRTSP", 42},
        {"RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n", -1},
        {QByteArray(RTSP2::kMaxReplyHeader + 1, 'x'), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(RTSP2::completeReplyLength(c.bytes), c.length) << c.bytes.left(60).toStdString();

    EXPECT_EQ(RTSP2::ProcessResponseDataToString("RTSP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi"), "hi");
    EXPECT_EQ(RTSP2::ProcessResponseDataToString("RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"), "");
    EXPECT_EQ(RTSP2::ProcessResponseDataToString("RTSP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhi"), "");
    // The body is complete and its length correct, yet the result is empty: large bodies are not
    // turned into text.
    const QByteArray big(5000, 'a');
    EXPECT_EQ(RTSP2::ProcessResponseDataToString("RTSP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n" + big), "");
}

TEST_F(RTSP2Test, EncoderChangeFromOptionsReply) {
    struct Case {
        QByteArray body;
        std::optional<QVariantMap> posted;
    };
    // Values are posted as strings even when the JSON holds numbers, so the expected maps are
    // built from text.
    auto m = [](const char* w, const char* h, const char* f) {
        return QVariantMap{{"encoder_width", w}, {"encoder_height", h}, {"encoder_fps", f}};
    };
    // Feature 3 and 1 lead to a post and 2 does not, so the lowest bit decides. A negative frame
    // rate becomes 20, but a missing one suppresses the post, as does a negative or far too large
    // width.
    const QList<Case> cases = {
        {R"({"casting_win_width":1280,"casting_win_height":720,"Framerate":30,"feature":3})", m("1280", "720", "30")},
        {R"({"casting_win_width":1280,"casting_win_height":720,"Framerate":30,"feature":2})", std::nullopt},
        {R"({"casting_win_width":"1024","casting_win_height":"768","Framerate":-5,"feature":1})",
         m("1024", "768", "20")},
        {R"({"casting_win_width":1280,"casting_win_height":720,"feature":1})", std::nullopt},
        {R"({"casting_win_width":100000,"casting_win_height":720,"Framerate":30,"feature":1})", std::nullopt},
        {R"({"casting_win_width":-1280,"casting_win_height":720,"Framerate":30,"feature":1})", std::nullopt},
        {"not json", std::nullopt},
    };
    QList<QVariant> seen;
    NotificationCenter::defaultCenter().addObserver(this, kChangeEncoderAttributeRelated,
                                                   [&](const Notification& n) { seen << n.object; });
    for (const auto& c : cases) {
        seen.clear();
        // The notification is delivered within this call, so the list can be checked right after
        // it.
        RTSP2::checkChangeEncoderAttribute(FakeMirrorReceiver::reply(3, c.body));
        if (c.posted) {
            ASSERT_EQ(seen.size(), 1) << c.body.toStdString();
            EXPECT_EQ(seen.first().toMap(), *c.posted) << c.body.toStdString();
        } else {
            EXPECT_TRUE(seen.isEmpty()) << c.body.toStdString();
        }
    }
    // Through the wire: the receiver's reply reaches the observers.
    seen.clear();
    // Queued before the start so that the reply to an OPTIONS request of the start sequence
    // carries it.
    mirror.queueOptionsReplyBody(R"({"casting_win_width":800,"casting_win_height":600,"Framerate":15,"feature":1})");
    startFull();
    EXPECT_TRUE(waitUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen.value(0).toMap(), m("800", "600", "15"));
    // The observer's lambda refers to the local list, so it has to be gone before this function
    // returns.
    NotificationCenter::defaultCenter().removeObserver(this);
}

TEST_F(RTSP2Test, AudioReplyWithoutUsablePortMakesNoConnection) {
    // These values lie outside the valid ports 1 to 65535. The session still gets as far as
    // SET_PARAMETER; it just goes without audio. Advancing 400 ms after the stop lets the delayed
    // close finish before the next round.
    for (qint64 port : {qint64(0), qint64(-3), qint64(70000)}) {
        mirror.setAudioDataPort(port);
        mirror.requests.clear();
        startFull();
        EXPECT_FALSE(session->mAudioConnection) << port;
        session->stopMirror();
        clock.advance(400);
        session.reset();
    }
    // The request's own plist names no data port, which must read as no value and not as port 0.
    EXPECT_EQ(SetupStreamsPlist::audioDataPort(SetupStreamsPlist::audioSetup()), std::nullopt);
}

// The socket layer's close reports, as the session reads them.
TEST_F(RTSP2Test, CloseReportsByErrorAndCloseMark) {
    struct Case {
        Error error;
        int mark;
        QList<qint32> codes;
        bool stillBusy;
    };
    // The leading 0 in each list comes from the start. A connect timeout reports -6 and leaves the
    // session busy. A closed socket reports -1, or -7 when its mark is 1. A reset by the peer with
    // that mark ends the session without a code.
    const QList<Case> cases = {
        {{kAsyncSocketErrorDomain, AsyncSocketConnectTimeoutError, "timeout"}, 0, {0, -6}, true},
        {{kAsyncSocketErrorDomain, AsyncSocketClosedError, "closed"}, 0, {0, -1}, false},
        {{kAsyncSocketErrorDomain, AsyncSocketClosedError, "closed"}, 1, {0, -7}, false},
        {{kPosixErrorDomain, ECONNRESET, "reset"}, 1, {0}, false},
    };
    for (const auto& c : cases) {
        codes.clear();
        mirror.requests.clear();
        startFull();
        // The mark is read while the disconnect is handled, so it must be set before the callback
        // is called by hand.
        session->rtspSocket->setCloseMark(c.mark);
        session->socketDidDisconnect(session->rtspSocket.get(), c.error);
        EXPECT_EQ(codes, c.codes) << c.error.code;
        EXPECT_EQ(session->isBusy(), c.stillBusy) << c.error.code;
        session.reset();
    }
}

// An unreachable network is not reported as an end: no code is added, and the second 0 comes from
// the new connection. Comparing socket pointers at 499 and 500 ms shows when the retry begins
// without depending on network timing.
TEST_F(RTSP2Test, UnreachableNetworkRetriesAfterHalfASecond) {
    startFull();
    ASSERT_EQ(mirror.acceptedCount(), 1);
    session->socketDidDisconnect(session->rtspSocket.get(), Error{kPosixErrorDomain, ENETUNREACH, "unreachable"});
    EXPECT_EQ(codes, QList<qint32>{0});
    // A retry starts with a fresh socket, at once when its timer fires.
    const AsyncSocket* failed = session->rtspSocket.get();
    clock.advance(499);
    EXPECT_EQ(session->rtspSocket.get(), failed);
    clock.advance(1);
    EXPECT_NE(session->rtspSocket.get(), failed);
    ASSERT_TRUE(waitUntil([&] { return mirror.acceptedCount() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return codes == QList<qint32>({0, 0}); }));

    // Once stopped, a late unreachable report starts nothing.
    session->socketDidDisconnect(session->rtspSocket.get(), Error{kPosixErrorDomain, ENETUNREACH, "unreachable"});
    session->stopMirror();
    // One second covers both the 500 ms retry delay and the 400 ms close after a stop, so a retry
    // that was still pending would have shown by now.
    clock.advance(1000);
    // The stop lets the socket go; a retry would have made a new one.
    EXPECT_FALSE(session->isBusy());
    EXPECT_EQ(mirror.acceptedCount(), 2);
}

}  // namespace
