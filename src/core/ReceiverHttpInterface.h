#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

// The receiver's HTTP ports: network set-up and remote maintenance.
inline constexpr quint16 kReceiverSetupHttpPort = 18283;
inline constexpr quint16 kReceiverMaintenanceHttpPort = 8000;
// Largest reply accepted: a JSON answer, and a downloaded screenshot or log.
inline constexpr qint64 kReceiverHttpMaxJsonBytes = 1 * 1024 * 1024;
inline constexpr qint64 kReceiverHttpMaxDownloadBytes = 64 * 1024 * 1024;
inline constexpr const char* kReceiverHttpErrorDomain = "ReceiverHttpErrorDomain";

// Error codes of kReceiverHttpErrorDomain.
enum ReceiverHttpError : int {
    ReceiverHttpTooLargeError = 1,     // the head or the body past its limit
    ReceiverHttpNetworkError = 2,      // no connection, or it ended before the whole reply
    ReceiverHttpTimedOutError = 3,     // no whole reply within the request's time-out
    ReceiverHttpProtocolError = 4,     // not an HTTP/1.x reply
    ReceiverHttpStatusError = 5,       // an error status (400 and above)
    ReceiverHttpRedirectError = 6,     // a redirect to another host or scheme, or too many
};

// One request to a receiver's HTTP interface, with the download retry window: a failed or empty
// download is tried again after a short pause for as long as the failure comes within 10 s of
// the first attempt. Completions run on the main thread. The object lives until its request
// and retries are over. Each request has a connection of its own (plain HTTP/1.1, closed after
// the reply), so a slow one never holds up another; only redirects to the same host are followed.
class KTHttpManage : public std::enable_shared_from_this<KTHttpManage> {
public:
    using JsonBlock = std::function<void(const OptionalError& error, const QVariant& result)>;
    using ImageBlock = std::function<void(const OptionalError& error, const QImage& image)>;
    using DataBlock = std::function<void(const OptionalError& error, const QByteArray& data)>;

    static std::shared_ptr<KTHttpManage> create();
    // Requests under way, each a child of this object until it has reported (main thread).
    static QObject& pendingRequests();

    // GET; the body parsed as JSON (top-level fragments allowed): (nil, value), (nil, null) when
    // it is not JSON, (error, null) when the request failed.
    void asnyGetSession(const QString& url, JsonBlock cb);
    void postSession(const QString& url, const QString& body, JsonBlock cb);
    // Downloads with retry; failure is (nil, null), never an error.
    void downloadFileWithURL(const QString& url, ImageBlock cb);
    void downloadLogFileWithURL(const QString& url, DataBlock cb);
    void downloadShareFileWithURL(const QString& url, DataBlock cb);

    // The task of the last JSON request.
    QPointer<QObject> dataTask;
    // Seconds since 1970 when the first download attempt started.
    double requestStartTime = 0;
    bool isFirstRequest = true;

    int attempts() const { return attempts_; }
    bool isWaitingToRetry() const { return waitingToRetry_; }

private:
    KTHttpManage() = default;
    void sendJson(const QByteArray& method, const QString& url, const QByteArray& body, JsonBlock cb);
    void download(const QString& url, std::function<void(const QByteArray&)> done);

    int attempts_ = 0;
    bool waitingToRetry_ = false;
};

// The receiver's HTTP requests, one class operation each. The address is the receiver's IPv4
// address text; the port-8000 requests go to the current receiver.
class HttpPort {
public:
    HttpPort() = delete;

    static void setTvLorbWifi(const QString& ip, KTHttpManage::JsonBlock cb);
    static void getWifiList(const QString& ip, KTHttpManage::JsonBlock cb);
    // Nothing at all (the block is not called) for a null address.
    static void reOpen(const QString& ip, KTHttpManage::JsonBlock cb);
    // (nil, null) at once without a current receiver.
    static void getScreenImg(KTHttpManage::ImageBlock cb);
    // The receiver's log; (nil, null) at once without a current receiver.
    static void getServerLog(KTHttpManage::DataBlock cb);
    static void getServerFile(KTHttpManage::DataBlock cb, const QString& url);

    // The two ports (tests run a fake receiver on free ports).
    static void setPorts(quint16 setupPort, quint16 maintenancePort);
};
