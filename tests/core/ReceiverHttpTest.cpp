/*
 * Drives the receiver's HTTP client against a FakeReceiverHttp on loopback, over real sockets but
 * with time-outs and retry pauses on a fake clock. Two kinds of request are covered: JSON
 * requests, which are sent once and report an error code, and downloads, which retry for about ten
 * seconds and end with an empty result and no error. A test scripts the fake's answers first,
 * starts the request with an Outcome's block, and waits for its call count to change. Only then
 * does it check the result, the log and what the fake received.
 */
#include "core/ReceiverHttpInterface.h"

#include "ModeratorTestSupport.h"
#include "peers/FakeReceiverHttp.h"

#include "support/HttpReplyReader.h"

#include <QBuffer>
#include <QTcpServer>

namespace {

const QString kLogPath = QStringLiteral("/remote/logcat?operation=11");
const QString kScreenPath = QStringLiteral("/remote/screencapture");

// The uneven 4 by 3 size lets a test recognise the decoded image by its dimensions.
QByteArray pngBytes() {
    QImage img(4, 3, QImage::Format_RGB32);
    img.fill(Qt::red);
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return out;
}

// Records what a completion block was given and how often it ran, so a test can tell no report,
// one report and a repeated report apart.
template <typename T>
struct Outcome {
    int calls = 0;
    OptionalError error;
    T result;
    auto block() {
        // The block keeps a pointer to this object, so the Outcome must stay at its address, and
        // alive, for as long as the request can still report.
        return [this](const OptionalError& e, const T& r) {
            ++calls;
            error = e;
            result = r;
        };
    }
};

}  // namespace

class ReceiverHttpTest : public ::testing::Test {
protected:
    LogCapture log;
    FakeClock clock;
    // Port 0 lets the system pick a free port, which is then read back with port().
    FakeReceiverHttp fake{QStringLiteral("127.0.0.4"), 0};

    void SetUp() override {
        clock.install();
        ASSERT_TRUE(fake.isListening());
        // Both of the client's ports, set-up and maintenance, lead to the one fake, so its request
        // list shows everything a test sends.
        HttpPort::setPorts(fake.port(), fake.port());
        auto device = std::make_shared<Device>();
        device->mHostIp = fake.address();
        // The downloads take no address and go to the current device, so it has to be set before
        // they are asked for.
        DataManage::sharedDataManage().curConnectDevice = device;
    }

    void TearDown() override {
        // Nothing may outlive the fake clock its time-outs run on: requests still under way
        // go without reporting.
        qDeleteAll(KTHttpManage::pendingRequests().children());
        fake.failHanging();
        // Objects passed to deleteLater() would otherwise wait for an event loop. This deletes
        // them while the clock and the fake still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The ports and the current device are shared by the whole process, so they are put back
        // for the tests that follow.
        HttpPort::setPorts(kReceiverSetupHttpPort, kReceiverMaintenanceHttpPort);
        DataManage::sharedDataManage().curConnectDevice.reset();
    }

    // The receiver's wifi list asked for, answered with reply as it stands, to its outcome.
    void askWifiList(const QByteArray& reply, Outcome<QVariant>& out) {
        fake.queueAnswer("/get_wifi_list", {FakeReceiverHttp::Response::Raw, 200, reply, -1});
        HttpPort::getWifiList(fake.address(), out.block());
        // A failed ASSERT leaves only this helper, not the test. Callers therefore wrap the call
        // in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(waitUntil([&] { return out.calls == 1; }));
    }

    QString logUrl() const { return QStringLiteral("http://%1:%2%3").arg(fake.address()).arg(fake.port()).arg(kLogPath); }

    // Runs a download's attempts: real I/O for each, the pause between them on the fake clock.
    template <typename Done>
    void drive(const std::shared_ptr<KTHttpManage>& m, Done done, int maxAttempts = 40) {
        // Each round waits in real time until the attempt has ended, then moves the fake clock by
        // the 500 ms pause, which starts the next attempt. The round limit keeps a download that
        // never ends from looping for ever; callers check the outcome themselves.
        for (int i = 0; i < maxAttempts && !done(); ++i) {
            ASSERT_TRUE(waitUntil([&] { return done() || m->isWaitingToRetry(); }));
            if (!done()) clock.advance(500);
        }
    }
};

TEST_F(ReceiverHttpTest, ServerLogIsFetchedFromTheCurrentReceiver) {
    fake.setAnswer(kLogPath, {FakeReceiverHttp::Response::Answer, 200, "line one\nline two\n", -1});
    Outcome<QByteArray> out;
    HttpPort::getServerLog(out.block());
    ASSERT_TRUE(waitUntil([&] { return out.calls == 1; }));
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.result, QByteArray("line one\nline two\n"));
    ASSERT_EQ(fake.requests().size(), 1);
    EXPECT_EQ(fake.requests()[0].method, "GET");
    EXPECT_EQ(fake.requests()[0].target, kLogPath);
}

// Queued answers are used once each and in order, so the first request gets the PNG and the second
// the text. Bytes that are no image are not an error to the caller: the image is null and the log
// has a line.
TEST_F(ReceiverHttpTest, ScreenImageIsDecodedOrNull) {
    fake.queueAnswer(kScreenPath, {FakeReceiverHttp::Response::Answer, 200, pngBytes(), -1});
    fake.queueAnswer(kScreenPath, {FakeReceiverHttp::Response::Answer, 200, "not an image", -1});
    Outcome<QImage> good;
    HttpPort::getScreenImg(good.block());
    ASSERT_TRUE(waitUntil([&] { return good.calls == 1; }));
    EXPECT_EQ(good.result.size(), QSize(4, 3));

    Outcome<QImage> bad;
    HttpPort::getScreenImg(bad.block());
    ASSERT_TRUE(waitUntil([&] { return bad.calls == 1; }));
    EXPECT_FALSE(bad.error);
    EXPECT_TRUE(bad.result.isNull());
    EXPECT_TRUE(log.contains("image init with data error---"));
}

// The call counts are checked without any waiting, because the block runs inside the call itself
// when there is no current device.
TEST_F(ReceiverHttpTest, WithoutAReceiverTheDownloadsAnswerAtOnceWithNothing) {
    DataManage::sharedDataManage().curConnectDevice.reset();
    Outcome<QByteArray> logOut;
    HttpPort::getServerLog(logOut.block());
    EXPECT_EQ(logOut.calls, 1);  // synchronously
    EXPECT_FALSE(logOut.error);
    EXPECT_TRUE(logOut.result.isNull());
    Outcome<QImage> imgOut;
    HttpPort::getScreenImg(imgOut.block());
    EXPECT_EQ(imgOut.calls, 1);
    EXPECT_TRUE(imgOut.result.isNull());
    // A request, once asked for, is under way at once.
    EXPECT_TRUE(KTHttpManage::pendingRequests().children().isEmpty());
    EXPECT_TRUE(fake.requests().isEmpty());
}

// Three ways to fail are queued ahead of the standing good answer: an error status, a body cut
// short and an empty body. All three lead to another attempt, so the fourth one succeeds.
TEST_F(ReceiverHttpTest, FailedAttemptsAreRetriedAfterAPause) {
    fake.queueAnswer(kLogPath, {FakeReceiverHttp::Response::Answer, 500, "busy", -1});
    fake.queueAnswer(kLogPath, {FakeReceiverHttp::Response::Truncate, 200, {}, -1});
    fake.queueAnswer(kLogPath, {FakeReceiverHttp::Response::Answer, 200, {}, -1});  // empty: counts as failed
    fake.setAnswer(kLogPath, {FakeReceiverHttp::Response::Answer, 200, "the log", -1});
    auto m = KTHttpManage::create();
    Outcome<QByteArray> out;
    m->downloadLogFileWithURL(logUrl(), out.block());
    const qint64 started = clock.monotonicMs();
    drive(m, [&] { return out.calls > 0; });
    ASSERT_EQ(out.calls, 1);
    EXPECT_EQ(out.result, QByteArray("the log"));
    EXPECT_EQ(m->attempts(), 4);
    EXPECT_EQ(fake.count(kLogPath), 4);
    // The fake clock moves only in drive(), so the time that passed is exactly the three pauses,
    // 1500 ms, however long the real I/O took.
    EXPECT_EQ(clock.monotonicMs() - started, 3 * 500);
}

TEST_F(ReceiverHttpTest, RefusingReceiverIsGivenUpAfterTenSeconds) {
    // A port nothing listens on: every attempt is refused at once.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        // Listening briefly finds a port that is free. The probe is closed at the end of the
        // block, and connections to that port are refused from then on.
        ASSERT_TRUE(probe.listen(QHostAddress("127.0.0.5"), 0));
        closedPort = probe.serverPort();
    }
    const QString url = QStringLiteral("http://127.0.0.5:%1%2").arg(closedPort).arg(kLogPath);
    auto m = KTHttpManage::create();
    Outcome<QByteArray> out;
    m->downloadLogFileWithURL(url, out.block());
    // The default of 40 rounds leaves room for the 21 attempts expected below.
    drive(m, [&] { return out.calls > 0; });
    ASSERT_EQ(out.calls, 1);
    EXPECT_FALSE(out.error);
    EXPECT_TRUE(out.result.isNull());
    // Attempts at 0, 0.5, ... 10.0 s; the failure at 10.5 s ends it.
    EXPECT_EQ(m->attempts(), 21);
    EXPECT_TRUE(log.contains("---下载文件超时"));
}

// The ten-second limit is looked at only between attempts. The first attempt fails at 9.0 s, the
// second starts at 9.5 s and may use its whole time-out up to 19.5 s, and after the next pause, at
// 20.0 s, the download is given up.
TEST_F(ReceiverHttpTest, AFailureAfterNineSecondsGetsOneMoreAttemptWithItsOwnTimeout) {
    fake.setAnswer(kLogPath, {FakeReceiverHttp::Response::Hang, 200, {}, -1});
    auto m = KTHttpManage::create();
    Outcome<QByteArray> out;
    m->downloadLogFileWithURL(logUrl(), out.block());
    // The request must have reached the fake before the clock moves, so that the nine seconds pass
    // while it is being held.
    ASSERT_TRUE(waitUntil([&] { return fake.count(kLogPath) == 1; }));
    clock.advance(9000);
    fake.failHanging();  // the receiver fails the request after 9 s
    ASSERT_TRUE(waitUntil([&] { return m->isWaitingToRetry(); }));
    clock.advance(500);
    ASSERT_TRUE(waitUntil([&] { return fake.count(kLogPath) == 2; }));
    EXPECT_EQ(out.calls, 0);
    // One millisecond short of the second attempt's time-out, to show that its time is counted
    // from its own start and not from the download's.
    clock.advance(9999);
    // The time-out aborts on the clock, and the abort reports at once.
    EXPECT_FALSE(m->isWaitingToRetry());
    clock.advance(1);  // the second attempt's own 10 s time-out
    ASSERT_TRUE(waitUntil([&] { return m->isWaitingToRetry(); }));
    clock.advance(500);
    // No waiting is needed: the pause ends on the fake clock, and giving up reports from within
    // advance().
    ASSERT_EQ(out.calls, 1);
    EXPECT_TRUE(out.result.isNull());
    EXPECT_EQ(m->attempts(), 2);
}

TEST_F(ReceiverHttpTest, OversizedDownloadIsRefusedWithoutRetry) {
    // The last field is the length the answer declares. The body itself is empty, so the refusal
    // rests on the declared length alone, one byte over the limit.
    fake.setAnswer(kLogPath, {FakeReceiverHttp::Response::Answer, 200, {}, kReceiverHttpMaxDownloadBytes + 1});
    auto m = KTHttpManage::create();
    Outcome<QByteArray> out;
    m->downloadLogFileWithURL(logUrl(), out.block());
    ASSERT_TRUE(waitUntil([&] { return out.calls == 1; }));
    EXPECT_TRUE(out.result.isNull());
    // The other failures are retried, but an answer over the limit ends the download at the first
    // attempt.
    EXPECT_EQ(m->attempts(), 1);
    EXPECT_TRUE(log.contains("error receiver download refused: the answer's body is longer than " +
                             std::to_string(kReceiverHttpMaxDownloadBytes) + " bytes"));
}

// A reply refused for a limit is logged with the limit it crossed, the head's as the body's, for
// a JSON request and for a download alike.
TEST_F(ReceiverHttpTest, ARefusedReplyIsLoggedWithTheLimitItCrossed) {
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    struct Row {
        const char* name;
        QByteArray reply;
        std::string json;      // the reason logged for a JSON request
        std::string download;  // and for a download
    };
    const auto bytes = [](qint64 n) { return std::to_string(n) + " bytes"; };
    // The head, field and chunk-line limits are the same for both kinds of request; only the body
    // limit differs. The last row declares one byte more than a download may have, which is
    // refused for a JSON request too, but logged with the JSON limit. The long chunk-size line
    // consists of zeros, so it is its length and not its value that is refused.
    const Row rows[] = {
        {"a head too long", ok + "X: " + QByteArray(kHttpMaxHeadBytes, 'x'), "the answer's head is longer than " + bytes(kHttpMaxHeadBytes),
         "the answer's head is longer than " + bytes(kHttpMaxHeadBytes)},
        {"too many fields", ok + QByteArray("A: b\r\n").repeated(HttpReplyReader::kMaxHeaderFields + 1) + "\r\n",
         "the answer's head has more than " + std::to_string(HttpReplyReader::kMaxHeaderFields) + " fields",
         "the answer's head has more than " + std::to_string(HttpReplyReader::kMaxHeaderFields) + " fields"},
        {"a chunk-size line too long", chunked + QByteArray(HttpReplyReader::kMaxChunkLineBytes + 10, '0') + "\r\n",
         "a chunk-size line of the answer is longer than " + bytes(HttpReplyReader::kMaxChunkLineBytes),
         "a chunk-size line of the answer is longer than " + bytes(HttpReplyReader::kMaxChunkLineBytes)},
        {"a body too long", ok + "Content-Length: " + QByteArray::number(kReceiverHttpMaxDownloadBytes + 1) + "\r\n\r\n",
         "the answer's body is longer than " + bytes(kReceiverHttpMaxJsonBytes),
         "the answer's body is longer than " + bytes(kReceiverHttpMaxDownloadBytes)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Outcome<QVariant> json;
        ASSERT_NO_FATAL_FAILURE(askWifiList(r.reply, json));
        ASSERT_TRUE(json.error.has_value());
        EXPECT_EQ(json.error->code, ReceiverHttpTooLargeError);
        // The log collects over all rows, but the reasons differ from row to row, and "reply" or
        // "download" tells the two kinds apart. An earlier row therefore cannot satisfy this
        // check.
        EXPECT_TRUE(log.contains("error receiver reply refused: " + r.json));

        fake.queueAnswer(kLogPath, {FakeReceiverHttp::Response::Raw, 200, r.reply, -1});
        auto m = KTHttpManage::create();
        Outcome<QByteArray> download;
        m->downloadLogFileWithURL(logUrl(), download.block());
        ASSERT_TRUE(waitUntil([&] { return download.calls == 1; }));
        EXPECT_TRUE(download.result.isNull());
        EXPECT_TRUE(log.contains("error receiver download refused: " + r.download));
    }
}

TEST_F(ReceiverHttpTest, JsonRequestsGoToTheSetUpPort) {
    struct Row {
        const char* name;
        std::function<void(KTHttpManage::JsonBlock)> call;
        QString target;
        FakeReceiverHttp::Response answer;
        bool error;
        QVariant result;
    };
    const QString ip = fake.address();
    // A bare number is accepted as JSON and arrives as a double. A body that is not JSON, like the
    // restart page, gives an empty result without an error, whereas a cut-off or oversized answer
    // gives an error.
    const Row rows[] = {
        {"wifi list", [ip](auto cb) { HttpPort::getWifiList(ip, cb); }, "/get_wifi_list",
         {FakeReceiverHttp::Response::Answer, 200, R"({"list":["Office"]})", -1}, false,
         QVariantMap{{"list", QVariantList{"Office"}}}},
        {"access point", [ip](auto cb) { HttpPort::setTvLorbWifi(ip, cb); }, "/open_tv_ap",
         {FakeReceiverHttp::Response::Answer, 200, "42", -1}, false, QVariant(42.0)},
        {"restart", [ip](auto cb) { HttpPort::reOpen(ip, cb); }, "/restart_tv/?test=true",
         {FakeReceiverHttp::Response::Answer, 200, "<html>ok</html>", -1}, false, QVariant()},
        {"transport error", [ip](auto cb) { HttpPort::getWifiList(ip, cb); }, "/get_wifi_list",
         {FakeReceiverHttp::Response::Truncate, 200, {}, -1}, true, QVariant()},
        {"too large", [ip](auto cb) { HttpPort::getWifiList(ip, cb); }, "/get_wifi_list",
         {FakeReceiverHttp::Response::Answer, 200, QByteArray(kReceiverHttpMaxJsonBytes + 10, ' '), -1}, true,
         QVariant()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fake.queueAnswer(r.target, r.answer);
        // Several rows share /get_wifi_list, so the count is compared with its value before the
        // call.
        const int before = fake.count(r.target);
        Outcome<QVariant> out;
        r.call(out.block());
        ASSERT_TRUE(waitUntil([&] { return out.calls == 1; }));
        EXPECT_EQ(bool(out.error), r.error);
        EXPECT_EQ(out.result, r.result);
        // Exactly one more request, also in the failing rows: unlike a download, a JSON request is
        // not tried again.
        EXPECT_EQ(fake.count(r.target), before + 1);
    }
}

// With no address the call is dropped entirely: nothing is sent and the block never runs. Code
// that waits for the block after a restart has to make sure it has an address.
TEST_F(ReceiverHttpTest, RestartWithoutAnAddressDoesNothing) {
    Outcome<QVariant> out;
    HttpPort::reOpen(QString(), out.block());
    EXPECT_TRUE(KTHttpManage::pendingRequests().children().isEmpty());
    // Gives a block that was merely queued the chance to run before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(out.calls, 0);
    EXPECT_TRUE(fake.requests().isEmpty());
}

// A body that never ends is cut off at the limit: the client stops reading at once, and a
// request made beside it is answered.
TEST_F(ReceiverHttpTest, AnEndlessBodyIsCutOffAndOthersAreAnswered) {
    fake.setAnswer("/get_wifi_list", {FakeReceiverHttp::Response::EndlessBody, 200, {}, -1});
    fake.setAnswer("/open_tv_ap", {FakeReceiverHttp::Response::Answer, 200, "42", -1});
    Outcome<QVariant> endless;
    Outcome<QVariant> other;
    HttpPort::getWifiList(fake.address(), endless.block());
    HttpPort::setTvLorbWifi(fake.address(), other.block());
    ASSERT_TRUE(waitUntil([&] { return endless.calls == 1 && other.calls == 1; }));
    ASSERT_TRUE(endless.error.has_value());
    EXPECT_EQ(endless.error->code, 1);
    EXPECT_EQ(other.result, QVariant(42.0));
    // The block can run before the fake has noticed the closed connection, so the close is waited
    // for separately.
    ASSERT_TRUE(waitUntil([&] { return fake.endlessClosed() == 1; }));
    // The limit, the client's small read buffer and the two sockets' buffers.
    EXPECT_LT(fake.endlessBytesTaken(), 16 * 1024 * 1024);
}

TEST_F(ReceiverHttpTest, PostSendsItsBody) {
    fake.setAnswer("/echo", {FakeReceiverHttp::Response::Answer, 200, "{}", -1});
    Outcome<QVariant> out;
    // The pointer from create() is dropped at the end of this statement and the answer still
    // arrives, so callers need not hold on to the manager.
    KTHttpManage::create()->postSession(QStringLiteral("http://%1:%2/echo").arg(fake.address()).arg(fake.port()),
                                        "name=Room", out.block());
    ASSERT_TRUE(waitUntil([&] { return out.calls == 1; }));
    ASSERT_EQ(fake.requests().size(), 1);
    EXPECT_EQ(fake.requests()[0].method, "POST");
    EXPECT_EQ(fake.requests()[0].body, "name=Room");
    // An empty JSON object is an empty map, which differs from the invalid QVariant reported for a
    // body that is not JSON.
    EXPECT_EQ(out.result, QVariant(QVariantMap{}));
}

// A head that never ends is cut off at its limit: the client closes the connection at once, so
// what it reads (and holds) stays small, for a JSON request and for a download alike.
TEST_F(ReceiverHttpTest, AnEndlessHeadIsCutOffAtItsLimit) {
    fake.setAnswer("/get_wifi_list", {FakeReceiverHttp::Response::EndlessHead, 200, {}, -1});
    Outcome<QVariant> json;
    HttpPort::getWifiList(fake.address(), json.block());
    ASSERT_TRUE(waitUntil([&] { return json.calls == 1; }));
    ASSERT_TRUE(json.error.has_value());
    EXPECT_EQ(json.error->code, ReceiverHttpTooLargeError);
    // endlessClosed() counts over the fake's whole life, so the JSON request brings it to 1 and
    // the download below to 2.
    ASSERT_TRUE(waitUntil([&] { return fake.endlessClosed() == 1; }));

    fake.setAnswer(kLogPath, {FakeReceiverHttp::Response::EndlessHead, 200, {}, -1});
    auto m = KTHttpManage::create();
    Outcome<QByteArray> download;
    m->downloadLogFileWithURL(logUrl(), download.block());
    ASSERT_TRUE(waitUntil([&] { return download.calls == 1; }));
    EXPECT_TRUE(download.result.isNull());
    EXPECT_EQ(m->attempts(), 1);  // the same head would come again
    ASSERT_TRUE(waitUntil([&] { return fake.endlessClosed() == 2; }));

    // The limit, the client's small read buffer and the two sockets' buffers, twice; once the
    // connections are closed nothing more is taken.
    const qint64 taken = fake.endlessBytesTaken();
    EXPECT_LT(taken, 2 * 8 * 1024 * 1024);
    QCoreApplication::processEvents();
    // Data still being sent after the close would show up here as a higher count.
    EXPECT_EQ(fake.endlessBytesTaken(), taken);
}

// Replies as a receiver may frame them, and the faults a JSON request reports.
TEST_F(ReceiverHttpTest, RepliesAreReadByTheirFraming) {
    struct Row {
        const char* name;
        QByteArray reply;
        int errorCode;  // 0: none
        QVariant result;
    };
    // In the first row the length ends the body after seven bytes and the rest is ignored. In the
    // chunked row 3 bytes and 4 bytes join to {"a":2}, with the chunk extension and the trailer
    // skipped. A chunk size over the limit is refused before any of its data arrives. A chunk of 5
    // that ends after 2 bytes is a network error, and a 404 is an error even though its body is
    // valid JSON.
    const Row rows[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}trailing junk", 0, QVariantMap{{"a", 1.0}}},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\n{\"a\r\n4\r\n\":2}\r\n0\r\nT: 1\r\n\r\n", 0,
         QVariantMap{{"a", 2.0}}},
        {"until close", "HTTP/1.0 200 OK\r\n\r\n[1,2]", 0, QVariantList{1.0, 2.0}},
        {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n42", 0, QVariant(42.0)},
        {"bare line ends", "HTTP/1.1 200 OK\nContent-Length: 1\n\n7", 0, QVariant(7.0)},
        {"chunked past the limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray::number(kReceiverHttpMaxJsonBytes + 1, 16) + "\r\n",
         ReceiverHttpTooLargeError, QVariant()},
        {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", ReceiverHttpNetworkError, QVariant()},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", ReceiverHttpProtocolError, QVariant()},
        {"error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}", ReceiverHttpStatusError, QVariant()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Outcome<QVariant> out;
        ASSERT_NO_FATAL_FAILURE(askWifiList(r.reply, out));
        EXPECT_EQ(out.error ? int(out.error->code) : 0, r.errorCode);
        EXPECT_EQ(out.result, r.result);
    }
}

// A reply that stops halfway is given up on the request's own time-out, and its connection closed.
TEST_F(ReceiverHttpTest, AStalledReplyTimesOutAndItsConnectionIsClosed) {
    // The reply breaks off in the middle of a header name, so the client holds part of a head and
    // can neither finish nor reject it.
    fake.setAnswer("/get_wifi_list", {FakeReceiverHttp::Response::Stall, 200, "HTTP/1.1 200 OK\r\nContent-Le", -1});
    Outcome<QVariant> out;
    HttpPort::getWifiList(fake.address(), out.block());
    ASSERT_TRUE(waitUntil([&] { return fake.count("/get_wifi_list") == 1; }));
    QCoreApplication::processEvents();
    // A JSON request has 60 seconds, against ten for one download attempt. Stopping at 59999 ms
    // and then adding one pins the limit to the millisecond.
    clock.advance(59999);
    EXPECT_EQ(out.calls, 0);
    clock.advance(1);
    ASSERT_EQ(out.calls, 1);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->code, ReceiverHttpTimedOutError);
    EXPECT_TRUE(waitUntil([&] { return fake.stalledClosed() == 1; }));
}

// Requests do not wait for each other: with many held by the receiver, another is answered.
TEST_F(ReceiverHttpTest, HeldRequestsNeverHoldUpTheNext) {
    fake.setAnswer("/get_wifi_list", {FakeReceiverHttp::Response::Hang, 200, {}, -1});
    fake.setAnswer("/open_tv_ap", {FakeReceiverHttp::Response::Answer, 200, "42", -1});
    constexpr int kHeld = 8;
    // Created at its final size: the blocks point at the elements, and growing the vector later
    // would move them.
    std::vector<Outcome<QVariant>> held(kHeld);
    for (auto& h : held) HttpPort::getWifiList(fake.address(), h.block());
    ASSERT_TRUE(waitUntil([&] { return fake.count("/get_wifi_list") == kHeld; }));
    Outcome<QVariant> other;
    HttpPort::setTvLorbWifi(fake.address(), other.block());
    ASSERT_TRUE(waitUntil([&] { return other.calls == 1; }));
    EXPECT_EQ(other.result, QVariant(42.0));
    // Shows that the held requests really were still open while the other was answered. They are
    // left that way, and TearDown() removes them.
    for (const auto& h : held) EXPECT_EQ(h.calls, 0);
}

// A redirect is followed on the receiver itself only: one to another host is not, and fails.
TEST_F(ReceiverHttpTest, RedirectsAreFollowedOnlyOnTheSameHost) {
    FakeReceiverHttp elsewhere(QStringLiteral("127.0.0.9"), 0);
    ASSERT_TRUE(elsewhere.isListening());
    // The other host would answer properly, so a redirect that was followed by mistake would show
    // up as the result 7 and not as a failure that looks right.
    elsewhere.setAnswer("/open_tv_ap", {FakeReceiverHttp::Response::Answer, 200, "7", -1});
    const QByteArray away = QStringLiteral("http://127.0.0.9:%1/open_tv_ap").arg(elsewhere.port()).toUtf8();
    fake.setAnswer("/moved", {FakeReceiverHttp::Response::Answer, 200, "42", -1});
    // The two answers are used in turn: first a relative location, which stays on the receiver,
    // then an absolute one that names another address.
    fake.queueAnswer("/get_wifi_list", {FakeReceiverHttp::Response::Raw, 200,
                                        "HTTP/1.1 302 Found\r\nLocation: /moved\r\nContent-Length: 0\r\n\r\n", -1});
    fake.queueAnswer("/get_wifi_list",
                     {FakeReceiverHttp::Response::Raw, 200, "HTTP/1.1 301 Moved\r\nLocation: " + away + "\r\n\r\n", -1});

    Outcome<QVariant> same;
    HttpPort::getWifiList(fake.address(), same.block());
    ASSERT_TRUE(waitUntil([&] { return same.calls == 1; }));
    EXPECT_FALSE(same.error);
    EXPECT_EQ(same.result, QVariant(42.0));
    EXPECT_EQ(fake.count("/moved"), 1);

    Outcome<QVariant> other;
    HttpPort::getWifiList(fake.address(), other.block());
    ASSERT_TRUE(waitUntil([&] { return other.calls == 1; }));
    ASSERT_TRUE(other.error.has_value());
    EXPECT_EQ(other.error->code, ReceiverHttpRedirectError);
    EXPECT_TRUE(log.contains("receiver redirect to another host not followed"));
    // Lets a connection that was made after all reach the other fake before its request list is
    // checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(elsewhere.requests().isEmpty());
}

// What the receiver gets on the wire, to the byte: the request line, the headers in their order
// and spelling, a POST's body with its type and length, the host as the address was given (an
// IPv6 one bracketed), on every hop of a redirect.
TEST_F(ReceiverHttpTest, RequestsReachTheReceiverByteForByte) {
    FakeReceiverHttp v6(QStringLiteral("::1"), 0);
    ASSERT_TRUE(v6.isListening());
    v6.setAnswer("/get_wifi_list", {FakeReceiverHttp::Response::Answer, 200, "{}", -1});

    // The Host header carries the port as well, and since the system chose that port, the expected
    // text has to be built at run time.
    const QByteArray host = fake.address().toLatin1() + ":" + QByteArray::number(fake.port());
    const QString base = QStringLiteral("http://%1:%2").arg(fake.address()).arg(fake.port());
    fake.setAnswer("/get_wifi_list", {FakeReceiverHttp::Response::Answer, 200, "{}", -1});
    fake.setAnswer("/restart_tv/?test=true", {FakeReceiverHttp::Response::Answer, 200, "{}", -1});
    fake.setAnswer("/echo", {FakeReceiverHttp::Response::Answer, 200, "{}", -1});
    fake.setAnswer("/moved", {FakeReceiverHttp::Response::Answer, 200, "{}", -1});
    // The order matters, as the comparison is on the whole request. A POST has the same headers
    // and then its content type and length, so the two texts share their beginning.
    const QByteArray getTail = "Accept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
    const QByteArray postTail = "Accept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n";
    struct Row {
        const char* name;
        std::function<void(KTHttpManage::JsonBlock)> call;
        FakeReceiverHttp* to;
        QList<QByteArray> requests;
    };
    const QString ip = fake.address();
    // The length counts UTF-8 bytes, not characters: name=Räum has nine characters but ten bytes.
    // A POST without a body still sends a length of 0. After the 302 the POST goes on as a GET,
    // without the body and its two headers, so that row expects two requests.
    const Row rows[] = {
        {"a GET", [ip](auto cb) { HttpPort::getWifiList(ip, cb); }, &fake,
         {"GET /get_wifi_list HTTP/1.1\r\nHost: " + host + "\r\n" + getTail}},
        {"a GET with a query", [ip](auto cb) { HttpPort::reOpen(ip, cb); }, &fake,
         {"GET /restart_tv/?test=true HTTP/1.1\r\nHost: " + host + "\r\n" + getTail}},
        {"a POST", [base](auto cb) { KTHttpManage::create()->postSession(base + "/echo", QStringLiteral("name=R\u00e4um"), cb); },
         &fake, {"POST /echo HTTP/1.1\r\nHost: " + host + "\r\n" + postTail + "Content-Length: 10\r\n\r\nname=R\xc3\xa4um"}},
        {"a POST without a body", [base](auto cb) { KTHttpManage::create()->postSession(base + "/echo", QString(), cb); },
         &fake, {"POST /echo HTTP/1.1\r\nHost: " + host + "\r\n" + postTail + "Content-Length: 0\r\n\r\n"}},
        {"a POST sent on as a GET",
         [base](auto cb) { KTHttpManage::create()->postSession(base + "/to-moved", QStringLiteral("a=1"), cb); }, &fake,
         {"POST /to-moved HTTP/1.1\r\nHost: " + host + "\r\n" + postTail + "Content-Length: 3\r\n\r\na=1",
          "GET /moved HTTP/1.1\r\nHost: " + host + "\r\n" + getTail}},
        {"an IPv6 address",
         [port = v6.port()](auto cb) { KTHttpManage::create()->asnyGetSession(QStringLiteral("http://[::1]:%1/get_wifi_list").arg(port), cb); },
         &v6, {"GET /get_wifi_list HTTP/1.1\r\nHost: [::1]:" + QByteArray::number(v6.port()) + "\r\n" + getTail}},
    };
    fake.setAnswer("/to-moved", {FakeReceiverHttp::Response::Raw, 200,
                                 "HTTP/1.1 302 Found\r\nLocation: /moved\r\nContent-Length: 0\r\n\r\n", -1});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The fakes keep their requests across rows, so this row's own begin at this index.
        const qsizetype before = r.to->requests().size();
        Outcome<QVariant> out;
        r.call(out.block());
        ASSERT_TRUE(waitUntil([&] { return out.calls == 1; }));
        EXPECT_FALSE(out.error) << describe(out.error).toStdString();
        // Has to be an ASSERT, because the loop below indexes the fake's list by the expected
        // count.
        ASSERT_EQ(r.to->requests().size() - before, r.requests.size());
        for (qsizetype i = 0; i < r.requests.size(); ++i) {
            EXPECT_EQ(r.to->requests()[before + i].raw.toStdString(), r.requests[i].toStdString());
        }
    }
}
