#pragma once

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <memory>

class QSocketNotifier;
class Timer;

// What an echo client reports, on the thread that started it. seq is the request's sequence
// number; round trips are in seconds.
class IcmpEchoDelegate {
public:
    virtual ~IcmpEchoDelegate() = default;
    // The client cannot go on (the socket broke); it sends nothing more.
    virtual void echoClientDidFail(const QString& error) { (void)error; }
    virtual void echoDidSend(quint16 seq) { (void)seq; }
    virtual void echoDidFailToSend(quint16 seq, const QString& error) {
        (void)seq;
        (void)error;
    }
    virtual void echoDidTimeout(quint16 seq) { (void)seq; }
    virtual void echoDidReceiveReply(quint16 seq, double roundTripSeconds) {
        (void)seq;
        (void)roundTripSeconds;
    }
    // An ICMP message for this client that answers no outstanding request.
    virtual void echoDidReceiveUnexpectedReply(quint16 seq) { (void)seq; }
};

// An ICMP echo client for one IPv4 host: one request per period, each answered by a reply or a
// time-out. It opens an unprivileged ICMP datagram socket, or a raw socket where the process may
// open one. Timers run on Clock::current(); the socket is read on the thread that calls setUp.
class IcmpEchoClient final : public QObject {
public:
    enum class SocketKind { None, Datagram, Raw };

    explicit IcmpEchoClient(IcmpEchoDelegate* delegate, QObject* parent = nullptr);
    ~IcmpEchoClient() override;
    IcmpEchoClient(const IcmpEchoClient&) = delete;
    IcmpEchoClient& operator=(const IcmpEchoClient&) = delete;

    void setHostName(const QString& host) { host_ = host; }
    void setTimeout(double seconds) { timeoutMs_ = qint64(seconds * 1000.0); }
    void setPingPeriod(double seconds) { periodMs_ = qint64(seconds * 1000.0); }

    // Opens the socket. False, with the reason in *error, when the host is no IPv4 address or
    // neither kind of socket can be opened here.
    bool setUp(QString* error = nullptr);
    // Sends at once, then once per period.
    void startPinging();
    void stop();

    SocketKind socketKind() const { return kind_; }
    bool isPinging() const;

    // The 16-bit one's complement checksum of an ICMP message.
    static quint16 checksum(const QByteArray& data);
    // An echo request with identifier, sequence number and payload.
    static QByteArray echoRequest(quint16 identifier, quint16 seq, const QByteArray& payload);

private:
    void sendPing();
    void readPending();
    void handleMessage(const QByteArray& icmp, const QHostAddress& from);
    void fail(const QString& error);

    IcmpEchoDelegate* delegate_;  // not owned
    QString host_;
    QHostAddress address_;
    qint64 timeoutMs_ = 3000;
    qint64 periodMs_ = 900;
    int fd_ = -1;
    SocketKind kind_ = SocketKind::None;
    quint16 identifier_ = 0;
    quint16 nextSeq_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<Timer> periodTimer_;
    // Outstanding requests: sequence number -> send time (monotonic ms).
    QHash<quint16, qint64> outstanding_;
    // Each request's own time-out.
    QHash<quint16, std::shared_ptr<Timer>> timeouts_;
};
