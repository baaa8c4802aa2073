#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QString>
#include <memory>

// A certificate authority made for one test (OpenSSL, P-256), and the certificates it signs.
class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const QString& commonName = QStringLiteral("Quorvi Test CA"));
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    QSslCertificate certificate() const { return certificate_; }
    // A server certificate for 127.0.0.1 and "localhost", signed by this authority.
    struct Issued {
        QSslCertificate certificate;
        QSslKey key;
    };
    Issued issueServerCertificate() const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
    QSslCertificate certificate_;
};

// A loopback HTTPS server answering every request with one configured reply. It keeps the
// raw bytes of each request it read (request line, headers and body).
class FakeUpdateServer : public QObject {
    Q_OBJECT
public:
    struct Reply {
        int status = 200;
        QByteArray contentType = "application/json";
        QByteArray body;
    };

    explicit FakeUpdateServer(const TestCertificateAuthority::Issued& identity);
    bool listen();
    quint16 port() const { return server_.serverPort(); }
    QString address() const { return QStringLiteral("https://127.0.0.1:%1").arg(port()); }

    void setReply(const Reply& reply) { reply_ = reply; }

    // Each complete request: the header block (up to and without the empty line) and the body.
    struct Request {
        QByteArray head;
        QByteArray body;
        // The value of a header by its name (any case); empty when absent.
        QByteArray header(const QByteArray& name) const;
    };
    const QList<Request>& requests() const { return requests_; }
    // Connections whose TLS handshake failed.
    int failedHandshakes() const { return failedHandshakes_; }

private:
    void serve(QSslSocket* socket);

    QSslServer server_;
    Reply reply_;
    QList<Request> requests_;
    int failedHandshakes_ = 0;
};
