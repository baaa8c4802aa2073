// The receiver-interface client's reply reader on an arbitrary reply. The first byte picks the
// limits (a JSON answer's, a download's, or small ones the input can cross) and the size of the
// pieces the reply arrives in; the rest is the reply. Read whole and read in pieces, it must come
// out the same, never hold more than its limits, and follow no redirect off the receiver.
#include "FuzzSupport.h"
#include "core/ReceiverHttpInterface.h"
#include "core/ReceiverHttpReply.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "receiver reply reader: %s\n", what);
    std::abort();
}

bool same(const HttpReplyReader& a, const HttpReplyReader& b) {
    return a.state() == b.state() && a.fault() == b.fault() && a.status() == b.status() && a.headDone() == b.headDone() &&
           a.headers() == b.headers() && a.body() == b.body() && a.headBytes() == b.headBytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)fuzzsupport::kLogsOff;
    if (size < 1) return 0;
    const int mode = data[0] & 3;
    const qsizetype piece = (data[0] >> 2) + 1;
    const qint64 maxBody = mode == 0 ? kReceiverHttpMaxJsonBytes : mode == 1 ? kReceiverHttpMaxDownloadBytes : 300;
    const qsizetype maxHead = mode < 2 ? kReceiverHttpMaxHeadBytes : 200;
    const char* reply = reinterpret_cast<const char*>(data + 1);
    const qsizetype length = qsizetype(size - 1);

    HttpReplyReader whole(maxBody, maxHead);
    const qsizetype usedWhole = whole.feed(reply, length);
    check(usedWhole <= length, "took more than it was given");
    check(usedWhole == length || whole.isFinished(), "stopped short of the end while unfinished");

    HttpReplyReader pieces(maxBody, maxHead);
    qsizetype usedPieces = 0;
    for (qsizetype at = 0; at < length && !pieces.isFinished(); at += piece) {
        const qsizetype n = std::min(piece, length - at);
        const qsizetype took = pieces.feed(reply + at, n);
        check(took == n || pieces.isFinished(), "a piece was left part read");
        usedPieces += took;
        check(pieces.headBytes() <= maxHead && pieces.body().size() <= maxBody, "held more than its limits");
    }
    check(usedPieces == usedWhole && same(whole, pieces), "pieces read otherwise than the whole");
    if (whole.isFinished()) check(whole.feed("x", 1) == 0, "read on after the end");

    whole.closed();
    pieces.closed();
    check(whole.isFinished() && same(whole, pieces), "the close ended them otherwise");
    check(whole.state() != HttpReplyReader::State::Failed || whole.body().isEmpty(), "a failed reply kept a body");

    const QUrl from(QStringLiteral("http://192.168.7.20:8000/remote/logcat?operation=11"));
    QUrl to;
    if (whole.redirect(from, &to) == HttpReplyReader::Redirect::Follow)
        check(to.scheme() == QLatin1String("http") && to.host() == from.host(), "a redirect off the receiver was followed");
    return 0;
}
