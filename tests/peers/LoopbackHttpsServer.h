#pragma once

// A loopback HTTPS server for tests, with a certificate authority made at test time.

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace httplib {
class SSLServer;
}

// A fresh certificate authority and a server certificate it signed for 127.0.0.1 and localhost,
// made with the openssl tool inside folder.
struct TestCertificateAuthority {
    QString caCertificatePath;
    QString serverCertificatePath;
    QString serverKeyPath;

    static std::optional<TestCertificateAuthority> create(const QString& folder);
    QList<QSslCertificate> caCertificates() const;
};

// Runs the openssl tool; false (with its output in output) when it fails.
bool runOpenssl(const QStringList& arguments, QString* output = nullptr);

class LoopbackHttpsServer {
public:
    struct Response {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/octet-stream";
        std::map<std::string, std::string> headers;
    };
    struct Request {
        QString method;
        QString path;
        std::map<std::string, std::string> headers;
        QByteArray body;
    };

    LoopbackHttpsServer(const QString& certificatePath, const QString& keyPath);
    ~LoopbackHttpsServer();
    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    // Listens on 127.0.0.1 at a free port; false when the server cannot start.
    bool start();
    quint16 port() const { return port_; }
    QUrl url(const QString& path) const;

    // What a GET or POST of path answers; unknown paths answer 404.
    void setResponse(const QString& path, const Response& response);
    QList<Request> requests() const;

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    quint16 port_ = 0;
    mutable std::mutex mutex_;
    std::map<QString, Response> responses_;
    QList<Request> requests_;
};
