/*
 * Builds a throwaway certificate authority in memory with OpenSSL and runs a TLS server that
 * presents a certificate signed by it. Keys and certificates pass from OpenSSL to Qt as PEM text.
 * A test issues an identity, constructs the server with it and calls listen; each complete request
 * is then recorded and answered with the reply set at that moment, after which the connection
 * closes.
 */
#include "FakeUpdateServer.h"

#include <QSslConfiguration>
#include <QSslSocket>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

// Frees its key at the end of the scope; a null key is fine for EVP_PKEY_free.
struct Pkey {
    EVP_PKEY* p = nullptr;
    ~Pkey() { EVP_PKEY_free(p); }
};

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

QByteArray pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so it is copied before the BIO is freed.
    QByteArray out(data, int(n));
    BIO_free(bio);
    return out;
}

QByteArray pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher is given, so the key is written unencrypted and QSslKey can read it without a
    // passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    QByteArray out(data, int(n));
    BIO_free(bio);
    return out;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context lets values refer to the certificates: "hash" is computed from the subject's
    // public key, and "keyid" copies the issuer's subject key identifier. Both must therefore be
    // in place before the call.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext) {
        // X509_add_ext stores a copy, so ext is still ours to free.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

// A certificate for key, named commonName, valid from a day ago for a year.
X509* newCertificate(EVP_PKEY* key, const char* commonName, long serial) {
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    return cert;
}

}  // namespace

// Owns the authority's key and certificate, and keeps the OpenSSL types out of the header.
struct TestCertificateAuthority::Key {
    Pkey key;
    X509* cert = nullptr;
    ~Key() { X509_free(cert); }
};

TestCertificateAuthority::TestCertificateAuthority(const QString& commonName) : key_(std::make_unique<Key>()) {
    key_->key.p = newKey();
    const QByteArray cn = commonName.toUtf8();
    key_->cert = newCertificate(key_->key.p, cn.constData(), 1);
    // Issuer and subject are the same name, which makes this a self-signed root.
    X509_set_issuer_name(key_->cert, X509_get_subject_name(key_->cert));
    addExtension(key_->cert, key_->cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(key_->cert, key_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(key_->cert, key_->cert, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the names and extensions set above.
    X509_sign(key_->cert, key_->key.p, EVP_sha256());
    certificate_ = QSslCertificate(pem(key_->cert), QSsl::Pem);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

TestCertificateAuthority::Issued TestCertificateAuthority::issueServerCertificate() const {
    Pkey serverKey;
    serverKey.p = newKey();
    // Shared by all authorities in the process, so issued serials run 101, 102 and so on without
    // repeating.
    static long serial = 100;
    X509* cert = newCertificate(serverKey.p, "127.0.0.1", ++serial);
    X509_set_issuer_name(cert, X509_get_subject_name(key_->cert));
    addExtension(cert, key_->cert, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, key_->cert, NID_ext_key_usage, "serverAuth");
    addExtension(cert, key_->cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(cert, key_->cert, NID_authority_key_identifier, "keyid:always");
    // Signed with the authority's key, while the certificate itself carries the server's public
    // key.
    X509_sign(cert, key_->key.p, EVP_sha256());
    Issued issued{QSslCertificate(pem(cert), QSsl::Pem), QSslKey(pem(serverKey.p), QSsl::Ec, QSsl::Pem)};
    X509_free(cert);
    return issued;
}

QByteArray FakeUpdateServer::Request::header(const QByteArray& name) const {
    const QList<QByteArray> lines = head.split('\n');
    // Starts at 1 to skip the request line. Only the first colon splits, so "Host: a:80" gives
    // "a:80", and the first matching header wins.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

FakeUpdateServer::FakeUpdateServer(const TestCertificateAuthority::Issued& identity) {
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(identity.certificate);
    conf.setPrivateKey(identity.key);
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_.setSslConfiguration(conf);
    connect(&server_, &QSslServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* s = server_.nextPendingConnection()) serve(static_cast<QSslSocket*>(s));
    });
    connect(&server_, &QSslServer::handshakeInterruptedOnError, this, [this](QSslSocket*, const QSslError&) { ++failedHandshakes_; });
    connect(&server_, &QSslServer::errorOccurred, this, [this](QSslSocket*, QAbstractSocket::SocketError) { ++failedHandshakes_; });
}

// Port 0 lets the system choose a free port, which port() reports afterwards.
bool FakeUpdateServer::listen() { return server_.listen(QHostAddress::LocalHost, 0); }

void FakeUpdateServer::serve(QSslSocket* socket) {
    socket->setParent(this);
    // One buffer per connection, kept alive by the handler that captures it.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        *buffer += socket->readAll();
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0) return;
        Request request;
        request.head = buffer->left(end);
        const qsizetype length = request.header("Content-Length").toLongLong();
        // Without a Content-Length the length is 0 and the empty line completes the request.
        if (buffer->size() < end + 4 + length) return;
        request.body = buffer->mid(end + 4, length);
        buffer->clear();
        requests_ << request;
        QByteArray answer = "HTTP/1.1 " + QByteArray::number(reply_.status) + " Reply\r\n";
        answer += "Content-Type: " + reply_.contentType + "\r\n";
        answer += "Content-Length: " + QByteArray::number(reply_.body.size()) + "\r\n";
        answer += "Connection: close\r\n\r\n";
        socket->write(answer + reply_.body);
        // Closes only after the queued answer has been written.
        socket->disconnectFromHost();
    });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
}
