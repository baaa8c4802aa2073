#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <limits>
#include <optional>

// Largest head (status line and headers, and a chunked body's trailers) taken from a peer.
inline constexpr qsizetype kHttpMaxHeadBytes = 64 * 1024;

// Reads one HTTP/1.x reply as its bytes arrive, with nothing of the connection itself: the head
// up to a limit, then a body framed by Content-Length, chunked encoding or the close, up to a
// limit. A limit is refused as soon as it is known to be crossed (an announced length at once),
// so the caller can drop the connection without reading more. The body is handed out as it
// arrives: no more than the read-ahead of it waits to be taken.
class HttpReplyReader {
public:
    enum class State { Head, Body, Done, Failed };
    // Each limit crossed has a fault of its own: the head's bytes (interim heads and trailers
    // included), its fields, a chunk-size line, the body (or, without a limit, a length past the
    // largest number).
    enum class Fault { None, HeadTooLarge, TooManyFields, ChunkLineTooLong, BodyTooLarge, Malformed, Truncated };
    static constexpr qint64 kNoBodyLimit = std::numeric_limits<qint64>::max();
    // Header fields of one head; a real reply has a few dozen.
    static constexpr int kMaxHeaderFields = 100;
    // A chunk-size line with its extensions; a receiver's are a few bytes.
    static constexpr qsizetype kMaxChunkLineBytes = 1024;

    explicit HttpReplyReader(qint64 maxBodyBytes, qsizetype maxHeadBytes = kHttpMaxHeadBytes,
                             qsizetype readAhead = std::numeric_limits<qsizetype>::max());

    // Takes the next bytes of the connection and returns how many it used: all of them, unless
    // the reply ended or failed among them (what follows is not looked at), or the body not yet
    // taken fills the read-ahead (the rest is for a later call).
    qsizetype feed(const char* data, qsizetype size);
    qsizetype feed(const QByteArray& bytes) { return feed(bytes.constData(), bytes.size()); }
    // The peer closed: a body that runs to the close ends; anything else unfinished fails.
    void closed();

    State state() const { return state_; }
    Fault fault() const { return fault_; }
    bool isFinished() const { return state_ == State::Done || state_ == State::Failed; }
    // Status and headers are known (the final head: interim 1xx heads are skipped).
    bool headDone() const { return headDone_; }
    int status() const { return status_; }
    const QList<QPair<QByteArray, QByteArray>>& headers() const { return headers_; }
    // The first value of a header (name without regard to case); null when absent.
    QByteArray header(const QByteArray& name) const;
    // The body's length as the head gave it (none for a chunked body or one up to the close).
    std::optional<qint64> bodyLength() const { return framing_ == Framing::Length ? std::optional(length_) : std::nullopt; }
    // The head says where the body ends (a length or a last chunk), so a cut one shows; a body
    // that runs to the close cannot be told from a cut one.
    bool endIsFramed() const { return framing_ == Framing::Length || framing_ == Framing::Chunked; }
    // Body bytes arrived and not taken yet.
    const QByteArray& body() const { return body_; }
    QByteArray takeBody(qsizetype maxBytes);
    // Head bytes taken so far, interim heads and trailers included.
    qsizetype headBytes() const { return headUsed_ + headBuf_.size(); }

    // Where a redirect of this reply, made to a request for `from`, leads. Only plain HTTP on the
    // same host is followed: a receiver does not send us elsewhere.
    enum class Redirect { None, Follow, Refused };
    Redirect redirect(const QUrl& from, QUrl* to) const;

private:
    enum class Framing { None, Length, Chunked, UntilClose };
    enum class ChunkStep { Size, Data, DataEnd, Trailer };

    void fail(Fault f);
    qsizetype feedHead(const char* data, qsizetype size);
    bool parseHead(const QByteArray& head);
    void startBody();
    qsizetype feedBody(const char* data, qsizetype size);
    qsizetype feedChunked(const char* data, qsizetype size);
    // Gathers one line of a chunked body; true when it is whole (its end is dropped).
    bool takeLine(const char* data, qsizetype size, qsizetype* used, qsizetype limit);
    // Body bytes the read-ahead has room for now.
    qsizetype room() const { return readAhead_ - body_.size(); }
    bool append(const char* data, qsizetype size);

    qint64 maxBody_;
    qsizetype maxHead_;
    qsizetype readAhead_;
    State state_ = State::Head;
    Fault fault_ = Fault::None;
    bool headDone_ = false;
    int status_ = 0;
    QList<QPair<QByteArray, QByteArray>> headers_;
    QByteArray headBuf_;
    qsizetype headUsed_ = 0;
    Framing framing_ = Framing::None;
    qint64 length_ = 0;
    qint64 remaining_ = 0;
    ChunkStep chunkStep_ = ChunkStep::Size;
    QByteArray line_;
    bool lineTooLong_ = false;
    QByteArray body_;
    qint64 bodyRead_ = 0;
};
