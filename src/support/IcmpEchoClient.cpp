/*
 * Pings one IPv4 host through an ICMP socket and tells a delegate what became of the requests.
 * setUp() has to open the socket before startPinging() does anything; from then on a periodic
 * timer calls sendPing(), and the socket notifier calls readPending(), which passes messages to
 * handleMessage(). The sequence number ties these together: it keys outstanding_ and timeouts_,
 * and whichever comes first, an answer or the time-out, removes the entries. stop() closes the
 * socket, so pinging again needs another setUp().
 */
#include "support/IcmpEchoClient.h"

#include "platform/Clock.h"

#include <QRandomGenerator>
#include <QSocketNotifier>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr quint8 kEchoReply = 0;
constexpr quint8 kDestinationUnreachable = 3;
constexpr quint8 kEchoRequest = 8;
constexpr quint8 kTimeExceeded = 11;
constexpr int kHeaderBytes = 8;
const QByteArray kPayload = QByteArrayLiteral("Quorvi reachability ping");

// Network byte order: 0x12, 0x34 give 0x1234. The casts keep bytes from 0x80 up from turning
// negative. Callers make sure that at + 1 lies inside d.
quint16 read16(const QByteArray& d, int at) {
    return quint16((quint8(d[at]) << 8) | quint8(d[at + 1]));
}

QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

}  // namespace

IcmpEchoClient::IcmpEchoClient(IcmpEchoDelegate* delegate, QObject* parent) : QObject(parent), delegate_(delegate) {}

IcmpEchoClient::~IcmpEchoClient() { stop(); }

// Adds big-endian 16-bit words, a last odd byte counting as the high half, and folds the carries
// back in: 0xffff + 0x0002 = 0x10001 becomes 0x0002, and the result is 0xfffd.
quint16 IcmpEchoClient::checksum(const QByteArray& data) {
    quint32 sum = 0;
    const int n = int(data.size());
    for (int i = 0; i + 1 < n; i += 2) sum += read16(data, i);
    if (n % 2) sum += quint32(quint8(data[n - 1])) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum);
}

QByteArray IcmpEchoClient::echoRequest(quint16 identifier, quint16 seq, const QByteArray& payload) {
    QByteArray m(kHeaderBytes, '\0');
    m[0] = char(kEchoRequest);
    m[4] = char(identifier >> 8);
    m[5] = char(identifier & 0xff);
    m[6] = char(seq >> 8);
    m[7] = char(seq & 0xff);
    m += payload;
    // Computed while bytes 2 and 3 are still zero, as the sum covers its own field.
    const quint16 sum = checksum(m);
    m[2] = char(sum >> 8);
    m[3] = char(sum & 0xff);
    return m;
}

bool IcmpEchoClient::setUp(QString* error) {
    auto refuse = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    bool ok = false;
    // Comes before the test for an open socket, so setUp() called again after setHostName()
    // changes the target and keeps socket, identifier and numbering.
    address_ = QHostAddress(host_);
    address_.toIPv4Address(&ok);
    if (!ok) return refuse(QStringLiteral("\"%1\" is no IPv4 address").arg(host_));
    if (fd_ >= 0) return true;

    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd_ >= 0) {
        kind_ = SocketKind::Datagram;
    } else {
        // Saved now, since the second socket() call may overwrite errno.
        const int datagramErr = errno;
        fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd_ < 0) {
            const int rawErr = errno;
            return refuse(QStringLiteral("no ICMP socket may be opened here (datagram: %1; raw: %2)")
                              .arg(errnoText(datagramErr), errnoText(rawErr)));
        }
        kind_ = SocketKind::Raw;
    }
    // The kernel puts its own identifier on a datagram socket's requests and hands it only its
    // own replies; a raw socket sees every ICMP message, so ours carry a number of our own.
    identifier_ = quint16(QRandomGenerator::global()->bounded(1, 0x10000));
    nextSeq_ = 0;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readPending(); });
    return true;
}

bool IcmpEchoClient::isPinging() const { return periodTimer_ && periodTimer_->isActive(); }

void IcmpEchoClient::startPinging() {
    if (fd_ < 0) return;
    periodTimer_ = Clock::current().createTimer();
    // Started before the first send, so a delegate that calls stop() from that send's callback
    // ends this timer too.
    periodTimer_->start(periodMs_, true, [this] { sendPing(); });
    sendPing();
}

// Also runs from the destructor and fail(), and may run twice. The notifier goes before the
// descriptor is closed, so it does not watch a number the system may hand out again.
void IcmpEchoClient::stop() {
    if (periodTimer_) periodTimer_->stop();
    periodTimer_.reset();
    for (auto& t : timeouts_) t->stop();
    timeouts_.clear();
    outstanding_.clear();
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    kind_ = SocketKind::None;
}

void IcmpEchoClient::sendPing() {
    if (fd_ < 0) return;
    // Wraps from 65535 to 0. At the default 900 ms that takes about 16 hours, far beyond the
    // default 3 s time-out, so numbers in flight do not clash.
    const quint16 seq = nextSeq_++;
    const QByteArray packet = echoRequest(identifier_, seq, kPayload);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address_.toIPv4Address());
    const qint64 sentAt = Clock::current().monotonicMs();
    const ssize_t n = ::sendto(fd_, packet.constData(), size_t(packet.size()), 0, reinterpret_cast<sockaddr*>(&to),
                               sizeof to);
    // A failed send uses up its number but gets no entry and no time-out; the periodic timer goes
    // on.
    if (n != packet.size()) {
        const QString why = n < 0 ? errnoText(errno) : QStringLiteral("short write");
        if (delegate_) delegate_->echoDidFailToSend(seq, why);
        return;
    }
    outstanding_.insert(seq, sentAt);
    auto timer = std::shared_ptr<Timer>(Clock::current().createTimer());
    timeouts_.insert(seq, timer);
    timer->start(timeoutMs_, false, [this, seq] {
        // Held until this call ends: the timer owns the function that is running.
        const std::shared_ptr<Timer> self = timeouts_.take(seq);
        if (!outstanding_.remove(seq)) return;
        if (delegate_) delegate_->echoDidTimeout(seq);
    });
    if (delegate_) delegate_->echoDidSend(seq);
}

// Reads until the socket is empty, as one activation can stand for several messages. After EINTR
// the notifier fires again for what is left.
void IcmpEchoClient::readPending() {
    char buffer[2048];
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            fail(QStringLiteral("reading the ICMP socket failed: %1").arg(errnoText(errno)));
            return;
        }
        QByteArray data(buffer, int(n));
        if (kind_ == SocketKind::Raw) {
            // A raw socket delivers the IP header first.
            if (data.isEmpty()) continue;
            // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20, the smallest valid
            // header.
            const int ipHeader = (quint8(data[0]) & 0x0f) * 4;
            if (ipHeader < 20 || data.size() < ipHeader) continue;
            data.remove(0, ipHeader);
        }
        handleMessage(data, QHostAddress(ntohl(from.sin_addr.s_addr)));
        if (fd_ < 0) return;  // a delegate stopped the client
    }
}

void IcmpEchoClient::handleMessage(const QByteArray& icmp, const QHostAddress& from) {
    if (icmp.size() < kHeaderBytes) return;
    const quint8 type = quint8(icmp[0]);
    if (type == kEchoRequest) return;  // our own request, seen by a raw socket on loopback
    if (type == kEchoReply) {
        if (kind_ == SocketKind::Raw && read16(icmp, 4) != identifier_) return;  // another program's
        if (from != address_) return;
        const quint16 seq = read16(icmp, 6);
        const auto it = outstanding_.constFind(seq);
        // A reply that comes after its time-out, or a second one, finds no entry.
        if (it == outstanding_.cend()) {
            if (delegate_) delegate_->echoDidReceiveUnexpectedReply(seq);
            return;
        }
        const double rtt = double(Clock::current().monotonicMs() - it.value()) / 1000.0;
        outstanding_.erase(it);
        if (auto t = timeouts_.take(seq)) t->stop();
        if (delegate_) delegate_->echoDidReceiveReply(seq, rtt);
        return;
    }
    if (type == kDestinationUnreachable || type == kTimeExceeded) {
        // The error quotes our request: its IP header, then its first eight bytes.
        const QByteArray quoted = icmp.mid(kHeaderBytes);
        if (quoted.isEmpty()) return;
        const int ipHeader = (quint8(quoted[0]) & 0x0f) * 4;
        // With a 20-byte IP header, 28 quoted bytes are needed; the type is then at 20, the
        // identifier at 24 and the sequence number at 26.
        if (ipHeader < 20 || quoted.size() < ipHeader + kHeaderBytes) return;
        const QByteArray request = quoted.mid(ipHeader, kHeaderBytes);
        if (quint8(request[0]) != kEchoRequest || read16(request, 4) != identifier_) return;
        const quint16 seq = read16(request, 6);
        // The sender is not compared with address_, since a router on the way may report the
        // error. With the entries gone, no time-out follows.
        outstanding_.remove(seq);
        if (auto t = timeouts_.take(seq)) t->stop();
        if (delegate_) delegate_->echoDidReceiveUnexpectedReply(seq);
    }
}

void IcmpEchoClient::fail(const QString& error) {
    // Stopping first lets the delegate call setUp() again from the callback; the other way round,
    // stop() would close the new socket.
    stop();
    if (delegate_) delegate_->echoClientDidFail(error);
}
