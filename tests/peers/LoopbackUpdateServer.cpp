/*
 * Swaps the process-wide run starter and TLS defaults for test ones and serves update offers from
 * a LoopbackHttpsServer. The constructor saves the TLS defaults and installs the recorder; start()
 * must succeed before offer() or https(), which both use server_. The destructor clears the
 * starter and puts the saved TLS defaults back.
 */
#include "peers/LoopbackUpdateServer.h"

#include "platform/UserDefaults.h"
#include "update/QVBasicUpdateDriver.h"
#include "update/UpdateController.h"

LoopbackUpdateServer::LoopbackUpdateServer() : savedSsl_(QSslConfiguration::defaultConfiguration()) {
    UpdateController::setRunStarter([this](const QUrl& url, UpdateRunReport) { runs_ << url.toString(); });
}

LoopbackUpdateServer::~LoopbackUpdateServer() {
    // The installed lambda holds this object's pointer, so it must be gone before runs_ is.
    UpdateController::setRunStarter({});
    server_.reset();
    QSslConfiguration::setDefaultConfiguration(savedSsl_);
}

bool LoopbackUpdateServer::start() {
    const auto ca = TestCertificateAuthority::create(folder_.path());
    if (!ca) return false;
    // The test authority is added to the saved defaults, so the certificates trusted before still
    // are.
    QSslConfiguration ssl = savedSsl_;
    ssl.addCaCertificates(ca->caCertificates());
    QSslConfiguration::setDefaultConfiguration(ssl);
    server_ = std::make_unique<LoopbackHttpsServer>(ca->serverCertificatePath, ca->serverKeyPath);
    if (!server_->start()) return false;
    UserDefaults::standard().setString(kUpdateServerAddressKey, QStringLiteral("https://127.0.0.1:%1").arg(server_->port()));
    UserDefaults::standard().setString(kUpdatePublicKeyKey, QString::fromLatin1(kSigningKey));
    return true;
}

void LoopbackUpdateServer::offer(const QByteArray& packageUrl, const QByteArray& notes) {
    LoopbackHttpsServer::Response reply;
    reply.contentType = "application/json";
    // Both texts are spliced in unescaped, so they must already be valid inside a JSON string.
    reply.body = R"({"needUpdate":true,"packageUrl":")" + packageUrl + R"(","updateInfo":")" + notes + R"("})";
    server_->setResponse(kUpdateCheckPath, reply);
}
