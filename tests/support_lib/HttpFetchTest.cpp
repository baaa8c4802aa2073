#include "peers/FakeReceiverHttp.h"
#include "peers/LoopbackHttpsServer.h"
#include "platform/fake/FakeClock.h"
#include "support/HttpFetch.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

namespace {

constexpr int kTimeoutMs = 30000;

struct Fetched {
    std::optional<HttpFetch::Failure> failure;
    QByteArray body;
    // The most that waited for the owner at once.
    qint64 mostWaiting = 0;
};

// One fetch to its end. With `readLate` the owner reads nothing until the read-ahead is full;
// otherwise it reads every body byte as it comes.
Fetched fetch(const QUrl& url, bool readLate, HttpFetch::Request request) {
    Fetched out;
    request.timeoutMs = kTimeoutMs;
    HttpFetch f(url, std::move(request));
    bool done = false;
    QObject::connect(&f, &HttpFetch::readyRead, [&] {
        out.mostWaiting = std::max(out.mostWaiting, f.bytesAvailable());
        if (!readLate) out.body += f.read(f.bytesAvailable());
    });
    QObject::connect(&f, &HttpFetch::finished, [&] { done = true; });
    f.start();
    if (readLate) {
        // The peer has sent what the read-ahead let it, and the fetch waits for the owner.
        EXPECT_TRUE(waitUntil([&] { return done || f.bytesAvailable() >= HttpFetch::kReadAhead; }, 15000));
        QCoreApplication::processEvents();
        out.mostWaiting = std::max(out.mostWaiting, f.bytesAvailable());
        while (!done && waitUntil([&] { return done || f.bytesAvailable() > 0; }, 15000)) out.body += f.read(64 * 1024);
    }
    EXPECT_TRUE(waitUntil([&] { return done; }, 15000));
    out.body += f.read(f.bytesAvailable());
    out.failure = f.failure();
    return out;
}

HttpFetch::Request asking(const QByteArray& method, const HttpFetch::Headers& headers, const QByteArray& bodyType = {},
                         const QByteArray& body = {}, qint64 maxBodyBytes = HttpReplyReader::kNoBodyLimit) {
    return {method, headers, bodyType, body, 0, maxBodyBytes, std::nullopt};
}

HttpFetch::Request limitedTo(qint64 maxBodyBytes) { return asking("GET", {}, {}, {}, maxBodyBytes); }

}  // namespace

// The socket's part around the reader: the request goes as asked, the body comes to the owner
// under the read-ahead and its limit, a close at each stage of the answer is its end only where
// the answer ends with its connection, each limit crossed is named, and a server no trusted
// authority vouches for gives nothing. Each answer is sent whole and a byte at a time.
TEST(HttpFetch, EndsWhereTheAnswerSaysWhateverTheBytesArriveAs) {
    FakeReceiverHttp peer(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(peer.isListening());
    const QByteArray big = QByteArray(HttpFetch::kReadAhead + 300 * 1024, 'r');
    const QByteArray lengthHead = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    const QByteArray chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Row {
        const char* name;
        QByteArray reply;
        bool https = false;
        bool readLate = false;
        std::optional<int> failure = std::nullopt;
        QByteArray body = {};
        qsizetype trickle = -1;  // the bytes sent one at a time (-1: all)
        QString reason = {};     // a part of the failure's message
        HttpFetch::Request request = {};
        QByteArray sent = {};    // the request as the peer got it ("PATH" and "HOST" its target and host)
    };
    const QByteArray tooManyFields = "HTTP/1.1 200 OK\r\n" + QByteArray("A: b\r\n").repeated(HttpReplyReader::kMaxHeaderFields + 1);
    const Row rows[] = {
        {"a length", lengthHead + "0123456789", false, false, std::nullopt, "0123456789"},
        {"chunks", chunkedHead + "3\r\nabc\r\n2\r\nde\r\n0\r\nT: x\r\n\r\n", false, false, std::nullopt, "abcde"},
        {"up to the close", "HTTP/1.1 200 OK\r\n\r\nall of it", false, false, std::nullopt, "all of it"},
        {"more than the read-ahead, read late", "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(big.size()) + "\r\n\r\n" + big,
         false, true, std::nullopt, big, 200},
        {"more than the read-ahead up to the close, read late", "HTTP/1.1 200 OK\r\n\r\n" + big, false, true, std::nullopt, big, 200},
        {"closed before an answer", "", false, false, HttpFetch::kEndedEarly},
        {"closed in the status line", "HTTP/1.1 20", false, false, HttpFetch::kEndedEarly},
        {"closed in the head", "HTTP/1.1 200 OK\r\nContent-Len", false, false, HttpFetch::kEndedEarly},
        {"closed in a length", lengthHead + "01234", false, false, HttpFetch::kEndedEarly},
        {"closed in a chunk size", chunkedHead + "3\r\nabc\r\n2", false, false, HttpFetch::kEndedEarly},
        {"closed in a chunk", chunkedHead + "3\r\nab", false, false, HttpFetch::kEndedEarly},
        {"closed before the last chunk", chunkedHead + "3\r\nabc\r\n", false, false, HttpFetch::kEndedEarly},
        {"closed in the trailers", chunkedHead + "3\r\nabc\r\n0\r\nT: x\r\n", false, false, HttpFetch::kEndedEarly},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, false, HttpFetch::kMalformed, {}, -1, "not an HTTP answer"},
        {"a coding it cannot read", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc", false, false, HttpFetch::kMalformed},
        {"a GET with headers of the caller's", lengthHead + "0123456789", false, false, std::nullopt, "0123456789", -1, {},
         asking("GET", {{"Range", "bytes=0-"}, {"X-Split", "a\r\nb"}}),
         "GET PATH HTTP/1.1\r\nHost: HOST\r\nRange: bytes=0-\r\nX-Split: ab\r\nConnection: close\r\n\r\n"},
        {"a POST", lengthHead + "0123456789", false, false, std::nullopt, "0123456789", -1, {},
         asking("POST", {{"Accept", "*/*"}}, "text/plain", "a=1&b=\xc3\xa4"),
         "POST PATH HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\nConnection: close\r\n"
         "Content-Type: text/plain\r\nContent-Length: 8\r\n\r\na=1&b=\xc3\xa4"},
        {"a body at its limit", lengthHead + "0123456789", false, false, std::nullopt, "0123456789", -1, {}, limitedTo(10)},
        {"a length past the body's limit", lengthHead + "0123456789", false, false, HttpFetch::kTooLarge, {}, -1,
         "body is longer than 9 bytes", limitedTo(9)},
        {"chunks past the body's limit", chunkedHead + "6\r\nabcdef\r\n5\r\nghijk\r\n0\r\n\r\n", false, false,
         HttpFetch::kTooLarge, {}, -1, "body is longer than 10 bytes", limitedTo(10)},
        {"a body up to the close past its limit", "HTTP/1.1 200 OK\r\n\r\n0123456789a", false, false, HttpFetch::kTooLarge, {}, -1,
         "body is longer than 10 bytes", limitedTo(10)},
        {"a length past the largest number", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, false,
         HttpFetch::kTooLarge, {}, -1, "length is past the largest number, 9223372036854775807"},
        {"a chunk size past the largest number", chunkedHead + "fffffffffffffffff\r\n", false, false, HttpFetch::kTooLarge, {}, -1,
         "length is past the largest number, 9223372036854775807"},
        {"a chunk-size line of 10,000 digits", chunkedHead + QByteArray(10000, '0') + "\r\n", false, false, HttpFetch::kTooLarge, {},
         200, "chunk-size line of the answer is longer than 1024 bytes"},
        {"a head past its limit", "HTTP/1.1 200 OK\r\nX: " + QByteArray(kHttpMaxHeadBytes, 'x'), false, false, HttpFetch::kTooLarge,
         {}, 200, "head is longer than 65536 bytes"},
        {"a head of too many fields", tooManyFields + "\r\n", false, false, HttpFetch::kTooLarge, {}, -1,
         "head has more than 100 fields"},
        {"TLS refused: a certificate no trusted authority signed", lengthHead + "0123456789", true, false,
         HttpFetch::kConnectionFailed},
    };
    QTemporaryDir folder;
    const auto ca = TestCertificateAuthority::create(folder.path());
    ASSERT_TRUE(ca) << "the test certificate authority could not be made";
    LoopbackHttpsServer https(ca->serverCertificatePath, ca->serverKeyPath);
    ASSERT_TRUE(https.start());
    int n = 0;
    for (const Row& r : rows) {
        for (const bool oneByOne : {false, true}) {
            if (r.https && oneByOne) continue;  // refused before any byte of an answer
            SCOPED_TRACE(std::string(r.name) + (oneByOne ? ", a byte at a time" : ", whole"));
            const QString path = QStringLiteral("/f%1").arg(++n);
            FakeReceiverHttp::Response answer;
            answer.kind = FakeReceiverHttp::Response::Raw;
            answer.body = r.reply;
            answer.trickleBytes = oneByOne ? (r.trickle >= 0 ? r.trickle : r.reply.size()) : 0;
            peer.setAnswer(path, answer);
            LoopbackHttpsServer::Response file;
            file.body = r.reply;
            https.setResponse(path, file);
            const QUrl url = r.https ? https.url(path) : QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(peer.port()).arg(path));
            const qsizetype asked = peer.requests().size();
            const Fetched got = fetch(url, r.readLate, r.request);
            if (!r.sent.isNull()) {
                EXPECT_EQ(peer.requests().size(), asked + 1);
                QByteArray sent = r.sent;
                sent.replace("PATH", path.toLatin1()).replace("HOST", "127.0.0.1:" + QByteArray::number(peer.port()));
                EXPECT_EQ(peer.requests().size() > asked ? peer.requests().last().raw : QByteArray(), sent);
            }
            EXPECT_EQ(got.failure.has_value(), r.failure.has_value()) << (got.failure ? got.failure->message.toStdString() : "");
            if (got.failure.has_value() != r.failure.has_value()) continue;
            if (r.failure) {
                EXPECT_EQ(got.failure->code, *r.failure) << got.failure->message.toStdString();
                EXPECT_TRUE(got.failure->message.contains(r.reason)) << got.failure->message.toStdString();
                if (r.https) {
                    EXPECT_TRUE(https.requests().isEmpty());
                }
                continue;
            }
            EXPECT_TRUE(got.body == r.body) << got.body.size() << " bytes of " << r.body.size();
            EXPECT_LE(got.mostWaiting, HttpFetch::kReadAhead);
            if (r.readLate) {
                EXPECT_EQ(got.mostWaiting, HttpFetch::kReadAhead);
            }
        }
    }
}

// A body without its type cannot be announced: the fetch fails with the reason, and the peer is
// not asked at all (not asked without the body either).
TEST(HttpFetch, ABodyWithoutItsTypeFailsUnsent) {
    FakeReceiverHttp peer(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(peer.isListening());
    peer.setAnswer(QStringLiteral("/form"), {FakeReceiverHttp::Response::Answer, 200, "{}", -1});
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/form").arg(peer.port()));
    const Fetched got = fetch(url, false, asking("POST", {}, {}, "a=1"));
    ASSERT_TRUE(got.failure.has_value());
    EXPECT_EQ(got.failure->code, HttpFetch::kUnsendable);
    EXPECT_TRUE(got.failure->message.contains("without its type")) << got.failure->message.toStdString();
    // The same body with its type reaches the peer, so nothing else kept the first away.
    const Fetched typed = fetch(url, false, asking("POST", {}, "application/x-www-form-urlencoded", "a=1"));
    EXPECT_FALSE(typed.failure.has_value());
    ASSERT_EQ(peer.requests().size(), 1);
    EXPECT_EQ(peer.requests()[0].body, "a=1");
}

// A peer that sends nothing for the time-out ends the fetch; so does one that sends its head so
// slowly that each byte comes within the time-out: the head as a whole has its own limit. A
// deadline bounds the whole exchange instead, sooner or later than either.
TEST(HttpFetch, AHeadThatTricklesInEndsItsFetch) {
    FakeClock clock;
    clock.install();
    FakeReceiverHttp peer(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(peer.isListening());
    FakeReceiverHttp::Response hang;
    hang.kind = FakeReceiverHttp::Response::Hang;
    peer.setAnswer(QStringLiteral("/slow"), hang);
    struct Row {
        const char* name;
        QList<qint64> byteAfterMs;  // a byte of the head after each of these waits
        qint64 endsAfterMs;         // and then the fetch ends this much later
        std::optional<qint64> deadlineMs = std::nullopt;  // after the start
    };
    const Row rows[] = {
        {"nothing", {}, kTimeoutMs},
        {"a byte every 25 s", {25000}, HttpFetch::kHeadTimeMs - 25000},
        {"a byte every 15 s", {15000, 15000}, HttpFetch::kHeadTimeMs - 30000},
        {"nothing, under a deadline sooner than the time-out", {}, 20000, 20000},
        {"a byte every 15 s, under a deadline past the head's limit", {15000, 15000, 15000}, 5000, 50000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        HttpFetch::Request request;
        request.timeoutMs = kTimeoutMs;
        if (r.deadlineMs) request.deadlineMs = clock.monotonicMs() + *r.deadlineMs;
        HttpFetch f(QUrl(QStringLiteral("http://127.0.0.1:%1/slow").arg(peer.port())), request);
        bool done = false;
        QObject::connect(&f, &HttpFetch::finished, [&] { done = true; });
        const int asked = peer.count(QStringLiteral("/slow"));
        f.start();
        ASSERT_TRUE(waitUntil([&] { return peer.count(QStringLiteral("/slow")) > asked; }));
        qsizetype sent = 0;
        for (const qint64 wait : r.byteAfterMs) {
            clock.advance(wait);
            ASSERT_FALSE(done);
            peer.sendToHanging(QByteArray("HTTP/1.1 200 OK\r\n").mid(sent++, 1));
            ASSERT_TRUE(waitUntil([&] { return f.reply().headBytes() == sent; }));
        }
        clock.advance(r.endsAfterMs - 1);
        QCoreApplication::processEvents();
        EXPECT_FALSE(done);
        clock.advance(1);
        ASSERT_TRUE(done);
        ASSERT_TRUE(f.failure().has_value());
        EXPECT_EQ(f.failure()->code, HttpFetch::kTimedOut);
        peer.failHanging();
    }
}
