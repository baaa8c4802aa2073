#pragma once

#include "platform/Error.h"

#include <QString>
#include <QtGlobal>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// Its port, which the control channel's authentication message announces.
inline constexpr quint16 kSharedFileServerPort = 56000;
inline constexpr const char* kSharedFileServerDocumentRoot = "/Volumes";

// The one file the user offers, and to whom. Only this file is served, only to peerAddress.
struct SharedFileGrant {
    // The receiver's address; connections from any other address are dropped before they are
    // accepted.
    QString peerAddress;
    // The path the receiver was told to open (percent-encoded, below the document root).
    QString urlPath;
    // The file on this machine (absolute, symbolic links resolved) that urlPath stands for.
    QString localFile;
    QString mimeType;
    // No receiver or a safe-mode one: the request URI as received must contain urlPath,
    // else it is answered 400 and the connection closes.
    bool requireUriContainsPath = false;
};

// The built-in HTTP file server (cpp-httplib): GET and HEAD, byte ranges, the file streamed
// from disk in small pieces (never held whole). It answers on its own threads.
class SharedFileHttpServer {
public:
    struct Options {
        QString bindAddress = QStringLiteral("0.0.0.0");
        // 0 takes any free port (tests).
        quint16 port = kSharedFileServerPort;
        QString documentRoot = QString::fromLatin1(kSharedFileServerDocumentRoot);
    };

    explicit SharedFileHttpServer(Options options);
    ~SharedFileHttpServer();
    SharedFileHttpServer(const SharedFileHttpServer&) = delete;
    SharedFileHttpServer& operator=(const SharedFileHttpServer&) = delete;

    // Binds and starts answering; an error when the port cannot be bound.
    OptionalError start();
    void stop();
    bool isRunning() const;
    // The bound port (the chosen one when Options.port was 0).
    quint16 port() const { return port_; }

    // What is served from now on; nullopt serves nothing (not connected, nothing chosen).
    void setGrant(std::optional<SharedFileGrant> grant);
    std::optional<SharedFileGrant> grant() const;

    // The request URI mapped below the document root: the query dropped, percent-decoded twice
    // (the URI once, the joined path once more), "." and ".." resolved. nullopt (and a warning)
    // when the result leaves the root or the root is unusable.
    static std::optional<QString> sharedFilePathForURI(const QString& documentRoot, const QString& uri);

private:
    // Fills res for one request; false leaves res as an error answer (its status set).
    bool handle(const httplib::Request& req, httplib::Response& res);
    // Lets only the grant's peer reach the listening socket (or nobody without a grant).
    void applyPeerFilter();
    // In safe mode the request URI must name the shared path; checked once the header is complete.
    static bool isSharedFileRequestAllowed(const SharedFileGrant& grant, const QString& uri);

    Options options_;
    quint16 port_ = 0;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::optional<SharedFileGrant> grant_;
    int listenFd_ = -1;  // guarded by mutex_
};
