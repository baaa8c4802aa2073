#include "support/HttpFetch.h"

#include <QMetaObject>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTimer>

namespace {

// What is taken from the socket at a time.
constexpr qint64 kReadPiece = 64 * 1024;
// What the socket itself holds ahead of us.
constexpr qint64 kSocketBuffer = 256 * 1024;

QByteArray withoutLineBreaks(QByteArray text) {
    text.replace('\r', "");
    text.replace('\n', "");
    return text;
}

}  // namespace

HttpFetch::HttpFetch(const QUrl& url, const Headers& headers, int timeoutMs, QObject* parent)
    : QObject(parent), url_(url), headers_(headers), timeoutMs_(timeoutMs) {}

HttpFetch::~HttpFetch() { end(); }

void HttpFetch::start() {
    if (socket_ || finished_) return;
    const bool tls = url_.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    socket_ = new QSslSocket(this);
    socket_->setReadBufferSize(kSocketBuffer);
    // Straight to the peer, whatever proxy the application has.
    socket_->setProxy(QNetworkProxy::NoProxy);
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, [this] {
        fail(kTimedOut, QStringLiteral("nothing arrived for %1 s").arg(timeoutMs_ / 1000));
    });
    connect(socket_, &QSslSocket::connected, this, [this, tls] {
        if (!tls) sendRequest();
    });
    connect(socket_, &QSslSocket::encrypted, this, [this] { sendRequest(); });
    connect(socket_, &QSslSocket::readyRead, this, [this] { socketReadable(); });
    connect(socket_, &QSslSocket::disconnected, this, [this] { socketClosed(); });
    connect(socket_, &QSslSocket::errorOccurred, this, [this] { socketFailed(); });
    timer_->start(timeoutMs_);
    // The host's name is what the certificate must name.
    if (tls) socket_->connectToHostEncrypted(url_.host(), quint16(url_.port(443)));
    else socket_->connectToHost(url_.host(), quint16(url_.port(80)));
}

void HttpFetch::sendRequest() {
    if (stage_ != Stage::Connecting) return;
    stage_ = Stage::Head;
    QByteArray target = url_.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) target = "/";
    if (url_.hasQuery()) target += '?' + url_.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url_.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':')) host = '[' + host + ']';
    if (url_.port() != -1) host += ':' + QByteArray::number(url_.port());
    QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : std::as_const(headers_)) {
        request += withoutLineBreaks(name) + ": " + withoutLineBreaks(value) + "\r\n";
    }
    request += "Connection: close\r\n\r\n";
    socket_->write(request);
    timer_->start(timeoutMs_);
}

void HttpFetch::socketReadable() {
    if (finished_ || stage_ == Stage::Done) return;
    timer_->start(timeoutMs_);
    pump();
}

void HttpFetch::socketClosed() {
    if (closed_) return;
    closed_ = true;
    pump();
}

void HttpFetch::socketFailed() {
    if (!socket_ || stage_ == Stage::Done) return;
    // The peer's close is the end of an answer that ends with its connection.
    if (socket_->error() == QAbstractSocket::RemoteHostClosedError) return socketClosed();
    const bool connecting = stage_ == Stage::Connecting;
    fail(connecting ? kConnectionFailed : kEndedEarly, socket_->errorString());
}

void HttpFetch::pump() {
    if (pumping_ || finished_ || !socket_) return;
    pumping_ = true;
    while (stage_ != Stage::Done) {
        if (stage_ == Stage::Body && body_.size() >= kReadAhead) break;
        // Unparsed, at most a line beyond the longest there may be, and a piece.
        const bool room = in_.size() <= kMaxHeadBytes + 1;
        if (room && socket_->bytesAvailable() > 0) in_ += socket_->read(kReadPiece);
        const Step step = stage_ == Stage::Head ? parseHead() : stage_ == Stage::Body ? parseBody() : Step::NeedMore;
        if (step == Step::Ended) break;
        if (step == Step::NeedMore && (!room || socket_->bytesAvailable() == 0)) break;
    }
    // The connection has ended and all it brought is parsed.
    const bool drained = socket_ && socket_->bytesAvailable() == 0 && body_.size() < kReadAhead;
    if (closed_ && stage_ != Stage::Done && drained) {
        if (stage_ == Stage::Body && framing_ == Framing::UntilClose && in_.isEmpty()) {
            complete();
        } else {
            fail(kEndedEarly, stage_ == Stage::Body ? QStringLiteral("the connection closed before the answer's end")
                                                    : QStringLiteral("the connection closed before an answer"));
        }
    }
    pumping_ = false;
    emitPending();
}

std::optional<QByteArray> HttpFetch::takeLine(qsizetype maxBytes, bool& tooLong) {
    const qsizetype end = in_.indexOf('\n');
    if (end < 0 || end > maxBytes + 1) {
        tooLong = in_.size() > maxBytes + 1;
        return std::nullopt;
    }
    QByteArray line = in_.left(end);
    in_.remove(0, end + 1);
    if (line.endsWith('\r')) line.chop(1);
    return line;
}

HttpFetch::Step HttpFetch::parseHead() {
    for (;;) {
        bool tooLong = false;
        const std::optional<QByteArray> line = takeLine(kMaxHeadBytes - headBytes_, tooLong);
        if (tooLong) {
            fail(kMalformed, QStringLiteral("the answer's head is longer than %1 bytes").arg(kMaxHeadBytes));
            return Step::Ended;
        }
        if (!line) return Step::NeedMore;
        headBytes_ += line->size() + 2;
        if (status_ == 0) {
            // "HTTP/1.x 200 OK"
            const QList<QByteArray> parts = line->split(' ');
            bool ok = false;
            const int status = parts.size() >= 2 && parts[0].startsWith("HTTP/1.") ? parts[1].toInt(&ok) : 0;
            if (!ok || status < 100 || status > 599) {
                fail(kMalformed, QStringLiteral("not an HTTP answer"));
                return Step::Ended;
            }
            status_ = status;
            continue;
        }
        if (!line->isEmpty()) {
            if (line->front() == ' ' || line->front() == '\t') {
                // A value continued on the next line.
                if (answerHeaders_.isEmpty()) {
                    fail(kMalformed, QStringLiteral("a header line continues nothing"));
                    return Step::Ended;
                }
                answerHeaders_.last().second += ' ' + line->trimmed();
                continue;
            }
            const qsizetype colon = line->indexOf(':');
            if (colon <= 0 || answerHeaders_.size() >= kMaxHeaderFields) {
                fail(kMalformed, QStringLiteral("a malformed header, or more than %1").arg(kMaxHeaderFields));
                return Step::Ended;
            }
            answerHeaders_.append({line->left(colon).trimmed(), line->mid(colon + 1).trimmed()});
            continue;
        }
        // The head's end. An interim answer (100 Continue) is followed by the real one.
        if (status_ < 200 && status_ != 101) {
            status_ = 0;
            answerHeaders_.clear();
            continue;
        }
        return beginBody() ? Step::Progress : Step::Ended;
    }
}

bool HttpFetch::beginBody() {
    stage_ = Stage::Body;
    headPending_ = true;
    const QByteArray transfer = header("Transfer-Encoding").trimmed().toLower();
    if (status_ == 204 || status_ == 304 || status_ < 200) {
        framing_ = Framing::None;
    } else if (!transfer.isNull()) {
        // Only a chunked body says where it ends; another coding runs to the connection's end.
        framing_ = transfer.split(',').last().trimmed() == "chunked" ? Framing::Chunked : Framing::UntilClose;
    } else if (!header("Content-Length").isNull()) {
        // Every length given must be the same number.
        std::optional<quint64> length;
        for (const auto& [name, value] : std::as_const(answerHeaders_)) {
            if (name.compare("Content-Length", Qt::CaseInsensitive) != 0) continue;
            bool ok = false;
            const quint64 n = value.trimmed().toULongLong(&ok);
            if (!ok || (length && *length != n)) {
                fail(kMalformed, QStringLiteral("the answer's length is not one number"));
                return false;
            }
            length = n;
        }
        framing_ = Framing::Length;
        remaining_ = *length;
    } else {
        framing_ = Framing::UntilClose;
    }
    if (framing_ == Framing::None || (framing_ == Framing::Length && remaining_ == 0)) complete();
    return stage_ != Stage::Done;
}

qsizetype HttpFetch::moveToBody(quint64 limit) {
    const qsizetype n = qsizetype(qMin<quint64>(limit, quint64(qMin(in_.size(), kReadAhead - body_.size()))));
    if (n <= 0) return 0;
    body_ += in_.left(n);
    in_.remove(0, n);
    bodyPending_ = true;
    return n;
}

HttpFetch::Step HttpFetch::parseBody() {
    switch (framing_) {
    case Framing::None:
        complete();
        return Step::Ended;
    case Framing::UntilClose:
        return moveToBody(quint64(in_.size())) > 0 ? Step::Progress : Step::NeedMore;
    case Framing::Length: {
        const qsizetype n = moveToBody(remaining_);
        remaining_ -= quint64(n);
        if (remaining_ == 0) {
            complete();
            return Step::Ended;
        }
        return n > 0 ? Step::Progress : Step::NeedMore;
    }
    case Framing::Chunked:
        break;
    }
    bool tooLong = false;
    switch (chunkStep_) {
    case ChunkStep::Size: {
        const std::optional<QByteArray> line = takeLine(kMaxChunkLineBytes, tooLong);
        if (tooLong) {
            fail(kMalformed, QStringLiteral("a chunk's size line is longer than %1 bytes").arg(kMaxChunkLineBytes));
            return Step::Ended;
        }
        if (!line) return Step::NeedMore;
        // "1a2b", possibly followed by ";extension".
        const qsizetype extension = line->indexOf(';');
        const QByteArray digits = (extension < 0 ? *line : line->left(extension)).trimmed();
        bool ok = false;
        const quint64 size = digits.toULongLong(&ok, 16);
        if (!ok || digits.isEmpty() || digits.size() > 15) {
            fail(kMalformed, QStringLiteral("a chunk's size is not a number"));
            return Step::Ended;
        }
        remaining_ = size;
        chunkStep_ = size == 0 ? ChunkStep::Trailers : ChunkStep::Data;
        return Step::Progress;
    }
    case ChunkStep::Data: {
        const qsizetype n = moveToBody(remaining_);
        remaining_ -= quint64(n);
        if (remaining_ == 0) chunkStep_ = ChunkStep::DataEnd;
        return n > 0 || remaining_ == 0 ? Step::Progress : Step::NeedMore;
    }
    case ChunkStep::DataEnd: {
        const std::optional<QByteArray> line = takeLine(0, tooLong);
        if (tooLong || (line && !line->isEmpty())) {
            fail(kMalformed, QStringLiteral("a chunk is longer than its size"));
            return Step::Ended;
        }
        if (!line) return Step::NeedMore;
        chunkStep_ = ChunkStep::Size;
        return Step::Progress;
    }
    case ChunkStep::Trailers: {
        // The last chunk is followed by trailer lines, up to an empty one: the answer's end.
        const std::optional<QByteArray> line = takeLine(kMaxHeadBytes - headBytes_, tooLong);
        if (tooLong) {
            fail(kMalformed, QStringLiteral("the answer's trailers are longer than %1 bytes").arg(kMaxHeadBytes));
            return Step::Ended;
        }
        if (!line) return Step::NeedMore;
        headBytes_ += line->size() + 2;
        if (!line->isEmpty()) return Step::Progress;
        complete();
        return Step::Ended;
    }
    }
    return Step::Ended;
}

void HttpFetch::complete() {
    if (stage_ == Stage::Done) return;
    stage_ = Stage::Done;
    end();
    if (!pumping_) emitPending();
}

void HttpFetch::fail(int code, const QString& message) {
    if (stage_ == Stage::Done || finished_) return;
    stage_ = Stage::Done;
    failure_ = Failure{code, message};
    end();
    if (!pumping_) emitPending();
}

void HttpFetch::emitPending() {
    const QPointer<HttpFetch> self(this);
    if (headPending_) {
        headPending_ = false;
        emit headReceived();
        if (!self || finished_) return;
    }
    if (bodyPending_ && !body_.isEmpty()) {
        bodyPending_ = false;
        emit readyRead();
        if (!self || finished_) return;
    }
    if (stage_ == Stage::Done && !finished_) {
        finished_ = true;
        emit finished();
    }
}

void HttpFetch::abort() {
    if (finished_) return;
    stage_ = Stage::Done;
    end();
    failure_ = Failure{kAborted, QStringLiteral("aborted")};
    finished_ = true;
    emit finished();
}

void HttpFetch::end() {
    if (timer_) timer_->stop();
    if (!socket_) return;
    socket_->disconnect(this);
    socket_->abort();
}

QByteArray HttpFetch::header(const QByteArray& name) const {
    for (const auto& [key, value] : answerHeaders_) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value.isNull() ? QByteArray("") : value;
    }
    return {};
}

QByteArray HttpFetch::read(qint64 maxBytes) {
    const QByteArray out = body_.left(maxBytes);
    body_.remove(0, out.size());
    // What waited on the socket for room comes on the next turn of the loop.
    if (!out.isEmpty() && stage_ == Stage::Body && !finished_ && !pumpQueued_) {
        pumpQueued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                pumpQueued_ = false;
                pump();
            },
            Qt::QueuedConnection);
    }
    return out;
}
