/*
 * Serves camera pictures to local processes over a Unix packet socket. The service queue accepts
 * connections and reads their messages; a connection receives nothing until its register message
 * puts it into clientPorts_. Senders run on the caller's thread: a picture is copied once into
 * shared memory, and its descriptor goes to the registered clients with a short description.
 * listener_ and connections_ belong to the queue, clientPorts_ to clientsMutex_, and sendMutex_
 * keeps messages in order. Where locks nest, sendMutex_ is taken first, then stateMutex_ or
 * clientsMutex_ briefly.
 */
#include "byom/QVDALMachServer.h"

#include "byom/CameraPicture.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "platform/WorkerClock.h"

#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace VirtualCamMachProtocol;

// Every line of this class starts with this text and a level (kLevelFailure / kLevelInfo).
#define QVDALLog(level, text, ...) \
    QVConsole("cast-virtualCam-data-transmit(level): {} " text, level __VA_OPT__(, ) __VA_ARGS__)

namespace {

// What the system may queue towards one client before a send has to wait. Small on purpose:
// every queued picture pins its own shared memory, so a client that stops reading must not
// hold hundreds of them before the send deadline finds it out.
constexpr int kClientSendBufferBytes = 16 * 1024;
constexpr int kListenBacklog = 16;

// Refuses a path that would leave no room for the terminating zero, which the memset supplies.
// Linux has 108 bytes in sun_path, so 107 bytes fit and 108 do not.
bool makeAddress(const QString& path, sockaddr_un& addr) {
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty() || size_t(native.size()) >= sizeof(addr.sun_path)) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, native.constData(), size_t(native.size()));
    return true;
}

// The socket's folder: made when missing, and only used when it is a real folder of this user;
// whatever else may read it loses its rights.
bool ensurePrivateFolder(const QString& folder) {
    const QFileInfo info(folder);
    if (!Paths::ensureDir(info.absolutePath())) return false;
    const QByteArray native = QFile::encodeName(folder);
    // An existing entry is fine at this point, because the checks below judge it. lstat() does not
    // follow links, so a symbolic link to a folder fails S_ISDIR.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    // Any right of group or others counts: 0755 & 077 is 055, so the folder is set to 0700, while
    // 0700 & 077 is 0 and needs no change.
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) return false;
    return true;
}

// A socket file left by a run that crashed is replaced; one that a live server answers on is not.
bool clearStaleSocket(const QString& path, const sockaddr_un& addr) {
    struct stat st {};
    if (::lstat(addr.sun_path, &st) != 0) return errno == ENOENT;
    // Something other than a socket at this path is left alone, and the server does not start.
    if (!S_ISSOCK(st.st_mode)) return false;
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // Saved at once, since close() may overwrite errno.
    const int err = errno;
    ::close(probe);
    if (rc == 0) {
        QVLogWarn("another frame server answers on {}", path);
        return false;
    }
    // A refused connection means the file has no listener behind it. Other errors prove nothing of
    // the kind, so the file stays and opening fails.
    if (err != ECONNREFUSED) return false;
    return ::unlink(addr.sun_path) == 0 || errno == ENOENT;
}

}  // namespace

// Owns one descriptor and closes it with the last reference. A sender holding a copy keeps the
// number from being reused for another connection while it is still writing to it.
struct QVDALMachServer::Client {
    explicit Client(int f) : fd(f) {}
    ~Client() { ::close(fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    const int fd;
};

struct QVDALMachServer::Connection {
    std::shared_ptr<Client> client;
    QSocketNotifier* notifier = nullptr;

    ~Connection() {
        // The notifier may be the one whose signal is running: it goes once that returns.
        if (notifier) {
            // This body runs before the client member is released, so the notifier stops watching
            // before the descriptor can close.
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
};

// The system records these values when the connection is made, so they do not depend on anything
// the peer sends.
std::optional<QVDALMachServer::PeerCredentials> QVDALMachServer::socketPeerCredentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

// The folder gets its own name inside the runtime directory because ensurePrivateFolder() changes
// the rights of the socket's parent. For user 1000 the path ends in name-1000/name.sock, with the
// service name in both places.
QString QVDALMachServer::defaultSocketPath() {
    const QString name = QString::fromLatin1(kServiceName);
    const QString folder = QStringLiteral("%1-%2").arg(name).arg(::getuid());
    return QDir(Paths::runtimeDir()).filePath(folder + QLatin1Char('/') + name + QStringLiteral(".sock"));
}

QVDALMachServer::QVDALMachServer(const QString& socketPath, WorkerClock* clock, PeerCredentialReader credentials)
    : socketPath_(socketPath),
      clock_(clock ? clock : &WorkerClock::system()),
      credentials_(credentials ? std::move(credentials) : PeerCredentialReader(&socketPeerCredentials)) {}

QVDALMachServer::~QVDALMachServer() {
    // The queue exists only after a successful openSocket(). Without it the socket file is not
    // this server's and must not be removed.
    if (!runLoop_) return;
    QVDALLog(kLevelInfo, "tearing down MachServer");
    // The notifiers live on the queue's thread, so they are taken down there. Ending the queue
    // before clientPorts_ is cleared means that no late register message can fill the list again.
    runLoop_->sync([this] {
        connections_.clear();
        listener_.reset();
    });
    runLoop_.reset();
    {
        std::lock_guard lock(clientsMutex_);
        clientPorts_.clear();
    }
    sockaddr_un addr{};
    if (makeAddress(socketPath_, addr)) ::unlink(addr.sun_path);
}

void QVDALMachServer::run() {
    std::lock_guard lock(stateMutex_);
    // Also the way back from stop(): the socket has stayed open and its clients registered, so
    // clearing the flag is enough for pictures to flow again.
    stopped_ = false;
    if (listenFd_ >= 0) {
        QVDALLog(kLevelInfo, "mach server already running!");
        return;
    }
    if (!openSocket()) {
        QVDALLog(kLevelFailure, "Unable to open mach server port.");
        return;
    }
}

// Called with stateMutex_ held. Nothing is stored in the members until the socket listens, so a
// failed attempt leaves run() free to try again.
bool QVDALMachServer::openSocket() {
    sockaddr_un addr{};
    if (!makeAddress(socketPath_, addr)) {
        QVLogError("frame server socket path is too long: {}", socketPath_);
        return false;
    }
    if (!ensurePrivateFolder(QFileInfo(socketPath_).absolutePath())) {
        QVLogError("frame server folder {} cannot be made private to this user", QFileInfo(socketPath_).absolutePath());
        return false;
    }
    if (!clearStaleSocket(socketPath_, addr)) return false;

    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The rights are set between bind() and listen(), so no client can connect while the file
    // still has its default mode.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(addr.sun_path, 0600) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
        QVLogError("frame server cannot listen on {}: {}", socketPath_, std::strerror(errno));
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    runLoop_ = std::make_unique<SerialQueue>(QStringLiteral("QVDALMachServer"));
    // Notifiers must be created on the thread whose event loop serves them. run() waits here with
    // stateMutex_ held, so work on the queue must not take that lock.
    runLoop_->sync([this, fd] {
        listener_ = std::make_unique<Connection>();
        listener_->client = std::make_shared<Client>(fd);
        listener_->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, runLoop_->context());
        QObject::connect(listener_->notifier, &QSocketNotifier::activated, runLoop_->context(),
                         [this] { acceptConnections(); });
    });
    QVLogInfo("frame server listens on {}", socketPath_);
    return true;
}

// Takes all waiting connections in one go; the listening socket does not block, so the loop ends
// when accept4() has none left.
void QVDALMachServer::acceptConnections() {
    for (;;) {
        const int fd = ::accept4(listener_->client->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        const std::optional<PeerCredentials> peer = credentials_(fd);
        if (!peer || peer->uid != ::getuid()) {
            QVDALLog(kLevelFailure, "refused a client of another user (uid {})",
                     peer ? qint64(peer->uid) : qint64(-1));
            ::close(fd);
            continue;
        }
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kClientSendBufferBytes, sizeof kClientSendBufferBytes);
        auto connection = std::make_unique<Connection>();
        connection->client = std::make_shared<Client>(fd);
        connection->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, runLoop_->context());
        QObject::connect(connection->notifier, &QSocketNotifier::activated, runLoop_->context(),
                         [this, fd] { readConnection(fd); });
        // The number is free as a key: an entry keeps its descriptor open, so the system cannot
        // hand out the same number while the entry exists.
        connections_[fd] = std::move(connection);
    }
}

// Runs on the service queue and reads until the socket is empty. The lookup by number makes a call
// for a connection that is already closed do nothing.
void QVDALMachServer::readConnection(int fd) {
    const auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    const std::shared_ptr<Client> client = it->second->client;
    for (;;) {
        MessageHeader message;
        // MSG_TRUNC: the packet's real length, so an oversized one is seen as such. Descriptors a
        // client sends along are discarded by the system (no room for them is given).
        const ssize_t n = ::recv(fd, &message, sizeof message, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Zero is the peer's end of the connection or an empty packet; both close it, as do other
        // errors.
        if (n <= 0) {
            closeConnection(fd);
            return;
        }
        // The length is tested first, so the fields are looked at only when exactly one whole
        // header arrived. The log below prints version -1 for a shorter packet for the same
        // reason.
        if (size_t(n) != sizeof message || message.magic != kMagic || message.version != kVersion ||
            message.size != sizeof message) {
            QVDALLog(kLevelFailure, "malformed message ({} bytes, version {}) from {}, closing it", qint64(n),
                     size_t(n) >= sizeof message ? int(message.version) : -1, fd);
            closeConnection(fd);
            return;
        }
        handlePortMessage(client, message);
    }
}

void QVDALMachServer::handlePortMessage(const std::shared_ptr<Client>& client, const MessageHeader& message) {
    // An unknown message ID is only logged and the connection stays open, unlike a malformed
    // header, which ends it.
    if (message.msgid != kMsgIdRegister) {
        QVDALLog(kLevelFailure, "Unexpected mach message ID {}", message.msgid);
        return;
    }
    QVDALLog(kLevelInfo, "mach server received connect message from port {}!", client->fd);
    std::lock_guard lock(clientsMutex_);
    // A client that registers twice is listed once; otherwise it would get each picture twice.
    if (std::find(clientPorts_.begin(), clientPorts_.end(), client) == clientPorts_.end()) clientPorts_.push_back(client);
}

void QVDALMachServer::closeConnection(int fd) {
    const auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    {
        // Taken off the send list before the connection goes. A send already under way may hold
        // its own reference, and the descriptor then closes when that send is done.
        std::lock_guard lock(clientsMutex_);
        clientPorts_.erase(std::remove(clientPorts_.begin(), clientPorts_.end(), it->second->client), clientPorts_.end());
    }
    connections_.erase(it);
}

void QVDALMachServer::stop() {
    // Waits for a picture being sent, then sets the flag before the stop message, so no picture
    // follows that message until run() is called again. Connections and registrations stay.
    std::lock_guard send(sendMutex_);
    {
        std::lock_guard lock(stateMutex_);
        stopped_ = true;
    }
    QVDALLog(kLevelInfo, "sending stop message to {} clients", clientCount());
    sendToClients(kMsgIdStop, {}, -1);
}

void QVDALMachServer::sendPixelBuffer(const CameraPicture& picture, uint64_t timestamp, uint32_t fpsNumerator,
                                      uint32_t fpsDenominator) {
    // A cheap way out before any memory is made. Should the last client leave after this test,
    // sendToClients() finds an empty list and returns.
    if (clientCount() == 0) return;
    std::lock_guard send(sendMutex_);
    {
        std::lock_guard lock(stateMutex_);
        // Tested with sendMutex_ held, so a picture that waited behind stop() is dropped here.
        if (stopped_) return;
    }
    if (!picture.isValid()) {
        QVDALLog(kLevelFailure, "unable to access IOSurface associated with CVPixelBuffer");
        return;
    }
    const int memory = sharePicture(picture);
    if (memory < 0) {
        QVDALLog(kLevelFailure, "unable to allocate mach port for IOSurface");
        return;
    }

    PictureMessage message;
    message.timestamp = timestamp;
    message.fpsNumerator = fpsNumerator;
    message.fpsDenominator = fpsDenominator;
    message.pixelFormat = kPixelFormatI420;
    message.width = uint32_t(picture.width);
    message.height = uint32_t(picture.height);
    message.fullRange = picture.fullRange ? 1 : 0;
    message.planeCount = 3;
    // Describes the packed copy, not the source planes, whose rows may be padded. For 1280x720,
    // luma takes 921600 bytes and each chroma plane 640 * 360 = 230400, so the offsets are 0,
    // 921600 and 1152000 and the data ends at 1382400.
    const uint64_t lumaSize = uint64_t(picture.width) * uint64_t(picture.height);
    const uint64_t chromaSize = uint64_t(picture.chromaWidth()) * uint64_t(picture.chromaHeight());
    message.planeStrides[0] = uint32_t(picture.width);
    message.planeStrides[1] = message.planeStrides[2] = uint32_t(picture.chromaWidth());
    message.planeOffsets[0] = 0;
    message.planeOffsets[1] = lumaSize;
    message.planeOffsets[2] = lumaSize + chromaSize;
    message.dataSize = picture.packedSize();
    // Everything after the leading MessageHeader; sendToClients() puts a filled-in header in
    // front, which restores the PictureMessage layout.
    const QByteArray components(reinterpret_cast<const char*>(&message) + sizeof(MessageHeader),
                                qsizetype(sizeof message - sizeof(MessageHeader)));
    sendToClients(kMsgIdPicture, components, memory);
    // Each message carried its own copy of the descriptor.
    ::close(memory);
}

// Returns a descriptor the caller must close, or -1. The picture must be valid, as the result of
// copyPacked() is not looked at.
int QVDALMachServer::sharePicture(const CameraPicture& picture) {
    const size_t size = picture.packedSize();
    const int fd = ::memfd_create("quorvi-camera-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    // New shared memory has size zero; writing through a mapping beyond its end would kill the
    // process with SIGBUS.
    if (::ftruncate(fd, off_t(size)) != 0) {
        ::close(fd);
        return -1;
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        ::close(fd);
        return -1;
    }
    // The writable mapping must be gone before the seals are set: F_SEAL_WRITE fails with EBUSY
    // while one exists.
    picture.copyPacked(static_cast<uint8_t*>(mapped));
    ::munmap(mapped, size);
    // Every client maps the same memory: none may resize it under the others or change what they see.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void QVDALMachServer::sendMessageToClientsWithMsgId(uint32_t msgid, const QByteArray& components, int fd) {
    std::lock_guard send(sendMutex_);
    sendToClients(msgid, components, fd);
}

// Called with sendMutex_ held. It works on a copy of the list, so clientsMutex_ is free during
// sends that may wait, and the copied references keep the descriptors open.
void QVDALMachServer::sendToClients(uint32_t msgid, const QByteArray& components, int fd) {
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard lock(clientsMutex_);
        clients = clientPorts_;
    }
    if (clients.empty()) return;

    MessageHeader header;
    header.msgid = msgid;
    header.size = uint32_t(sizeof header + size_t(components.size()));
    QByteArray message(reinterpret_cast<const char*>(&header), qsizetype(sizeof header));
    message += components;

    std::vector<std::shared_ptr<Client>> failed;
    for (const std::shared_ptr<Client>& client : clients) {
        if (sendToClient(*client, message, fd)) continue;
        QVDALLog(kLevelInfo, "failed to send message to {}, removing it from the clients!", client->fd);
        // The service queue sees the connection end and closes it there.
        ::shutdown(client->fd, SHUT_RDWR);
        failed.push_back(client);
    }
    if (failed.empty()) return;
    std::lock_guard lock(clientsMutex_);
    for (const std::shared_ptr<Client>& client : failed) {
        // The service queue may have removed the client already; then nothing matches and the list
        // stays as it is.
        clientPorts_.erase(std::remove(clientPorts_.begin(), clientPorts_.end(), client), clientPorts_.end());
    }
}

// Sends one packet, with the descriptor attached when fd is not negative. False means that the
// caller should drop the client.
bool QVDALMachServer::sendToClient(Client& client, const QByteArray& message, int fd) {
    iovec iov{const_cast<char*>(message.constData()), size_t(message.size())};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    if (fd >= 0) {
        std::memset(control, 0, sizeof control);
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN counts the header and the descriptor without trailing padding, CMSG_SPACE
        // includes it: 20 and 24 bytes on 64-bit Linux.
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
    }
    // One fixed deadline for all attempts, so repeated wake-ups cannot stretch the wait beyond
    // kSendTimeoutMs.
    const qint64 deadline = clock_->nowMs() + kSendTimeoutMs;
    for (;;) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE would by
        // default end the process.
        const ssize_t n = ::sendmsg(client.fd, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == ssize_t(message.size())) return true;
        if (n >= 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd p{client.fd, POLLOUT, 0};
        if (clock_->pollUntil(&p, 1, deadline) <= 0) return false;
    }
}

// Tells whether the socket was opened, not whether pictures flow: stop() leaves listenFd_ as it
// is.
bool QVDALMachServer::isRunning() const {
    std::lock_guard lock(stateMutex_);
    return listenFd_ >= 0;
}

// Counts registered clients, not open connections. It takes clientsMutex_, so it must not be
// called with that lock held.
int QVDALMachServer::clientCount() const {
    std::lock_guard lock(clientsMutex_);
    return int(clientPorts_.size());
}
