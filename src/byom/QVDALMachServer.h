#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <vector>

struct CameraPicture;
class SerialQueue;
class WorkerClock;

// The wire contract between the frame server and the out-of-process virtual-camera clients.
//
// Transport: a Unix-domain SOCK_SEQPACKET socket at QVDALMachServer::defaultSocketPath(); one
// message per packet, every field in host byte order (both ends run on this machine). Only
// processes of the server's own user are accepted.
//
//   client -> server  msgid 1 (register): a MessageHeader alone. The connection becomes a client
//                     (registering again on the same connection changes nothing).
//   server -> client  msgid 2 (picture): a PictureMessage with exactly one file descriptor in
//                     SCM_RIGHTS: a memfd of dataSize bytes holding the picture, sealed against
//                     growing, shrinking and writing, so it can be mapped read-only without
//                     care. The client owns (and must close) the descriptor.
//   server -> client  msgid 3 (stop): a MessageHeader alone; the camera was switched off.
//
// A client that cannot take a message within 1 s, or whose peer is gone, is dropped and must
// connect and register again.
namespace VirtualCamMachProtocol {

inline constexpr uint32_t kMagic = 0x43565651;  // "QVVC" in memory on little-endian hosts
inline constexpr uint16_t kVersion = 1;

enum MsgId : uint32_t {
    kMsgIdRegister = 1,
    kMsgIdPicture = 2,
    kMsgIdStop = 3,
};

// Pixel formats of PictureMessage::pixelFormat (four-character codes).
inline constexpr uint32_t kPixelFormatI420 = 0x30323449;  // "I420"

struct MessageHeader {
    uint32_t magic = kMagic;
    uint16_t version = kVersion;
    uint16_t reserved = 0;
    uint32_t msgid = 0;
    // Bytes of the whole message, this header included.
    uint32_t size = sizeof(MessageHeader);
};
static_assert(sizeof(MessageHeader) == 16);

struct PictureMessage {
    MessageHeader header;
    // The moment of hand-off: the sender's CLOCK_MONOTONIC in nanoseconds.
    uint64_t timestamp = 0;
    uint32_t fpsNumerator = 0;
    uint32_t fpsDenominator = 0;
    // The picture's layout inside the shared memory.
    uint32_t pixelFormat = kPixelFormatI420;
    uint32_t width = 0;
    uint32_t height = 0;
    // 0: video levels (BT.601), 1: full range.
    uint32_t fullRange = 0;
    uint32_t planeCount = 0;
    uint32_t planeStrides[3] = {0, 0, 0};
    uint64_t planeOffsets[3] = {0, 0, 0};
    uint64_t dataSize = 0;
};
static_assert(sizeof(PictureMessage) == 96);

}  // namespace VirtualCamMachProtocol

// The frame server of the out-of-process virtual-camera clients. A Unix-domain socket in the
// runtime folder stands in for the service "rur.aziz.erureveVed.irevoz": clients connect and
// register; every camera picture goes to all registered clients as shared memory.
//
// Threads: registrations are served on the server's own queue; pictures and the stop message
// are sent from the caller's thread (the main thread, stop also from a worker at disconnect),
// each send waiting at most kSendTimeoutMs for a client that is full.
class QVDALMachServer {
public:
    static constexpr const char* kServiceName = "rur.aziz.erureveVed.irevoz";
    static constexpr qint64 kSendTimeoutMs = 1000;
    // Console levels: failures and information.
    static constexpr int kLevelFailure = 100;
    static constexpr int kLevelInfo = 400;

    struct PeerCredentials {
        pid_t pid = 0;
        uid_t uid = 0;
        gid_t gid = 0;
    };
    // Reads the credentials of a connected peer; none when they cannot be read.
    using PeerCredentialReader = std::function<std::optional<PeerCredentials>(int fd)>;
    // The system's answer (SO_PEERCRED).
    static std::optional<PeerCredentials> socketPeerCredentials(int fd);

    // <runtime folder>/<service name>-<uid>/<service name>.sock; the folder is private (0700).
    static QString defaultSocketPath();

    // clock: for the send deadline (null: the system's). credentials: how a connecting peer's
    // user is learnt (empty: SO_PEERCRED); tests substitute another user's.
    explicit QVDALMachServer(const QString& socketPath = defaultSocketPath(), WorkerClock* clock = nullptr,
                             PeerCredentialReader credentials = {});
    ~QVDALMachServer();
    QVDALMachServer(const QVDALMachServer&) = delete;
    QVDALMachServer& operator=(const QVDALMachServer&) = delete;

    // The camera was switched on (call it at every switch-on): opens the socket (once; it then
    // stays for the server's life) and lets pictures through again after a stop. Returns at
    // once: registrations are served on the server's own thread.
    void run();
    // The camera was switched off: tells every client to stop. Clients stay registered, but no
    // picture goes out until the next run().
    void stop();

    // Sends one picture to every registered client (msgid 2). Without clients it costs nothing.
    void sendPixelBuffer(const CameraPicture& picture, uint64_t timestamp, uint32_t fpsNumerator,
                         uint32_t fpsDenominator);
    // Sends one message to each client: components follow the header; fd (when >= 0, not taken
    // over) travels with it. Clients that fail are dropped.
    void sendMessageToClientsWithMsgId(uint32_t msgid, const QByteArray& components = {}, int fd = -1);

    bool isRunning() const;
    QString socketPath() const { return socketPath_; }
    int clientCount() const;

private:
    struct Client;
    struct Connection;

    bool openSocket();
    void acceptConnections();
    void readConnection(int fd);
    void handlePortMessage(const std::shared_ptr<Client>& client, const VirtualCamMachProtocol::MessageHeader& message);
    void closeConnection(int fd);
    // The picture packed into sealed shared memory; -1 when that cannot be made.
    static int sharePicture(const CameraPicture& picture);
    // With sendMutex_ held.
    void sendToClients(uint32_t msgid, const QByteArray& components, int fd);
    // False when the client failed (gone, or still full after the deadline).
    bool sendToClient(Client& client, const QByteArray& message, int fd);

    QString socketPath_;
    WorkerClock* clock_;
    PeerCredentialReader credentials_;

    mutable std::mutex stateMutex_;
    int listenFd_ = -1;
    bool stopped_ = false;

    // Registered clients: added on the service queue, walked and dropped by the senders.
    mutable std::mutex clientsMutex_;
    std::vector<std::shared_ptr<Client>> clientPorts_;
    // One send walk at a time (pictures from the main thread, stop from a worker).
    std::mutex sendMutex_;

    std::unique_ptr<SerialQueue> runLoop_;
    // Service queue only: every accepted connection, registered or not.
    std::map<int, std::unique_ptr<Connection>> connections_;
    std::unique_ptr<Connection> listener_;
};
