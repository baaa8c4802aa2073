/*
 * Plays two peers for tests: a receiver that cuts a byte stream into known command texts and
 * replies to each, and a listener that leaves a connect hanging. In the first, onReadyRead gathers
 * bytes per socket, records each command before choosing its reply, and sends that through
 * PeerListener::answer. The second does all its work in the constructor and holds its sockets open
 * until destruction.
 */
#include "peers/FakeByomMonitorReceiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// No entry is the start of another. The matching loop keeps the last hit, so an overlapping pair
// would make the result depend on the order here.
const QByteArray kKnown[] = {"CameraAvailabilityCheck", "CameraStart\n1280x720", "CameraStop\r\n", "MicrophoneStart",
                             "MicrophoneStop"};

}  // namespace

FakeByomMonitorReceiver::FakeByomMonitorReceiver(const QString& address)
    : address_(address), listener_(address, 0, [this](QTcpSocket* sock, int index) {
          QObject::connect(sock, &QTcpSocket::readyRead, [this, sock, index] { onReadyRead(sock, index); });
      }) {}

FakeByomMonitorReceiver::~FakeByomMonitorReceiver() = default;

QList<QByteArray> FakeByomMonitorReceiver::textsOn(int connection) const {
    QList<QByteArray> out;
    for (const Command& c : commands_) {
        if (c.connection == connection) out.append(c.text);
    }
    return out;
}

int FakeByomMonitorReceiver::count(const QByteArray& text) const {
    int n = 0;
    for (const Command& c : commands_) n += c.text == text ? 1 : 0;
    return n;
}

void FakeByomMonitorReceiver::onReadyRead(QTcpSocket* sock, int index) {
    QByteArray& pending = pending_[sock];
    pending.append(sock->readAll());
    while (!pending.isEmpty()) {
        qsizetype length = 0;
        bool partial = false;
        for (const QByteArray& known : kKnown) {
            if (pending.startsWith(known)) length = known.size();
            else if (known.startsWith(pending)) partial = true;
        }
        // "CameraSt" could still become two different commands, so it stays in pending until more
        // bytes arrive.
        if (!length && partial) return;
        // Unknown bytes are taken as one command, so a test sees them.
        if (!length) length = pending.size();
        Command c{index, pending.left(length)};
        // Removes just the matched text, so "MicrophoneStartMicrophoneStop" in one read gives two
        // commands.
        pending.remove(0, length);
        commands_.append(c);
        std::optional<QByteArray> answer;
        if (script) answer = script(c);
        else answer = c.text == "CameraAvailabilityCheck" ? availabilityReply : QByteArray("OK");
        if (!PeerListener::answer(sock, answer)) return;
    }
}

FullBacklogListener::FullBacklogListener(const char* address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On failure port_ stays 0 and full_ stays false, so isFull tells a test that the setup did
    // not work.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 0) != 0)
        return;
    // The bind used port 0, so the system chose one; getsockname writes it into sa, which the
    // connects below reuse.
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Nothing is ever accepted: once the queue holds its connections, further SYNs are
    // dropped and a connect stays in SYN_SENT. On loopback the handshake of a connection the
    // queue takes completes inside connect(), so the state right after it is telling.
    for (int i = 0; i < 8 && !full_; ++i) {
        // Non-blocking, or the connect that finds the queue full would block this constructor.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        // Kept open so that the connections go on occupying the queue.
        fillers_.append(fd);
        tcp_info info{};
        socklen_t infoLen = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) == 0 && info.tcpi_state == TCP_SYN_SENT)
            full_ = true;
    }
}

FullBacklogListener::~FullBacklogListener() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
}
