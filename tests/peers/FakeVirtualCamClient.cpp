/*
 * Talks to the frame server over a Unix SOCK_SEQPACKET socket, where one send is one message, and
 * records what comes back. connectTo has to succeed before anything can be sent or read;
 * startReading then runs readLoop on its own thread, which turns each packet and the descriptor
 * passed with it into a Message. The list of messages and the disconnected_ flag are shared with
 * the test's thread under mutex_, and changed_ wakes the two wait methods. close shuts the socket
 * down first, so that the reader leaves its loop and can be joined.
 */
#include "FakeVirtualCamClient.h"

#include <QFile>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace VirtualCamMachProtocol;

FakeVirtualCamClient::~FakeVirtualCamClient() { close(); }

bool FakeVirtualCamClient::connectTo(const QString& socketPath) {
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un addr{};
    // The zeroed rest of sun_path ends the name, so one byte must stay free: with Linux's 108
    // bytes, a path of 107 fits and one of 108 is refused.
    if (size_t(path.size()) >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

bool FakeVirtualCamClient::sendHeader(uint32_t msgid, uint16_t version) {
    MessageHeader header;
    header.msgid = msgid;
    header.version = version;
    return sendRaw(QByteArray(reinterpret_cast<const char*>(&header), sizeof header));
}

bool FakeVirtualCamClient::sendRaw(const QByteArray& packet) {
    // MSG_NOSIGNAL makes a send to a closed peer return false here instead of raising SIGPIPE,
    // which would end the test process.
    return fd_ >= 0 && ::send(fd_, packet.constData(), size_t(packet.size()), MSG_NOSIGNAL) == packet.size();
}

void FakeVirtualCamClient::startReading() {
    // A second call does nothing; assigning over a running std::thread would terminate the
    // process.
    if (fd_ >= 0 && !reader_.joinable()) reader_ = std::thread([this] { readLoop(); });
}

void FakeVirtualCamClient::close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);  // wakes the reader
    // Joined before the descriptor is closed, so that recvmsg cannot run on a number the system
    // has given to another file.
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    fd_ = -1;
}

void FakeVirtualCamClient::readLoop() {
    for (;;) {
        PictureMessage packet;
        iovec iov{&packet, sizeof packet};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr header{};
        header.msg_iov = &iov;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &header, MSG_CMSG_CLOEXEC);
        // 0 is the end of the connection and -1 an error; both end the reader. The shutdown in
        // close() also comes through here, so disconnected_ becomes true then as well.
        if (n <= 0) {
            std::lock_guard lock(mutex_);
            disconnected_ = true;
            changed_.notify_all();
            return;
        }
        Message message;
        int memory = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&memory, CMSG_DATA(c), sizeof memory);
        }
        message.carriedDescriptor = memory >= 0;
        if (size_t(n) >= sizeof(MessageHeader)) message.msgid = packet.header.msgid;
        // Only a picture message of exactly the full size is parsed further; a shorter one keeps
        // its msgid but has no picture or pixels.
        if (message.msgid == kMsgIdPicture && size_t(n) == sizeof packet) {
            message.picture = packet;
            struct stat st {};
            // The size is checked before mapping because reading pages past the end of the file
            // raises SIGBUS, and mmap refuses a length of 0.
            if (memory >= 0 && ::fstat(memory, &st) == 0 && uint64_t(st.st_size) >= packet.dataSize && packet.dataSize > 0) {
                message.seals = ::fcntl(memory, F_GET_SEALS);
                void* mapped = ::mmap(nullptr, size_t(packet.dataSize), PROT_READ, MAP_SHARED, memory, 0);
                if (mapped != MAP_FAILED) {
                    // This constructor copies the bytes, so the pixels outlive the munmap below.
                    message.pixels = QByteArray(static_cast<const char*>(mapped), qsizetype(packet.dataSize));
                    ::munmap(mapped, size_t(packet.dataSize));
                }
            }
        }
        if (memory >= 0) ::close(memory);
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
        changed_.notify_all();
    }
}

std::vector<FakeVirtualCamClient::Message> FakeVirtualCamClient::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<FakeVirtualCamClient::Message> FakeVirtualCamClient::pictures() const {
    std::vector<Message> out;
    // messages() returns a copy made under the lock, so moving elements out of it leaves messages_
    // whole.
    for (Message& m : messages()) {
        if (m.msgid == kMsgIdPicture) out.push_back(std::move(m));
    }
    return out;
}

bool FakeVirtualCamClient::waitForMessages(size_t count, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so messages that came earlier count too; a timeout
    // gives false.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return messages_.size() >= count; });
}

bool FakeVirtualCamClient::waitForDisconnect(int timeoutMs) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return disconnected_; });
}

bool FakeVirtualCamClient::isDisconnected() const {
    std::lock_guard lock(mutex_);
    return disconnected_;
}
