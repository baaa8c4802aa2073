/*
 * Parses an HTTP/1.x reply from byte pieces of whatever size the caller has. feed() hands bytes to
 * feedHead() until a final head is parsed; startBody() then picks the framing from the headers,
 * and feedBody() collects the payload, through feedChunked() for chunks. Unfinished input waits in
 * headBuf_ and line_ between calls, and state_ decides who gets the next bytes. Bytes that feed()
 * leaves because the read-ahead is full have to be offered again after takeBody() has made room,
 * and before closed(), or the end of the body is lost.
 */
#include "support/HttpReplyReader.h"

#include <algorithm>

namespace {

// Accepts printable ASCII except the separators. Blanks are refused, so a field written as "Name :
// x" makes the head malformed.
bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
    return !QByteArrayView("()<>@,;:\\\"/[]?={}").contains(c);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// At most one CR goes. Callers cut lines at LF, so CRLF and bare LF lines look alike after this.
QByteArray withoutCr(const QByteArray& line) { return line.endsWith('\r') ? line.chopped(1) : line; }

}  // namespace

// A read-ahead of 0 would keep room() at 0, and no body byte could ever be taken.
HttpReplyReader::HttpReplyReader(qint64 maxBodyBytes, qsizetype maxHeadBytes, qsizetype readAhead)
    : maxBody_(maxBodyBytes), maxHead_(maxHeadBytes), readAhead_(readAhead) {}

QByteArray HttpReplyReader::header(const QByteArray& name) const {
    for (const auto& [n, v] : headers_) {
        // A field present without a value gives an empty but non-null array, so isNull() on the
        // result means absent.
        if (n.compare(name, Qt::CaseInsensitive) == 0) return v.isNull() ? QByteArray("") : v;
    }
    return {};
}

QByteArray HttpReplyReader::takeBody(qsizetype maxBytes) {
    const QByteArray out = body_.left(maxBytes);
    // Makes room() grow again, while bodyRead_ keeps its count: the limit holds for the whole
    // body, not for the part waiting.
    body_.remove(0, out.size());
    return out;
}

void HttpReplyReader::fail(Fault f) {
    state_ = State::Failed;
    fault_ = f;
    // Body bytes not yet taken go with the failure; status_ and headers_ stay as they were.
    headBuf_.clear();
    line_.clear();
    body_.clear();
}

qsizetype HttpReplyReader::feed(const char* data, qsizetype size) {
    qsizetype used = 0;
    while (used < size && !isFinished()) {
        const qsizetype n = state_ == State::Head ? feedHead(data + used, size - used) : feedBody(data + used, size - used);
        used += n;
        if (n == 0) break;  // the reply ended, or the read-ahead is full
    }
    return used;
}

void HttpReplyReader::closed() {
    if (isFinished()) return;
    if (state_ == State::Body && framing_ == Framing::UntilClose) state_ = State::Done;
    else fail(Fault::Truncated);
}

qsizetype HttpReplyReader::feedHead(const char* data, qsizetype size) {
    const qsizetype room = maxHead_ - headBytes();
    const qsizetype take = std::min(size, room);
    // The search goes back two bytes, since the end may be split between calls: with "\n\r"
    // already held, an arriving "\n" completes it, and the first LF then sits at the old size - 2.
    const qsizetype from = std::max<qsizetype>(0, headBuf_.size() - 2);
    headBuf_.append(data, take);
    // The head ends with an empty line; a bare LF is taken as a line end too.
    qsizetype lineEnd = -1;
    qsizetype headEnd = -1;
    for (qsizetype i = headBuf_.indexOf('\n', from); i >= 0; i = headBuf_.indexOf('\n', i + 1)) {
        if (i + 1 < headBuf_.size() && headBuf_[i + 1] == '\n') headEnd = i + 2;
        else if (i + 2 < headBuf_.size() && headBuf_[i + 1] == '\r' && headBuf_[i + 2] == '\n') headEnd = i + 3;
        if (headEnd >= 0) {
            lineEnd = i;
            break;
        }
    }
    if (headEnd < 0) {
        if (headBytes() >= maxHead_) fail(Fault::HeadTooLarge);
        return take;
    }
    // Only this call's share of the head counts. With 40 bytes held, 100 added and the head ending
    // at 120, 80 are used and 20 are left for what follows.
    const qsizetype used = take - (headBuf_.size() - headEnd);
    const QByteArray head = headBuf_.left(lineEnd);
    // Interim heads add up here, so a peer that sends 1xx answers without end still meets the
    // limit.
    headUsed_ += headEnd;
    headBuf_.clear();
    if (!parseHead(head)) return used;
    if (status_ >= 100 && status_ < 200) {
        // An interim answer (100 Continue and the like): the real one follows.
        status_ = 0;
        headers_.clear();
        return used;
    }
    headDone_ = true;
    state_ = State::Body;
    startBody();
    return used;
}

// Works on local values and stores status_ and headers_ only at the end, so a malformed head
// changes neither. The comma in "return fail(...), false" records the fault, then returns false.
bool HttpReplyReader::parseHead(const QByteArray& head) {
    const QList<QByteArray> lines = head.split('\n');
    const QByteArray statusLine = withoutCr(lines.first());
    // "HTTP/1.x NNN reason"
    if (statusLine.size() < 12 || !statusLine.startsWith("HTTP/1.") || statusLine[7] < '0' || statusLine[7] > '9' ||
        statusLine[8] != ' ')
        return fail(Fault::Malformed), false;
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        if (statusLine[i] < '0' || statusLine[i] > '9') return fail(Fault::Malformed), false;
        status = status * 10 + (statusLine[i] - '0');
    }
    if (status < 100 || status > 599 || (statusLine.size() > 12 && statusLine[12] != ' ')) return fail(Fault::Malformed), false;
    // Switching protocols was never asked for: what follows it is not HTTP.
    if (status == 101) return fail(Fault::Malformed), false;
    QList<QPair<QByteArray, QByteArray>> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = withoutCr(lines[i]);
        if (line.contains('\0')) return fail(Fault::Malformed), false;
        if (line.startsWith(' ') || line.startsWith('\t')) {
            // An old-style folded value: a client takes the fold for a space. One that follows
            // the status line continues no field.
            if (headers.isEmpty()) return fail(Fault::Malformed), false;
            QByteArray& value = headers.last().second;
            const QByteArray more = line.trimmed();
            // A value "a" followed by the line " b" becomes "a b"; an empty part adds no stray
            // space.
            if (!more.isEmpty()) value += (value.isEmpty() ? QByteArray() : QByteArray(" ")) + more;
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return fail(Fault::Malformed), false;
        const QByteArray name = line.left(colon);
        if (!std::all_of(name.begin(), name.end(), isTokenChar)) return fail(Fault::Malformed), false;
        if (headers.size() == kMaxHeaderFields) return fail(Fault::TooManyFields), false;
        headers.append({name, line.mid(colon + 1).trimmed()});
    }
    status_ = status;
    headers_ = std::move(headers);
    return true;
}

// Decides where the body ends, in this order: a status that has none, chunked coding, a length,
// the close. It leaves state_ at Body only with framing_ set.
void HttpReplyReader::startBody() {
    if (status_ == 204 || status_ == 304) {
        state_ = State::Done;
        return;
    }
    QList<QByteArray> codings;
    QList<QByteArray> lengths;
    bool hasCoding = false;
    bool hasLength = false;
    for (const auto& [name, value] : headers_) {
        const bool coding = name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0;
        const bool length = name.compare("Content-Length", Qt::CaseInsensitive) == 0;
        if (!coding && !length) continue;
        (coding ? hasCoding : hasLength) = true;
        // Repeated fields and comma lists land in one list, so "5, 5" and two fields of 5 are
        // judged alike. An empty value gives one empty part, refused once its list is checked.
        for (const QByteArray& part : value.split(',')) (coding ? codings : lengths).append(part.trimmed());
    }
    if (hasCoding) {
        // Only chunked: nothing asked the receiver for a compressed body. It outranks a length.
        if (codings.size() != 1 || codings.first().compare("chunked", Qt::CaseInsensitive) != 0)
            return fail(Fault::Malformed);
        framing_ = Framing::Chunked;
        chunkStep_ = ChunkStep::Size;
        return;
    }
    if (!hasLength) {
        framing_ = Framing::UntilClose;
        return;
    }
    qint64 length = -1;
    for (const QByteArray& text : lengths) {
        if (text.isEmpty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return fail(Fault::Malformed);
        // Stops at the limit, so no count of digits can overflow.
        qint64 value = 0;
        for (char c : text) {
            // Tested before multiplying. With a limit of 100, "100" passes, as 10 > (100 - 0) / 10
            // is false; "101" fails, as (100 - 1) / 10 is 9.
            if (value > (maxBody_ - (c - '0')) / 10) return fail(Fault::BodyTooLarge);
            value = value * 10 + (c - '0');
        }
        if (length >= 0 && value != length) return fail(Fault::Malformed);
        length = value;
    }
    framing_ = Framing::Length;
    length_ = length;
    // With no bytes due, feedBody() might never be called to end the reply.
    if (length == 0) {
        state_ = State::Done;
        return;
    }
    remaining_ = length;
}

qsizetype HttpReplyReader::feedBody(const char* data, qsizetype size) {
    switch (framing_) {
    case Framing::Length: {
        // n is 0 when the read-ahead is full, which makes feed() stop; bytes past the length stay
        // with the caller.
        const qsizetype n = qsizetype(std::min<qint64>(std::min(size, room()), remaining_));
        if (!append(data, n)) return n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::Done;
        return n;
    }
    case Framing::UntilClose: {
        // Taken up to the byte that crosses the limit, however the bytes were split.
        const qsizetype n = std::min(size, room());
        const qint64 left = maxBody_ - bodyRead_;
        if (n > left) {
            fail(Fault::BodyTooLarge);
            // With 10 bytes left and 50 offered, 11 count as used.
            return qsizetype(left + 1);
        }
        append(data, n);
        return n;
    }
    case Framing::Chunked:
        return feedChunked(data, size);
    case Framing::None:
        break;
    }
    return size;
}

bool HttpReplyReader::append(const char* data, qsizetype size) {
    // Subtracting keeps the test from overflowing when there is no limit.
    if (size > maxBody_ - bodyRead_) {
        fail(Fault::BodyTooLarge);
        return false;
    }
    body_.append(data, size);
    bodyRead_ += size;
    return true;
}

// line_ carries a partial line over to the next call. A whole one still has its LF, which counts
// towards limit, so callers chop it and clear line_ before the next line. False means that the
// data ran out or, with lineTooLong_ set, that the line is past the limit.
bool HttpReplyReader::takeLine(const char* data, qsizetype size, qsizetype* used, qsizetype limit) {
    const char* start = data + *used;
    const qsizetype left = size - *used;
    const char* nl = static_cast<const char*>(memchr(start, '\n', size_t(left)));
    const qsizetype n = nl ? qsizetype(nl - start) + 1 : left;
    if (line_.size() + n > limit) {
        *used += std::min(n, limit - line_.size());
        line_.clear();
        lineTooLong_ = true;
        return false;
    }
    line_.append(start, n);
    *used += n;
    return nl != nullptr;
}

// Runs Size, Data and DataEnd for each chunk, and Trailer after the zero one. chunkStep_,
// remaining_ and line_ let a chunk be cut anywhere between calls. A break leaves only the switch;
// the loop then tests state_.
qsizetype HttpReplyReader::feedChunked(const char* data, qsizetype size) {
    qsizetype used = 0;
    while (used < size && state_ == State::Body) {
        switch (chunkStep_) {
        case ChunkStep::Size: {
            if (!takeLine(data, size, &used, kMaxChunkLineBytes)) {
                if (lineTooLong_) fail(Fault::ChunkLineTooLong);
                break;
            }
            const QByteArray line = withoutCr(line_.chopped(1));
            line_.clear();
            qint64 value = 0;
            qsizetype i = 0;
            for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
                // Tested before multiplying, as for a length: with a limit of 100, "64" passes (6
                // > 96 / 16 is false) and "65" fails (95 / 16 is 5).
                if (value > (maxBody_ - hexValue(line[i])) / 16) return fail(Fault::BodyTooLarge), used;
                value = value * 16 + hexValue(line[i]);
            }
            qsizetype j = i;
            while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
            // Needs at least one digit, then optional blanks, then the end or an extension: "1a
            // ;x" announces 26 bytes.
            if (i == 0 || (j < line.size() && line[j] != ';')) return fail(Fault::Malformed), used;
            if (value == 0) {
                chunkStep_ = ChunkStep::Trailer;
            } else if (value > maxBody_ - bodyRead_) {
                return fail(Fault::BodyTooLarge), used;
            } else {
                // Above 0 on entering the Data step, so n == 0 there can only come from the
                // read-ahead.
                remaining_ = value;
                chunkStep_ = ChunkStep::Data;
            }
            break;
        }
        case ChunkStep::Data: {
            const qsizetype n = qsizetype(std::min<qint64>(std::min(size - used, room()), remaining_));
            if (n == 0) return used;  // the read-ahead is full
            if (!append(data + used, n)) return used;
            used += n;
            remaining_ -= n;
            if (remaining_ == 0) chunkStep_ = ChunkStep::DataEnd;
            break;
        }
        case ChunkStep::DataEnd: {
            // Two bytes hold just CRLF or LF; a chunk with more data than its size announced fails
            // here.
            if (!takeLine(data, size, &used, 2)) {
                if (lineTooLong_) fail(Fault::Malformed);
                break;
            }
            const bool empty = withoutCr(line_.chopped(1)).isEmpty();
            line_.clear();
            if (!empty) return fail(Fault::Malformed), used;
            chunkStep_ = ChunkStep::Size;
            break;
        }
        case ChunkStep::Trailer: {
            // Trailers count against the head's limit; they are not used.
            const bool whole = takeLine(data, size, &used, maxHead_ - headUsed_);
            if (lineTooLong_) return fail(Fault::HeadTooLarge), used;
            if (!whole) break;
            // With 65536 bytes allowed and 65000 used, the trailers and the empty line that ends
            // them share 536.
            headUsed_ += line_.size();
            const bool empty = withoutCr(line_.chopped(1)).isEmpty();
            line_.clear();
            if (empty) state_ = State::Done;
            break;
        }
        }
    }
    return used;
}

// Can be asked once the head is known, before the body is complete. *to is written only for
// Follow, and to may be null.
HttpReplyReader::Redirect HttpReplyReader::redirect(const QUrl& from, QUrl* to) const {
    if (!headDone_ || state_ == State::Failed) return Redirect::None;
    if (status_ != 301 && status_ != 302 && status_ != 303 && status_ != 307 && status_ != 308) return Redirect::None;
    const QByteArray location = header("Location");
    if (location.isEmpty()) return Redirect::None;
    // A relative Location such as "/b" takes scheme and host from the request, so the tests below
    // need the resolved URL.
    QUrl target = from.resolved(QUrl::fromEncoded(location, QUrl::TolerantMode));
    if (!target.isValid() || target.scheme() != QLatin1String("http") || target.host().isEmpty() ||
        target.host().compare(from.host(), Qt::CaseInsensitive) != 0)
        return Redirect::Refused;
    target.setUserInfo(QString());
    target.setFragment(QString());
    if (to) *to = target;
    return Redirect::Follow;
}
