// The one HTTP reply reader on an arbitrary reply. The first byte picks the limits (a JSON
// answer's, a download's from the receiver, small ones the input can cross, or a file
// download's: no limit, the body taken as it arrives under a small read-ahead) and the size of
// the pieces the reply arrives in; the rest is the reply. Read whole and read in pieces, it must
// come out the same, never hold more than its limits, and follow no redirect off the receiver.
#include "FuzzSupport.h"
#include "core/ReceiverHttpInterface.h"
#include "support/HttpReplyReader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "reply reader: %s\n", what);
    std::abort();
}

// A reader and the body its caller took from it.
struct Read {
    HttpReplyReader reader;
    QByteArray taken;
    qsizetype used = 0;
};

// Feeds the reply in pieces of `piece` bytes; with a read-ahead, the body is taken after each
// feed and what the reader left of a piece is fed again.
void feedAll(Read& read, const char* reply, qsizetype length, qsizetype piece, qsizetype readAhead, qint64 maxBody,
             qsizetype maxHead) {
    HttpReplyReader& r = read.reader;
    for (qsizetype at = 0; at < length && !r.isFinished();) {
        const qsizetype n = std::min(piece, length - at);
        const qsizetype took = r.feed(reply + at, n);
        check(took <= n, "took more than it was given");
        check(took == n || r.isFinished() || r.body().size() == readAhead, "a piece was left part read");
        check(r.body().size() <= readAhead, "held more than its read-ahead");
        check(r.headBytes() <= maxHead && read.taken.size() + r.body().size() <= maxBody, "held more than its limits");
        at += took;
        read.used += took;
        if (readAhead < std::numeric_limits<qsizetype>::max()) read.taken += r.takeBody(readAhead);
        if (took == 0 && !r.isFinished() && r.body().isEmpty()) check(false, "took nothing with room to take");
    }
}

bool same(const Read& a, const Read& b) {
    const HttpReplyReader& x = a.reader;
    const HttpReplyReader& y = b.reader;
    return x.state() == y.state() && x.fault() == y.fault() && x.status() == y.status() && x.headDone() == y.headDone() &&
           x.headers() == y.headers() && x.body() == y.body() && a.taken == b.taken && x.headBytes() == y.headBytes() &&
           x.bodyLength() == y.bodyLength() && x.endIsFramed() == y.endIsFramed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)fuzzsupport::kLogsOff;
    if (size < 1) return 0;
    const int mode = data[0] & 3;
    const qsizetype piece = (data[0] >> 2) + 1;
    const qint64 maxBody = mode == 0   ? kReceiverHttpMaxJsonBytes
                           : mode == 1 ? kReceiverHttpMaxDownloadBytes
                           : mode == 2 ? 300
                                       : HttpReplyReader::kNoBodyLimit;
    const qsizetype maxHead = mode < 2 ? kHttpMaxHeadBytes : 200;
    const qsizetype readAhead = mode == 3 ? 5 : std::numeric_limits<qsizetype>::max();
    const char* reply = reinterpret_cast<const char*>(data + 1);
    const qsizetype length = qsizetype(size - 1);

    Read whole{HttpReplyReader(maxBody, maxHead, readAhead), {}, 0};
    feedAll(whole, reply, length, std::max<qsizetype>(length, 1), readAhead, maxBody, maxHead);
    check(whole.used == length || whole.reader.isFinished(), "stopped short of the end while unfinished");

    Read pieces{HttpReplyReader(maxBody, maxHead, readAhead), {}, 0};
    feedAll(pieces, reply, length, piece, readAhead, maxBody, maxHead);
    check(pieces.used == whole.used && same(whole, pieces), "pieces read otherwise than the whole");
    if (whole.reader.isFinished()) check(whole.reader.feed("x", 1) == 0, "read on after the end");

    whole.reader.closed();
    pieces.reader.closed();
    check(whole.reader.isFinished() && same(whole, pieces), "the close ended them otherwise");
    check(whole.reader.state() != HttpReplyReader::State::Failed || whole.reader.body().isEmpty(), "a failed reply kept a body");
    if (whole.reader.state() == HttpReplyReader::State::Done && whole.reader.bodyLength())
        check(whole.taken.size() + whole.reader.body().size() == *whole.reader.bodyLength(), "a body ended off its length");

    const QUrl from(QStringLiteral("http://192.168.7.20:8000/remote/logcat?operation=11"));
    QUrl to;
    if (whole.reader.redirect(from, &to) == HttpReplyReader::Redirect::Follow)
        check(to.scheme() == QLatin1String("http") && to.host() == from.host(), "a redirect off the receiver was followed");
    return 0;
}
