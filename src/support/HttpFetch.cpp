#include "support/HttpFetch.h"

#include <QMetaObject>
#include <QPointer>

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// What the transfer reads ahead of its owner before it waits for the owner to take it.
constexpr qsizetype kReadAhead = 1024 * 1024;

}  // namespace

// What the transfer's thread and the owner share. The thread holds it until its request
// returns, so an owner that goes never waits for a connect or a read to end.
struct HttpFetch::Shared {
    std::mutex mutex;
    std::condition_variable room;
    HttpFetch* owner = nullptr;  // cleared when the owner no longer listens
    bool posted = false;         // a deliver() is on its way to the owner
    bool headArrived = false;
    int status = 0;
    Headers headers;
    QByteArray body;
    bool done = false;
    std::optional<Failure> failure;
    std::unique_ptr<httplib::ClientImpl> client;

    // Under the mutex.
    void tellOwner() {
        if (!owner || posted) return;
        posted = true;
        // Dropped with the owner, should it go before this arrives.
        QMetaObject::invokeMethod(owner, [o = owner] { o->deliver(); }, Qt::QueuedConnection);
    }
    void takeHead(const httplib::Response& r) {
        headArrived = true;
        status = r.status;
        for (const auto& [name, value] : r.headers) headers.append({QByteArray::fromStdString(name), QByteArray::fromStdString(value)});
    }
};

HttpFetch::HttpFetch(const QUrl& url, const Headers& headers, int timeoutMs, QObject* parent)
    : QObject(parent), url_(url), headers_(headers), timeoutMs_(timeoutMs) {}

HttpFetch::~HttpFetch() { end(); }

void HttpFetch::start() {
    if (shared_ || finished_) return;
    auto shared = std::make_shared<Shared>();
    shared->owner = this;
    const bool tls = url_.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const std::string host = url_.host().toStdString();
    if (tls) {
        auto client = std::make_unique<httplib::SSLClient>(host, url_.port(443));
        client->enable_server_certificate_verification(true);
        shared->client = std::move(client);
    } else {
        shared->client = std::make_unique<httplib::ClientImpl>(host, url_.port(80));
    }
    httplib::ClientImpl& client = *shared->client;
    const time_t seconds = timeoutMs_ / 1000;
    const time_t micros = (timeoutMs_ % 1000) * 1000;
    client.set_connection_timeout(seconds, micros);
    client.set_read_timeout(seconds, micros);
    client.set_write_timeout(seconds, micros);
    client.set_follow_location(false);
    // The body as it was sent: whoever asked decides what an encoded one is worth.
    client.set_decompress(false);
    client.set_keep_alive(false);

    std::string path = url_.path(QUrl::FullyEncoded).toStdString();
    if (path.empty()) path = "/";
    if (url_.hasQuery()) path += "?" + url_.query(QUrl::FullyEncoded).toStdString();
    httplib::Headers headers;
    for (const auto& [name, value] : std::as_const(headers_)) headers.emplace(name.toStdString(), value.toStdString());
    shared_ = shared;

    std::thread([shared, path = std::move(path), headers = std::move(headers)] {
        const auto onHead = [&shared](const httplib::Response& r) {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (!shared->owner) return false;
            shared->takeHead(r);
            shared->tellOwner();
            return true;
        };
        const auto onBody = [&shared](const char* data, size_t length) {
            std::unique_lock<std::mutex> lock(shared->mutex);
            shared->room.wait(lock, [&shared] { return !shared->owner || shared->body.size() < kReadAhead; });
            if (!shared->owner) return false;
            shared->body.append(data, qsizetype(length));
            shared->tellOwner();
            return true;
        };
        const httplib::Result result = shared->client->Get(path, headers, onHead, onBody);
        std::lock_guard<std::mutex> lock(shared->mutex);
        // An answer without a body (a 204) never reaches onHead.
        if (result && !shared->headArrived) shared->takeHead(*result);
        if (!result) {
            shared->failure = Failure{int(result.error()), QString::fromStdString(httplib::to_string(result.error()))};
        }
        shared->done = true;
        shared->tellOwner();
    }).detach();
}

void HttpFetch::abort() {
    if (finished_) return;
    end();
    failure_ = Failure{kAborted, QStringLiteral("aborted")};
    finished_ = true;
    emit finished();
}

void HttpFetch::end() {
    if (!shared_) return;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (!shared_->owner) return;
        shared_->owner = nullptr;
    }
    shared_->room.notify_all();
    // Wakes a read or write under way; a connect under way ends by its own timeout.
    shared_->client->stop();
}

QByteArray HttpFetch::header(const QByteArray& name) const {
    for (const auto& [key, value] : answerHeaders_) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value.isNull() ? QByteArray("") : value;
    }
    return {};
}

qint64 HttpFetch::bytesAvailable() const {
    if (!shared_) return 0;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->body.size();
}

QByteArray HttpFetch::read(qint64 maxBytes) {
    if (!shared_) return {};
    QByteArray out;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        out = shared_->body.left(maxBytes);
        shared_->body.remove(0, out.size());
    }
    shared_->room.notify_all();
    return out;
}

void HttpFetch::deliver() {
    if (finished_ || !shared_) return;
    bool headNow = false, bodyNow = false, doneNow = false;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->posted = false;
        if (shared_->headArrived && !headSeen_) {
            headSeen_ = true;
            headNow = true;
            status_ = shared_->status;
            answerHeaders_ = shared_->headers;
        }
        bodyNow = !shared_->body.isEmpty();
        doneNow = shared_->done;
        if (doneNow) failure_ = shared_->failure;
    }
    // Each signal may end or delete this.
    const QPointer<HttpFetch> self(this);
    if (headNow) emit headReceived();
    if (!self || finished_) return;
    if (bodyNow) emit readyRead();
    if (!self || finished_) return;
    if (doneNow) {
        finished_ = true;
        emit finished();
    }
}
