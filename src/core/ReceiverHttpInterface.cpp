/*
 * Sends HTTP requests to a receiver and hands the replies to callbacks as JSON, images or raw
 * bytes. The HttpPort functions build a URL from the host and one of two ports and pass it to a
 * new KTHttpManage, which starts a ReceiverHttpRequest; that object runs one HttpFetch per
 * redirect hop and reports a single HttpOutcome. JSON requests are sent once and pass errors on.
 * Downloads repeat until data arrives, the reply is refused or the time window closes, and they
 * signal failure by null data or a null image, not by an error. The manager stays alive through
 * the shared pointer held in its completion callbacks.
 */
#include "core/ReceiverHttpInterface.h"

#include "core/DataManage.h"
#include "support/HttpFetch.h"
#include "platform/Clock.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <atomic>
#include <optional>
#include <utility>

namespace {

// Limits when a new attempt may start, not when the last one ends. An attempt begun at 9.9 seconds
// still has its own 10-second time-out, so a download can take close to 20 seconds in all.
constexpr double kDownloadWindowSeconds = 10.0;
constexpr qint64 kDownloadTimeoutMs = 10000;
// The platform session's default request time-out, for the JSON requests.
constexpr qint64 kJsonTimeoutMs = 60000;
// Between two download attempts: a refusing receiver is not asked hundreds of times.
constexpr qint64 kRetryPauseMs = 500;
// Redirects followed for one request (each to the same host).
constexpr int kMaxRedirects = 10;

// Atomic, so setPorts() may run while another thread builds a URL.
std::atomic<quint16> g_setupPort{kReceiverSetupHttpPort};
std::atomic<quint16> g_maintenancePort{kReceiverMaintenanceHttpPort};

QString urlText(const QString& ip, quint16 port, const char* pathAndQuery) {
    // The three texts go in with one arg() call, so a percent sign inside one of them is not taken
    // for a placeholder. An empty address leaves the URL without a host, which startHop() rejects.
    return QStringLiteral("http://%1:%2%3").arg(ip, QString::number(port), QLatin1String(pathAndQuery));
}

// A JSON value, top-level fragments ("42", "\"text\"") included; null when the body is not JSON.
QVariant parseJsonFragment(const QByteArray& body) {
    QJsonParseError err;
    // QJsonDocument reads only an object or array at the top, so the body is wrapped: 42 is parsed
    // as [42]. The size test below then turns away an empty body, and one such as 1,2 that is
    // valid only inside the brackets.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) return {};
    return doc.array().at(0).toVariant();
}

Error httpError(ReceiverHttpError code, const QString& message) { return Error{kReceiverHttpErrorDomain, code, message}; }

struct HttpOutcome {
    // Empty on success. Only then does body carry the reply, which may itself be empty.
    OptionalError error;
    // Too large, or sent elsewhere: asking again would get the same.
    bool refused = false;
    QByteArray body;
    // The fetch's own words for a limit crossed: which one, and its bound.
    QString limit = {};
};

// One exchange with the receiver, redirects on its host included, under one time-out on the
// injected clock: a fetch per hop, each bounded by what is left of it. A limit crossed, a
// time-out or an error ends the fetch and its connection at once. Reports once, then deletes
// itself.
class ReceiverHttpRequest : public QObject {
public:
    using Done = std::function<void(const HttpOutcome&)>;

    static ReceiverHttpRequest* start(const QByteArray& method, const QString& url, const QByteArray& body,
                                      qint64 timeoutMs, qint64 maxBodyBytes, Done done) {
        auto* request = new ReceiverHttpRequest(method, url, body, maxBodyBytes, std::move(done));
        // Fixed once before the first hop, so redirects do not extend it. The monotonic clock
        // keeps changes of the system time out of it.
        request->deadlineMs_ = Clock::current().monotonicMs() + timeoutMs;
        request->startHop();
        return request;
    }

private:
    // As a child of pendingRequests(), an unfinished request is destroyed with the application and
    // its callback is then not called. Qt wants parent and child in one thread, so requests must
    // start on the thread of that parent.
    ReceiverHttpRequest(const QByteArray& method, const QString& url, const QByteArray& body, qint64 maxBodyBytes, Done done)
        : QObject(&KTHttpManage::pendingRequests()), method_(method), url_(QUrl(url)), body_(body),
          maxBody_(maxBodyBytes), done_(std::move(done)) {}

    void startHop() {
        // Bytes from a redirecting reply must not end up in front of the final body.
        received_.clear();
        // Redirect targets pass through here as well, so each hop is held to the same check.
        if (!url_.isValid() || url_.scheme() != QLatin1String("http") || url_.host().isEmpty()) {
            // Reported from the loop, as every other outcome.
            QMetaObject::invokeMethod(this, [this] {
                finish({httpError(ReceiverHttpNetworkError, QStringLiteral("Not a plain HTTP address")), false, {}});
            }, Qt::QueuedConnection);
            return;
        }
        HttpFetch::Request request;
        request.method = method_;
        // Asks for an uncompressed body, since the bytes are handed on without any decoding.
        request.headers = {{"Accept", "*/*"}, {"Accept-Encoding", "identity"}};
        if (method_ == "POST") {
            request.bodyType = "application/x-www-form-urlencoded";
            request.body = body_;
        }
        request.maxBodyBytes = maxBody_;
        request.deadlineMs = deadlineMs_;
        fetch_ = new HttpFetch(url_, std::move(request), this);
        // With this object as the context, the single disconnect(this) in dropFetch() cuts all
        // three connections.
        connect(fetch_, &HttpFetch::headReceived, this, [this] { headArrived(); });
        connect(fetch_, &HttpFetch::readyRead, this, [this] { received_ += fetch_->read(fetch_->bytesAvailable()); });
        connect(fetch_, &HttpFetch::finished, this, [this] { fetchFinished(); });
        fetch_->start();
    }

    // Decides as soon as the headers are in: redirects and error statuses end the fetch before its
    // body is read. Any other reply goes on to fetchFinished().
    void headArrived() {
        const HttpReplyReader& r = fetch_->reply();
        QUrl next;
        switch (r.redirect(url_, &next)) {
        case HttpReplyReader::Redirect::Follow:
            // Ten redirects are followed; the eleventh ends the request.
            if (++redirects_ > kMaxRedirects) {
                finish({httpError(ReceiverHttpRedirectError, QStringLiteral("Too many redirects")), true, {}});
                return;
            }
            // The target and the status are copied out first, because follow() gives up the fetch
            // that r belongs to.
            follow(next, r.status());
            return;
        case HttpReplyReader::Redirect::Refused:
            QVLogError("receiver redirect to another host not followed");
            finish({httpError(ReceiverHttpRedirectError, QStringLiteral("The receiver redirected to another host")), true, {}});
            return;
        case HttpReplyReader::Redirect::None:
            break;
        }
        // Not marked as refused, so a download asks again after an error status, while a JSON
        // request reports it at once.
        if (r.status() >= 400) {
            finish({httpError(ReceiverHttpStatusError, QStringLiteral("The receiver answered %1").arg(r.status())), false, {}});
        }
    }

    void fetchFinished() {
        const std::optional<HttpFetch::Failure>& failure = fetch_->failure();
        if (!failure) {
            // Takes whatever is still buffered since the last readyRead.
            received_ += fetch_->read(fetch_->bytesAvailable());
            finish({std::nullopt, false, received_});
            return;
        }
        switch (failure->code) {
        case HttpFetch::kTooLarge:
            // Trying again would hit the same bound, hence refused. This is the only outcome that
            // fills limit, which the callers log.
            return finish({httpError(ReceiverHttpTooLargeError, QStringLiteral("The receiver's reply is too large")), true, {},
                           failure->message});
        case HttpFetch::kMalformed:
            return finish({httpError(ReceiverHttpProtocolError, QStringLiteral("The receiver's reply is not HTTP")), false, {}});
        case HttpFetch::kTimedOut:
            return finish({httpError(ReceiverHttpTimedOutError, QStringLiteral("The receiver did not answer in time")), false, {}});
        default:
            break;
        }
        // A connection closed too early gets its own wording; other failures keep the fetch's
        // message.
        const QString message = fetch_->reply().fault() == HttpReplyReader::Fault::Truncated
                                    ? QStringLiteral("The receiver closed the connection before the whole reply")
                                    : failure->message;
        finish({httpError(ReceiverHttpNetworkError, message), false, {}});
    }

    void follow(const QUrl& next, int status) {
        dropFetch();
        // As browsers do: a 303, and a 301 or 302 after a POST, continue as a GET.
        if (status == 303 || (method_ == "POST" && (status == 301 || status == 302))) {
            // Other redirects, such as 307 and 308, keep the method and the body, so a POST is
            // sent again to the new address.
            method_ = "GET";
            body_.clear();
        }
        url_ = next;
        startHop();
    }

    // The hop under way ends without a word.
    void dropFetch() {
        // The member is cleared before anything else, so a second call finds nothing to drop.
        HttpFetch* fetch = std::exchange(fetch_, nullptr);
        if (!fetch) return;
        // Disconnected before the abort, so that no signal from the dying fetch is taken for a
        // result.
        fetch->disconnect(this);
        fetch->abort();
        // This may run inside one of the fetch's own signals, where deleting it directly would
        // pull the object out from under its caller.
        fetch->deleteLater();
    }

    void finish(const HttpOutcome& outcome) {
        // The first outcome wins and later ones are ignored, so the callback runs at most once.
        if (finished_) return;
        finished_ = true;
        dropFetch();
        deleteLater();
        // Moved into a local, so that what the callback captured, such as the manager's shared
        // pointer, is released when this function returns and not at the later deletion.
        const Done done = std::move(done_);
        done_ = nullptr;
        if (done) done(outcome);
    }

    QByteArray method_;
    QUrl url_;
    QByteArray body_;
    qint64 maxBody_;
    Done done_;
    // An absolute time on the monotonic clock, shared by all hops.
    qint64 deadlineMs_ = 0;
    HttpFetch* fetch_ = nullptr;
    QByteArray received_;
    bool finished_ = false;
    int redirects_ = 0;
};

}  // namespace

// --- KTHttpManage --------------------------------------------------------------------------------

std::shared_ptr<KTHttpManage> KTHttpManage::create() { return std::shared_ptr<KTHttpManage>(new KTHttpManage); }

QObject& KTHttpManage::pendingRequests() {
    // The guarded pointer turns null when the application object deletes its child, so a later
    // application instance gets a new parent and not a dangling one.
    static QPointer<QObject> home;
    if (!home) home = new QObject(QCoreApplication::instance());
    return *home;
}

void KTHttpManage::asnyGetSession(const QString& url, JsonBlock cb) { sendJson("GET", url, {}, std::move(cb)); }

void KTHttpManage::postSession(const QString& url, const QString& body, JsonBlock cb) {
    sendJson("POST", url, body.toUtf8(), std::move(cb));
}

void KTHttpManage::sendJson(const QByteArray& method, const QString& url, const QByteArray& body, JsonBlock cb) {
    // Captured by the callback to keep the manager alive until the reply. This needs an object
    // already owned by a shared pointer, as create() returns.
    auto self = shared_from_this();
    QObject* request = ReceiverHttpRequest::start(method, url, body, kJsonTimeoutMs, kReceiverHttpMaxJsonBytes,
                                                  [self, cb](const HttpOutcome& outcome) {
        if (outcome.error) {
            if (outcome.error->code == ReceiverHttpTooLargeError) QVLogError("receiver reply refused: {}", outcome.limit);
            if (cb) cb(outcome.error, QVariant());
            return;
        }
        // A body that is not JSON still counts as success and arrives as an invalid QVariant, so
        // callers have to check the value as well as the error.
        if (cb) cb(std::nullopt, parseJsonFragment(outcome.body));
    });
    // The request deletes itself once it has reported, so dataTask does not own it.
    if (method == "GET") dataTask = request;
}

void KTHttpManage::downloadFileWithURL(const QString& url, ImageBlock cb) {
    download(url, [cb](const QByteArray& bytes) {
        // Null bytes are the sign of failure from download().
        if (bytes.isNull()) {
            if (cb) cb(std::nullopt, QImage());
            return;
        }
        QVLogInfo("img data length = {}", bytes.size());
        const QImage image = QImage::fromData(bytes);
        // Bytes that do not decode give the same null image as a failed download; only the log
        // tells them apart.
        if (image.isNull()) QVLogError("image init with data error---");
        if (cb) cb(std::nullopt, image);
    });
}

void KTHttpManage::downloadLogFileWithURL(const QString& url, DataBlock cb) {
    download(url, [cb](const QByteArray& bytes) {
        if (!bytes.isNull()) QVLogInfo("log data length = {}", bytes.size());
        // Null data is the only sign of failure, as no error is passed.
        if (cb) cb(std::nullopt, bytes);
    });
}

void KTHttpManage::downloadShareFileWithURL(const QString& url, DataBlock cb) { downloadLogFileWithURL(url, std::move(cb)); }

// Makes one attempt and, on a failure worth repeating, schedules itself again. done receives
// either null bytes or a body that is not empty.
void KTHttpManage::download(const QString& url, std::function<void(const QByteArray&)> done) {
    waitingToRetry_ = false;
    const double now = double(Clock::current().epochMs()) / 1000.0;
    // The first attempt opens the window and nothing in these functions reopens it, so a second
    // download on the same manager counts against the same ten seconds. The HttpPort calls create
    // a new manager each time.
    if (isFirstRequest) {
        isFirstRequest = false;
        requestStartTime = now;
    } else if (now - requestStartTime > kDownloadWindowSeconds) {
        QVLogInfo("---下载文件超时");
        done(QByteArray());
        return;
    }
    ++attempts_;
    QVLogInfo("-----start下载文件");
    auto self = shared_from_this();
    ReceiverHttpRequest::start("GET", url, {}, kDownloadTimeoutMs, kReceiverHttpMaxDownloadBytes,
                               [self, url, done](const HttpOutcome& outcome) {
        QVLogInfo("-----finish下载文件");
        // refused is set only together with an error, so the error can be read here without a
        // test.
        if (outcome.refused) {
            // Asking again would fetch the same answer.
            if (outcome.error->code == ReceiverHttpTooLargeError) QVLogError("receiver download refused: {}", outcome.limit);
            done(QByteArray());
            return;
        }
        // The pause also holds the manager. The window is checked when download() runs again: with
        // attempts failing at once they start at about 0, 0.5 and 1 second, until one comes more
        // than 10 seconds after the first.
        auto retry = [self, url, done] {
            self->waitingToRetry_ = true;
            Clock::current().singleShot(kRetryPauseMs, nullptr, [self, url, done] { self->download(url, done); });
        };
        if (outcome.error) {
            QVLogInfo("---下载文件 error = {}", outcome.error->message);
            retry();
            return;
        }
        QVLogInfo("location = {}", url);
        // An empty reply is treated as data that is not there yet, and asked for again.
        if (outcome.body.isEmpty()) {
            QVLogInfo("---下载文件 data is nill");
            retry();
            return;
        }
        done(outcome.body);
    });
}

// --- HttpPort ------------------------------------------------------------------------------------

void HttpPort::setPorts(quint16 setupPort, quint16 maintenancePort) {
    // Affects URLs built from now on; requests already under way keep their port.
    g_setupPort = setupPort;
    g_maintenancePort = maintenancePort;
}

void HttpPort::setTvLorbWifi(const QString& ip, KTHttpManage::JsonBlock cb) {
    // The pointer from create() is gone after this statement; the request's callback is what keeps
    // the manager alive.
    KTHttpManage::create()->asnyGetSession(urlText(ip, g_setupPort, "/open_tv_ap"), std::move(cb));
}

void HttpPort::getWifiList(const QString& ip, KTHttpManage::JsonBlock cb) {
    const QString url = urlText(ip, g_setupPort, "/get_wifi_list");
    QVLogInfo("getWifiList urlStr = {}", url);
    KTHttpManage::create()->asnyGetSession(url, std::move(cb));
}

void HttpPort::reOpen(const QString& ip, KTHttpManage::JsonBlock cb) {
    // A null address ends here, without a request and without calling cb. An empty one that is not
    // null goes on and comes back as an error.
    if (ip.isNull()) return;
    const QString url = urlText(ip, g_setupPort, "/restart_tv/?test=true");
    QVLogInfo("reOpen urlStr = {}", url);
    KTHttpManage::create()->asnyGetSession(url, std::move(cb));
}

void HttpPort::getScreenImg(KTHttpManage::ImageBlock cb) {
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    if (!device) {
        // With no connected device the callback runs at once, before this function returns;
        // otherwise it comes later, when the download ends.
        if (cb) cb(std::nullopt, QImage());
        return;
    }
    const QString url = urlText(device->mHostIp, g_maintenancePort, "/remote/screencapture");
    QVLogInfo("getScreenImg   urlStr = {} ", url);
    KTHttpManage::create()->downloadFileWithURL(url, std::move(cb));
}

void HttpPort::getServerLog(KTHttpManage::DataBlock cb) {
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    // As in getScreenImg(), a missing device is answered at once, here with null data.
    if (!device) {
        if (cb) cb(std::nullopt, QByteArray());
        return;
    }
    const QString url = urlText(device->mHostIp, g_maintenancePort, "/remote/logcat?operation=11");
    QVLogInfo("getServerLog   urlStr = {} ", url);
    KTHttpManage::create()->downloadLogFileWithURL(url, std::move(cb));
}

void HttpPort::getServerFile(KTHttpManage::DataBlock cb, const QString& url) {
    Q_UNUSED(cb)
    Q_UNUSED(url)
}
