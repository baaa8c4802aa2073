#include "support/SharedFileHttpServer.h"

#include "platform/Log.h"

#include "airplay/peer_filter.h"

#include <QDir>
#include <QRegularExpression>
#include <QUrl>

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

// One read of the served file: large enough for loopback speed, small enough that eight
// parallel downloads stay a few MB.
constexpr size_t kChunkBytes = 256 * 1024;

QString fromStd(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// An open file, closed when the last piece of its answer is written.
struct OpenFile {
    int fd = -1;
    std::vector<char> buffer;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// A byte range as cpp-httplib parsed it (-1 for a missing end), checked against the size.
bool rangeSatisfiable(std::pair<ssize_t, ssize_t> r, qint64 size) {
    if (r.first == -1 && r.second == -1) return true;
    if (r.first == -1) return r.second > 0 && size > 0;  // the last N bytes
    if (r.first >= size) return false;
    return r.second == -1 || r.second >= r.first;
}

void answerStatus(httplib::Response& res, int status) {
    res.status = status;
    res.set_header("Content-Length", "0");
}

}  // namespace

SharedFileHttpServer::SharedFileHttpServer(Options options) : options_(std::move(options)) {}

SharedFileHttpServer::~SharedFileHttpServer() { stop(); }

OptionalError SharedFileHttpServer::start() {
    if (server_) return std::nullopt;
    auto server = std::make_unique<httplib::Server>();
    server->set_keep_alive_timeout(5);
    // The only peer let in is the receiver; a request it leaves unfinished still gives up soon.
    server->set_read_timeout(3);
    server->set_write_timeout(30);
    server->set_payload_max_length(64 * 1024);
    // The library's default also sets SO_REUSEPORT, which would let a second listener (another
    // program) share the port and take requests meant for the receiver. SO_REUSEADDR on a TCP
    // listener only lets it bind again while its last run's connections are in TIME_WAIT.
    server->set_socket_options([this](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            listenFd_ = sock;
        }
        applyPeerFilter();
    });
    // Every request is answered here; a request left unhandled falls through to the library's
    // answer with the status set below (no handler is registered, so nothing else serves).
    server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return handle(req, res) ? httplib::Server::HandlerResponse::Handled
                                : httplib::Server::HandlerResponse::Unhandled;
    });
    const std::string host = options_.bindAddress.toStdString();
    int port = options_.port;
    // A socket that failed to bind is closed again: its number may soon be another's.
    auto forgetListener = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        listenFd_ = -1;
    };
    if (port == 0) {
        port = server->bind_to_any_port(host);
        if (port <= 0) {
            const int err = errno;
            forgetListener();
            return Error{kPosixErrorDomain, err, QStringLiteral("cannot bind the file server")};
        }
    } else if (!server->bind_to_port(host, port)) {
        const int err = errno;
        forgetListener();
        return Error{kPosixErrorDomain, err,
                     QStringLiteral("cannot bind the file server to port %1: %2").arg(port).arg(QString::fromLocal8Bit(std::strerror(err)))};
    }
    port_ = quint16(port);
    server_ = std::move(server);
    thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
    // A stop before the accept loop runs would not reach it: start returns once it runs.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QVLogInfo("file server listening on {}:{}", options_.bindAddress, port_);
    return std::nullopt;
}

void SharedFileHttpServer::stop() {
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    listenFd_ = -1;
}

bool SharedFileHttpServer::isRunning() const { return server_ != nullptr; }

void SharedFileHttpServer::setGrant(std::optional<SharedFileGrant> grant) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        grant_ = std::move(grant);
    }
    applyPeerFilter();
}

void SharedFileHttpServer::applyPeerFilter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listenFd_ < 0) return;
    // A connection attempt from any address but the grant's peer (any at all without a grant)
    // is dropped by the kernel, so it never waits in the backlog nor takes a worker.
    in_addr a{};
    const bool peer = grant_ && ::inet_pton(AF_INET, grant_->peerAddress.toLatin1().constData(), &a) == 1;
    // Without the filter the per-request check below still refuses strangers, only later.
    if (attach_peer_filter(listenFd_, peer ? reinterpret_cast<const unsigned char*>(&a) : nullptr) != 0)
        QVLogWarn("file server: cannot filter connections: {}", std::strerror(errno));
}

std::optional<SharedFileGrant> SharedFileHttpServer::grant() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return grant_;
}

std::optional<QString> SharedFileHttpServer::sharedFilePathForURI(const QString& documentRoot, const QString& uri) {
    if (documentRoot.isEmpty()) {
        QVLogWarn("SharedFileHttpServer[{}]: No configured document root", static_cast<const void*>(&documentRoot));
        return std::nullopt;
    }
    const QString root = QDir::cleanPath(documentRoot);
    if (!root.startsWith(QLatin1Char('/'))) {
        QVLogWarn("SharedFileHttpServer[{}]: Document root is invalid file path", static_cast<const void*>(&documentRoot));
        return std::nullopt;
    }
    QString path = uri;
    const qsizetype cut = path.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (cut >= 0) path.truncate(cut);
    if (!path.startsWith(QLatin1Char('/'))) path.prepend(QLatin1Char('/'));
    const QString relative = QUrl::fromPercentEncoding(path.toUtf8());
    QString full = QUrl::fromPercentEncoding((root + QLatin1Char('/') + relative).toUtf8());
    full = QDir::cleanPath(full);
    if (relative == QLatin1String("/")) full += QLatin1Char('/');
    QVLogDebug("reques full path = {}, relative path = {},documentRoot = {}", qvlog::peerData(full.toUtf8()),
               qvlog::peerData(relative.toUtf8()), root + QLatin1Char('/'));
    if (!full.startsWith(root + QLatin1Char('/'))) {
        QVLogWarn("SharedFileHttpServer[{}]: Request for file outside document root", static_cast<const void*>(&documentRoot));
        return std::nullopt;
    }
    return full;
}

bool SharedFileHttpServer::isSharedFileRequestAllowed(const SharedFileGrant& grant, const QString& uri) {
    if (!grant.requireUriContainsPath) return true;
    // An empty shared path is contained in every text: it allows nothing.
    return !grant.urlPath.isEmpty() && uri.contains(grant.urlPath);
}

bool SharedFileHttpServer::handle(const httplib::Request& req, httplib::Response& res) {
    const QString uri = fromStd(req.target);
    const QString peer = fromStd(req.remote_addr);
    const std::optional<SharedFileGrant> current = grant();
    if (!current || current->peerAddress.isEmpty() || peer != current->peerAddress) {
        QVLogWarnLimited("file server: request from {} refused (not the connected receiver)", peer);
        answerStatus(res, 403);
        return false;
    }
    if (req.method != "GET" && req.method != "HEAD") {
        answerStatus(res, 405);
        res.set_header("Allow", "GET, HEAD");
        return false;
    }
    if (!isSharedFileRequestAllowed(*current, uri)) {
        QVLogWarn("HTTP Server: Error 400 - Bad Request ({})", qvlog::peerData(req.target.c_str()));
        answerStatus(res, 400);
        res.set_header("Connection", "close");
        return false;
    }
    const std::optional<QString> full = sharedFilePathForURI(options_.documentRoot, uri);
    if (!full) {
        answerStatus(res, 403);
        return false;
    }
    const std::optional<QString> shared = sharedFilePathForURI(options_.documentRoot, current->urlPath);
    if (current->urlPath.isEmpty() || !shared || *full != *shared) {
        answerStatus(res, 404);
        return false;
    }

    // The file the user chose; a symbolic link put in its place since is not followed.
    auto file = std::make_shared<OpenFile>();
    file->fd = ::open(current->localFile.toLocal8Bit().constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        QVLogWarn("file server: the shared file cannot be read: {}", std::strerror(errno));
        answerStatus(res, 404);
        return false;
    }
    const qint64 size = st.st_size;
    for (const auto& r : req.ranges) {
        if (!rangeSatisfiable(r, size)) {
            answerStatus(res, 416);
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return false;
        }
    }
    const std::string mime = current->mimeType.isEmpty() || current->mimeType == QLatin1String("*/*")
                                 ? std::string("application/octet-stream")
                                 : current->mimeType.toStdString();
    res.set_header("Accept-Ranges", "bytes");
    if (size == 0) {
        res.set_content(std::string(), mime);
        return true;
    }
    res.set_content_provider(
        size_t(size), mime,
        [file](size_t offset, size_t length, httplib::DataSink& sink) {
            if (file->buffer.empty()) file->buffer.resize(kChunkBytes);
            const size_t want = std::min(length, file->buffer.size());
            const ssize_t got = ::pread(file->fd, file->buffer.data(), want, off_t(offset));
            if (got <= 0) return false;  // the file shrank or failed: the connection ends
            return sink.write(file->buffer.data(), size_t(got));
        },
        [file](bool) {});
    return true;
}
