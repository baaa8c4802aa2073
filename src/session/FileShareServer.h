#pragma once

#include "platform/ServicePublisher.h"
#include "session/SessionServices.h"
#include "support/SharedFileHttpServer.h"

#include <memory>

// The connected page's file server: the HTTP server on port 56000, announced as "_http._tcp."
// while it runs.
class FileShareServer final : public SharedFileServer {
public:
    static constexpr const char* kServiceType = "_http._tcp.";

    explicit FileShareServer(SharedFileHttpServer::Options options = {},
                             std::unique_ptr<ServicePublisher> publisher = ServicePublisher::createDefault());
    ~FileShareServer() override;

    void initHttpServer() override;
    void shareFile(std::optional<SharedFileGrant> grant) override;
    void stopHttpServer() override;

    SharedFileHttpServer& server() { return server_; }

private:
    SharedFileHttpServer server_;
    std::unique_ptr<ServicePublisher> publisher_;
};
