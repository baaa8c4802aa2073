/*
 * Carries out one HTTP exchange on a socket of its own and reports it through signals. start()
 * connects, sendRequest() writes the request once the connection is ready, and pump() moves
 * arriving bytes through a small buffer into the reply reader, which decides where the answer
 * ends. The stage moves from connecting to reading to done and never back, and the first outcome
 * recorded stops the timers and the socket. Signals come from emitPending() or abort(), and a slot
 * may delete the fetch, so code that emits must not touch members afterwards without checking.
 */
#include "support/HttpFetch.h"

#include <QMetaObject>
#include <QNetworkProxy>
#include <QSslSocket>

#include <algorithm>
#include <utility>

namespace {

// What is taken from the socket at a time.
constexpr qint64 kReadPiece = 64 * 1024;
// What the socket itself holds ahead of us.
constexpr qint64 kSocketBuffer = 256 * 1024;

// Keeps a value on its own line of the head: "a\r\nX: b" becomes "aX: b" instead of starting
// another header.
QByteArray withoutLineBreaks(QByteArray text) {
    text.replace('\r', "");
    text.replace('\n', "");
    return text;
}

HttpFetch::Request plainGet(const HttpFetch::Headers& headers, int timeoutMs) {
    HttpFetch::Request request;
    request.headers = headers;
    request.timeoutMs = timeoutMs;
    return request;
}

}  // namespace

// The limit is read from the member request_, since the parameter has been moved from by then.
// This relies on request_ being declared before reader_ in the class.
HttpFetch::HttpFetch(const QUrl& url, Request request, QObject* parent)
    : QObject(parent), url_(url), request_(std::move(request)), reader_(request_.maxBodyBytes, kHttpMaxHeadBytes, kReadAhead) {}

HttpFetch::HttpFetch(const QUrl& url, const Headers& headers, int timeoutMs, QObject* parent)
    : HttpFetch(url, plainGet(headers, timeoutMs), parent) {}

// The socket is a child object and is deleted after this body has run; end() cuts its signals
// first, so no handler runs on a half-destroyed fetch.
HttpFetch::~HttpFetch() { end(); }

void HttpFetch::start() {
    // A fetch runs once: a second start(), or one after abort(), does nothing.
    if (socket_ || finished_ || stage_ == Stage::Done) return;
    if (!request_.body.isEmpty() && request_.bodyType.isEmpty()) {
        // Sent without its type, the body would not be announced, and so not sent at all.
        stage_ = Stage::Done;
        failure_ = Failure{kUnsendable, QStringLiteral("a body of %1 bytes was given without its type").arg(request_.body.size())};
        // Reported from the loop, as every other outcome.
        QMetaObject::invokeMethod(this, [this] { emitPending(); }, Qt::QueuedConnection);
        return;
    }
    const bool tls = url_.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    socket_ = new QSslSocket(this);
    // Without a limit the socket would buffer whatever the peer sends. With one, unread bytes stop
    // it from reading on, and TCP slows the peer down.
    socket_->setReadBufferSize(kSocketBuffer);
    // Straight to the peer, whatever proxy the application has.
    socket_->setProxy(QNetworkProxy::NoProxy);
    idleTimer_ = Clock::current().createTimer();
    headTimer_ = Clock::current().createTimer();
    if (request_.deadlineMs) {
        deadlineTimer_ = Clock::current().createTimer();
        // With the clock at 5,000 ms, a deadline of 9,000 leaves 4,000, and one of 4,200, already
        // past, leaves 0 rather than a negative wait.
        const qint64 left = std::max<qint64>(0, *request_.deadlineMs - Clock::current().monotonicMs());
        deadlineTimer_->start(left, false, [this] { fail(kTimedOut, QStringLiteral("the exchange did not end by its deadline")); });
    }
    // Under TLS this signal comes before the handshake, so the request waits for encrypted() and
    // never leaves in the clear.
    connect(socket_, &QSslSocket::connected, this, [this, tls] {
        if (!tls) sendRequest();
    });
    connect(socket_, &QSslSocket::encrypted, this, [this] { sendRequest(); });
    connect(socket_, &QSslSocket::readyRead, this, [this] { socketReadable(); });
    connect(socket_, &QSslSocket::disconnected, this, [this] { socketClosed(); });
    connect(socket_, &QSslSocket::errorOccurred, this, [this] { socketFailed(); });
    // Armed before connecting, so one time-out covers name lookup, connection and handshake
    // together.
    waitForBytes();
    // The host's name is what the certificate must name.
    if (tls) socket_->connectToHostEncrypted(url_.host(), quint16(url_.port(443)));
    else socket_->connectToHost(url_.host(), quint16(url_.port(80)));
}

void HttpFetch::waitForBytes() {
    // Without a time-out nothing is armed here; the limit on the head or the deadline still
    // applies.
    if (request_.timeoutMs <= 0) return;
    idleTimer_->start(request_.timeoutMs, false, [this] {
        fail(kTimedOut, QStringLiteral("nothing arrived for %1 s").arg(request_.timeoutMs / 1000));
    });
}

void HttpFetch::sendRequest() {
    if (stage_ != Stage::Connecting) return;
    stage_ = Stage::Reading;
    // The fully encoded form is plain ASCII, so the conversion to Latin-1 loses nothing. The
    // fragment is not sent.
    QByteArray target = url_.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) target = "/";
    if (url_.hasQuery()) target += '?' + url_.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url_.host(QUrl::FullyEncoded).toLatin1();
    // QUrl gives an IPv6 address without its brackets, which are needed to tell it from the port:
    // "::1" with port 8080 becomes "[::1]:8080". The port is added only if the URL names one.
    if (host.contains(':')) host = '[' + host + ']';
    if (url_.port() != -1) host += ':' + QByteArray::number(url_.port());
    QByteArray request = withoutLineBreaks(request_.method) + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : std::as_const(request_.headers)) {
        request += withoutLineBreaks(name) + ": " + withoutLineBreaks(value) + "\r\n";
    }
    // The connection serves this one exchange, so the peer may mark the end of its answer by
    // closing.
    request += "Connection: close\r\n";
    // The type decides, not the body: a type with an empty body still announces a length of 0.
    if (!request_.bodyType.isEmpty()) {
        request += "Content-Type: " + withoutLineBreaks(request_.bodyType) +
                   "\r\nContent-Length: " + QByteArray::number(request_.body.size()) + "\r\n\r\n" + request_.body;
    } else {
        request += "\r\n";
    }
    socket_->write(request);
    waitForBytes();
    // A deadline bounds the head with the rest.
    if (request_.deadlineMs) return;
    // Every byte restarts the wait for the next: a head that trickles in is bounded as a whole.
    headTimer_->start(kHeadTimeMs, false, [this] {
        fail(kTimedOut, QStringLiteral("the answer's head did not arrive whole in %1 s").arg(kHeadTimeMs / 1000));
    });
}

void HttpFetch::socketReadable() {
    if (stage_ != Stage::Reading) return;
    // The wait is renewed before pump(), because pump() may finish the fetch, stop the timers or
    // let a slot delete this object.
    waitForBytes();
    pump();
}

void HttpFetch::socketClosed() {
    // Both the disconnected signal and the remote-close error lead here; only the first counts.
    // Bytes may still lie in the socket, so the answer is not judged yet.
    if (closed_) return;
    closed_ = true;
    pump();
}

void HttpFetch::socketFailed() {
    if (!socket_ || stage_ == Stage::Done) return;
    // The peer's close is the end of an answer that ends with its connection.
    if (socket_->error() == QAbstractSocket::RemoteHostClosedError) return socketClosed();
    // The stage tells whether the error came before the request was sent or during the answer.
    fail(stage_ == Stage::Connecting ? kConnectionFailed : kEndedEarly, socket_->errorString());
}

void HttpFetch::pump() {
    if (pumping_ || stage_ != Stage::Reading || !socket_) return;
    // While this is set, a nested call returns at once, and complete() and fail() record the
    // outcome without emitting. Signals thus go out only after the loop has left its state
    // consistent.
    pumping_ = true;
    for (;;) {
        if (in_.isEmpty()) {
            if (socket_->bytesAvailable() <= 0) break;
            in_ = socket_->read(kReadPiece);
        }
        const qsizetype used = reader_.feed(in_);
        // If the reader takes 10,000 of 65,536 bytes, the other 55,536 stay in in_ and are offered
        // again before the socket is read further.
        in_.remove(0, used);
        if (used > 0 && !reader_.body().isEmpty()) bodyPending_ = true;
        // Ended, or the read-ahead is full until the owner reads.
        if (reader_.isFinished() || used == 0) break;
    }
    if (reader_.headDone() && !headSignalled_) {
        headSignalled_ = true;
        headPending_ = true;
        headTimer_->stop();
    }
    // The connection has ended and all it brought is read: the reader says whether that was the
    // answer's end.
    if (closed_ && !reader_.isFinished() && in_.isEmpty() && socket_->bytesAvailable() == 0) reader_.closed();
    if (reader_.state() == HttpReplyReader::State::Failed) failAsTheReaderSays();
    else if (reader_.state() == HttpReplyReader::State::Done) complete();
    // Cleared before the signals, so that a slot which runs an event loop can still receive data.
    pumping_ = false;
    emitPending();
}

void HttpFetch::failAsTheReaderSays() {
    switch (reader_.fault()) {
    case HttpReplyReader::Fault::HeadTooLarge:
        return fail(kTooLarge, QStringLiteral("the answer's head is longer than %1 bytes").arg(kHttpMaxHeadBytes));
    case HttpReplyReader::Fault::TooManyFields:
        return fail(kTooLarge, QStringLiteral("the answer's head has more than %1 fields").arg(HttpReplyReader::kMaxHeaderFields));
    case HttpReplyReader::Fault::ChunkLineTooLong:
        return fail(kTooLarge, QStringLiteral("a chunk-size line of the answer is longer than %1 bytes")
                                   .arg(HttpReplyReader::kMaxChunkLineBytes));
    case HttpReplyReader::Fault::BodyTooLarge:
        // Without a limit of the caller's, the bound is the largest length a number here holds.
        if (request_.maxBodyBytes == HttpReplyReader::kNoBodyLimit)
            return fail(kTooLarge, QStringLiteral("the answer's length is past the largest number, %1").arg(request_.maxBodyBytes));
        return fail(kTooLarge, QStringLiteral("the answer's body is longer than %1 bytes").arg(request_.maxBodyBytes));
    case HttpReplyReader::Fault::Malformed:
        return fail(kMalformed, QStringLiteral("not an HTTP answer, or one framed otherwise than by a length or chunks"));
    case HttpReplyReader::Fault::Truncated:
    case HttpReplyReader::Fault::None:
        break;
    }
    // Reached for a truncated answer; whether the head was complete picks the wording.
    fail(kEndedEarly, reader_.headDone() ? QStringLiteral("the connection closed before the answer's end")
                                         : QStringLiteral("the connection closed before an answer"));
}

// Ends like fail() but leaves failure_ empty, which marks success. Body bytes not yet read stay in
// the reader and can be taken after finished().
void HttpFetch::complete() {
    if (stage_ == Stage::Done) return;
    stage_ = Stage::Done;
    end();
    if (!pumping_) emitPending();
}

void HttpFetch::fail(int code, const QString& message) {
    // The first outcome wins: a timer or socket error that comes later changes nothing.
    if (stage_ == Stage::Done || finished_) return;
    stage_ = Stage::Done;
    failure_ = Failure{code, message};
    end();
    if (!pumping_) emitPending();
}

// A short answer that arrives in one piece gives headReceived(), readyRead() and finished() from a
// single call. Flags are cleared before emitting so that a nested call doesn't repeat a signal.
// After each of the first two, the slot may have deleted or aborted the fetch, hence the checks.
void HttpFetch::emitPending() {
    const QPointer<HttpFetch> self(this);
    if (headPending_) {
        headPending_ = false;
        emit headReceived();
        if (!self || finished_) return;
    }
    if (bodyPending_ && !reader_.body().isEmpty()) {
        bodyPending_ = false;
        emit readyRead();
        if (!self || finished_) return;
    }
    if (stage_ == Stage::Done && !finished_) {
        finished_ = true;
        emit finished();
    }
}

// Unlike fail(), this also overrides an outcome not yet signalled: called from a readyRead() slot
// of a completed answer, it reports kAborted, and the outer emitPending() then stops.
void HttpFetch::abort() {
    if (finished_) return;
    stage_ = Stage::Done;
    end();
    failure_ = Failure{kAborted, QStringLiteral("aborted")};
    finished_ = true;
    emit finished();
}

void HttpFetch::end() {
    if (idleTimer_) idleTimer_->stop();
    if (headTimer_) headTimer_->stop();
    if (deadlineTimer_) deadlineTimer_->stop();
    if (!socket_) return;
    // Disconnected before the abort, which would otherwise call back into socketClosed(). The
    // socket object remains, so start() still sees that the fetch was used.
    socket_->disconnect(this);
    socket_->abort();
}

QByteArray HttpFetch::read(qint64 maxBytes) {
    const QByteArray out = reader_.takeBody(qsizetype(maxBytes));
    // What waited on the socket for room comes on the next turn of the loop.
    if (!out.isEmpty() && stage_ == Stage::Reading && !pumpQueued_) {
        // Several reads in one turn queue a single pump(). Queuing it also keeps signals from
        // being emitted inside the owner's call to read().
        pumpQueued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Cleared first, so that a read() from a slot during this pump() can queue the
                // next one.
                pumpQueued_ = false;
                pump();
            },
            Qt::QueuedConnection);
    }
    return out;
}
