#include "core/ReceiverHttpInterface.h"

#include "core/DataManage.h"
#include "platform/Clock.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <atomic>

namespace {

constexpr double kDownloadWindowSeconds = 10.0;
constexpr qint64 kDownloadTimeoutMs = 10000;
// The platform session's default request time-out, for the JSON requests.
constexpr qint64 kJsonTimeoutMs = 60000;
// Between two download attempts: a refusing receiver is not asked hundreds of times.
constexpr qint64 kRetryPauseMs = 500;

std::atomic<quint16> g_setupPort{kReceiverSetupHttpPort};
std::atomic<quint16> g_maintenancePort{kReceiverMaintenanceHttpPort};

QString urlText(const QString& ip, quint16 port, const char* pathAndQuery) {
    return QStringLiteral("http://%1:%2%3").arg(ip, QString::number(port), QLatin1String(pathAndQuery));
}

// A JSON value, top-level fragments ("42", "\"text\"") included; null when the body is not JSON.
QVariant parseJsonFragment(const QByteArray& body) {
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) return {};
    return doc.array().at(0).toVariant();
}

// What the network thread may hold of a reply that is not read yet: it stops reading the socket
// there, so it never runs ahead of the guard below.
constexpr qint64 kReplyReadBufferBytes = 64 * 1024;

// Reads a reply's body as it arrives and aborts the reply when it runs past its time-out (on the
// injected clock) or grows beyond maxBytes; an aborted reply reads nothing more. Lives as long
// as the reply.
class ReplyGuard {
public:
    ReplyGuard(QNetworkReply* reply, qint64 timeoutMs, qint64 maxBytes)
        : timer_(Clock::current().createTimer()), maxBytes_(maxBytes) {
        reply->setReadBufferSize(kReplyReadBufferBytes);
        QPointer<QNetworkReply> guarded(reply);
        timer_->start(timeoutMs, false, [guarded] {
            if (guarded) guarded->abort();
        });
        // The announced length is refused before any of the body arrives.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this, guarded] {
            if (guarded && guarded->header(QNetworkRequest::ContentLengthHeader).toLongLong() > maxBytes_) refuse(guarded);
        });
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, guarded] {
            if (guarded) take(guarded);
        });
    }
    void stop() { timer_->stop(); }
    bool oversized() const { return oversized_; }
    // The body read so far (null when nothing came), after what the reply still holds.
    QByteArray body(QNetworkReply* reply) {
        take(reply);
        return body_;
    }

private:
    void take(QNetworkReply* reply) {
        while (!oversized_ && reply->isOpen() && reply->bytesAvailable() > 0) {
            const QByteArray piece = reply->read(kReplyReadBufferBytes);
            if (piece.isEmpty()) break;
            if (body_.size() + piece.size() > maxBytes_) return refuse(reply);
            body_.append(piece);
        }
    }
    void refuse(QNetworkReply* reply) {
        if (oversized_) return;
        oversized_ = true;
        body_.clear();
        reply->abort();
    }

    std::unique_ptr<Timer> timer_;
    qint64 maxBytes_;
    bool oversized_ = false;
    QByteArray body_;
};

}  // namespace

// --- KTHttpManage --------------------------------------------------------------------------------

std::shared_ptr<KTHttpManage> KTHttpManage::create() { return std::shared_ptr<KTHttpManage>(new KTHttpManage); }

QNetworkAccessManager& KTHttpManage::networkManager() {
    static QPointer<QNetworkAccessManager> manager;
    if (!manager) manager = new QNetworkAccessManager(QCoreApplication::instance());
    return *manager;
}

void KTHttpManage::asnyGetSession(const QString& url, JsonBlock cb) {
    QNetworkRequest request{QUrl(url)};
    QNetworkReply* reply = networkManager().get(request);
    dataTask = reply;
    sendJson(reply, std::move(cb));
}

void KTHttpManage::postSession(const QString& url, const QString& body, JsonBlock cb) {
    QNetworkRequest request{QUrl(url)};
    QNetworkReply* reply = networkManager().post(request, body.toUtf8());
    sendJson(reply, std::move(cb));
}

void KTHttpManage::sendJson(QNetworkReply* reply, JsonBlock cb) {
    auto guard = std::make_shared<ReplyGuard>(reply, kJsonTimeoutMs, kReceiverHttpMaxJsonBytes);
    auto self = shared_from_this();
    QObject::connect(reply, &QNetworkReply::finished, reply, [self, reply, guard, cb] {
        guard->stop();
        reply->deleteLater();
        if (guard->oversized()) {
            QVLogError("receiver reply larger than {} bytes refused", kReceiverHttpMaxJsonBytes);
            if (cb) cb(Error{kReceiverHttpErrorDomain, 1, "The receiver's reply is too large"}, QVariant());
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            if (cb) cb(Error{kReceiverHttpErrorDomain, qint64(reply->error()), reply->errorString()}, QVariant());
            return;
        }
        if (cb) cb(std::nullopt, parseJsonFragment(guard->body(reply)));
    });
}

void KTHttpManage::downloadFileWithURL(const QString& url, ImageBlock cb) {
    download(url, [cb](const QByteArray& bytes) {
        if (bytes.isNull()) {
            if (cb) cb(std::nullopt, QImage());
            return;
        }
        QVLogInfo("img data length = {}", bytes.size());
        const QImage image = QImage::fromData(bytes);
        if (image.isNull()) QVLogError("image init with data error---");
        if (cb) cb(std::nullopt, image);
    });
}

void KTHttpManage::downloadLogFileWithURL(const QString& url, DataBlock cb) {
    download(url, [cb](const QByteArray& bytes) {
        if (!bytes.isNull()) QVLogInfo("log data length = {}", bytes.size());
        if (cb) cb(std::nullopt, bytes);
    });
}

void KTHttpManage::downloadShareFileWithURL(const QString& url, DataBlock cb) { downloadLogFileWithURL(url, std::move(cb)); }

void KTHttpManage::download(const QString& url, std::function<void(const QByteArray&)> done) {
    waitingToRetry_ = false;
    const double now = double(Clock::current().epochMs()) / 1000.0;
    if (isFirstRequest) {
        isFirstRequest = false;
        requestStartTime = now;
    } else if (now - requestStartTime > kDownloadWindowSeconds) {
        QVLogInfo("---下载文件超时");
        done(QByteArray());
        return;
    }
    ++attempts_;
    QNetworkRequest request{QUrl(url)};
    QVLogInfo("-----start下载文件");
    QNetworkReply* reply = networkManager().get(request);
    auto guard = std::make_shared<ReplyGuard>(reply, kDownloadTimeoutMs, kReceiverHttpMaxDownloadBytes);
    auto self = shared_from_this();
    QObject::connect(reply, &QNetworkReply::finished, reply, [self, reply, guard, url, done] {
        guard->stop();
        reply->deleteLater();
        QVLogInfo("-----finish下载文件");
        if (guard->oversized()) {
            // Asking again would fetch the same oversized answer.
            QVLogError("receiver download larger than {} bytes refused", kReceiverHttpMaxDownloadBytes);
            done(QByteArray());
            return;
        }
        auto retry = [self, url, done] {
            self->waitingToRetry_ = true;
            Clock::current().singleShot(kRetryPauseMs, nullptr, [self, url, done] { self->download(url, done); });
        };
        if (reply->error() != QNetworkReply::NoError) {
            QVLogInfo("---下载文件 error = {}", reply->errorString());
            retry();
            return;
        }
        QVLogInfo("location = {}", url);
        const QByteArray bytes = guard->body(reply);
        if (bytes.isEmpty()) {
            QVLogInfo("---下载文件 data is nill");
            retry();
            return;
        }
        done(bytes);
    });
}

// --- HttpPort ------------------------------------------------------------------------------------

void HttpPort::setPorts(quint16 setupPort, quint16 maintenancePort) {
    g_setupPort = setupPort;
    g_maintenancePort = maintenancePort;
}

void HttpPort::setTvLorbWifi(const QString& ip, KTHttpManage::JsonBlock cb) {
    KTHttpManage::create()->asnyGetSession(urlText(ip, g_setupPort, "/open_tv_ap"), std::move(cb));
}

void HttpPort::getWifiList(const QString& ip, KTHttpManage::JsonBlock cb) {
    const QString url = urlText(ip, g_setupPort, "/get_wifi_list");
    QVLogInfo("getWifiList urlStr = {}", url);
    KTHttpManage::create()->asnyGetSession(url, std::move(cb));
}

void HttpPort::reOpen(const QString& ip, KTHttpManage::JsonBlock cb) {
    if (ip.isNull()) return;
    const QString url = urlText(ip, g_setupPort, "/restart_tv/?test=true");
    QVLogInfo("reOpen urlStr = {}", url);
    KTHttpManage::create()->asnyGetSession(url, std::move(cb));
}

void HttpPort::getScreenImg(KTHttpManage::ImageBlock cb) {
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    if (!device) {
        if (cb) cb(std::nullopt, QImage());
        return;
    }
    const QString url = urlText(device->mHostIp, g_maintenancePort, "/remote/screencapture");
    QVLogInfo("getScreenImg   urlStr = {} ", url);
    KTHttpManage::create()->downloadFileWithURL(url, std::move(cb));
}

void HttpPort::getServerLog(KTHttpManage::DataBlock cb) {
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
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
