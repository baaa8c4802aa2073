/*
 * Runs the HTTP server and its network announcement as a pair: start brings up the server first,
 * and stop or destruction ends both.
 */
#include "session/FileShareServer.h"

#include "platform/Log.h"

FileShareServer::FileShareServer(SharedFileHttpServer::Options options, std::unique_ptr<ServicePublisher> publisher)
    : server_(std::move(options)), publisher_(std::move(publisher)) {}

FileShareServer::~FileShareServer() { stopHttpServer(); }

void FileShareServer::initHttpServer() {
    // A repeated call changes nothing, so a failed announcement is retried only after a stop.
    if (server_.isRunning()) return;
    if (const OptionalError err = server_.start()) {
        QVLogError("Httpserver start error.....{}", describe(err));
        return;
    }
    if (!publisher_) return;
    if (const OptionalError err = publisher_->publish(QString(), QString::fromLatin1(kServiceType), server_.port())) {
        QVLogWarn("the file server is not announced on the network: {}", describe(err));
    }
}

void FileShareServer::shareFile(std::optional<SharedFileGrant> grant) { server_.setGrant(std::move(grant)); }

void FileShareServer::stopHttpServer() {
    // The grant goes first, so a later start does not offer the earlier file.
    server_.setGrant(std::nullopt);
    if (publisher_) publisher_->withdraw();
    server_.stop();
}
