/*
 * Runs AsyncSocket and AsyncUdpSocket against real sockets on loopback, with both ends on the
 * test's own thread. The recorders are the delegates and note each callback, while Server plays
 * the remote end with plain Qt sockets. Network progress needs the event loop, so a test starts an
 * operation, lets waitUntil run until the expected state is there, and then checks the details.
 * connectToHost, bindToPort and beginReceiving return an optional error, so ASSERT_FALSE on them
 * means that the call was accepted.
 */
#include "support/AsyncSocket.h"
#include "support/AsyncUdpSocket.h"

#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "platform/fake/FakeClock.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <cerrno>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Collects what the socket reports. Bytes add up over all reads, while lastError holds only the
// latest close, empty when that had no error. The tests declare it before the socket, so that it
// outlives the socket that points to it.
struct Recorder : AsyncSocketDelegate {
    bool connected = false;
    QByteArray received;
    std::vector<qint64> readTags;
    std::vector<qint64> writeTags;
    int disconnects = 0;
    OptionalError lastError;
    std::function<void(AsyncSocket*)> onRead;

    void socketDidConnectToHost(AsyncSocket*, const QString&, quint16) override { connected = true; }
    void socketDidReadData(AsyncSocket* s, const QByteArray& data, qint64 tag) override {
        received += data;
        readTags.push_back(tag);
        // Runs after the bytes and the tag are stored, so a handler can queue the next read
        // straight away.
        if (onRead) onRead(s);
    }
    void socketDidWriteData(AsyncSocket*, qint64 tag) override { writeTags.push_back(tag); }
    void socketDidDisconnect(AsyncSocket*, const OptionalError& e) override {
        ++disconnects;
        lastError = e;
    }
};

// The remote end, on a free port. It reads only while the event loop runs, so between waits it
// behaves like a peer that takes nothing; some tests depend on that. peer is the connection
// accepted last.
struct Server {
    QTcpServer server;
    QTcpSocket* peer = nullptr;
    QByteArray got;
    Server() {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            peer = server.nextPendingConnection();
            QObject::connect(peer, &QTcpSocket::readyRead, [this] { got += peer->readAll(); });
        });
    }
    quint16 port() const { return server.serverPort(); }
    // Connects sock here; true once both ends see the connection.
    bool accept(AsyncSocket& sock, const Recorder& r) {
        // A refused call returns an error and skips the wait. The two ends can learn of the
        // connection in either order, so both are waited for.
        return !sock.connectToHost("127.0.0.1", port(), 3000) && waitUntil([&] { return peer != nullptr && r.connected; });
    }
};

}  // namespace

TEST(AsyncSocket, WritesQueuedWhileConnectingGoOutInOrderWithTheirTags) {
    Server server;
    Recorder r;
    AsyncSocket sock(&r);
    ASSERT_FALSE(sock.connectToHost("127.0.0.1", server.port(), 3000));
    sock.writeData("OPTIONS * RTSP/1.0\r\n\r\n", -1, 1);
    sock.writeData("SETUP\r\n\r\n", -1, 2);
    // The event loop has not run since connectToHost, so the connection is still pending and both
    // writes must be waiting.
    EXPECT_EQ(sock.writeQueueCount(), 2);
    ASSERT_TRUE(waitUntil([&] { return r.writeTags.size() == 2; }));
    EXPECT_TRUE(r.connected);
    EXPECT_EQ(r.writeTags, (std::vector<qint64>{1, 2}));
    EXPECT_EQ(sock.writeQueueCount(), 0);
    // A write tag says that the socket has handed over the data, not that the peer has read it,
    // hence the second wait. The two requests are 22 and 9 bytes, 31 together.
    ASSERT_TRUE(waitUntil([&] { return server.got.size() == 31; }));
    EXPECT_EQ(server.got, "OPTIONS * RTSP/1.0\r\n\r\nSETUP\r\n\r\n");
    EXPECT_EQ(sock.connectedHost(), "127.0.0.1");
}

TEST(AsyncSocket, ReadsLoseNothingWhetherSplitOrMerged) {
    Server server;
    Recorder r;
    // Each report queues the next read, so one is pending again whenever more bytes come.
    r.onRead = [](AsyncSocket* s) { s->readData(-1, 7); };
    AsyncSocket sock(&r);
    ASSERT_TRUE(server.accept(sock, r));
    sock.readData(-1, 7);
    // One reply split over two writes, then two replies in one write.
    server.peer->write("{\"name\":\"Ro");
    server.peer->flush();
    // The first part is 11 bytes. Waiting for it here makes sure that it is delivered alone,
    // before the rest is written.
    ASSERT_TRUE(waitUntil([&] { return r.received.size() >= 11; }));
    server.peer->write("om 1\"}\r\n{\"a\":1}\r\n{\"b\":2}\r\n");
    const QByteArray all = "{\"name\":\"Room 1\"}\r\n{\"a\":1}\r\n{\"b\":2}\r\n";
    ASSERT_TRUE(waitUntil([&] { return r.received.size() == all.size(); }));
    EXPECT_EQ(r.received, all);
    // TCP may cut the bytes differently from run to run, so the number of reads is left open and
    // only their tag is checked.
    for (qint64 tag : r.readTags) EXPECT_EQ(tag, 7);
}

TEST(AsyncSocket, RemoteCloseDeliversLastBytesThenReportsClosed) {
    Server server;
    Recorder r;
    r.onRead = [](AsyncSocket* s) { s->readData(-1, 0); };
    AsyncSocket sock(&r);
    ASSERT_TRUE(server.accept(sock, r));
    sock.readData(-1, 0);
    server.peer->write("bye");
    server.peer->disconnectFromHost();
    // Waits for the close and not for the bytes: "bye" must already have been delivered when the
    // close is reported.
    ASSERT_TRUE(waitUntil([&] { return r.disconnects == 1; }));
    EXPECT_EQ(r.received, "bye");
    ASSERT_TRUE(r.lastError.has_value());
    EXPECT_EQ(r.lastError->code, AsyncSocketClosedError);
    EXPECT_TRUE(sock.isDisconnected());
}

TEST(AsyncSocket, RequestedCloseReportsNoErrorAndLaterOnlyOnce) {
    Server server;
    Recorder r;
    AsyncSocket sock(&r);
    ASSERT_FALSE(sock.connectToHost("127.0.0.1", server.port(), 3000));
    ASSERT_TRUE(waitUntil([&] { return r.connected; }));
    // Set before the close and read after it, to show that the mark survives the disconnect.
    sock.setCloseMark(1);
    sock.disconnect();
    EXPECT_EQ(r.disconnects, 0);  // not from inside the caller
    ASSERT_TRUE(waitUntil([&] { return r.disconnects == 1; }));
    EXPECT_FALSE(r.lastError.has_value());
    EXPECT_EQ(sock.closeMark(), 1);
    // The socket is closed by now. Running the event loop once gives a second report the chance to
    // appear before the count is checked.
    sock.disconnect();
    QCoreApplication::processEvents();
    EXPECT_EQ(r.disconnects, 1);
}

TEST(AsyncSocket, RefusedConnectionReportsThePosixCode) {
    quint16 port;
    {
        // Listening and closing again yields a port that was free a moment ago and now has no
        // listener, so the connection is refused.
        QTcpServer s;
        ASSERT_TRUE(s.listen(QHostAddress::LocalHost, 0));
        port = s.serverPort();
    }
    Recorder r;
    AsyncSocket sock(&r);
    ASSERT_FALSE(sock.connectToHost("127.0.0.1", port, 3000));
    ASSERT_TRUE(waitUntil([&] { return r.disconnects == 1; }));
    ASSERT_TRUE(r.lastError.has_value());
    EXPECT_EQ(r.lastError->domain, kPosixErrorDomain);
    EXPECT_EQ(r.lastError->code, ECONNREFUSED);
}

TEST(AsyncSocket, ConnectAndReadTimeoutsRunOnTheInjectedClock) {
    FakeClock clock;
    // Installed before the sockets exist, so their timeouts follow the time that advance() moves,
    // however long the real waits take.
    clock.install();
    Server server;
    {
        Recorder r;
        AsyncSocket sock(&r);
        ASSERT_FALSE(sock.connectToHost("127.0.0.1", server.port(), 3000));
        clock.advance(3000);  // before the event loop could complete the connect
        // No event loop runs between advance() and this check, so the timeout is reported from
        // inside advance().
        EXPECT_EQ(r.disconnects, 1);
        ASSERT_TRUE(r.lastError.has_value());
        EXPECT_EQ(r.lastError->code, AsyncSocketConnectTimeoutError);
    }
    Recorder r;
    AsyncSocket sock(&r);
    ASSERT_FALSE(sock.connectToHost("127.0.0.1", server.port(), 3000));
    ASSERT_TRUE(waitUntil([&] { return r.connected; }));
    sock.readData(6000, 1);
    // Checks the exact edge of the 6000 ms timeout: nothing at 5999, the report at 6000.
    clock.advance(5999);
    EXPECT_EQ(r.disconnects, 0);
    clock.advance(1);
    EXPECT_EQ(r.disconnects, 1);
    ASSERT_TRUE(r.lastError.has_value());
    EXPECT_EQ(r.lastError->code, AsyncSocketReadTimeoutError);
}

TEST(AsyncSocket, BadArgumentsAndDoubleConnectAreRefusedAtOnce) {
    Server server;
    Recorder r;
    AsyncSocket sock(&r);
    // An empty host, port 0 and a second connect while the first is under way each come back as a
    // returned error.
    EXPECT_TRUE(sock.connectToHost("", 8121, 3000).has_value());
    EXPECT_TRUE(sock.connectToHost("127.0.0.1", 0, 3000).has_value());
    ASSERT_FALSE(sock.connectToHost("127.0.0.1", server.port(), 3000));
    const OptionalError again = sock.connectToHost("127.0.0.1", server.port(), 3000);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->code, AsyncSocketBadParamError);
}

namespace {
// Keeps only the newest datagram and its sender; successful sends are listed by tag, failed ones
// just counted.
struct UdpRecorder : AsyncUdpSocketDelegate {
    QByteArray data;
    QHostAddress from;
    std::vector<qint64> sent;
    int notSent = 0;
    void udpSocketDidReceiveData(AsyncUdpSocket*, const QByteArray& d, const QHostAddress& f, quint16) override {
        data = d;
        from = f;
    }
    void udpSocketDidSendData(AsyncUdpSocket*, qint64 tag) override { sent.push_back(tag); }
    void udpSocketDidNotSendData(AsyncUdpSocket*, qint64, const Error&) override { ++notSent; }
};
}  // namespace

TEST(AsyncUdpSocket, DatagramCrossesLoopbackWithItsSender) {
    UdpRecorder rx, tx;
    AsyncUdpSocket receiver(&rx), sender(&tx);
    ASSERT_FALSE(receiver.bindToPort(0, QHostAddress::LocalHost));
    ASSERT_FALSE(receiver.beginReceiving());
    // The receiver was bound to port 0, so its real port is known only from localPort() after the
    // bind.
    sender.sendData(QByteArray(50, '\x01'), "127.0.0.1", receiver.localPort(), 9);
    ASSERT_TRUE(waitUntil([&] { return rx.data.size() == 50; }));
    EXPECT_EQ(rx.from.toString(), "127.0.0.1");
    // Checked without another wait: by the time the datagram has arrived, its send must have been
    // reported.
    EXPECT_EQ(tx.sent, std::vector<qint64>{9});

    sender.sendData("x", "255.255.255.255", 48689, 3);  // broadcast not enabled
    sender.sendData("x", "not an address", 48689, 4);
    // Both failures are expected by the time sendData returns, as no event loop runs in between.
    EXPECT_EQ(tx.notSent, 2);
}

// Discovery asks to receive before it binds: that must neither warn nor lose the first datagram.
TEST(AsyncUdpSocket, ReceivingAskedBeforeTheBindStartsWithIt) {
    // The handler is a plain function pointer, so its lambda cannot capture and needs a static
    // list. That list lives on if the test is repeated in one process, hence the clear().
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg) warnings << text;
    });
    UdpRecorder rx, tx;
    AsyncUdpSocket receiver(&rx), sender(&tx);
    ASSERT_FALSE(receiver.beginReceiving());
    // Gives the socket a turn of the event loop while it is still unbound, the moment when reading
    // too early would produce a warning.
    QCoreApplication::processEvents();
    ASSERT_FALSE(receiver.bindToPort(0, QHostAddress::LocalHost));
    sender.sendData(QByteArray(50, '\x02'), "127.0.0.1", receiver.localPort(), 1);
    const bool arrived = waitUntil([&] { return rx.data.size() == 50; });
    // The earlier handler returns before the checks, so that what they print or cause is not
    // collected.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(arrived);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST(AsyncSocket, ReconnectRightAfterACloseIsAccepted) {
    Server server;
    Recorder r;
    AsyncSocket sock(&r);
    ASSERT_FALSE(sock.connectToHost("127.0.0.1", server.port(), 3000));
    ASSERT_TRUE(waitUntil([&] { return r.connected; }));
    sock.disconnect();
    // The recorder never clears this flag itself; without the reset the wait below could be
    // satisfied by the first connection.
    r.connected = false;
    ASSERT_FALSE(sock.connectToHost("127.0.0.1", server.port(), 3000));
    // The first connection's close is still to be reported when the second connect starts. It must
    // arrive once, without an error and without ending the new connection.
    ASSERT_TRUE(waitUntil([&] { return r.connected && r.disconnects == 1; }));
    EXPECT_FALSE(r.lastError.has_value());
    EXPECT_TRUE(sock.isConnected());
}

TEST(AsyncSocket, UnreadInputIsKeptUpToTheLimitThenThePeerIsCutOff) {
    Server server;
    Recorder r;
    LogCapture log;
    AsyncSocket sock(&r);
    sock.setUnreadLimit(64 * 1024);
    ASSERT_TRUE(server.accept(sock, r));
    // Ahead of any read but within the limit: kept whole for the next read.
    const QByteArray early(60 * 1024, 'a');
    server.peer->write(early);
    // 61440 bytes against a limit of 65536, with no read asked for yet, so they have to show up as
    // unread.
    ASSERT_TRUE(waitUntil([&] { return sock.unreadBytes() == early.size(); }));
    sock.readData(-1, 3);
    ASSERT_TRUE(waitUntil([&] { return r.received.size() == early.size(); }));
    EXPECT_EQ(r.received, early);
    EXPECT_TRUE(sock.isConnected());
    // A flood with no read pending is not kept: the connection ends once the limit is passed.
    server.peer->write(QByteArray(8 * 1024 * 1024, 'b'));
    ASSERT_TRUE(waitUntil([&] { return r.disconnects == 1; }));
    ASSERT_TRUE(r.lastError.has_value());
    EXPECT_EQ(r.lastError->domain, kAsyncSocketErrorDomain);
    EXPECT_EQ(r.lastError->code, AsyncSocketReadMaxedOutError);
    // The cut-off also drops what was buffered.
    EXPECT_EQ(sock.unreadBytes(), 0);
    EXPECT_TRUE(log.contains("ahead of our reads (limit 65536), closing"));
    // Still only the first 61440 bytes: nothing of the flood reached the delegate.
    EXPECT_EQ(r.received, early);
}

TEST(AsyncSocket, ConnectionThatDiscardsInputStaysUpAndHoldsNothing) {
    Server server;
    Recorder r;
    AsyncSocket sock(&r);
    sock.setUnreadLimit(64 * 1024);
    sock.setDiscardsInput(true);
    ASSERT_TRUE(server.accept(sock, r));
    const qint64 flood = 8 * 1024 * 1024;
    server.peer->write(QByteArray(flood, 'c'));
    // The flood is 128 times the unread limit. The exact count shows that every byte was taken off
    // the connection and that the limit did not end it.
    ASSERT_TRUE(waitUntil([&] { return sock.discardedBytes() == flood; }));
    EXPECT_EQ(sock.unreadBytes(), 0);
    EXPECT_TRUE(r.received.isEmpty());
    EXPECT_EQ(r.disconnects, 0);
    // Still a working connection for what we send.
    sock.writeData("frame", -1, 5);
    ASSERT_TRUE(waitUntil([&] { return server.got == "frame"; }));
    EXPECT_TRUE(sock.isConnected());
}

TEST(AsyncSocket, InlineWriteTheSystemTakesIsDoneBeforeTheCallReturns) {
    // The delegate queues the next write from inside the report of the first.
    struct Chain : Recorder {
        AsyncSocket* sock = nullptr;
        void socketDidWriteData(AsyncSocket* s, qint64 tag) override {
            Recorder::socketDidWriteData(s, tag);
            // The tag test ends the chain after one more write; otherwise each report would queue
            // another.
            if (tag == 1) sock->writeData("second|", -1, 2);
        }
    } r;
    Server server;
    AsyncSocket sock(&r);
    // The socket needs its delegate at construction, so the pointer back to it can be filled in
    // only afterwards.
    r.sock = &sock;
    sock.setWritesInline(true);
    ASSERT_TRUE(server.accept(sock, r));
    sock.writeData("first|", -1, 1);
    // No event loop has run since writeData, so both writes, the nested one too, were finished
    // inside that single call.
    EXPECT_EQ(r.writeTags, (std::vector<qint64>{1, 2}));
    EXPECT_EQ(sock.writeQueueCount(), 0);
    EXPECT_EQ(sock.bytesQueued(), 0);
    // 6 bytes of "first|" and 7 of "second|".
    ASSERT_TRUE(waitUntil([&] { return server.got.size() == 13; }));
    EXPECT_EQ(server.got, "first|second|");
}

TEST(AsyncSocket, InlineWriteTheSystemTakesInPartFinishesLaterInOrder) {
    Server server;
    Recorder r;
    AsyncSocket sock(&r);
    sock.setWritesInline(true);
    // Far below the 32 MiB written next, which must still go through without a disconnect.
    sock.setUnsentLimit(64 * 1024);
    ASSERT_TRUE(server.accept(sock, r));
    // Far more than the kernel takes while the peer reads nothing (it reads only in the event loop).
    QByteArray big(32 * 1024 * 1024, Qt::Uninitialized);
    // The value changes about every 585 bytes and repeats only after about 150000, so a piece that
    // is lost, doubled or out of place makes the comparison below fail.
    for (qsizetype i = 0; i < big.size(); ++i) big[i] = char(i * 7 / 4096);
    sock.writeData(big, -1, 1);
    // A tag is reported only when its whole write is done; the part already taken by the system
    // does not count, and the write stays in the queue.
    EXPECT_TRUE(r.writeTags.empty());
    EXPECT_EQ(sock.writeQueueCount(), 1);
    // Queued behind the unfinished one: never sent ahead of its rest.
    sock.writeData("tail", -1, 2);
    // 32 MiB has to pass through the event loop in pieces, so this wait and the next get 20
    // seconds.
    ASSERT_TRUE(waitUntil([&] { return r.writeTags.size() == 2; }, 20000));
    EXPECT_EQ(r.writeTags, (std::vector<qint64>{1, 2}));
    ASSERT_TRUE(waitUntil([&] { return server.got.size() == big.size() + 4; }, 20000));
    EXPECT_TRUE(server.got.startsWith(big));
    EXPECT_TRUE(server.got.endsWith("tail"));
    EXPECT_EQ(r.disconnects, 0);
}
