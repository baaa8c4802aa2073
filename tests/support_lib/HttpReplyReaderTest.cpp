/*
 * Feeds HTTP replies held in byte arrays to HttpReplyReader and checks the state, fault, status,
 * body and byte count it ends with. The framing table goes through feedInSteps, which plays the
 * connection: it hands over pieces, takes body bytes out when a read-ahead is set, offers leftover
 * bytes again and signals the close. The other tests feed just a head and then ask the reader
 * where the body will end, whether the number of fields is acceptable and where a redirect leads.
 * Small limits on body and head let short literals reach both sides of each bound.
 */
#include "support/HttpReplyReader.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using State = HttpReplyReader::State;
using Fault = HttpReplyReader::Fault;

// The rows are sized to this: a chunk of hex 40 is exactly 64 bytes and fits, and one more byte,
// or an announced length of 65, is past it.
constexpr qint64 kBodyLimit = 64;
// The rows at and past this limit count on it: the status line with its line end takes 17 bytes,
// "X: " 3 and the closing line ends 4, so 96 - 24 = 72 filler bytes make a head of exactly 96, and
// 73 make one of 97.
constexpr qsizetype kHeadLimit = 96;

// What one run left behind, copied out because the reader lives only inside feedInSteps. `status`
// stays 0 when the reply failed before a final head was accepted, and `used` sums what feed()
// returned, so it shows where the next reply on the connection would begin.
struct Fed {
    State state;
    Fault fault;
    int status;
    QByteArray body;
    qsizetype used;
    QByteArray x;  // the value of header X
};

// Stands for no read-ahead at all: the body can never grow to this size, so feedInSteps leaves it
// in the reader until the end.
constexpr qsizetype kWhole = std::numeric_limits<qsizetype>::max();

// Feeds the reply in pieces of `step` bytes until it ends, then the close when `close` is set.
// With a read-ahead the body is taken as it arrives, and what the reader left of a piece is fed
// again.
Fed feedInSteps(const QByteArray& reply, qsizetype step, bool close, qsizetype readAhead = kWhole) {
    HttpReplyReader r(kBodyLimit, kHeadLimit, readAhead);
    qsizetype used = 0;
    QByteArray taken;
    // `at` advances by what the reader took, not by what was offered, so bytes it left are offered
    // again at the front of the next piece.
    for (qsizetype at = 0; at < reply.size() && !r.isFinished();) {
        const qsizetype n = std::min(step, reply.size() - at);
        const qsizetype took = r.feed(reply.constData() + at, n);
        EXPECT_LE(took, n);
        // The read-ahead bounds the waiting body after every feed, even when a single piece holds
        // much more than that.
        EXPECT_LE(r.body().size(), readAhead);
        if (readAhead == kWhole) {
            // With no read-ahead to fill up, the end of the reply is the one reason to leave
            // bytes, as when "HTTP/1.1" of a next reply follows a complete body.
            EXPECT_TRUE(took == n || r.isFinished());
        } else if (took < n && !r.isFinished()) {
            // Only a full read-ahead leaves bytes of a piece.
            EXPECT_EQ(r.body().size(), readAhead);
        }
        used += took;
        at += took;
        // Makes room for the next feed; without it a full read-ahead would take nothing more and
        // the loop would not end. With a read-ahead of 3 and the reply "hello" fed whole, the
        // first pass takes the 38 bytes of head and "hel", the second takes "lo" and finishes.
        if (readAhead != kWhole) taken += r.takeBody(readAhead);
        // Nothing is taken out of the body in this mode, so a reader that takes nothing would be
        // offered the same bytes forever. The expectation above has already recorded the failure.
        if (took == 0 && !r.isFinished() && readAhead == kWhole) break;
    }
    // Called for a finished reply too: the row with a head past its limit is closed after it
    // failed and must keep its first fault instead of turning into Truncated.
    if (close) r.closed();
    // The reader stops at the limit rather than one byte after it: a head of 97 bytes is refused
    // with 96 taken.
    EXPECT_LE(r.headBytes(), kHeadLimit);
    // Body bytes already handed out still count towards the limit, so taking them early does not
    // let a longer body through.
    EXPECT_LE(taken.size() + r.body().size(), kBodyLimit);
    // What a failed reply handed out before it failed is the caller's to drop.
    const QByteArray body = r.state() == State::Failed ? r.body() : taken + r.body();
    return {r.state(), r.fault(), r.status(), body, used, r.header("X")};
}

}  // namespace

// The expected result of a row does not depend on how the bytes were cut or when the body was
// taken, so one row serves all combinations of piece size and read-ahead.
TEST(HttpReplyReader, ReadsEachFramingAlikeWholeOrByteByByte) {
    struct Row {
        const char* name;
        QByteArray reply;
        bool close;
        State state;
        Fault fault;
        int status;
        QByteArray body;
        qsizetype used;  // -1: all of the reply
        QByteArray x = {};  // the value of header X, when named
    };
    // Its size is the expected `used` of the first row, which appends the start of another reply:
    // the reader must stop right after "hello".
    const QByteArray lengthReply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    // Covers the looser parts of chunked framing at once: a coding name in mixed case, an
    // extension after the size, a space after the size and a trailer field. The chunks of 5 and 1
    // bytes join to "hello!".
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
                               "5;name=value\r\nhello\r\n1 \r\n!\r\n0\r\nTrailer: yes\r\n\r\n";
    // The status column tells when a failure came: 0 for one in the head, 200 for one after the
    // head was read, such as lengths that differ. Interim heads count together against the head
    // limit, so ten of 25 bytes each fail at byte 96 although each alone would fit. A number with
    // too many digits is BodyTooLarge, not Malformed, since it is still a valid number. A failed
    // row expects an empty body, even where some bytes had arrived.
    const Row rows[] = {
        {"length, the next bytes left", lengthReply + "HTTP/1.1", false, State::Done, Fault::None, 200, "hello",
         lengthReply.size()},
        {"chunked with extension and trailer", chunked + "junk", false, State::Done, Fault::None, 200, "hello!",
         chunked.size()},
        {"chunked with bare line ends", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nab\n0\n\n", false, State::Done,
         Fault::None, 200, "ab", -1},
        {"until the close", "HTTP/1.0 200 OK\r\nServer: r\r\n\r\nall of it", true, State::Done, Fault::None, 200,
         "all of it", -1},
        {"until the close, still open", "HTTP/1.0 200 OK\r\n\r\nsome", false, State::Body, Fault::None, 200, "some", -1},
        {"interim heads skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 P\r\n\r\nHTTP/1.1 201 C\r\nContent-Length: 1\r\n\r\nx",
         false, State::Done, Fault::None, 201, "x", -1},
        {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, State::Done, Fault::None, 204, "", -1},
        {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-length: 2\r\n\r\nok", false,
         State::Done, Fault::None, 200, "ok", -1},
        {"chunked outranks a length", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
         false, State::Done, Fault::None, 200, "z", -1},
        {"head at its limit", "HTTP/1.1 200 OK\r\nX: " + QByteArray(kHeadLimit - 24, 'a') + "\r\n\r\n", true, State::Done,
         Fault::None, 200, "", -1},
        {"head past its limit", "HTTP/1.1 200 OK\r\nX: " + QByteArray(kHeadLimit - 23, 'a') + "\r\n\r\n", true, State::Failed,
         Fault::HeadTooLarge, 0, "", kHeadLimit},
        {"endless interim heads", QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(10), false, State::Failed,
         Fault::HeadTooLarge, 0, "", kHeadLimit},
        {"trailers past the head's limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + QByteArray(kHeadLimit, 't') + "\r\n\r\n", false,
         State::Failed, Fault::HeadTooLarge, 200, "", -2},
        {"announced length past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", false, State::Failed,
         Fault::BodyTooLarge, 200, "", -1},
        {"a length of many digits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999999\r\n\r\n", false,
         State::Failed, Fault::BodyTooLarge, 200, "", -1},
        {"chunks past the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + QByteArray(64, 'c') + "\r\n1\r\n",
         false, State::Failed, Fault::BodyTooLarge, 200, "", -1},
        {"a chunk size of many digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffffffff\r\n",
         false, State::Failed, Fault::BodyTooLarge, 200, "", -1},
        {"body to the close past the limit", "HTTP/1.1 200 OK\r\n\r\n" + QByteArray(65, 'b'), false, State::Failed,
         Fault::BodyTooLarge, 200, "", -2},
        {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", true, State::Failed, Fault::Truncated, 200,
         "", -1},
        {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true, State::Failed,
         Fault::Truncated, 200, "", -1},
        {"closed before any head", "HTTP/1.1 200", true, State::Failed, Fault::Truncated, 0, "", -1},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, State::Failed, Fault::Malformed, 0, "", -1},
        {"no status", "HTTP/1.1 OK\r\n\r\n", false, State::Failed, Fault::Malformed, 0, "", -1},
        {"switching protocols", "HTTP/1.1 101 Switching\r\n\r\n", false, State::Failed, Fault::Malformed, 0, "", -1},
        {"folded header", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\n\tc\r\nContent-Length: 0\r\n\r\n", false, State::Done, Fault::None, 200,
         "", -1, "a b c"},
        {"a fold with no field before it", "HTTP/1.1 200 OK\r\n X: a\r\n\r\n", false, State::Failed, Fault::Malformed, 0, "",
         -1},
        {"header without a colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", false, State::Failed, Fault::Malformed, 0, "", -1},
        {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false, State::Failed,
         Fault::Malformed, 200, "", -2},
        {"a length that is not a number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, State::Failed,
         Fault::Malformed, 200, "", -1},
        {"a coding not asked for", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, State::Failed,
         Fault::Malformed, 200, "", -1},
        {"a chunk size that is not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, State::Failed,
         Fault::Malformed, 200, "", -1},
        {"a chunk-size line past its limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray(HttpReplyReader::kMaxChunkLineBytes + 1, '0') + "\r\n",
         false, State::Failed, Fault::ChunkLineTooLong, 200, "", -2},
        {"a chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabcd", false, State::Failed,
         Fault::Malformed, 200, "", -2},
    };
    for (const Row& r : rows) {
        // Each row runs nine times: three read-aheads by three piece sizes. Pieces of 7 bytes cut
        // line ends, size lines and body at places that neither whole nor single-byte feeding
        // reaches.
        for (const qsizetype readAhead : {kWhole, qsizetype(1), qsizetype(3)})
        for (qsizetype step : {r.reply.size(), qsizetype(1), qsizetype(7)}) {
            SCOPED_TRACE(std::string(r.name) + ", pieces of " + std::to_string(step) +
                         (readAhead == kWhole ? std::string() : ", taken as it arrives " + std::to_string(readAhead) + " at a time"));
            const Fed fed = feedInSteps(r.reply, std::max<qsizetype>(step, 1), r.close, readAhead);
            EXPECT_EQ(fed.state, r.state);
            EXPECT_EQ(fed.fault, r.fault);
            EXPECT_EQ(fed.status, r.status);
            EXPECT_EQ(fed.body, r.body);
            // A null `x` means the row does not name the header; the folded row does, and expects
            // its three lines joined by single spaces as "a b c".
            if (!r.x.isNull()) {
                EXPECT_EQ(fed.x, r.x);
            }
            // -2: a failure takes at most what it was given.
            if (r.used >= 0) {
                // An exact count, the same for each piece size: bytes after the end of the reply,
                // or past the head's limit, must not be taken.
                EXPECT_EQ(fed.used, r.used);
            } else if (r.used == -1) {
                EXPECT_EQ(fed.used, r.reply.size());
            }
        }
    }
}

// The caller learns from the reader alone where the body ends: at the length the head gave (one
// value, however often repeated), at the last chunk, or only at the close.
TEST(HttpReplyReader, SaysWhereTheBodyEnds) {
    // `length` is empty when the head gives no length to rely on, and `framed` is false when only
    // the close can end the body. Chunked replies have no length yet are framed, so the two must
    // be checked separately.
    struct Row {
        const char* name;
        QByteArray head;
        std::optional<qint64> length;
        bool framed;
    };
    const Row rows[] = {
        {"a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 5, true},
        {"a length repeated", "HTTP/1.1 206 P\r\nContent-Length: 2, 2\r\n", 2, true},
        {"chunked over a length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n", std::nullopt, true},
        {"until the close", "HTTP/1.1 200 OK\r\nServer: r\r\n", std::nullopt, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        HttpReplyReader reader(kBodyLimit, kHeadLimit);
        // The rows leave out the blank line that ends a head; it is added here. No body byte
        // follows, so the answers must come from the head alone.
        reader.feed(r.head + "\r\n");
        ASSERT_TRUE(reader.headDone());
        EXPECT_EQ(reader.bodyLength(), r.length);
        EXPECT_EQ(reader.endIsFramed(), r.framed);
    }
}

// A head of more fields than any real one is refused, however small they are.
TEST(HttpReplyReader, RefusesAHeadOfTooManyFields) {
    // The last accepted count and the first refused one.
    for (const int fields : {HttpReplyReader::kMaxHeaderFields, HttpReplyReader::kMaxHeaderFields + 1}) {
        QByteArray reply = "HTTP/1.1 200 OK\r\n";
        // One field fewer than `fields`, because the Content-Length added below is counted as
        // well. Its zero length also lets the accepted head finish without a close.
        for (int i = 0; i < fields - 1; ++i) reply += "A: b\r\n";
        reply += "Content-Length: 0\r\n\r\n";
        for (const qsizetype step : {reply.size(), qsizetype(1)}) {
            SCOPED_TRACE(std::to_string(fields) + " fields, pieces of " + std::to_string(step));
            // Leaves kHeadLimit out on purpose: the status line and 14 of these 6-byte fields are
            // already 101 bytes, so HeadTooLarge would come before TooManyFields.
            HttpReplyReader reader(kBodyLimit);
            for (qsizetype at = 0; at < reply.size() && !reader.isFinished(); at += step) reader.feed(reply.mid(at, step));
            const bool tooMany = fields > HttpReplyReader::kMaxHeaderFields;
            EXPECT_EQ(reader.state(), tooMany ? State::Failed : State::Done);
            EXPECT_EQ(reader.fault(), tooMany ? Fault::TooManyFields : Fault::None);
        }
    }
}

// Same host means the same scheme and host as written; the port may differ. A target elsewhere is
// Refused, while None means there is nothing to follow: no Location, or a status such as 200 or
// 300.
TEST(HttpReplyReader, FollowsRedirectsOnTheSameHostOnly) {
    struct Row {
        const char* name;
        QByteArray head;
        HttpReplyReader::Redirect expected;
        QString target;
    };
    using R = HttpReplyReader::Redirect;
    // The address the reply came from: a relative Location is resolved against it, and its scheme
    // and host are what a target is compared with.
    const QUrl from(QStringLiteral("http://192.168.1.20:8000/remote/logcat?operation=11"));
    // The followed targets also show what is dropped on the way: the fragment "#frag" and the user
    // name before the host.
    const Row rows[] = {
        {"relative path", "HTTP/1.1 302 Found\r\nLocation: /logs/all?x=1\r\n", R::Follow,
         "http://192.168.1.20:8000/logs/all?x=1"},
        {"same host, other port", "HTTP/1.1 307 T\r\nLocation: http://192.168.1.20:9000/a#frag\r\n", R::Follow,
         "http://192.168.1.20:9000/a"},
        {"same host with user", "HTTP/1.1 308 P\r\nLocation: http://me@192.168.1.20/a\r\n", R::Follow, "http://192.168.1.20/a"},
        {"another host", "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:631/\r\n", R::Refused, {}},
        {"a name for the host", "HTTP/1.1 303 See\r\nLocation: http://localhost/\r\n", R::Refused, {}},
        {"another scheme", "HTTP/1.1 302 Found\r\nLocation: https://192.168.1.20/\r\n", R::Refused, {}},
        {"a file", "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\n", R::Refused, {}},
        {"no location", "HTTP/1.1 302 Found\r\n", R::None, {}},
        {"not a redirect", "HTTP/1.1 200 OK\r\nLocation: http://127.0.0.1/\r\n", R::None, {}},
        {"not followed status", "HTTP/1.1 300 Choices\r\nLocation: /a\r\n", R::None, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        HttpReplyReader reader(kBodyLimit, kHeadLimit);
        // Adds 21 bytes that finish the head, so a row's own part may be at most 75 bytes before
        // it meets kHeadLimit.
        reader.feed(r.head + "Content-Length: 0\r\n\r\n");
        ASSERT_TRUE(reader.headDone());
        QUrl to;
        EXPECT_EQ(reader.redirect(from, &to), r.expected);
        // The target is compared for Follow alone; the other rows leave it unchecked.
        if (r.expected == R::Follow) {
            EXPECT_EQ(to.toString(), r.target);
        }
    }
}
