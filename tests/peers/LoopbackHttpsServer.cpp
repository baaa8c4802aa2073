/*
 * Makes a short-lived certificate authority with the openssl tool and runs an HTTPS server that
 * answers from a table of canned responses. The paths filled in by create() are what the server's
 * constructor takes, and the authority's own certificate is what a client has to trust. start()
 * binds the port and then listens on a separate thread, so the handler and the test share
 * responses_ and requests_ under mutex_. Responses can be set before or after start().
 */
#include "peers/LoopbackHttpsServer.h"

#include <QFile>
#include <QProcess>

#include <httplib.h>

bool runOpenssl(const QStringList& arguments, QString* output) {
    QProcess process;
    // openssl explains its failures on stderr; merging the channels brings that text into output.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // A tool that is not installed already fails waitForStarted, so the long wait is skipped.
    const bool finished = process.waitForStarted(10000) && process.waitForFinished(60000);
    if (output) *output = QString::fromLocal8Bit(process.readAll());
    // The exit code means something only after a normal exit, so both are tested.
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

std::optional<TestCertificateAuthority> TestCertificateAuthority::create(const QString& folder) {
    TestCertificateAuthority ca;
    ca.caCertificatePath = folder + QStringLiteral("/ca.pem");
    const QString caKey = folder + QStringLiteral("/ca.key");
    ca.serverCertificatePath = folder + QStringLiteral("/server.pem");
    ca.serverKeyPath = folder + QStringLiteral("/server.key");
    const QString request = folder + QStringLiteral("/server.csr");
    const QString extensions = folder + QStringLiteral("/server.ext");
    QFile ext(extensions);
    if (!ext.open(QIODevice::WriteOnly) ||
        ext.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n") < 0)
        return std::nullopt;
    // Closing flushes the text to disk, where the third openssl run reads it.
    ext.close();
    // The order matters: first the self-signed authority, then the server's key and signing
    // request, then the certificate signed from both. && stops at the first failure, and -nodes
    // leaves the keys without a passphrase, so openssl does not stop to ask for one.
    const bool ok =
        runOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", ca.caCertificatePath,
                    "-days", "2", "-subj", "/CN=Quorvi Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
        runOpenssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", ca.serverKeyPath, "-out", request, "-subj",
                    "/CN=127.0.0.1"}) &&
        runOpenssl({"x509", "-req", "-in", request, "-CA", ca.caCertificatePath, "-CAkey", caKey, "-CAcreateserial",
                    "-out", ca.serverCertificatePath, "-days", "2", "-extfile", extensions});
    if (!ok) return std::nullopt;
    return ca;
}

QList<QSslCertificate> TestCertificateAuthority::caCertificates() const {
    // An unreadable file gives an empty list, not an error.
    return QSslCertificate::fromPath(caCertificatePath, QSsl::Pem);
}

LoopbackHttpsServer::LoopbackHttpsServer(const QString& certificatePath, const QString& keyPath)
    : server_(std::make_unique<httplib::SSLServer>(QFile::encodeName(certificatePath).constData(),
                                                   QFile::encodeName(keyPath).constData())) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        Request seen;
        seen.method = QString::fromStdString(req.method);
        seen.path = QString::fromStdString(req.path);
        // Names stay spelled as they arrived; a header that occurs twice keeps the value visited
        // last.
        for (const auto& [name, value] : req.headers) seen.headers[name] = value;
        seen.body = QByteArray::fromStdString(req.body);
        std::lock_guard lock(mutex_);
        // Recorded before the lookup, so requests answered with 404 are in requests() too.
        requests_.append(seen);
        const auto it = responses_.find(seen.path);
        if (it == responses_.end()) {
            res.status = 404;
            return;
        }
        res.status = it->second.status;
        for (const auto& [name, value] : it->second.headers) res.set_header(name, value);
        res.set_content(it->second.body.toStdString(), it->second.contentType.toStdString());
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
    // stop() makes listen_after_bind return; without it the join would not end.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

bool LoopbackHttpsServer::start() {
    // False when the certificate or the key could not be loaded in the constructor.
    if (!server_->is_valid()) return false;
    // Binding here rather than on the thread lets start() report a failure and makes the port
    // known before it returns.
    const int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
    port_ = quint16(port);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // This cpp-httplib drops a stop() that comes before its accept loop runs, and the join would
    // then wait for ever (a test that makes no request ends that soon on a loaded machine).
    while (!server_->is_running()) std::this_thread::yield();
    return true;
}

QUrl LoopbackHttpsServer::url(const QString& path) const {
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(port_).arg(path));
}

void LoopbackHttpsServer::setResponse(const QString& path, const Response& response) {
    std::lock_guard lock(mutex_);
    responses_[path] = response;
}

QList<LoopbackHttpsServer::Request> LoopbackHttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}
